#include "cli/OutputFolders.h"

#include <sys/stat.h>

#include <filesystem>

#include "formats/core/Errors.h"

namespace bmpdpi::cli {

SetTargets::SetTargets(const CommandLine& command) {
    if (command.destination != Destination::kOutputDir) {
        return;
    }
    if (!command.dryRun) {
        outputFolder_.emplace(command.outputPath, true);
        return;
    }
    std::error_code error;
    if (std::filesystem::exists(command.outputPath, error)) {
        outputFolder_.emplace(command.outputPath, false);
    }
}

std::optional<FileIdentity> SetTargets::FolderIdentity() const {
    struct stat status {};
    if (!outputFolder_ || ::fstat(outputFolder_->Descriptor(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

void SetTargets::Write(const files::SourceFile& source, const InputFile& input,
                       const std::string& writeTarget, const std::string& shownTarget,
                       const stores::Plan& plan, const files::CopyOptions& options) const {
    files::CopyOptions swept = options;
    swept.sweptFolders = &sweptFolders_;
    if (!outputFolder_) {
        files::WritePlannedCopy(source, writeTarget, plan, swept);
        return;
    }
    const std::filesystem::path name(input.outputName);
    const files::UniqueFd folder = outputFolder_->OpenBelow(name.parent_path());
    files::WritePlannedCopyAt(source, folder.Get(), name.filename().string(), shownTarget, plan,
                              swept);
}

}  // namespace bmpdpi::cli

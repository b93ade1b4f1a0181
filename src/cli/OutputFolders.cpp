/*
 * Sends the copies of a run either to plain paths or through the one folder descriptor that the
 * constructor opened. Whether outputFolder_ holds a value is the switch for the other methods.
 * Both ways of copying put the same sweptFolders_ into the options, so what one copy has swept is
 * known to the next.
 */
#include "cli/OutputFolders.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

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
    // With an error code, a failed lookup counts as a missing folder instead of throwing, and
    // outputFolder_ stays empty.
    std::error_code error;
    if (std::filesystem::exists(command.outputPath, error)) {
        outputFolder_.emplace(command.outputPath, false);
    }
}

// Asks the open descriptor, not the path, so the answer stays that of the opened folder even if
// the path is renamed meanwhile.
std::optional<FileIdentity> SetTargets::FolderIdentity() const {
    struct stat status {};
    if (!outputFolder_ || ::fstat(outputFolder_->Descriptor(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

std::unique_ptr<files::AdvanceCopy> SetTargets::StartAdvanceCopy(const files::SourceFile& source,
                                                                 const InputFile& input,
                                                                 const std::string& writeTarget,
                                                                 const std::string& shownTarget,
                                                                 const files::CopyOptions& options,
                                                                 std::uint64_t minBytes) const {
    files::CopyOptions swept = options;
    swept.sweptFolders = &sweptFolders_;
    if (!outputFolder_) {
        return files::StartAdvanceCopy(source, writeTarget, swept, minBytes);
    }
    const std::filesystem::path name(input.outputName);
    // "a.bmp" goes on, while "sub/a.bmp" gets null and is left to Write.
    if (name.has_parent_path()) {
        return nullptr;
    }
    files::UniqueFd folder;
    try {
        folder = outputFolder_->OpenBelow({});
    } catch (const FileError&) {
        return nullptr;  // raised again by Write, after the walk has said what it had to say
    }
    // The descriptor is moved along because the copy goes on after this call returns; Write keeps
    // its own until it ends.
    return files::StartAdvanceCopyAt(source, std::move(folder), name.string(), shownTarget, swept,
                                     minBytes);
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
    // For "sub/a.bmp" this opens "sub" and the copy is named "a.bmp"; for "a.bmp" the parent is
    // empty.
    const files::UniqueFd folder = outputFolder_->OpenBelow(name.parent_path());
    files::WritePlannedCopyAt(source, folder.Get(), name.filename().string(), shownTarget, plan,
                              swept);
}

}  // namespace bmpdpi::cli

#include "cli/SetPlanning.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "cli/StandardStreams.h"
#include "cli/Text.h"
#include "formats/core/Errors.h"

namespace bmpdpi::cli {

namespace {

// A file's identity on its file system, so that two names of one file are told apart from two
// files.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

std::string ResolvedPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

// Where one input's copy goes, with the path written out; a refusal for a name that names no file.
SetPlan TargetOf(const CommandLine& command, const InputFile& input, bool standardInput) {
    SetPlan plan;
    struct stat status {};
    if (!standardInput && ::stat(input.path.c_str(), &status) == 0) {
        plan.size = static_cast<std::uint64_t>(status.st_size);
    }
    if (WritesStandardOutput(command)) {
        plan.shownTarget = "standard output";
        plan.toStandardOutput = true;
        return plan;
    }
    switch (command.destination) {
        case Destination::kInPlace:
            plan.shownTarget = input.path;
            break;
        case Destination::kOutputFile:
            plan.shownTarget = command.outputPath;
            break;
        case Destination::kOutputDir: {
            const std::filesystem::path name = input.outputName;
            if (name.empty() || name == "." || name == "..") {
                plan.refusal = "it names no file to copy into the output folder.";
            }
            plan.shownTarget = (std::filesystem::path(command.outputPath) / name).string();
            break;
        }
    }
    plan.writeTarget = ResolvedPath(plan.shownTarget);
    return plan;
}

// The inputs by identity, each with the index of the first name it was given under.
class InputIdentities {
  public:
    InputIdentities(const std::vector<InputFile>& files, const InputFile* standardInput) {
        for (std::size_t index = 0; index < files.size(); ++index) {
            identities_.push_back(&files[index] == standardInput ? std::nullopt
                                                                 : IdentityOf(files[index].path));
            if (identities_.back()) {
                first_.emplace(*identities_.back(), index);
            }
        }
    }

    // The index of the first input that is the same file as input index, when it is another.
    std::optional<std::size_t> EarlierNameOf(std::size_t index) const {
        if (!identities_[index]) {
            return std::nullopt;
        }
        const std::size_t first = first_.at(*identities_[index]);
        return first == index ? std::nullopt : std::optional(first);
    }

    // The index of the input that path names, if any.
    std::optional<std::size_t> InputAt(const std::string& path) const {
        const auto identity = IdentityOf(path);
        const auto found = identity ? first_.find(*identity) : first_.end();
        return found == first_.end() ? std::nullopt : std::optional(found->second);
    }

  private:
    std::vector<std::optional<FileIdentity>> identities_;
    std::map<FileIdentity, std::size_t> first_;
};

}  // namespace

bool WritesStandardOutput(const CommandLine& command) {
    return command.destination == Destination::kOutputFile &&
           command.outputPath == kStandardStreamName;
}

std::optional<std::string> DestinationProblem(const CommandLine& command) {
    if (WritesStandardOutput(command)) {
        return std::nullopt;
    }
    std::error_code ignored;
    if (command.destination == Destination::kOutputDir &&
        std::filesystem::exists(command.outputPath, ignored) &&
        !std::filesystem::is_directory(command.outputPath, ignored)) {
        return "the output folder " + Quoted(command.outputPath) + " is not a folder.";
    }
    if (command.destination == Destination::kOutputFile &&
        std::filesystem::is_directory(command.outputPath)) {
        return "the output " + Quoted(command.outputPath) +
               " is a folder; use --output-dir for that.";
    }
    return std::nullopt;
}

std::vector<SetPlan> PlanSet(const CommandLine& command, const std::vector<InputFile>& files,
                             const InputFile* standardInput) {
    const InputIdentities inputs(files, standardInput);
    std::vector<SetPlan> plans(files.size());
    std::map<std::string, std::size_t> targets;
    for (std::size_t index = 0; index < files.size(); ++index) {
        SetPlan& plan = plans[index];
        if (!files[index].refusal.empty() || !files[index].quietSkip.empty()) {
            plan.refusal = files[index].refusal;
            continue;
        }
        plan = TargetOf(command, files[index], &files[index] == standardInput);
        if (!plan.refusal.empty() || plan.toStandardOutput) {
            continue;
        }
        if (command.destination == Destination::kInPlace) {
            if (const auto first = inputs.EarlierNameOf(index)) {
                plan.refusal = "it is the same file as " + Quoted(files[*first].path) +
                               ", which is already being worked on.";
            }
            continue;
        }
        if (const auto same = inputs.InputAt(plan.writeTarget)) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is the input file " +
                           Quoted(files[*same].path) +
                           ", which is never written over without --in-place.";
            continue;
        }
        if (const auto [earlier, inserted] = targets.emplace(plan.writeTarget, index); !inserted) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is already the output of " +
                           Quoted(files[earlier->second].path) + ".";
        }
    }
    return plans;
}

FileTarget TargetFor(const CommandLine& command, const FileReport& report) {
    FileTarget target;
    if (command.resolution) {
        target.resolution = *command.resolution;
    } else {
        const auto& stores = report.stores;
        if (!stores.pixelWidth || !stores.pixelHeight || *stores.pixelWidth == 0 ||
            *stores.pixelHeight == 0) {
            throw UnsupportedFormatError(
                "its size in pixels is not known, so no resolution follows from a print size.");
        }
        const double xDpi =
            command.printWidth ? *stores.pixelWidth / command.printWidth->inches : 0;
        const double yDpi =
            command.printHeight ? *stores.pixelHeight / command.printHeight->inches : xDpi;
        target.resolution.xDpi = command.printWidth ? xDpi : yDpi;
        target.resolution.yDpi = yDpi;
    }
    target.fields = {
        PelsPerMeterFromFractionalDpi(static_cast<long double>(target.resolution.xDpi)),
        PelsPerMeterFromFractionalDpi(static_cast<long double>(target.resolution.yDpi))};
    return target;
}

}  // namespace bmpdpi::cli

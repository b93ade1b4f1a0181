/*
 * Decides, before anything is written, where each input of a set run goes, and refuses an input
 * that repeats another, would overwrite an input or shares its output with an earlier one. PlanSet
 * does this with the whole list at hand; SetPlanner does it one input at a time, remembering what
 * later inputs must be compared with, and StreamsPlans tells which runs may use it. Both start
 * from TargetOf and compare files by device and inode, so that different names of one file are
 * recognised. A refusal is text in the plan, not an exception. TargetFor is separate: it turns the
 * requested resolution or print size into the values to store.
 */
#include "cli/SetPlanning.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "cli/StandardStreams.h"
#include "cli/Text.h"
#include "formats/core/Errors.h"

namespace bmpdpi::cli {

namespace {

// Uses stat, which follows symbolic links, so a link and the file it points to have the same
// identity. A path that cannot be looked up, such as an output not yet made, has none.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

// Resolves the part of the path that exists and keeps the rest, so a target that is still to be
// created works too. If out links to /data/pics, out/a.bmp becomes /data/pics/a.bmp. On an error
// the path is returned as given.
std::string ResolvedPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

// Where one input's copy goes, with the path written out; a refusal for a name that names no file.
SetPlan TargetOf(const CommandLine& command, const InputFile& input, bool standardInput,
                 bool resolve = true) {
    SetPlan plan;
    struct stat status {};
    // The walk has already taken the size of a file it found, which spares a second stat. For
    // standard input, or when stat fails, the size keeps its default.
    if (input.walkedIdentity) {
        plan.size = input.walkedSize;
    } else if (!standardInput && ::stat(input.path.c_str(), &status) == 0) {
        plan.size = static_cast<std::uint64_t>(status.st_size);
    }
    if (WritesStandardOutput(command)) {
        plan.shownTarget = "standard output";
        plan.toStandardOutput = true;
        // Returns before writeTarget is set: there is no path to write to, so callers test
        // toStandardOutput before they compare targets.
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
                // The refusal does not end the function; the target is still filled in, so callers
                // must look at refusal first.
                plan.refusal = "it names no file to copy into the output folder.";
            }
            plan.shownTarget = (std::filesystem::path(command.outputPath) / name).string();
            break;
        }
    }
    // shownTarget stays as the user would write it, for messages; writeTarget has the links
    // resolved unless the caller asked to leave them.
    plan.writeTarget = resolve ? ResolvedPath(plan.shownTarget) : plan.shownTarget;
    return plan;
}

// Whether folder is the folder outer or lies inside it, by the chain of its parents.
bool LiesInside(const std::string& folder, FileIdentity outer) {
    std::string path = folder;
    std::optional<FileIdentity> previous;
    // Climbs by adding "/.." and comparing identities, not text, so links and relative names do
    // not mislead it. The number of levels is bounded; running out of them counts as lying inside,
    // the cautious answer, as for a parent that cannot be read.
    for (unsigned level = 0; level <= kMaxWalkDepth; ++level) {
        const auto identity = IdentityOf(path);
        if (!identity || *identity == outer) {
            return true;  // a parent that cannot be read may be it
        }
        if (identity == previous) {
            return false;  // the root folder is its own parent
        }
        previous = identity;
        path += "/..";
    }
    return true;
}

// The inputs by identity, each with the index of the first name it was given under.
class InputIdentities {
  public:
    explicit InputIdentities(const std::vector<InputFile>& files) {
        for (std::size_t index = 0; index < files.size(); ++index) {
            identities_.push_back(files[index].standardInput ? std::nullopt
                                                             : IdentityOf(files[index].path));
            if (identities_.back()) {
                // emplace keeps an entry that is already there, so the lowest index stays the
                // first name of a file given twice.
                first_.emplace(*identities_.back(), index);
            }
        }
    }

    // The index of the first input that is the same file as input index, when it is another.
    std::optional<std::size_t> EarlierNameOf(std::size_t index) const {
        if (!identities_[index]) {
            return std::nullopt;
        }
        // at() finds an entry here, since the constructor put every identity it stored into first_
        // as well. If inputs 0 and 2 are one file, index 2 yields 0, while index 0 yields nothing.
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

// An output folder that does not exist yet is no problem here; only an existing path that is not a
// folder is refused.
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

// Returns one plan per input, at the same index. Inputs already refused or quietly skipped take no
// part in the output checks, so they do not claim a target.
std::vector<SetPlan> PlanSet(const CommandLine& command, const std::vector<InputFile>& files) {
    const InputIdentities inputs(files);
    std::vector<SetPlan> plans(files.size());
    std::map<std::string, std::size_t> targets;
    for (std::size_t index = 0; index < files.size(); ++index) {
        SetPlan& plan = plans[index];
        if (!files[index].refusal.empty() || !files[index].quietSkip.empty()) {
            plan.refusal = files[index].refusal;
            continue;
        }
        plan = TargetOf(command, files[index], files[index].standardInput);
        if (!plan.refusal.empty() || plan.toStandardOutput) {
            continue;
        }
        if (command.destination == Destination::kInPlace) {
            if (const auto first = inputs.EarlierNameOf(index)) {
                plan.refusal = "it is the same file as " + Quoted(files[*first].path) +
                               ", which is already being worked on.";
            }
            // In place, the target is the input itself, so the check against inputs below would
            // refuse every file.
            continue;
        }
        // Looks at the identity of an existing target, so an output that is a hard link or
        // symbolic link to an input is caught as well. A target that does not exist matches no
        // input.
        if (const auto same = inputs.InputAt(plan.writeTarget)) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is the input file " +
                           Quoted(files[*same].path) +
                           ", which is never written over without --in-place.";
            continue;
        }
        // The first input to claim a path keeps it. With a/x.bmp and b/x.bmp both going to
        // out/x.bmp, the second is refused and the message names the first.
        if (const auto [earlier, inserted] = targets.emplace(plan.writeTarget, index); !inserted) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is already the output of " +
                           Quoted(files[earlier->second].path) + ".";
        }
    }
    return plans;
}

// Collects the files named on the command line, so that Plan can recognise them even before their
// turn comes. Folders are left out, since their files become known only during the walk, and so is
// standard input.
SetPlanner::SetPlanner(const CommandLine& command) : command_(command) {
    for (std::size_t index = 0; index < command.files.size(); ++index) {
        std::error_code error;
        if (index == command.standardInputIndex ||
            std::filesystem::is_directory(command.files[index], error)) {
            continue;
        }
        if (const auto identity = IdentityOf(command.files[index])) {
            named_.emplace(*identity, command.files[index]);
        }
    }
}

// Plans may be made during the walk only if no later input can upset an earlier decision. With an
// output folder, that means no input folder may be it or lie inside it, as copies could then land
// on files not yet walked: reading out/sub into out needs the whole list, reading pics into
// pics/out does not.
bool SetPlanner::StreamsPlans(const CommandLine& command,
                              std::optional<FileIdentity> outputFolder) {
    if (!command.recursive || command.followSymlinks ||
        command.destination == Destination::kOutputFile) {
        return false;
    }
    if (command.destination == Destination::kInPlace || !outputFolder) {
        return true;
    }
    std::error_code error;
    return std::none_of(command.files.begin(), command.files.end(), [&](const std::string& name) {
        return std::filesystem::is_directory(name, error) && LiesInside(name, *outputFolder);
    });
}

// The earlier input whose output is input's too: a named file of the same name, or a file at the
// same path inside a folder named before (which its walk has taken, or will not take, as the
// walk of input's folder would).
std::optional<std::string> SetPlanner::OutputTakenBy(const InputFile& input) {
    // Notes each folder once, when its first file gets here. Inputs must arrive in the order of
    // their names on the command line, which keeps walkedFolders_ ascending and lets the loop
    // below stop at the input's own folder.
    if (input.foundInWalk && (walkedFolders_.empty() || walkedFolders_.back() != input.nameIndex)) {
        walkedFolders_.push_back(input.nameIndex);
    }
    for (const std::size_t folder : walkedFolders_) {
        if (folder >= input.nameIndex) {
            break;
        }
        // Asks the disk instead of remembering every walked output. For b/x.bmp, with folder a
        // named before b, it looks for a/x.bmp; lstat makes sure that a symbolic link there does
        // not count.
        const std::string earlier =
            (std::filesystem::path(command_.files[folder]) / input.outputName).string();
        struct stat status {};
        if (::lstat(earlier.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            return earlier;
        }
    }
    if (input.outputName.find('/') == std::string::npos) {
        if (const auto taken = namedOutputs_.find(input.outputName); taken != namedOutputs_.end()) {
            return taken->second;
        }
        // Only files named directly are recorded; those found in a walk are covered by the lookup
        // in the earlier folders above.
        if (!input.foundInWalk) {
            namedOutputs_.emplace(input.outputName, input.path);
        }
    }
    return std::nullopt;
}

// Calls must follow the order of the inputs, since each may add to seen_, walkedFolders_ or
// namedOutputs_, which decide about later ones.
SetPlan SetPlanner::Plan(const InputFile& input) {
    SetPlan plan;
    if (!input.refusal.empty() || !input.quietSkip.empty()) {
        plan.refusal = input.refusal;
        return plan;
    }
    // For these files the target path is left unresolved. The checks below do not need it
    // resolved: IdentityOf follows links, and OutputTakenBy compares output names.
    const bool walkedIntoFolder =
        input.foundInWalk && command_.destination == Destination::kOutputDir;
    plan = TargetOf(command_, input, input.standardInput, !walkedIntoFolder);
    if (!plan.refusal.empty() || plan.toStandardOutput || input.standardInput) {
        return plan;
    }
    const auto identity = input.walkedIdentity ? input.walkedIdentity : IdentityOf(input.path);
    if (command_.destination == Destination::kInPlace) {
        if (!identity) {
            return plan;
        }
        if (const auto first = seen_.find(*identity); first != seen_.end()) {
            // Remembers only files that may turn up under another name: those named directly, with
            // several hard links, or found in a walk but also named. If x.bmp and y.bmp are links
            // to one file, x.bmp is recorded and y.bmp refused. Other walked files are not kept,
            // so seen_ does not grow with each of them.
            plan.refusal = "it is the same file as " + Quoted(first->second) +
                           ", which is already being worked on.";
        } else if (!input.foundInWalk || input.walkedLinks > 1 || named_.contains(*identity)) {
            seen_.emplace(*identity, input.path);
        }
        return plan;
    }
    if (!named_.empty()) {
        const auto target = IdentityOf(plan.writeTarget);
        if (const auto same = target ? named_.find(*target) : named_.end(); same != named_.end()) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is the input file " +
                           Quoted(same->second) +
                           ", which is never written over without --in-place.";
            return plan;
        }
    }
    if (const auto earlier = OutputTakenBy(input)) {
        plan.refusal = "its output " + Quoted(plan.shownTarget) + " is already the output of " +
                       Quoted(*earlier) + ".";
    }
    return plan;
}

// Without an explicit resolution the command must give a print width, a height or both; with
// neither, both values would come out as 0.
FileTarget TargetFor(const CommandLine& command, const FileReport& report) {
    FileTarget target;
    if (command.resolution) {
        target.resolution = *command.resolution;
    } else {
        const auto& stores = report.stores;
        // A size of zero pixels is refused like an unknown one, because it would give a resolution
        // of 0.
        if (!stores.pixelWidth || !stores.pixelHeight || *stores.pixelWidth == 0 ||
            *stores.pixelHeight == 0) {
            throw UnsupportedFormatError(
                "its size in pixels is not known, so no resolution follows from a print size.");
        }
        // A side that is not given takes the resolution of the other. 3000 pixels across 10 inches
        // give 300 dpi for both axes; if 2000 pixels down 5 inches are asked for too, the vertical
        // value is 400. The 0 is a placeholder that the assignment to xDpi below replaces with
        // yDpi.
        const double xDpi =
            command.printWidth ? *stores.pixelWidth / command.printWidth->inches : 0;
        const double yDpi =
            command.printHeight ? *stores.pixelHeight / command.printHeight->inches : xDpi;
        target.resolution.xDpi = command.printWidth ? xDpi : yDpi;
        target.resolution.yDpi = yDpi;
    }
    // The fields count pixels per metre, so 300 dpi becomes about 11811, while target.resolution
    // keeps the dpi values unconverted.
    target.fields = {
        PelsPerMeterFromFractionalDpi(static_cast<long double>(target.resolution.xDpi)),
        PelsPerMeterFromFractionalDpi(static_cast<long double>(target.resolution.yDpi))};
    return target;
}

}  // namespace bmpdpi::cli

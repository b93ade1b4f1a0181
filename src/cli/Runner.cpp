#include "cli/Runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/PictureCheck.h"
#include "cli/PictureInfo.h"
#include "platform/core/Errors.h"

namespace bmpdpi::cli {

namespace {

constexpr const char* kProgramName = "bmpdpi-cli";

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Describe(ResolutionFields fields) {
    return std::to_string(DpiFromPelsPerMeter(fields.xPelsPerMeter)) + " x " +
           std::to_string(DpiFromPelsPerMeter(fields.yPelsPerMeter)) + " dpi (" +
           std::to_string(fields.xPelsPerMeter) + " x " + std::to_string(fields.yPelsPerMeter) +
           " px/m)";
}

struct Outcome {
    bool succeeded = false;
    std::string report;  // for standard output
    std::string error;   // for standard error, without the program name
    // For --json: "malformed", "unsupported" or "failed" (any other error).
    std::string errorKind = "failed";
};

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

// What `set` will do with one input, decided before any file is written.
struct SetPlan {
    std::string shownTarget;  // as the user would write it, for messages
    std::string writeTarget;  // symbolic links resolved: the file that is replaced
    std::uint64_t size = 0;   // for the progress bar
    std::string refusal;      // not empty: the file is not worked on, for this reason
};

std::string ResolvedPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

std::vector<SetPlan> PlanSet(const CommandLine& command) {
    std::map<FileIdentity, std::size_t> inputs;
    std::vector<std::optional<FileIdentity>> inputIdentities;
    for (std::size_t index = 0; index < command.files.size(); ++index) {
        inputIdentities.push_back(IdentityOf(command.files[index]));
        if (inputIdentities.back()) {
            inputs.emplace(*inputIdentities.back(), index);
        }
    }
    std::vector<SetPlan> plans(command.files.size());
    std::map<std::string, std::size_t> targets;
    for (std::size_t index = 0; index < command.files.size(); ++index) {
        const std::string& input = command.files[index];
        SetPlan& plan = plans[index];
        struct stat status {};
        if (::stat(input.c_str(), &status) == 0) {
            plan.size = static_cast<std::uint64_t>(status.st_size);
        }
        switch (command.destination) {
            case Destination::kInPlace:
                plan.shownTarget = input;
                break;
            case Destination::kOutputFile:
                plan.shownTarget = command.outputPath;
                break;
            case Destination::kOutputDir: {
                const std::filesystem::path name = std::filesystem::path(input).filename();
                if (name.empty() || name == "." || name == "..") {
                    plan.refusal = "it names no file to copy into the output folder.";
                }
                plan.shownTarget = (std::filesystem::path(command.outputPath) / name).string();
                break;
            }
        }
        plan.writeTarget = ResolvedPath(plan.shownTarget);
        if (!plan.refusal.empty()) {
            continue;
        }
        if (command.destination == Destination::kInPlace) {
            const auto first =
                inputIdentities[index] ? inputs.find(*inputIdentities[index]) : inputs.end();
            if (first != inputs.end() && first->second != index) {
                plan.refusal = "it is the same file as " + Quoted(command.files[first->second]) +
                               ", which is already being worked on.";
            }
            continue;
        }
        if (const auto targetIdentity = IdentityOf(plan.writeTarget)) {
            if (const auto sameInput = inputs.find(*targetIdentity); sameInput != inputs.end()) {
                plan.refusal = "its output " + Quoted(plan.shownTarget) + " is the input file " +
                               Quoted(command.files[sameInput->second]) +
                               ", which is never written over without --in-place.";
                continue;
            }
        }
        if (const auto [earlier, inserted] = targets.emplace(plan.writeTarget, index); !inserted) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is already the output of " +
                           Quoted(command.files[earlier->second]) + ".";
        }
    }
    return plans;
}

// Adds a file's progress to the total, in deltas, so that the bar can show all workers at once.
class ProgressCounter {
  public:
    explicit ProgressCounter(std::atomic<std::uint64_t>& total) : total_(total) {}
    void MoveTo(std::uint64_t done) {
        if (done > reported_) {
            total_ += done - reported_;
            reported_ = done;
        }
    }

  private:
    std::atomic<std::uint64_t>& total_;
    std::uint64_t reported_ = 0;
};

Outcome Failure(std::string message) {
    return Outcome{.succeeded = false, .report = {}, .error = std::move(message)};
}

// Runs work and turns every error into a failed outcome naming what went wrong.
template <typename Work>
Outcome Guarded(Work&& work, const char* verb) {
    try {
        return work();
    } catch (const MalformedFileError& error) {
        Outcome outcome =
            Failure(std::string(verb) + ": not a valid picture (malformed file): " + error.what());
        outcome.errorKind = "malformed";
        return outcome;
    } catch (const UnsupportedFormatError& error) {
        Outcome outcome =
            Failure(std::string(verb) +
                    ": valid, but a picture this program does not handle: " + error.what());
        outcome.errorKind = "unsupported";
        return outcome;
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
}

// What the file's headers say, checked as the window checks the file, without decoding pixels.
PictureDescription DescribeSource(const SourceFile& source) {
    PictureDescription description = DescribePicture(HeaderPrefix(source), source.Size());
    CheckPicture(description, source.Size(),
                 [&source](std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
                     return source.ReadAt(offset, bytes, count);
                 });
    return description;
}

Outcome InfoOne(const CommandLine& command, const std::string& file) {
    Outcome outcome = Guarded(
        [&] {
            const SourceFile source(file);
            const PictureDescription description = DescribeSource(source);
            return Outcome{.succeeded = true,
                           .report = command.json ? FormatInfoJson(file, description)
                                                  : FormatInfoText(file, description),
                           .error = {}};
        },
        "not read");
    if (!outcome.succeeded && command.json) {
        outcome.report = FormatErrorJson(file, outcome.errorKind, outcome.error);
    }
    return outcome;
}

Outcome SetOne(const CommandLine& command, const std::string& file, const SetPlan& plan,
               mode_t newFilePermissions, const RunEnvironment& environment,
               ProgressCounter& progress) {
    if (!plan.refusal.empty()) {
        return Failure("skipped: " + plan.refusal);
    }
    return Guarded(
        [&] {
            const SourceFile source(file);
            const PictureDescription description = DescribeSource(source);
            if (!description.resolution) {
                std::string what = KindName(description.kind);
                if (description.bitmap) {
                    what += " with a " +
                            std::string(bmp::HeaderName(description.bitmap->infoHeaderSize)) +
                            " (" + std::to_string(description.bitmap->infoHeaderSize) + " bytes)";
                }
                return Failure("skipped: it has no resolution fields (" + what +
                               "); only BMP files with an information header of 40 bytes or more "
                               "record a resolution.");
            }
            const ResolutionFields wanted{command.xPelsPerMeter, command.yPelsPerMeter};
            const ResolutionFields current = *description.resolution;
            const bool alreadyThere = current.xPelsPerMeter == wanted.xPelsPerMeter &&
                                      current.yPelsPerMeter == wanted.yPelsPerMeter;
            const bool inPlace = command.destination == Destination::kInPlace;
            const std::string arrow = inPlace ? file : file + " -> " + plan.shownTarget;
            if (command.dryRun) {
                std::string report = arrow + ": would ";
                if (alreadyThere) {
                    report += inPlace ? "leave it as it is, already " + Describe(current)
                                      : "copy it as it is, already " + Describe(current);
                } else {
                    report += "set " + Describe(wanted) + ", now " + Describe(current);
                }
                return Outcome{.succeeded = true, .report = report + "\n", .error = {}};
            }
            if (alreadyThere && inPlace) {
                return Outcome{
                    .succeeded = true,
                    .report = arrow + ": already " + Describe(current) + "; left as it is\n",
                    .error = {}};
            }
            CopyOptions options;
            options.replacingSource = inPlace;
            options.newFilePermissions = newFilePermissions;
            options.chunkBytes = environment.copyChunkBytes;
            options.onProgress = [&](std::uint64_t written) {
                progress.MoveTo(written);
                if (environment.onCopyProgress) {
                    environment.onCopyProgress(file, written);
                }
            };
            WriteCopyWithResolution(source, plan.writeTarget, wanted, options);
            return Outcome{.succeeded = true,
                           .report = alreadyThere ? arrow + ": already " + Describe(current) +
                                                        "; copied as it is\n"
                                                  : arrow + ": " + Describe(wanted) + ", was " +
                                                        Describe(current) + "\n",
                           .error = {}};
        },
        "skipped");
}

// Draws and clears the progress line on standard error.
class ProgressBar {
  public:
    ProgressBar(std::ostream& err, bool enabled, std::chrono::milliseconds delay,
                std::uint64_t total, std::size_t files)
        : err_(err),
          enabled_(enabled),
          delay_(delay),
          total_(std::max<std::uint64_t>(total, 1)),
          files_(files) {}

    void Draw(std::uint64_t done, std::size_t filesDone) {
        if (!enabled_ || !err_ || std::chrono::steady_clock::now() - start_ < delay_) {
            return;
        }
        const std::uint64_t shown = std::min(done, total_);
        const auto filled = static_cast<int>(shown * kProgressBarWidth / total_);
        const auto percent = static_cast<int>(shown * 100 / total_);
        err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kProgressBarWidth - filled), '.') << "] "
             << percent << "%  " << filesDone << "/" << files_ << " files" << std::flush;
        visible_ = true;
    }

    void Clear() {
        if (visible_) {
            err_ << "\r\x1b[K" << std::flush;
            visible_ = false;
        }
    }

  private:
    std::ostream& err_;
    bool enabled_;
    std::chrono::milliseconds delay_;
    std::uint64_t total_;
    std::size_t files_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool visible_ = false;
};

unsigned WorkerCount(const CommandLine& command) {
    unsigned count = command.jobs;
    if (count == 0) {
        count = std::max(1u, std::thread::hardware_concurrency());
    }
    count = std::min(count, kMaxJobs);
    return static_cast<unsigned>(std::min<std::size_t>(count, command.files.size()));
}

// Works on every file of the command and prints each one's report and error. Once a stream cannot
// be written any more, nothing more is sent to it, but every file is still worked on: what was
// asked for is done, and no copy is left half-written.
int RunFiles(const CommandLine& command, const RunEnvironment& environment) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;

    std::vector<SetPlan> plans;
    std::uint64_t totalWork = command.files.size();
    if (command.action == Action::kSet) {
        if (command.destination == Destination::kOutputDir &&
            !std::filesystem::is_directory(command.outputPath)) {
            err << kProgramName << ": the output folder " << Quoted(command.outputPath)
                << " does not exist or is not a folder.\n";
            return kExitUsage;
        }
        if (command.destination == Destination::kOutputFile &&
            std::filesystem::is_directory(command.outputPath)) {
            err << kProgramName << ": the output " << Quoted(command.outputPath)
                << " is a folder; use --output-dir for that.\n";
            return kExitUsage;
        }
        plans = PlanSet(command);
        totalWork = 0;
        for (const SetPlan& plan : plans) {
            totalWork += std::max<std::uint64_t>(plan.size, 1);
        }
    }

    // Read once, before the workers start: where the umask can only be read by setting it, a
    // file created meanwhile would get the wrong permissions.
    const mode_t newFilePermissions = command.action == Action::kSet ? NewFilePermissions() : 0;
    const std::size_t fileCount = command.files.size();
    std::vector<Outcome> outcomes(fileCount);
    std::vector<bool> finished(fileCount, false);
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::size_t> nextFile{0};
    std::atomic<std::uint64_t> workDone{0};

    auto worker = [&] {
        for (std::size_t index = nextFile++; index < fileCount; index = nextFile++) {
            const std::string& file = command.files[index];
            ProgressCounter progress(workDone);
            Outcome outcome;
            if (command.action == Action::kInfo) {
                outcome = InfoOne(command, file);
                progress.MoveTo(1);
            } else {
                outcome =
                    SetOne(command, file, plans[index], newFilePermissions, environment, progress);
                progress.MoveTo(std::max<std::uint64_t>(plans[index].size, 1));
            }
            {
                const std::lock_guard lock(mutex);
                outcomes[index] = std::move(outcome);
                finished[index] = true;
            }
            changed.notify_one();
        }
    };

    std::vector<std::thread> workers;
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    } joiner{workers};
    for (unsigned count = WorkerCount(command); count > 0; --count) {
        workers.emplace_back(worker);
    }

    // Reports come out in the order of the files on the command line, each as soon as it and
    // every file before it are done.
    ProgressBar bar(err, environment.errIsTerminal && !command.quiet, environment.progressDelay,
                    totalWork, fileCount);
    bool anyFailed = false;
    std::size_t reported = 0;
    while (reported < fileCount) {
        std::vector<std::pair<std::size_t, Outcome>> ready;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(kProgressRefreshMilliseconds),
                             [&] { return finished[reported]; });
            while (reported < fileCount && finished[reported]) {
                ready.emplace_back(reported, std::move(outcomes[reported]));
                ++reported;
            }
        }
        if (!ready.empty()) {
            bar.Clear();
        }
        for (const auto& [index, outcome] : ready) {
            anyFailed = anyFailed || !outcome.succeeded;
            if (!command.quiet && out) {
                out << outcome.report;
            }
            if (!outcome.error.empty() && err) {
                out.flush();
                err << kProgramName << ": " << command.files[index] << ": " << outcome.error
                    << "\n";
            }
        }
        if (out) {
            out.flush();
        }
        bar.Draw(workDone.load(), reported);
    }
    bar.Clear();
    return anyFailed ? kExitSomeFileFailed : kExitSuccess;
}

}  // namespace

int RunCommand(const CommandLine& command, const RunEnvironment& environment) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;
    int status = kExitSuccess;
    switch (command.action) {
        case Action::kHelp:
            out << HelpText();
            break;
        case Action::kVersion:
            out << VersionText();
            break;
        case Action::kInfo:
        case Action::kSet:
            status = RunFiles(command, environment);
            break;
    }
    // Output that could not be written (a closed pipe, a full disk) fails the run as a failed
    // file would, and is said on standard error while that still takes it.
    out.flush();
    if (!out) {
        err << kProgramName << ": cannot write to standard output; reports are missing.\n";
        status = kExitSomeFileFailed;
    }
    err.flush();
    return err ? status : kExitSomeFileFailed;
}

int RunProgram(std::span<const std::string_view> arguments, const RunEnvironment& environment) {
    CommandLine command;
    try {
        command = ParseCommandLine(arguments);
    } catch (const UsageError& error) {
        *environment.err << kProgramName << ": " << error.what() << "\nTry \"" << kProgramName
                         << " --help\" for more information.\n";
        return kExitUsage;
    }
    return RunCommand(command, environment);
}

}  // namespace bmpdpi::cli

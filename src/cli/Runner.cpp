#include "cli/Runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "cli/FileReport.h"
#include "cli/FileWalk.h"
#include "cli/InPlaceWrite.h"
#include "cli/PictureInfo.h"
#include "platform/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::cli {

namespace {

constexpr const char* kProgramName = "bmpdpi-cli";

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Describe(ResolutionFields fields) {
    auto dpi = [](std::int32_t pelsPerMeter) {
        return DpiText(*stores::ToDotsPerInch(pelsPerMeter, stores::ResolutionUnit::kMetre));
    };
    return dpi(fields.xPelsPerMeter) + " x " + dpi(fields.yPelsPerMeter) + " dpi (" +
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

std::vector<SetPlan> PlanSet(const CommandLine& command, const std::vector<InputFile>& files) {
    std::map<FileIdentity, std::size_t> inputs;
    std::vector<std::optional<FileIdentity>> inputIdentities;
    for (std::size_t index = 0; index < files.size(); ++index) {
        inputIdentities.push_back(IdentityOf(files[index].path));
        if (inputIdentities.back()) {
            inputs.emplace(*inputIdentities.back(), index);
        }
    }
    std::vector<SetPlan> plans(files.size());
    std::map<std::string, std::size_t> targets;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const std::string& input = files[index].path;
        SetPlan& plan = plans[index];
        if (!files[index].refusal.empty() || !files[index].quietSkip.empty()) {
            plan.refusal = files[index].refusal;
            continue;
        }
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
                const std::filesystem::path name = files[index].outputName;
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
                plan.refusal = "it is the same file as " + Quoted(files[first->second].path) +
                               ", which is already being worked on.";
            }
            continue;
        }
        if (const auto targetIdentity = IdentityOf(plan.writeTarget)) {
            if (const auto same = inputs.find(*targetIdentity); same != inputs.end()) {
                plan.refusal = "its output " + Quoted(plan.shownTarget) + " is the input file " +
                               Quoted(files[same->second].path) +
                               ", which is never written over without --in-place.";
                continue;
            }
        }
        if (const auto [earlier, inserted] = targets.emplace(plan.writeTarget, index); !inserted) {
            plan.refusal = "its output " + Quoted(plan.shownTarget) + " is already the output of " +
                           Quoted(files[earlier->second].path) + ".";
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

std::string Prefixed(const char* verb) {
    return *verb == 0 ? std::string() : std::string(verb) + ": ";
}

// Runs work and turns every error into a failed outcome naming what went wrong, after verb
// (none when empty).
template <typename Work>
Outcome Guarded(Work&& work, const char* verb) {
    try {
        return work();
    } catch (const MalformedFileError& error) {
        Outcome outcome =
            Failure(Prefixed(verb) + "not a valid picture (malformed file): " + error.what());
        outcome.errorKind = "malformed";
        return outcome;
    } catch (const UnsupportedFormatError& error) {
        Outcome outcome = Failure(
            Prefixed(verb) + "valid, but a picture this program does not handle: " + error.what());
        outcome.errorKind = "unsupported";
        return outcome;
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
}

// The file's bytes as the stores library reads them.
stores::DescriptorSource BytesOf(const SourceFile& source) {
    return stores::DescriptorSource(source.Descriptor(), source.Size(), source.Path());
}

// A file found by walking a folder is passed over quietly unless its first bytes announce a
// kind that records a resolution; it is not read further.
std::optional<Outcome> PassOverInWalk(const CommandLine& command, const InputFile& input,
                                      const SourceFile& source) {
    if (!input.foundInWalk) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(source.Size(), kHeaderPrefixBytes)));
    BytesOf(source).ReadExact(0, head);
    if (stores::DetectFileKind(head)) {
        return std::nullopt;
    }
    std::string reason = "not a picture of a kind known here";
    try {
        reason = std::string(KindName(DescribePicture(head, source.Size()).kind)) +
                 " files record no resolution";
    } catch (const Error&) {
        // Not a picture: the reason stays.
    }
    return Outcome{
        .succeeded = true,
        .report = command.verbose ? input.path + ": skipped: " + reason + "\n" : std::string(),
        .error = {}};
}

Outcome InfoOne(const CommandLine& command, const InputFile& input) {
    const std::string& file = input.path;
    Outcome outcome = Guarded(
        [&] {
            {
                const SourceFile source(file);
                if (auto passed = PassOverInWalk(command, input, source)) {
                    return *passed;
                }
                files::RefuseWhilePatchPending(file);
                const FileReport report = ReadFileReport(BytesOf(source));
                return Outcome{.succeeded = true,
                               .report = command.json ? JsonLine(ReportJson(file, report))
                                                      : FormatReportText(file, report),
                               .error = {}};
            }
        },
        "not read");
    if (!outcome.succeeded && command.json) {
        outcome.report = JsonLine(ErrorJson(file, outcome.errorKind, outcome.error));
    }
    return outcome;
}

Outcome CheckOne(const CommandLine& command, const InputFile& input) {
    const std::string& file = input.path;
    const DpiBounds bounds{command.minDpi, command.maxDpi};
    Outcome outcome = Guarded(
        [&] {
            {
                const SourceFile source(file);
                if (auto passed = PassOverInWalk(command, input, source)) {
                    return *passed;
                }
                const files::FileLock lock(file, files::FileLock::Kind::kShared);
                files::RefuseWhilePatchPending(file);
                const FileReport report = ReadFileReport(BytesOf(source));
                const std::vector<std::string> failures = CheckFailures(report, bounds);
                const bool passes = failures.empty();
                std::string line;
                if (passes && command.quiet) {
                    line.clear();
                } else if (command.json) {
                    nlohmann::json object = ReportJson(file, report);
                    object["pass"] = passes;
                    object["reasons"] = failures;
                    line = JsonLine(object);
                } else if (passes) {
                    const auto dpi = StoreDpi(report.stores.stores[0]);
                    line = file + ": passes, " + DpiText(dpi->first) + " x " +
                           DpiText(dpi->second) + " dpi\n";
                } else {
                    line = file + ": fails: ";
                    for (std::size_t index = 0; index < failures.size(); ++index) {
                        line += (index == 0 ? "" : "; ") + failures[index];
                    }
                    line += "\n";
                }
                return Outcome{.succeeded = passes, .report = line, .error = {}};
            }
        },
        "");
    if (!outcome.succeeded && !outcome.error.empty()) {
        // A damaged or unreadable file fails the check like any other, on one line of its own.
        if (command.json) {
            nlohmann::json object = ErrorJson(file, outcome.errorKind, outcome.error);
            object["pass"] = false;
            object["reasons"] = {outcome.error};
            outcome.report = JsonLine(object);
        } else {
            outcome.report = file + ": fails: " + outcome.error + "\n";
        }
        outcome.error.clear();
    }
    return outcome;
}

// The resolution set in this file: the command's, or the one that prints its pixels at the
// asked size.
stores::TargetResolution TargetFor(const CommandLine& command, const FileReport& report) {
    if (command.resolution) {
        return *command.resolution;
    }
    const auto& stores = report.stores;
    if (!stores.pixelWidth || !stores.pixelHeight || *stores.pixelWidth == 0 ||
        *stores.pixelHeight == 0) {
        throw UnsupportedFormatError(
            "its size in pixels is not known, so no resolution follows from a print size.");
    }
    const double xDpi = command.printWidth ? *stores.pixelWidth / command.printWidth->inches : 0;
    const double yDpi =
        command.printHeight ? *stores.pixelHeight / command.printHeight->inches : xDpi;
    stores::TargetResolution target;
    target.xDpi = command.printWidth ? xDpi : yDpi;
    target.yDpi = yDpi;
    PelsPerMeterFromFractionalDpi(static_cast<long double>(target.xDpi));
    PelsPerMeterFromFractionalDpi(static_cast<long double>(target.yDpi));
    return target;
}

std::string DescribeTarget(const stores::TargetResolution& target, bool bmp) {
    if (bmp) {
        return Describe({PelsPerMeterFromFractionalDpi(static_cast<long double>(target.xDpi)),
                         PelsPerMeterFromFractionalDpi(static_cast<long double>(target.yDpi))});
    }
    return DpiText(target.xDpi) + " x " + DpiText(target.yDpi) + " dpi";
}

// What the file holds now, for reports: one resolution when the stores agree.
std::string DescribeCurrent(const FileReport& report) {
    const auto& stores = report.stores.stores;
    if (report.storesKind == stores::FileKind::kBmp && !stores.empty()) {
        return Describe(
            {static_cast<std::int32_t>(stores[0].x), static_cast<std::int32_t>(stores[0].y)});
    }
    if (stores.empty()) {
        return "no resolution";
    }
    if (StoresAgree(report.stores)) {
        if (const auto dpi = StoreDpi(stores[0])) {
            return DpiText(dpi->first) + " x " + DpiText(dpi->second) + " dpi";
        }
    }
    std::string text;
    for (const stores::ResolutionStore& store : stores) {
        const auto dpi = StoreDpi(store);
        text += (text.empty() ? "" : ", ") + StoreLabel(store) + " " +
                (dpi ? DpiText(dpi->first) + " x " + DpiText(dpi->second) + " dpi"
                     : std::string("no resolution"));
    }
    return text;
}

Outcome SetOne(const CommandLine& command, const InputFile& input, const SetPlan& plan,
               mode_t newFilePermissions, const RunEnvironment& environment,
               ProgressCounter& progress) {
    const std::string& file = input.path;
    if (!plan.refusal.empty()) {
        return Failure("skipped: " + plan.refusal);
    }
    return Guarded(
        [&] {
            {
                const SetInputGuard guard(command, file, plan.writeTarget);
                const SourceFile source(file);
                if (auto passed = PassOverInWalk(command, input, source)) {
                    return *passed;
                }
                const stores::DescriptorSource fileBytes = BytesOf(source);
                // The report and the plan walk the same headers.
                const stores::CachingSource bytes(fileBytes);
                const FileReport report = ReadFileReport(bytes);
                const bool bmp = report.storesKind == stores::FileKind::kBmp;
                if (!report.storesKind || (bmp && report.stores.stores.empty())) {
                    std::string what = report.kindName;
                    if (report.picture && report.picture->bitmap) {
                        const auto headerSize = report.picture->bitmap->infoHeaderSize;
                        what += " with a " + std::string(bmp::HeaderName(headerSize)) + " (" +
                                std::to_string(headerSize) + " bytes)";
                    }
                    return Failure("skipped: it has no resolution fields (" + what +
                                   "); only BMP files with an information header of 40 bytes "
                                   "or more record a resolution.");
                }
                const stores::TargetResolution target = TargetFor(command, report);
                const stores::Plan edits =
                    stores::PlanResolution(bytes, *report.storesKind, target);
                const bool alreadyThere = edits.Empty();
                const std::string wanted = DescribeTarget(target, bmp);
                const std::string current = DescribeCurrent(report);
                const bool inPlace = command.destination == Destination::kInPlace;
                const std::string arrow = inPlace ? file : file + " -> " + plan.shownTarget;
                if (command.dryRun) {
                    std::string line = arrow + ": would ";
                    if (alreadyThere) {
                        line += inPlace ? "leave it as it is, already " + current
                                        : "copy it as it is, already " + current;
                    } else {
                        line += "set " + wanted + ", now " + current;
                    }
                    return Outcome{.succeeded = true, .report = line + "\n", .error = {}};
                }
                if (alreadyThere && inPlace) {
                    return Outcome{.succeeded = true,
                                   .report = arrow + ": already " + current + "; left as it is" +
                                             guard.RecoveryNote() + "\n",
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
                if (command.destination == Destination::kOutputDir) {
                    std::filesystem::create_directories(
                        std::filesystem::path(plan.writeTarget).parent_path());
                }
                options.preserveTimes = command.preserveTimes;
                const std::string how =
                    WriteSetResult(command, source, plan.writeTarget, edits, options);
                return Outcome{
                    .succeeded = true,
                    .report = (alreadyThere ? arrow + ": already " + current + "; copied as it is"
                                            : arrow + ": " + wanted + ", was " + current) +
                              how + guard.RecoveryNote() + "\n",
                    .error = {}};
            }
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

unsigned WorkerCount(const CommandLine& command, std::size_t fileCount) {
    unsigned count = command.jobs;
    if (count == 0) {
        count = std::max(1u, std::thread::hardware_concurrency());
    }
    count = std::min(count, kMaxJobs);
    return static_cast<unsigned>(std::min<std::size_t>(count, fileCount));
}

// Works on every file of the command and prints each one's report and error. Once a stream cannot
// be written any more, nothing more is sent to it, but every file is still worked on: what was
// asked for is done, and no copy is left half-written.
int RunFiles(const CommandLine& command, const RunEnvironment& environment) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;

    const std::vector<InputFile> files =
        ExpandInputs(command.files, command.recursive, command.followSymlinks);
    std::vector<SetPlan> plans;
    std::uint64_t totalWork = files.size();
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
        plans = PlanSet(command, files);
        totalWork = 0;
        for (const SetPlan& plan : plans) {
            totalWork += std::max<std::uint64_t>(plan.size, 1);
        }
    }

    // Read once, before the workers start: where the umask can only be read by setting it, a
    // file created meanwhile would get the wrong permissions.
    const mode_t newFilePermissions = command.action == Action::kSet ? NewFilePermissions() : 0;
    const std::size_t fileCount = files.size();
    std::vector<Outcome> outcomes(fileCount);
    std::vector<bool> finished(fileCount, false);
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::size_t> nextFile{0};
    std::atomic<std::uint64_t> workDone{0};

    auto worker = [&] {
        for (std::size_t index = nextFile++; index < fileCount; index = nextFile++) {
            const InputFile& file = files[index];
            ProgressCounter progress(workDone);
            Outcome outcome;
            if (!file.quietSkip.empty()) {
                outcome.succeeded = true;
                if (command.verbose) {
                    outcome.report = file.path + ": skipped: " + file.quietSkip + "\n";
                }
            } else if (!file.refusal.empty() && command.action != Action::kSet) {
                outcome = Failure("skipped: " + file.refusal);
                if (command.action == Action::kCheck) {
                    outcome.report = file.path + ": fails: " + file.refusal + "\n";
                    outcome.error.clear();
                }
            } else if (command.action == Action::kInfo) {
                outcome = InfoOne(command, file);
                progress.MoveTo(1);
            } else if (command.action == Action::kCheck) {
                outcome = CheckOne(command, file);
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
    for (unsigned count = WorkerCount(command, fileCount); count > 0; --count) {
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
            if ((!command.quiet || command.action == Action::kCheck) && out) {
                out << outcome.report;
            }
            if (!outcome.error.empty() && err) {
                out.flush();
                err << kProgramName << ": " << files[index].path << ": " << outcome.error << "\n";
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
        case Action::kCheck:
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

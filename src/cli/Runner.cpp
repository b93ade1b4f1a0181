#include "cli/Runner.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "cli/Actions.h"
#include "cli/FileWalk.h"
#include "cli/OrderedRun.h"
#include "cli/SetPlanning.h"
#include "cli/StandardStreams.h"
#include "cli/Text.h"
#include "files/TemporaryNames.h"

namespace bmpdpi::cli {

namespace {

constexpr const char* kProgramName = "bmpdpi-cli";

// One worker per core the process may run on (a run under taskset or in a container limited to
// two cores gets two; more would only take turns on them), unless --jobs says.
unsigned WorkerCount(const CommandLine& command) {
    unsigned count = command.jobs;
    if (count == 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        count = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                    ? static_cast<unsigned>(CPU_COUNT(&allowed))
                    : std::thread::hardware_concurrency();
        count = std::max(1u, count);
    }
    return std::min(count, kMaxJobs);
}

// Where the files of a run come from, with their plans for set: the walk as it goes, or, for a
// set run whose checks need every input known first (SetPlanner::StreamsPlans), the whole list,
// made and planned before the first file is written.
class RunInputs {
  public:
    RunInputs(const CommandLine& command, std::optional<FileIdentity> outputFolder)
        : stream_(command.files, command.recursive, command.followSymlinks,
                  command.standardInputIndex) {
        if (command.action != Action::kSet) {
            return;
        }
        if (SetPlanner::StreamsPlans(command, outputFolder)) {
            planner_.emplace(command);
            if (outputFolder) {
                // Its copies are made while the walk goes on; none of them is an input.
                stream_.PassOverFolder(*outputFolder, "the output folder of this run");
            }
            return;
        }
        while (auto file = stream_.Next()) {
            listed_.push_back(std::move(*file));
        }
        listedPlans_ = PlanSet(command, listed_);
        listed_.shrink_to_fit();
        whollyListed_ = true;
    }

    // The next file and, for set, its plan; false when none is left.
    bool Next(InputFile& file, SetPlan& plan) {
        if (whollyListed_) {
            if (nextListed_ >= listed_.size()) {
                return false;
            }
            file = std::move(listed_[nextListed_]);
            plan = std::move(listedPlans_[nextListed_]);
            ++nextListed_;
            return true;
        }
        auto next = stream_.Next();
        if (!next) {
            return false;
        }
        file = std::move(*next);
        if (planner_) {
            plan = planner_->Plan(file);
        }
        return true;
    }

  private:
    InputStream stream_;
    std::optional<SetPlanner> planner_;
    bool whollyListed_ = false;
    std::vector<InputFile> listed_;
    std::vector<SetPlan> listedPlans_;
    std::size_t nextListed_ = 0;
};

// One file's outcome, by the command's action; the progress counter reaches the file's work.
Outcome WorkOn(const CommandLine& command, const InputFile& file, const SetPlan* plan,
               const ActionContext& context, ProgressCounter& progress) {
    Outcome outcome;
    if (!file.quietSkip.empty()) {
        outcome.succeeded = true;
        outcome.tally = Tally::kPassedOver;
        if (command.verbose) {
            outcome.error = "skipped: " + file.quietSkip;
        }
    } else if (!file.refusal.empty() && command.action != Action::kSet) {
        outcome.error = "skipped: " + file.refusal;
        outcome.tally = Tally::kSkipped;
        if (command.action == Action::kCheck) {
            outcome.tally = Tally::kFailed;
            outcome.report = ShellQuoted(file.path) + ": fails: " + Printable(file.refusal) + "\n";
            outcome.error.clear();
        }
    } else if (command.action == Action::kInfo) {
        outcome = InfoOne(command, file, context);
    } else if (command.action == Action::kCheck) {
        outcome = CheckOne(command, file, context);
    } else {
        outcome = SetOne(command, file, *plan, context, progress);
        progress.MoveTo(std::max<std::uint64_t>(plan->size, 1));
        return outcome;
    }
    progress.MoveTo(1);
    return outcome;
}

// Prints one file's outcome. Once a stream cannot be written any more, nothing more is sent to
// it.
void Deliver(const CommandLine& command, const RunEnvironment& environment, const InputFile& file,
             const Outcome& outcome) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;
    if ((!command.quiet || command.action == Action::kCheck) && out) {
        out << outcome.report;
    }
    if (!outcome.error.empty() && err) {
        out.flush();
        err << kProgramName << ": " << ShellQuoted(file.path) << ": " << Printable(outcome.error)
            << "\n";
    }
}

// "1,204": thousands set apart by commas.
std::string GroupedNumber(std::size_t number) {
    std::string digits = std::to_string(number);
    for (auto position = static_cast<std::ptrdiff_t>(digits.size()) - 3; position > 0;
         position -= 3) {
        digits.insert(static_cast<std::size_t>(position), ",");
    }
    return digits;
}

// The line that ends a run over several files: "1,204 set, 3 skipped, 1 failed"; only what
// happened is named, and what was done always.
using TallyCounts = std::array<std::size_t, 5>;

std::string SummaryLine(const CommandLine& command, const TallyCounts& counts) {
    const char* done = command.action == Action::kInfo    ? "read"
                       : command.action == Action::kCheck ? "passed"
                       : command.dryRun                   ? "to set"
                                                          : "set";
    const std::pair<Tally, const char*> names[] = {{Tally::kDone, done},
                                                   {Tally::kUnchanged, "already so"},
                                                   {Tally::kSkipped, "skipped"},
                                                   {Tally::kFailed, "failed"},
                                                   {Tally::kPassedOver, "passed over"}};
    std::string line;
    for (const auto& [tally, name] : names) {
        const std::size_t count = counts[static_cast<std::size_t>(tally)];
        if (count > 0 || tally == Tally::kDone) {
            line += (line.empty() ? "" : ", ") + GroupedNumber(count) + " " + name;
        }
    }
    return line;
}

// The files of a run, held kMaxFilesInFlight at a time: each slot holds one file, its plan and
// its outcome from the walk to its report.
struct Slots {
    std::vector<InputFile> files = std::vector<InputFile>(kMaxFilesInFlight);
    std::vector<SetPlan> plans = std::vector<SetPlan>(kMaxFilesInFlight);
    std::vector<Outcome> outcomes = std::vector<Outcome>(kMaxFilesInFlight);
};

// What the run needs before its first file: standard input spooled, the output folder opened,
// the umask read. An error message and the exit status when it cannot start.
std::optional<int> PrepareRun(const CommandLine& command, RunEnvironment& environment,
                              ActionContext& context,
                              std::optional<StandardInputFile>& standardInput,
                              std::optional<SetTargets>& targets) {
    if (command.standardInputIndex) {
        try {
            context.standardInputPath = standardInput.emplace().Path();
        } catch (const FileError& error) {
            *environment.err << kProgramName << ": " << Printable(error.what()) << "\n";
            return kExitSomeFileFailed;
        }
    }
    if (command.action != Action::kSet) {
        return std::nullopt;
    }
    if (WritesStandardOutput(command) && !command.dryRun && environment.outputClosed) {
        *environment.err << kProgramName
                         << ": standard output is closed; the copy for -o - cannot be written.\n";
        return kExitSomeFileFailed;
    }
    if (WritesStandardOutput(command)) {
        // Standard output holds the picture; the reports go with the errors.
        environment.out = environment.err;
    }
    if (const auto problem = DestinationProblem(command)) {
        *environment.err << kProgramName << ": " << Printable(*problem) << "\n";
        return kExitUsage;
    }
    try {
        context.targets = &targets.emplace(command);
    } catch (const FileError& error) {
        *environment.err << kProgramName << ": " << Printable(error.what()) << "\n";
        return kExitSomeFileFailed;
    }
    // Read once, before the workers start: where the umask can only be read by setting it, a
    // file created meanwhile would get the wrong permissions.
    context.newFilePermissions = files::NewFilePermissions();
    return std::nullopt;
}

// Works on every file of the command and prints each one's report and error, in the order of the
// files, each as soon as it and every file before it are done; the files are taken from the walk
// as the work goes on, at most kMaxFilesInFlight at a time. Every file is worked on even when
// the reports cannot be written: what was asked for is done, and no copy is left half-written.
int RunFiles(const CommandLine& command, RunEnvironment environment) {
    std::optional<StandardInputFile> standardInput;
    std::optional<SetTargets> targets;
    ActionContext context{.standardInputPath = {},
                          .newFilePermissions = 0,
                          .copyChunkBytes = environment.copyChunkBytes,
                          .onCopyProgress = environment.onCopyProgress,
                          .advanceCopies = command.files.size() == 1 && !command.recursive,
                          .advanceCopyMinBytes = environment.advanceCopyMinBytes};
    if (const auto status = PrepareRun(command, environment, context, standardInput, targets)) {
        return *status;
    }
    RunInputs inputs(command, targets ? targets->FolderIdentity() : std::nullopt);
    const ProgressDisplay display{.err = environment.err,
                                  .enabled = environment.errIsTerminal && !command.quiet,
                                  .delay = environment.progressDelay};
    const bool setting = command.action == Action::kSet;
    Slots slots;
    TallyCounts counts{};
    std::size_t fileCount = 0;
    bool anyFailed = false;
    const unsigned workers = WorkerCount(command);
    if (workers <= 1) {
        // A thread's own malloc arena grows a page at a time, one mprotect() per 4 KB: 1,225 of
        // them for the report of a TIFF of 65,536 pages. A lone worker takes its memory from the
        // main arena instead, which grows in larger steps and which only the thread that prints
        // the reports shares. Decided before the first thread starts, as glibc reads it then.
        mallopt(M_ARENA_MAX, 1);
    }
    const std::size_t mostHeld = RunInOrder(
        kMaxFilesInFlight, workers, display,
        OrderedWork{.next = [&](std::size_t slot) -> std::optional<std::uint64_t> {
                        if (!inputs.Next(slots.files[slot], slots.plans[slot])) {
                            return std::nullopt;
                        }
                        return setting ? std::max<std::uint64_t>(slots.plans[slot].size, 1) : 1;
                    },
                    .work =
                        [&](std::size_t slot, ProgressCounter& progress) {
                            slots.outcomes[slot] =
                                WorkOn(command, slots.files[slot],
                                       setting ? &slots.plans[slot] : nullptr, context, progress);
                        },
                    .deliver =
                        [&](std::size_t slot) {
                            const Outcome& outcome = slots.outcomes[slot];
                            Deliver(command, environment, slots.files[slot], outcome);
                            anyFailed = anyFailed || !outcome.succeeded;
                            ++counts[static_cast<std::size_t>(outcome.tally)];
                            ++fileCount;
                            // Only the tally is kept for the summary.
                            slots.outcomes[slot] = Outcome();
                        },
                    .delivered =
                        [&] {
                            if (*environment.out) {
                                environment.out->flush();
                            }
                        }});
    if (environment.mostFilesHeld != nullptr) {
        *environment.mostFilesHeld = mostHeld;
    }
    if (fileCount > 1 && !command.quiet && *environment.err) {
        *environment.err << kProgramName << ": " << SummaryLine(command, counts) << "\n";
    }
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
        *environment.err << kProgramName << ": " << Printable(error.what()) << "\nTry \""
                         << kProgramName << " --help\" for more information.\n";
        return kExitUsage;
    }
    return RunCommand(command, environment);
}

}  // namespace bmpdpi::cli

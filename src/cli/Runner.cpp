#include "cli/Runner.h"

#include <malloc.h>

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

unsigned WorkerCount(const CommandLine& command, std::size_t fileCount) {
    unsigned count = command.jobs;
    if (count == 0) {
        count = std::max(1u, std::thread::hardware_concurrency());
    }
    count = std::min(count, kMaxJobs);
    return static_cast<unsigned>(std::min<std::size_t>(count, fileCount));
}

// The files of the command in order, folders walked with -r; standardInput is set to the index
// of the one that is standard input.
std::vector<InputFile> InputsOf(const CommandLine& command,
                                std::optional<std::size_t>& standardInput) {
    std::vector<InputFile> files;
    for (std::size_t index = 0; index < command.files.size(); ++index) {
        const std::string& name = command.files[index];
        if (index == command.standardInputIndex) {
            standardInput = files.size();
            files.push_back(InputFile{.path = name,
                                      .outputName = {},
                                      .foundInWalk = false,
                                      .refusal = {},
                                      .quietSkip = {}});
            continue;
        }
        for (InputFile& file : ExpandInputs({name}, command.recursive, command.followSymlinks)) {
            files.push_back(std::move(file));
        }
    }
    return files;
}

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

// Prints the outcomes of files[first, end) in order. Once a stream cannot be written any more,
// nothing more is sent to it.
bool Deliver(const CommandLine& command, const RunEnvironment& environment,
             const std::vector<InputFile>& files, std::vector<Outcome>& outcomes, std::size_t first,
             std::size_t end) {
    std::ostream& out = *environment.out;
    std::ostream& err = *environment.err;
    bool anyFailed = false;
    for (std::size_t index = first; index < end; ++index) {
        Outcome& outcome = outcomes[index];
        anyFailed = anyFailed || !outcome.succeeded;
        if ((!command.quiet || command.action == Action::kCheck) && out) {
            out << outcome.report;
        }
        if (!outcome.error.empty() && err) {
            out.flush();
            err << kProgramName << ": " << ShellQuoted(files[index].path) << ": "
                << Printable(outcome.error) << "\n";
        }
        // Only the tally is kept for the summary.
        outcome.report = std::string();
        outcome.error = std::string();
    }
    if (out) {
        out.flush();
    }
    return anyFailed;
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
std::string SummaryLine(const CommandLine& command, const std::vector<Outcome>& outcomes) {
    std::array<std::size_t, 5> counts{};
    for (const Outcome& outcome : outcomes) {
        ++counts[static_cast<std::size_t>(outcome.tally)];
    }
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

// Works on every file of the command and prints each one's report and error, in the order of the
// files, each as soon as it and every file before it are done. Every file is worked on even when
// the reports cannot be written: what was asked for is done, and no copy is left half-written.
int RunFiles(const CommandLine& command, RunEnvironment environment) {
    std::optional<std::size_t> standardInputIndex;
    const std::vector<InputFile> files = InputsOf(command, standardInputIndex);
    std::optional<StandardInputFile> standardInput;
    ActionContext context{.standardInput = nullptr,
                          .standardInputPath = {},
                          .newFilePermissions = 0,
                          .copyChunkBytes = environment.copyChunkBytes,
                          .onCopyProgress = environment.onCopyProgress};
    if (standardInputIndex) {
        context.standardInput = &files[*standardInputIndex];
        try {
            context.standardInputPath = standardInput.emplace().Path();
        } catch (const FileError& error) {
            *environment.err << kProgramName << ": " << Printable(error.what()) << "\n";
            return kExitSomeFileFailed;
        }
    }
    if (command.action == Action::kSet && WritesStandardOutput(command) && !command.dryRun &&
        environment.outputClosed) {
        *environment.err << kProgramName
                         << ": standard output is closed; the copy for -o - cannot be written.\n";
        return kExitSomeFileFailed;
    }
    if (command.action == Action::kSet && WritesStandardOutput(command)) {
        // Standard output holds the picture; the reports go with the errors.
        environment.out = environment.err;
    }
    std::vector<SetPlan> plans;
    ProgressDisplay display{.err = environment.err,
                            .enabled = environment.errIsTerminal && !command.quiet,
                            .delay = environment.progressDelay,
                            .totalWork = files.size()};
    std::optional<SetTargets> targets;
    if (command.action == Action::kSet) {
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
        plans = PlanSet(command, files, context.standardInput);
        display.totalWork = 0;
        for (const SetPlan& plan : plans) {
            display.totalWork += std::max<std::uint64_t>(plan.size, 1);
        }
        // Read once, before the workers start: where the umask can only be read by setting it, a
        // file created meanwhile would get the wrong permissions.
        context.newFilePermissions = files::NewFilePermissions();
    }
    std::vector<Outcome> outcomes(files.size());
    bool anyFailed = false;
    const unsigned workers = WorkerCount(command, files.size());
    if (workers <= 1) {
        // A thread's own malloc arena grows a page at a time, one mprotect() per 4 KB: 1,225 of
        // them for the report of a TIFF of 65,536 pages. A lone worker takes its memory from the
        // main arena instead, which grows in larger steps and which only the thread that prints
        // the reports shares. Decided before the first thread starts, as glibc reads it then.
        mallopt(M_ARENA_MAX, 1);
    }
    RunInOrder(
        files.size(), workers, display,
        [&](std::size_t index, ProgressCounter& progress) {
            outcomes[index] = WorkOn(command, files[index], plans.empty() ? nullptr : &plans[index],
                                     context, progress);
        },
        [&](std::size_t first, std::size_t end) {
            anyFailed = Deliver(command, environment, files, outcomes, first, end) || anyFailed;
        });
    if (files.size() > 1 && !command.quiet && *environment.err) {
        *environment.err << kProgramName << ": " << SummaryLine(command, outcomes) << "\n";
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

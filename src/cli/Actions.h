#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "cli/CommandLine.h"
#include "cli/FileWalk.h"
#include "cli/OrderedRun.h"
#include "cli/OutputFolders.h"
#include "cli/SetPlanning.h"
#include "files/PlannedCopy.h"
#include "formats/core/Fault.h"

namespace bmpdpi::cli {

// How a file counts in the summary of a run.
enum class Tally {
    kDone,        // info: read; set: changed (or, with --dry-run, to change); check: passed
    kUnchanged,   // set: already held the resolution
    kSkipped,     // not worked on, for a reason said on standard error
    kFailed,      // check: did not pass; else an error while it was worked on
    kPassedOver,  // a walk passed over it quietly
};

// What working on one file came to.
struct Outcome {
    bool succeeded = false;
    Tally tally = Tally::kDone;
    std::string report;  // for standard output
    std::string error;   // for standard error, without the program name
    // For --json: "malformed", "unsupported" or "failed" (any other error).
    std::string errorKind = "failed";
    // The fault of the error, where its format raised it from its table of faults.
    std::optional<Fault> fault{};
};

// What the actions need besides the command and the file.
struct ActionContext {
    // Where the input that is standard input (InputFile::standardInput) is opened
    // (StandardInputFile::Path).
    std::string standardInputPath;
    // set: the permissions of new files, read once before the workers start.
    mode_t newFilePermissions = 0;
    std::size_t copyChunkBytes = files::kCopyChunkBytes;
    // set: where the copies go, the output folder opened once for the run.
    const SetTargets* targets = nullptr;
    // Called after each copy step of a file, on the worker's thread (the steps of a copy started
    // ahead of the walk on that copy's thread); may throw.
    std::function<void(const std::string& source, std::uint64_t bytesWritten)> onCopyProgress;
    // set: whether a file's copy may be started while its report is read (a run of one file,
    // so that a run of many keeps to its workers' threads), and from what size.
    bool advanceCopies = false;
    std::uint64_t advanceCopyMinBytes = files::kMinAdvanceCopyBytes;
};

// The report of `info` on one file, as text or JSON; an error for a file that cannot be read.
Outcome InfoOne(const CommandLine& command, const InputFile& input, const ActionContext& context);

// The line of `check` on one file: it passes, or fails and why (also when it cannot be read).
Outcome CheckOne(const CommandLine& command, const InputFile& input, const ActionContext& context);

// Writes one file's copy as planned, into a file or to standard output (or says what it would
// do, with --dry-run).
Outcome SetOne(const CommandLine& command, const InputFile& input, const SetPlan& plan,
               const ActionContext& context, ProgressCounter& progress);

}  // namespace bmpdpi::cli

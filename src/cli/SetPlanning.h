#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/FileReport.h"
#include "cli/FileWalk.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/core/Store.h"

namespace bmpdpi::cli {

// What `set` will do with one input, decided before any file is written.
struct SetPlan {
    std::string shownTarget;        // as the user would write it, for messages
    std::string writeTarget;        // symbolic links resolved: the file that is replaced
    std::uint64_t size = 0;         // for the progress bar
    std::string refusal;            // not empty: the file is not worked on, for this reason
    bool toStandardOutput = false;  // -o -: the copy is written to standard output
};

// True for -o -: the copy goes to standard output, and the reports to standard error.
bool WritesStandardOutput(const CommandLine& command);

// The destination of `set` as a sentence when it cannot be used at all (an output folder that is
// missing, an output file that is a folder); nothing when it can.
std::optional<std::string> DestinationProblem(const CommandLine& command);

// Every input's target, in the order of files. An input is refused when it is the same file as an
// earlier one (--in-place), when its target is an input (never written over without --in-place)
// or when its target is already an earlier input's.
// standardInput is the input that is standard input, if any: no file an output could name.
std::vector<SetPlan> PlanSet(const CommandLine& command, const std::vector<InputFile>& files,
                             const InputFile* standardInput);

// The resolution one file is set to, and what the BMP fields get of it.
struct FileTarget {
    stores::TargetResolution resolution;
    ResolutionFields fields;
};

// The command's resolution, or the one that prints the file's pixels at the asked size. Raises
// UnsupportedFormatError when the print size needs a pixel size the file does not give, and
// RangeError for a resolution that the widest store (the BMP fields) cannot hold.
FileTarget TargetFor(const CommandLine& command, const FileReport& report);

}  // namespace bmpdpi::cli

#pragma once

#include <cstdint>
#include <map>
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
// The input that is standard input, if any, is no file an output could name.
std::vector<SetPlan> PlanSet(const CommandLine& command, const std::vector<InputFile>& files);

// Plans the files of a `set` run one at a time, as a walk gives them, with the checks of PlanSet
// made from what stays small whatever the number of files: the identities of the files named
// on the command line, of walked files that have more than one link or are also named, the
// outputs of named files, and the folders named. It works for runs that StreamsPlans accepts.
class SetPlanner {
  public:
    explicit SetPlanner(const CommandLine& command);

    // True when the checks of a run can be made as its files come: a walk (-r) without -L that
    // writes in place, or into an output folder (outputFolder: its identity, when it exists)
    // that no walked folder is or lies inside, since such a folder could hold, as an input,
    // another input's output. Other runs list every input first and use PlanSet.
    static bool StreamsPlans(const CommandLine& command, std::optional<FileIdentity> outputFolder);

    SetPlan Plan(const InputFile& input);

  private:
    std::optional<std::string> OutputTakenBy(const InputFile& input);

    const CommandLine& command_;
    // The files named (not walked), by identity, each with its first name.
    std::map<FileIdentity, std::string> named_;
    // The files met so far that another name may reach again (--in-place).
    std::map<FileIdentity, std::string> seen_;
    // --output-dir: the outputs of the files named so far, and the folders named so far.
    std::map<std::string, std::string> namedOutputs_;
    std::vector<std::size_t> walkedFolders_;
};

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

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/Store.h"

namespace bmpdpi::cli {

// The command line asks for something the tool cannot do as asked; the tool prints the message
// with a hint to --help and exits with kExitUsage.
class UsageError : public Error {
  public:
    using Error::Error;
};

constexpr int kExitSuccess = 0;
constexpr int kExitSomeFileFailed = 1;
constexpr int kExitUsage = 2;

// More worker threads than this gain nothing: the work is bound by the disk, not the processor.
constexpr unsigned kMaxJobs = 64;

enum class Action { kHelp, kVersion, kInfo, kSet, kCheck };

// Where `set` writes its copies. Exactly one is chosen.
enum class Destination { kOutputFile, kOutputDir, kInPlace };
// How --in-place writes: a new file renamed over the old one (the default), or the changed bytes
// written into the file itself behind an undo record (--in-place=patch).
enum class InPlaceMethod { kReplace, kPatch };

// A length on paper, as --print-width and --print-height take it: "10cm", "4in", "90mm".
struct PrintLength {
    double inches = 0;
    std::string text;  // as the user wrote it, for messages
};

// A bound of check: in dots per inch, and as the user gave it, for messages ("118 dpcm").
struct ResolutionBound {
    double dpi = 0;
    std::string text;
};

struct CommandLine {
    Action action = Action::kHelp;
    std::vector<std::string> files;
    bool quiet = false;
    bool verbose = false;
    unsigned jobs = 0;  // 0: one per core, at most kMaxJobs
    // Folders among the files are walked; symbolic links met on the way are followed only with
    // followSymlinks.
    bool recursive = false;
    bool followSymlinks = false;
    // Names were read from a list (--files-from), one a line or, with nulSeparatedList, each
    // ending in a NUL byte; the list may be empty.
    bool listsFiles = false;
    bool nulSeparatedList = false;
    // The index in files of the "-" that names standard input (one before "--", never one of a
    // list).
    std::optional<std::size_t> standardInputIndex;

    // info and check
    bool json = false;

    // set: the resolution, either the same for every file (--dpi, --ppm, --dpcm), already
    // checked against the widest range a store takes (the BMP fields', in pixels per metre) ...
    std::optional<stores::TargetResolution> resolution;
    // ... or worked out for each file from its pixel size (one or both given).
    std::optional<PrintLength> printWidth;
    std::optional<PrintLength> printHeight;
    Destination destination = Destination::kOutputFile;
    std::string outputPath;  // the file of kOutputFile or the folder of kOutputDir
    InPlaceMethod inPlaceMethod = InPlaceMethod::kReplace;
    bool dryRun = false;
    bool preserveTimes = false;
    // --allow-cut-short: a file cut short in its picture data, its headers and stores whole, is
    // set up to the cut (the copy stays cut as the input is) rather than refused.
    bool allowCutShort = false;

    // check: the bounds; at least one is given.
    std::optional<ResolutionBound> minimum;
    std::optional<ResolutionBound> maximum;
};

// Reads the arguments after the program name: the command, then its options and files, in any
// order, through getopt_long (bundled short options, --name=value, unambiguous abbreviations of
// long names; an option's value is taken as it is, even when it starts with "-"; everything
// after "--" is a file). Raises UsageError for anything it cannot take: an unknown or ambiguous
// option, a missing or malformed value, a resolution outside the fields' range, options that
// contradict each other or belong to another command, no files.
CommandLine ParseCommandLine(std::span<const std::string_view> arguments);

// The text of --help.
std::string HelpText();

// The text of --version.
std::string VersionText();

}  // namespace bmpdpi::cli

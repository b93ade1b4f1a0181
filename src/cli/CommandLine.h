#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Errors.h"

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

enum class Action { kHelp, kVersion, kInfo, kSet };

// Where `set` writes its copies. Exactly one is chosen.
enum class Destination { kOutputFile, kOutputDir, kInPlace };

struct CommandLine {
    Action action = Action::kHelp;
    std::vector<std::string> files;
    bool quiet = false;
    unsigned jobs = 0;  // 0: one per core, at most kMaxJobs

    // info
    bool json = false;

    // set: both fields in pixels per metre, already checked against the field's range
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
    Destination destination = Destination::kOutputFile;
    std::string outputPath;  // the file of kOutputFile or the folder of kOutputDir
    bool dryRun = false;
};

// Reads the arguments after the program name. Raises UsageError for anything it cannot take:
// an unknown option, a missing or malformed value, a resolution outside the field's range,
// options that contradict each other, no files.
CommandLine ParseCommandLine(std::span<const std::string_view> arguments);

// The text of --help.
std::string HelpText();

// The text of --version.
std::string VersionText();

}  // namespace bmpdpi::cli

#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli/CommandLine.h"
#include "cli/OrderedRun.h"
#include "files/PlannedCopy.h"

namespace bmpdpi::cli {

struct RunEnvironment {
    // Where reports, errors and the progress bar go.
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // The progress bar is drawn only on a terminal.
    bool errIsTerminal = false;
    // Standard output was closed when the program started (and reopened on /dev/null): a
    // picture for -o - has nowhere to go.
    bool outputClosed = false;
    // Called, on the worker's thread, after each copy step of each file; may throw to simulate a
    // failing write.
    std::function<void(const std::string& source, std::uint64_t bytesWritten)> onCopyProgress;
    std::size_t copyChunkBytes = files::kCopyChunkBytes;
    // The smallest file whose copy is started while its report is read (files::AdvanceCopy);
    // onCopyProgress is then called on that copy's thread. Tests lower it.
    std::uint64_t advanceCopyMinBytes = files::kMinAdvanceCopyBytes;
    std::chrono::milliseconds progressDelay{kProgressDelayMilliseconds};
    // Set, when not null, to the most files the run held at once (at most kMaxFilesInFlight).
    std::size_t* mostFilesHeld = nullptr;
};

// Runs a parsed command line over its files and returns the exit status.
int RunCommand(const CommandLine& command, const RunEnvironment& environment);

// The whole program: parses the arguments after the program name, runs them and returns the
// exit status; usage errors are printed with a hint to --help.
int RunProgram(std::span<const std::string_view> arguments, const RunEnvironment& environment);

}  // namespace bmpdpi::cli

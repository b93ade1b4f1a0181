// The command line as getopt_long and the command read it: arguments separated by NUL bytes.
// Any input either parses or is refused with UsageError, and what parses holds together: a
// command with files, one way of giving the resolution within the fields' range, bounds in
// order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "formats/fields/ResolutionFields.h"

namespace {

// A command line longer than this says nothing more to the parser.
constexpr std::size_t kMaxArguments = 64;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> arguments;
    std::size_t start = 0;
    while (start <= input.size() && arguments.size() < kMaxArguments) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        arguments.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    using bmpdpi::cli::Action;
    bmpdpi::cli::CommandLine command;
    try {
        command = bmpdpi::cli::ParseCommandLine(arguments);
    } catch (const bmpdpi::cli::UsageError&) {
        return 0;
    }
    if (command.action == Action::kHelp || command.action == Action::kVersion) {
        return 0;
    }
    // A list (--files-from) may name no file; it is read when the command runs.
    Require(!command.files.empty() || command.listsFiles);
    Require(command.jobs <= bmpdpi::cli::kMaxJobs);
    if (command.action == Action::kSet) {
        Require(command.resolution.has_value() !=
                (command.printWidth.has_value() || command.printHeight.has_value()));
        if (command.resolution) {
            for (const double dpi : {command.resolution->xDpi, command.resolution->yDpi}) {
                Require(std::isfinite(dpi) && dpi >= 0);
            }
        }
        for (const auto& length : {command.printWidth, command.printHeight}) {
            Require(!length || (std::isfinite(length->inches) && length->inches > 0));
        }
        Require(!command.outputPath.empty() ||
                command.destination == bmpdpi::cli::Destination::kInPlace);
    }
    if (command.action == Action::kCheck) {
        Require(command.minimum || command.maximum);
        Require(!command.minimum || !command.maximum ||
                command.minimum->dpi <= command.maximum->dpi);
    }
    return 0;
}

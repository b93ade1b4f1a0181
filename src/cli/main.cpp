#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "cli/Runner.h"
#include "cli/Text.h"
#include "files/StandardStreams.h"
#include "files/TemporaryNames.h"

namespace {

// The stream buffer of a standard output that was closed when the program started: every write
// fails, so that a run with something to report ends with a write error, as coreutils programs
// do, while one with nothing to report succeeds.
class ClosedStreamBuffer final : public std::streambuf {
  protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

bool IsClosed(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF;
}

}  // namespace

int main(int argc, char** argv) {
    const bool outputClosed = IsClosed(STDOUT_FILENO);
    // Before anything is opened: a closed standard stream would otherwise be the descriptor of
    // the first picture file, and the reports would be written into the picture.
    bmpdpi::files::ReopenClosedStandardStreams();
    bmpdpi::files::InstallSignalCleanUp();
    std::ios::sync_with_stdio(false);
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    ClosedStreamBuffer closedBuffer;
    std::ostream closedOutput(&closedBuffer);
    std::ostream& out = outputClosed ? closedOutput : std::cout;
    bmpdpi::cli::RunEnvironment environment;
    environment.out = &out;
    environment.err = &std::cerr;
    environment.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
    try {
        const int status = bmpdpi::cli::RunProgram(arguments, environment);
        out.flush();
        return out ? status : bmpdpi::cli::kExitSomeFileFailed;
    } catch (const std::exception& error) {
        std::cerr << "bmpdpi-cli: " << bmpdpi::cli::Printable(error.what()) << "\n";
        return bmpdpi::cli::kExitSomeFileFailed;
    }
}

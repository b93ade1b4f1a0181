#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "cli/Runner.h"
#include "files/StandardStreams.h"
#include "files/TemporaryNames.h"

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream would otherwise be the descriptor of
    // the first picture file, and the reports would be written into the picture.
    bmpdpi::files::ReopenClosedStandardStreams();
    bmpdpi::files::InstallSignalCleanUp();
    std::ios::sync_with_stdio(false);
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    bmpdpi::cli::RunEnvironment environment;
    environment.out = &std::cout;
    environment.err = &std::cerr;
    environment.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
    try {
        const int status = bmpdpi::cli::RunProgram(arguments, environment);
        std::cout.flush();
        return std::cout ? status : bmpdpi::cli::kExitSomeFileFailed;
    } catch (const std::exception& error) {
        std::cerr << "bmpdpi-cli: " << error.what() << "\n";
        return bmpdpi::cli::kExitSomeFileFailed;
    }
}

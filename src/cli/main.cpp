#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "cli/Runner.h"

int main(int argc, char** argv) {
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

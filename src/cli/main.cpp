#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "cli/Runner.h"

namespace {

// Signals that end the process by default and that a user or a script may send, and SIGABRT,
// raised by std::terminate.
constexpr int kCleanedUpSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                     SIGALRM, SIGUSR1, SIGUSR2, SIGABRT};
// Signals that would kill the process in the middle of a write: for a closed pipe on standard
// output or error (SIGPIPE) and for a copy beyond the file size limit (SIGXFSZ). Ignored, the
// write fails instead (EPIPE, EFBIG) and is handled like any other failed write.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// Removes the half-written copies, then dies of the signal as it would have without the handler.
extern "C" void RemoveTemporaryFilesAndDie(int signalNumber) {
    bmpdpi::cli::RemoveTemporaryFilesNow();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

void CleanUpOnSignals() {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kCleanedUpSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (const int signalNumber : kCleanedUpSignals) {
        // A signal ignored by whoever started the program (nohup, a shell's background job)
        // stays ignored.
        struct sigaction inherited {};
        if (::sigaction(signalNumber, nullptr, &inherited) == 0 &&
            inherited.sa_handler != SIG_IGN) {
            ::sigaction(signalNumber, &action, nullptr);
        }
    }
    for (const int signalNumber : kIgnoredSignals) {
        ::signal(signalNumber, SIG_IGN);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CleanUpOnSignals();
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

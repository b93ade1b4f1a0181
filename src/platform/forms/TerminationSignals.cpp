#include "platform/forms/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstring>
#include <string>

#include "formats/core/Errors.h"

namespace bmpdpi {

namespace {

// The pipe's write end for the handler, which may use nothing but async-signal-safe calls.
volatile std::sig_atomic_t signalPipeWriteEnd = -1;

void WriteSignalNumber(int signal) {
    const int savedErrno = errno;
    const auto number = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal that ends the loop; this one adds nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWriteEnd, &number, 1);
    errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals() {
    if (::pipe2(pipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw Error(std::string("The program cannot watch for termination signals: ") +
                    std::strerror(errno) + ".");
    }
    signalPipeWriteEnd = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
    for (std::size_t index = 0; index < kSignals.size(); ++index) {
        struct sigaction action {};
        action.sa_handler = WriteSignalNumber;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kSignals[index], nullptr, &formerActions_[index]);
        if (formerActions_[index].sa_handler == SIG_IGN) {
            continue;
        }
        handled_[index] = ::sigaction(kSignals[index], &action, nullptr) == 0;
    }
}

TerminationSignals::~TerminationSignals() {
    for (std::size_t index = 0; index < kSignals.size(); ++index) {
        if (handled_[index]) {
            ::sigaction(kSignals[index], &formerActions_[index], nullptr);
        }
    }
    notifier_.reset();
    signalPipeWriteEnd = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void TerminationSignals::OnReadable() {
    unsigned char number = 0;
    while (::read(pipe_[0], &number, 1) == 1) {
        if (caught_ == 0) {
            caught_ = number;
        }
    }
    if (caught_ != 0) {
        // exit() ends every running event loop, a modal dialog's too, and any begun after it.
        QCoreApplication::exit(128 + caught_);
    }
}

}  // namespace bmpdpi

#pragma once

#include <QSocketNotifier>
#include <array>
#include <csignal>
#include <memory>

namespace bmpdpi {

// Turns SIGTERM, SIGINT and SIGHUP into an end of the Qt event loop, so that the program's
// clean-up runs (kill, Ctrl+C in the terminal, a closed terminal): the handler only writes the
// signal's number into a pipe, and the event loop reads it. A signal that was ignored when the
// program started (SIGHUP under nohup) stays ignored. One object at a time; destroying it puts
// the signals' former actions back.
class TerminationSignals {
  public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The signal that ended the event loop, or 0 while none came.
    int Caught() const { return caught_; }

  private:
    void OnReadable();

    static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

    std::array<int, 2> pipe_ = {-1, -1};  // read end, write end
    std::array<struct sigaction, kSignals.size()> formerActions_{};
    std::array<bool, kSignals.size()> handled_{};
    std::unique_ptr<QSocketNotifier> notifier_;
    int caught_ = 0;
};

}  // namespace bmpdpi

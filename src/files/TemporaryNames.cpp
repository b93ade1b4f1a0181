#include "files/TemporaryNames.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "files/RegularFile.h"
#include "formats/core/Errors.h"

namespace bmpdpi::files {

namespace {

// A record's life: claimed by a copy (kClaimed) it holds a name about to be created
// (kCreating), then one that exists (kExisting). The handler takes an existing name
// (kRemoving) and leaves it removed (kRemoved), so that the copy does not reuse the record
// while the handler reads it.
enum RecordState : int { kFree, kClaimed, kCreating, kExisting, kRemoving, kRemoved };

struct Record {
    std::atomic<int> state{kFree};
    int folderFd = -1;
    std::array<char, NAME_MAX + 1> name{};
};

std::array<Record, kMaxTemporaryNamesAtOnce> records;
std::atomic<bool> stopping{false};

constexpr auto kWaitForFreeRecord = std::chrono::milliseconds(1);

constexpr int kCleanedUpSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                     SIGALRM, SIGUSR1, SIGUSR2, SIGABRT};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

// Blocks every signal in this thread for its lifetime.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t previous_{};
};

int ClaimRecord() {
    for (;;) {
        for (std::size_t index = 0; index < records.size(); ++index) {
            int expected = kFree;
            if (records[index].state.compare_exchange_strong(expected, kClaimed)) {
                return static_cast<int>(index);
            }
        }
        std::this_thread::sleep_for(kWaitForFreeRecord);
    }
}

extern "C" void RemoveTemporaryFilesAndDie(int signalNumber) {
    StopCreatingTemporaryNames();
    RemoveTemporaryFilesNow();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

}  // namespace

bool TemporaryNameRecord::Create(int folderFd, const std::string& name, const std::string& target,
                                 const std::function<bool()>& create) {
    GiveBack();
    if (name.size() > NAME_MAX) {
        throw std::logic_error("A temporary name is longer than NAME_MAX.");
    }
    slot_ = ClaimRecord();
    Record& record = records[static_cast<std::size_t>(slot_)];
    record.folderFd = folderFd;
    std::memcpy(record.name.data(), name.c_str(), name.size() + 1);

    const SignalsBlocked blocked;
    // Published before the stop flag is read: either the handler sees kCreating and waits, or
    // this sees the flag (both are sequentially consistent).
    record.state.store(kCreating);
    if (stopping.load()) {
        record.state.store(kClaimed);
        throw FileError("Cannot write " + Quoted(target) + ": the program is being stopped.");
    }
    bool created = false;
    try {
        created = create();
    } catch (...) {
        record.state.store(kClaimed);
        throw;
    }
    record.state.store(created ? kExisting : kClaimed);
    return created;
}

void TemporaryNameRecord::GiveBack() noexcept {
    if (slot_ < 0) {
        return;
    }
    Record& record = records[static_cast<std::size_t>(slot_)];
    for (;;) {
        int state = record.state.load();
        if (state == kRemoving) {
            continue;  // the handler is removing the name; it is over in one system call
        }
        if (record.state.compare_exchange_weak(state, kFree)) {
            break;
        }
    }
    slot_ = -1;
}

void StopCreatingTemporaryNames() noexcept {
    stopping.store(true);
}

bool TemporaryNamesStopped() noexcept {
    return stopping.load();
}

void RemoveTemporaryFilesNow() noexcept {
    for (Record& record : records) {
        int state = record.state.load();
        while (state == kCreating) {
            state = record.state.load();
        }
        if (state == kExisting && record.state.compare_exchange_strong(state, kRemoving)) {
            // After a rename the name is gone and this finds nothing, which is as it should be.
            ::unlinkat(record.folderFd, record.name.data(), 0);
            record.state.store(kRemoved);
        }
    }
}

void InstallSignalCleanUp() {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kCleanedUpSignals) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    for (const int signalNumber : kCleanedUpSignals) {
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

}  // namespace bmpdpi::files

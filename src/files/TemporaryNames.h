#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace bmpdpi::files {

// How many temporary names may exist at once, one per copy being written; a copy that finds
// every record taken waits for one to be given back.
constexpr std::size_t kMaxTemporaryNamesAtOnce = 64;

// A temporary name in a folder, known to RemoveTemporaryFilesNow() from before the name exists
// until the record is given back, so that no interruption leaves it behind.
//
// Create() records the name, then creates it with every signal blocked in the calling thread:
// a handler that runs meanwhile runs on another thread and waits for the creation to end before
// it removes the name, and one that runs on this thread runs after the name is known to exist.
class TemporaryNameRecord {
  public:
    TemporaryNameRecord() = default;
    ~TemporaryNameRecord() { GiveBack(); }
    TemporaryNameRecord(const TemporaryNameRecord&) = delete;
    TemporaryNameRecord& operator=(const TemporaryNameRecord&) = delete;

    // Records name (at most NAME_MAX bytes) in the folder open as folderFd, which must stay
    // open until GiveBack(), and calls create, which returns whether it made the name; returns
    // the same. Raises FileError naming target when the program is being stopped by a signal.
    bool Create(int folderFd, const std::string& name, const std::string& target,
                const std::function<bool()>& create);
    // The name is gone (renamed or removed) or is no longer the program's to remove.
    void GiveBack() noexcept;

  private:
    int slot_ = -1;
};

// From now on no temporary name is created: a Create() after this raises FileError. For the
// signal handler, before RemoveTemporaryFilesNow(), so that no other thread makes a new name
// while the process ends.
void StopCreatingTemporaryNames() noexcept;

// Whether StopCreatingTemporaryNames() has been called: tests wait with it for a signal to be
// in the middle of being handled.
bool TemporaryNamesStopped() noexcept;

// Removes every temporary name recorded right now, waiting for one being created. Only
// async-signal-safe calls.
void RemoveTemporaryFilesNow() noexcept;

// Installs the handler of the signals that end a process and that a user or script may send
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2) and of SIGABRT (raised by
// std::terminate): it removes the temporary names, then the process dies of the signal as it
// would have without the handler. A signal ignored by whoever started the program stays
// ignored. SIGPIPE and SIGXFSZ are ignored, so that a write to a closed pipe or beyond the file
// size limit fails (EPIPE, EFBIG) as any failed write does instead of killing the process.
void InstallSignalCleanUp();

}  // namespace bmpdpi::files

#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <utility>

namespace bmpdpi::files {

// Removes from the folder open as folderFd the temporary files (IsTemporaryName) that runs
// killed by SIGKILL left there, and only those: a regular file that is not a symbolic link,
// that this process can open, that has permissions (one without may be one whose owner has not
// locked it yet), and that nobody holds locked (every copy holds a lock on its temporary file
// for as long as the name exists; the kernel drops it when the owner dies). A file the run
// cannot look at is left as it is: a file that cannot be opened or locked is no reason to fail
// the copy that asked.
void RemoveStaleTemporaryFiles(int folderFd);

// The folders a run has already cleared of stale temporary files, so that a run of many files in
// one folder reads the folder once. Shared by the run's workers.
class SweptFolders {
  public:
    // RemoveStaleTemporaryFiles(folderFd) unless this folder was already swept.
    void SweepOnce(int folderFd);

  private:
    std::mutex mutex_;
    std::set<std::pair<dev_t, ino_t>> swept_;
};

}  // namespace bmpdpi::files

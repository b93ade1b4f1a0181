#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "files/UniqueFd.h"
#include "stores/core/Plan.h"

namespace bmpdpi::files {

// The undo record of a patch holds the old and new bytes of every edit: a plan that sets a
// resolution changes a few hundred bytes, so a record larger than this is not one we wrote.
constexpr std::uint64_t kMaxUndoRecordBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxUndoRecordEdits = 4096;

// A flock() on a file's inode, held while one run works on it: exclusive for a run that writes
// the file (in place, either way), shared for one that only reads it, so that a reader never
// copies a file half patched and two patches never interleave. Opened read-only, so that it
// needs no write permission; when the name points to another inode once the lock is held (a
// replacement renamed over it meanwhile), the new one is locked instead.
class FileLock {
  public:
    enum class Kind { kShared, kExclusive };
    // Waits for the lock. Raises FileError when the file cannot be opened; a file system that
    // has no locks (ENOLCK, EOPNOTSUPP) leaves the file unlocked, as it leaves every program.
    FileLock(const std::string& path, Kind kind);

    ino_t Inode() const { return inode_; }
    // The locked regular file, opened read-only and blocking, and its status once the lock was
    // held, so that the run reads the file it locked without opening its name again; -1 when
    // the name is no regular file (left unlocked, for the opening of the input to refuse).
    int Descriptor() const { return fd_.Get(); }
    const struct stat& Status() const { return status_; }

  private:
    UniqueFd fd_;
    ino_t inode_ = 0;
    struct stat status_ {};
};

// The undo record of a patch of the file at path: ".bmpdpi-undo.<inode in hex>" in the file's
// folder, named by the inode so that a run through any name of the file in that folder finds it.
std::string UndoRecordPath(const std::string& path, ino_t inode);

// The undo record left by an interrupted patch of the file at path, if there is one.
std::optional<std::string> PendingUndoRecord(const std::string& path);

// Raises FileError saying so when the file at path has an undo record beside it: what info and
// check report, and why set does not copy such a file elsewhere.
void RefuseWhilePatchPending(const std::string& path);

enum class Recovery {
    kNothingPending,
    // The record was complete: every edit got its old bytes back; the file is whole as before.
    kRolledBack,
    // The record was incomplete, so no edit had been written: it was removed, the file untouched.
    kIncompleteRecordRemoved,
    // The file held every edit's new bytes (the patch was written whole, or finished and its
    // record's removal was lost to a power cut): it was flushed and kept, the record removed.
    kWrittenPatchKept,
};

// Brings the file at path to one whole state after an interrupted patch, and then removes the
// record: the state before the patch, or the new one when the file already holds every new
// byte. The caller holds an exclusive FileLock. Raises FileError, leaving the record, when the
// record does not fit the file (another size, or an edit's bytes that are neither the old nor
// the new ones: the file was changed by someone else since).
Recovery RecoverInterruptedPatch(const std::string& path);

// Whether plan changes bytes without moving any: every edit replaces as many bytes as it writes.
bool PlanKeepsEveryOffset(const stores::Plan& plan);

struct PatchOptions {
    // The file keeps its access and modification times.
    bool preserveTimes = false;
};

// Writes plan into the file at path itself, crash-safe: the undo record (old and new bytes of
// every edit, a CRC-32) is written and flushed with its name first, then the edits, a flush of
// the file, and the record is removed (not flushed: a record brought back by a power cut finds
// the new bytes, which the next run keeps). Killed at any point, the file is whole old, whole
// new, or (record present) made whole, old or new, by RecoverInterruptedPatch. The
// file keeps its inode, links, extended attributes and ACLs. The caller holds an exclusive
// FileLock and has recovered any pending patch; planned is the file the plan was made for (its
// device, inode and size, as fstat gave them): a file that path names now and that is not it is
// refused. Raises std::logic_error when the plan moves bytes (see PlanKeepsEveryOffset),
// FileError else.
void PatchInPlace(const std::string& path, const struct stat& planned, const stores::Plan& plan,
                  const PatchOptions& options = {});

// The moments of a patch and of a recovery, counted from 1 in the order they happen, at which
// the environment variable BMPDPI_TEST_KILL_AT_PATCH_STEP=N makes the process kill itself with
// SIGKILL: the crash tests' fault-injection point. Unset, nothing happens.
constexpr const char* kKillAtPatchStepVariable = "BMPDPI_TEST_KILL_AT_PATCH_STEP";

}  // namespace bmpdpi::files

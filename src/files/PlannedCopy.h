#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/RegularFile.h"
#include "files/StaleTemporaryFiles.h"
#include "files/UniqueFd.h"
#include "stores/core/Plan.h"

namespace bmpdpi::files {

class AdvanceCopy;

// How much one copy step moves before progress is reported; the kernel copies it without the
// bytes passing through this process.
constexpr std::size_t kCopyChunkBytes = std::size_t{64} << 20;
// The buffer of the read/write loop used where the kernel cannot copy between the two files.
constexpr std::size_t kFallbackBufferBytes = std::size_t{1} << 20;

// The moments of a copy that tests watch for, in the order they happen.
enum class CopyStep {
    // A temporary name now exists beside the target (the named temporary file, or the name an
    // unnamed one is given before it is renamed over an existing target). Reported with every
    // signal blocked in this thread, before the name is marked as existing; a signal sent to
    // the process then is handled by another thread.
    kTemporaryNameCreated,
    // The copy has been flushed to the disk (only when it replaces an existing file).
    kFileFlushed,
    // The target's name now holds the copy.
    kTargetNamed,
    // The target's folder has been flushed to the disk (only when an existing file was replaced).
    kFolderFlushed,
};

struct CopyOptions {
    // Replacing the input itself: the copy takes the old file's permissions (and owner, when
    // run as root).
    bool replacingSource = false;
    // The permissions of a copy that is not replacingSource; NewFilePermissions() when not given.
    std::optional<mode_t> newFilePermissions;
    std::size_t chunkBytes = kCopyChunkBytes;
    // false: always the read/write loop, as on file systems without the kernel's copy (tests).
    bool kernelCopy = true;
    // false: always a named temporary file, as on file systems without unnamed ones (tests).
    bool unnamedTemporaryFile = true;
    // The copy gets the source's access and modification times as they were when the source
    // was opened (SourceFile), before it is named, so that a copy under its final name never
    // has other times, even for a moment.
    bool preserveTimes = false;
    // Called after each step with the bytes of the target written so far. An exception thrown
    // here aborts the copy as a failing write would; tests use that.
    std::function<void(std::uint64_t bytesWritten)> onProgress;
    // Where the run keeps the folders already cleared of stale temporary files
    // (RemoveStaleTemporaryFiles); null: the target's folder is cleared before every copy.
    SweptFolders* sweptFolders = nullptr;
    // Called at each CopyStep; tests use it. It must not call RemoveTemporaryFilesNow() at
    // kTemporaryNameCreated.
    std::function<void(CopyStep)> onStep;
    // A copy of the whole source already under way into the target's temporary file
    // (StartAdvanceCopy, for this source and target), which the plan is then written over
    // (AdvanceCopy::Finish).
    AdvanceCopy* advanceCopy = nullptr;
};

// Writes to target the source with plan applied: the plan's edits from memory, every byte
// outside them copied from the source by the kernel's copy (copy_file_range at explicit offsets,
// shifted by what the edits insert or remove) or, where it has none between these files or a
// span is shifted by other than whole pages, by a bounded read/write loop. Holes of a sparse source
// stay holes; an ordinary file is copied without looking for them.
//
// target is replaced whole or not at all: the copy is written into an unnamed temporary file in
// the target's folder (O_TMPFILE) that gets its name only when complete, so that nothing, not
// even SIGKILL, leaves a half-written file behind; where the file system has no unnamed files,
// into a named one beside it (at most NAME_MAX bytes, whatever the target's name), removed on
// failure and by the signal clean-up. The copy is the owner's alone until complete, then gets its
// final permissions (the source's when replacingSource, else newFilePermissions). When target
// exists the copy is flushed to the disk before it replaces it, and the folder after, so that a
// power cut leaves the old file or the new one; a new file is not flushed, as cp does not.
//
// Temporary files that killed runs left in the target's folder are removed first, those no live
// run holds locked (RemoveStaleTemporaryFiles); the copy's own is locked for its lifetime.
//
// An existing target that is not a regular file (a named pipe, a device, a socket, a folder) is
// refused with FileError and never written into or replaced. Every failure raises FileError
// naming the file. A plan whose edits lie past the end of the source raises std::logic_error.
//
// Unless replacingSource, a target that is the source itself (the same device and inode, also
// through a symbolic link or another folder's name) is refused with FileError; with it, an
// existing target that is not the source (moved or replaced since it was opened, or its folder
// swapped for another) is refused. Both are checked when the copy starts and again right before
// the copy is given the name.
void WritePlannedCopy(const SourceFile& source, const std::string& target, const stores::Plan& plan,
                      const CopyOptions& options = {});

// The same, with the target named name (one file name, no folder) in the folder open as
// folderFd, which is used for every step, never looked up by path again; target is the name
// that messages give.
void WritePlannedCopyAt(const SourceFile& source, int folderFd, const std::string& name,
                        const std::string& target, const stores::Plan& plan,
                        const CopyOptions& options = {});

// A source smaller than this is not copied ahead of its plan: the copy of a few megabytes costs
// less than the thread that would overlap it with the walk of the file's layout.
constexpr std::uint64_t kMinAdvanceCopyBytes = std::uint64_t{8} << 20;
// The most an advance copy moves between two looks at whether it was abandoned.
constexpr std::size_t kAdvanceCopyStepBytes = std::size_t{4} << 20;

// The whole source copied into a new temporary file beside target on a thread of its own, while
// the calling thread reads the file's layout and plans the change: a PNG of 200,000 chunks has a
// chunk header on every page, so its walk reads the whole file, and run one after the other the
// walk and the copy cost half as much again as the copy alone. WritePlannedCopy with
// CopyOptions::advanceCopy set to it writes the plan over this copy (Finish) and gives the name
// as it would; a file that is not written (refused, or faulty) abandons it. The thread runs with
// every signal blocked, so that signals reach the threads that handled them before. The copy is
// the same as WritePlannedCopy's of a plan that moves no byte (clones of whole blocks where the
// file system shares them, else the kernel's copy, in steps of at most kAdvanceCopyStepBytes), and
// every check of that path is made: the source shorter during the copy, or of another size after
// it.
class AdvanceCopy {
  public:
    class State;
    explicit AdvanceCopy(std::unique_ptr<State> state);
    AdvanceCopy(const AdvanceCopy&) = delete;
    AdvanceCopy& operator=(const AdvanceCopy&) = delete;
    // Abandons the copy when it was not finished.
    ~AdvanceCopy();

    // Writes plan over the copy: one that moves no byte once the copy is complete, its edits
    // written over their bytes; any other stops the copy and writes the whole output over it, as
    // WritePlannedCopy writes it, then cuts it to the output's size. Then checks that the source
    // kept its size and gives the copy its permissions, times and name as WritePlannedCopy does;
    // options.onProgress is called on this thread. Raises FileError (the copy's own faults among
    // them), after which nothing is left behind; std::logic_error when called again or after
    // Abandon().
    void Finish(const stores::Plan& plan, const CopyOptions& options);
    // Stops the copy at its next step, waits for its thread and removes its temporary file.
    void Abandon();
    // The target's name in its folder, as given to StartAdvanceCopyAt.
    const std::string& Name() const;

  private:
    std::unique_ptr<State> state_;
};

// Starts an advance copy of source for target (a path, its folder opened as WritePlannedCopy
// opens it), or returns null when none pays or is safe: source smaller than minBytes, a source
// that may have holes, options.replacingSource, a target that already exists, or a folder in
// which no temporary file can be made (the write that follows raises that fault then, after the
// walk has said what it had to say about the file). options.onProgress, when set, is called on
// the copy's thread after each step; an exception thrown there stops the copy, and Finish raises
// it.
std::unique_ptr<AdvanceCopy> StartAdvanceCopy(const SourceFile& source, const std::string& target,
                                              const CopyOptions& options,
                                              std::uint64_t minBytes = kMinAdvanceCopyBytes);

// The same, with the target named name in the folder folderFd, which the copy keeps open.
std::unique_ptr<AdvanceCopy> StartAdvanceCopyAt(const SourceFile& source, UniqueFd folderFd,
                                                const std::string& name, const std::string& target,
                                                const CopyOptions& options,
                                                std::uint64_t minBytes = kMinAdvanceCopyBytes);

// The permissions a new file gets here, as open() would give them: 0666 less the process's
// umask. Reads the umask without changing it where the system says it (/proc/self/status);
// elsewhere it is set and put back, which a file created on another thread at that moment
// would notice, so callers read it once before starting their workers.
mode_t NewFilePermissions();

// The name of the named temporary file for a target called name: ".NAME.bmpdpi.<16 hex
// digits>.tmp", with NAME cut (at a character boundary of UTF-8) so that the whole fits NAME_MAX.
std::string TemporaryNameFor(const std::string& name, std::uint64_t token);

// Whether name has the form of TemporaryNameFor's names: a copy being written, or one left by a
// run that was killed. Walks never take such files as inputs.
bool IsTemporaryName(std::string_view name);

}  // namespace bmpdpi::files

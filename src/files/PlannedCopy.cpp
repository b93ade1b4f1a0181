#include "files/PlannedCopy.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files/Reflink.h"
#include "files/TemporaryNames.h"
#include "formats/core/Errors.h"

namespace bmpdpi::files {

namespace {

constexpr int kMaxTemporaryNameAttempts = 100;
// The page cache's page size on the machines the program runs on (x86-64, arm64 with 4 KiB pages).
constexpr std::uint64_t kPageAlignmentBytes = 4096;
constexpr mode_t kTemporaryFilePermissions = S_IRUSR | S_IWUSR;
constexpr mode_t kUnlockedTemporaryFilePermissions = 0;
constexpr mode_t kNewFileRequestedPermissions =
    S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;
// ".NAME.bmpdpi.0123456789abcdef.tmp": what the temporary name adds to the target's.
constexpr std::string_view kTemporaryNameStart = ".";
constexpr std::string_view kTemporaryNameMarker = ".bmpdpi.";
constexpr std::size_t kTemporaryTokenDigits = 16;
constexpr std::string_view kTemporaryNameEnd = ".tmp";
constexpr std::size_t kTemporaryNameAddedBytes = kTemporaryNameStart.size() +
                                                 kTemporaryNameMarker.size() +
                                                 kTemporaryTokenDigits + kTemporaryNameEnd.size();
static_assert(kTemporaryNameAddedBytes < NAME_MAX);

// errno values with which copy_file_range says it cannot copy between these two files at all,
// so that a plain read/write loop has to do it.
bool KernelCopyUnavailable(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

// errno values with which open(O_TMPFILE) says the folder's file system (or the kernel, which
// then sees O_DIRECTORY and a write) has no unnamed files.
bool UnnamedFilesUnsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

std::uint64_t NextToken() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static std::atomic<std::uint64_t> counter{0};
    return generator() ^ counter.fetch_add(1);
}

// What this process may use to name an unnamed file (TemporaryFile::LinkUnnamedAs).
std::atomic<bool> linkByDescriptor{false};
std::atomic<bool> triedLinkByDescriptor{false};
std::atomic<bool> procNamesDescriptors{false};

std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

void Report(const CopyOptions& options, CopyStep step) {
    if (options.onStep) {
        options.onStep(step);
    }
}

enum class TargetState { kMissing, kExisting };

// Whether target (name in folderFd) exists; raises FileError when it is anything but a regular
// file, or a symbolic link to one (a link to nothing is replaced), when it is the source itself
// but the copy is not meant to replace it, and when the copy is meant to replace the source but
// it is another file: the folder may have been swapped for (or be reached through) another, and
// the name is looked at again before every step that gives it.
TargetState InspectTarget(int folderFd, const std::string& name, const std::string& target,
                          const SourceFile& source, const CopyOptions& options) {
    struct stat status {};
    if (::fstatat(folderFd, name.c_str(), &status, 0) == 0) {
        if (!S_ISREG(status.st_mode)) {
            throw FileError("Cannot write " + Quoted(target) + ": it is not a regular file but " +
                            KindOfFile(status.st_mode) +
                            ", which is never written into or replaced.");
        }
        const bool isSource = status.st_dev == source.Device() && status.st_ino == source.Inode();
        if (!options.replacingSource && isSource) {
            throw FileError("Cannot write " + Quoted(target) + ": it is the input file " +
                            Quoted(source.Path()) + " itself, which is never written over here.");
        }
        if (options.replacingSource && !isSource) {
            throw FileError("Cannot replace " + Quoted(target) +
                            ": it is no longer the file that was read (it or its folder was moved "
                            "or replaced meanwhile), so it is left as it is.");
        }
        return TargetState::kExisting;
    }
    if (errno == ENOENT && ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return TargetState::kExisting;
    }
    if (errno == ENOENT) {
        return TargetState::kMissing;
    }
    ThrowFileError("Cannot write", target);
}

// The file that becomes the target: unnamed until it is complete where the file system allows,
// else named beside it. Either way, no file is left behind unless Commit() succeeded.
class TemporaryFile {
  public:
    TemporaryFile(int folderFd, const std::string& name, const std::string& target,
                  const SourceFile& source, const CopyOptions& options)
        : folderFd_(folderFd), name_(name), target_(target), source_(source), options_(options) {
        if (options.unnamedTemporaryFile && OpenUnnamed()) {
            return;
        }
        OpenNamed();
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!committed_) {
            fd_.Close();
            if (hasTemporaryName_) {
                ::unlinkat(folderFd_, temporaryName_.c_str(), 0);
            }
        }
        record_.GiveBack();
    }

    int Descriptor() const { return fd_.Get(); }

    // Gives the complete copy the target's name: flushed first when it replaces a file.
    void Commit() {
        bool replacing =
            InspectTarget(folderFd_, name_, target_, source_, options_) == TargetState::kExisting;
        if (replacing) {
            Flush();
        }
        if (unnamed_ && !replacing) {
            // A new name, made in one step: the file appears complete or not at all.
            if (LinkUnnamedAs(name_)) {
                committed_ = true;
                if (!fd_.Close()) {
                    ::unlinkat(folderFd_, name_.c_str(), 0);
                    ThrowFileError("Cannot write", target_);
                }
                Report(options_, CopyStep::kTargetNamed);
                return;
            }
            if (errno != EEXIST) {
                ThrowFileError("Cannot create", target_);
            }
            // Made by someone else meanwhile: replaced as any existing file is.
            InspectTarget(folderFd_, name_, target_, source_, options_);
            replacing = true;
            Flush();
        }
        if (unnamed_) {
            // link() cannot replace a name: a temporary one, renamed over the target.
            CreateTemporaryName([this] { return LinkUnnamedAs(temporaryName_); });
        }
        if (!fd_.Close()) {
            ThrowFileError("Cannot write", target_);
        }
        // Once more after the flush, which may take long, right before the name is given.
        InspectTarget(folderFd_, name_, target_, source_, options_);
        if (::renameat(folderFd_, temporaryName_.c_str(), folderFd_, name_.c_str()) != 0) {
            ThrowFileError(replacing ? "Cannot replace" : "Cannot create", target_);
        }
        committed_ = true;
        record_.GiveBack();
        Report(options_, CopyStep::kTargetNamed);
        if (replacing) {
            if (::fsync(folderFd_) != 0) {
                ThrowFileError("Cannot flush the folder of", target_);
            }
            Report(options_, CopyStep::kFolderFlushed);
        }
    }

  private:
    bool OpenUnnamed() {
        UniqueFd fd(AboveStandardStreams(
            ::openat(folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kTemporaryFilePermissions)));
        if (!fd.Valid()) {
            if (UnnamedFilesUnsupported(errno)) {
                return false;
            }
            ThrowFileError("Cannot create a temporary file beside", target_);
        }
        // It is named through /proc/self/fd where linkat with AT_EMPTY_PATH needs a privilege
        // the process lacks: without either it could not be named, so a named file is used from
        // the start. Whether /proc names it is a property of the system, seen once a process.
        if (!linkByDescriptor.load() && !procNamesDescriptors.load()) {
            struct stat opened {};
            struct stat throughProc {};
            if (::fstat(fd.Get(), &opened) != 0 ||
                ::stat(DescriptorPath(fd.Get()).c_str(), &throughProc) != 0 ||
                opened.st_ino != throughProc.st_ino || opened.st_dev != throughProc.st_dev) {
                return false;
            }
            procNamesDescriptors.store(true);
        }
        fd_ = std::move(fd);
        HoldOwnerLock();
        unnamed_ = true;
        return true;
    }

    void OpenNamed() {
        CreateTemporaryName([this] {
            // Made without permissions, then locked, then the owner's alone while incomplete (a
            // half-written copy of a private picture is never readable by others): a file with
            // no permissions may be one whose owner has not locked it yet, which no later run
            // removes (RemoveStaleTemporaryFiles).
            const int fd = AboveStandardStreams(::openat(folderFd_, temporaryName_.c_str(),
                                                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                                         kUnlockedTemporaryFilePermissions));
            if (fd < 0) {
                return false;
            }
            fd_ = UniqueFd(fd);
            HoldOwnerLock();
            if (::fchmod(fd_.Get(), kTemporaryFilePermissions) != 0) {
                const int error = errno;
                fd_.Close();
                ::unlinkat(folderFd_, temporaryName_.c_str(), 0);
                errno = error;
                ThrowFileError("Cannot create a temporary file beside", target_);
            }
            return true;
        });
    }

    // Locks the copy for as long as this object lives, that is until its temporary name is gone
    // (renamed or removed): later runs remove only temporary files that nobody holds locked. The
    // lock belongs to the open file, so it is held through a second descriptor of it that stays
    // open after the copy's own is closed before the rename. Blocking: a run that sweeps the
    // folder holds it for a few system calls at most. Where the file system has no locks, the
    // copy goes on unlocked, and no run can lock it to remove it either.
    void HoldOwnerLock() {
        while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        lockFd_ = UniqueFd(AboveStandardStreams(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0)));
        if (!lockFd_.Valid()) {
            ThrowFileError("Cannot create a temporary file beside", target_);
        }
    }

    // Picks a free temporary name and makes it with make, which returns false with errno set
    // when it could not.
    template <typename Make>
    void CreateTemporaryName(Make make) {
        for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
            temporaryName_ = TemporaryNameFor(name_, NextToken());
            int error = 0;
            const bool created = record_.Create(folderFd_, temporaryName_, target_, [&] {
                if (!make()) {
                    error = errno;
                    return false;
                }
                hasTemporaryName_ = true;
                Report(options_, CopyStep::kTemporaryNameCreated);
                return true;
            });
            if (created) {
                return;
            }
            if (error != EEXIST) {
                errno = error;
                ThrowFileError("Cannot create a temporary file beside", target_);
            }
        }
        throw FileError("Cannot create a temporary file beside " + Quoted(target_) +
                        ": every name tried is taken.");
    }

    // Through the descriptor itself (AT_EMPTY_PATH: no lookup under /proc) where the process
    // may, else through its name under /proc/self/fd; which one works is remembered.
    bool LinkUnnamedAs(const std::string& name) const {
        if (linkByDescriptor.load() || !triedLinkByDescriptor.exchange(true)) {
            if (::linkat(fd_.Get(), "", folderFd_, name.c_str(), AT_EMPTY_PATH) == 0) {
                linkByDescriptor.store(true);
                return true;
            }
            if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
                return false;
            }
        }
        if (!procNamesDescriptors.load()) {
            errno = ENOENT;
            return false;
        }
        return ::linkat(AT_FDCWD, DescriptorPath(fd_.Get()).c_str(), folderFd_, name.c_str(),
                        AT_SYMLINK_FOLLOW) == 0;
    }

    void Flush() {
        if (::fsync(fd_.Get()) != 0) {
            ThrowFileError("Cannot write", target_);
        }
        Report(options_, CopyStep::kFileFlushed);
    }

    int folderFd_;
    std::string name_;
    std::string target_;
    const SourceFile& source_;
    const CopyOptions& options_;
    UniqueFd fd_;
    // Closed only after the destructor's body, when the temporary name is gone.
    UniqueFd lockFd_;
    bool unnamed_ = false;
    std::string temporaryName_;
    bool hasTemporaryName_ = false;
    TemporaryNameRecord record_;
    bool committed_ = false;
};

// Writes the pieces of the copy at their offsets in the target, reporting progress.
class CopyWriter {
  public:
    CopyWriter(const SourceFile& source, int targetFd, const std::string& target,
               const CopyOptions& options)
        : source_(source),
          targetFd_(targetFd),
          target_(target),
          options_(options),
          chunkBytes_(std::max<std::size_t>(options.chunkBytes, 1)),
          kernelCopy_(options.kernelCopy) {}

    void Write(const std::vector<std::uint8_t>& bytes, std::uint64_t targetOffset) {
        WriteAll(targetFd_, bytes.data(), bytes.size(), targetOffset, target_);
        Progress(targetOffset + bytes.size());
    }

    // Copies length bytes of the source at sourceOffset to targetOffset; holes stay holes.
    void Copy(std::uint64_t sourceOffset, std::uint64_t length, std::uint64_t targetOffset) {
        if (!source_.MayHaveHoles()) {
            CopyData(sourceOffset, length, targetOffset);
            return;
        }
        const std::uint64_t end = sourceOffset + length;
        std::uint64_t at = sourceOffset;
        while (at < end) {
            const off_t data = ::lseek(source_.Descriptor(), static_cast<off_t>(at), SEEK_DATA);
            if (data < 0 && errno != ENXIO) {
                // A file system that cannot tell where its holes are: all of it is data.
                CopyData(at, end - at, targetOffset + (at - sourceOffset));
                return;
            }
            // ENXIO: nothing but a hole up to the end of the file.
            const std::uint64_t dataStart = data < 0 ? end : static_cast<std::uint64_t>(data);
            if (dataStart > at) {
                at = std::min(dataStart, end);
                leftHoles_ = true;
                Progress(targetOffset + (at - sourceOffset));
                continue;
            }
            const off_t hole = ::lseek(source_.Descriptor(), static_cast<off_t>(at), SEEK_HOLE);
            std::uint64_t dataEnd =
                hole < 0 ? end : std::min(static_cast<std::uint64_t>(hole), end);
            if (dataEnd <= at) {
                dataEnd = end;
            }
            CopyData(at, dataEnd - at, targetOffset + (at - sourceOffset));
            at = dataEnd;
        }
    }

    // Whether a hole was skipped, so that the target may need its size set (a hole at its end).
    bool LeftHoles() const { return leftHoles_; }

  private:
    // On a file system that shares blocks between files (XFS with reflink, btrfs), the whole
    // blocks of a span are cloned from the source rather than written; the bytes before and
    // after them are copied.
    void CopyData(std::uint64_t sourceOffset, std::uint64_t length, std::uint64_t targetOffset) {
        if (cloning_ && kernelCopy_) {
            if (cloneBlockBytes_ == 0) {
                cloneBlockBytes_ = CloneBlockBytes(targetFd_);
            }
            if (const auto part = ClonablePart(sourceOffset, length, targetOffset, source_.Size(),
                                               cloneBlockBytes_)) {
                CopyBytes(sourceOffset, part->headBytes, targetOffset);
                const std::uint64_t cloneAt = sourceOffset + part->headBytes;
                const std::uint64_t cloneTo = targetOffset + part->headBytes;
                if (CloneRange(source_.Descriptor(), cloneAt, targetFd_, cloneTo, part->cloneBytes,
                               target_) == CloneResult::kCloned) {
                    Progress(cloneTo + part->cloneBytes);
                    const std::uint64_t done = part->headBytes + part->cloneBytes;
                    CopyBytes(sourceOffset + done, length - done, targetOffset + done);
                    return;
                }
                // No clones here: the span is copied from its own start, head again included.
                // A kernel copy that starts at the first block boundary rather than where the
                // span does costs ext4 half as much again (100 MB: 88-94 ms against 56-67).
                cloning_ = false;
                CopyBytes(sourceOffset, length, targetOffset);
                return;
            }
        }
        CopyBytes(sourceOffset, length, targetOffset);
    }

    void CopyBytes(std::uint64_t sourceOffset, std::uint64_t length, std::uint64_t targetOffset) {
        // A span that lands at another place within a page (after an insertion of 21 bytes, a
        // PNG's new pHYs) cannot share or move whole pages: copy_file_range then takes about
        // twice the time of the read/write loop (100 MB: 100-150 ms against 60-75 ms on ext4,
        // Linux 6.18), so such spans go through the buffer.
        const bool samePlaceInPage = (targetOffset - sourceOffset) % kPageAlignmentBytes == 0;
        std::uint64_t done = 0;
        while (done < length) {
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(length - done, chunkBytes_));
            std::size_t copied = 0;
            if (kernelCopy_ && samePlaceInPage) {
                auto in = static_cast<off_t>(sourceOffset + done);
                auto out = static_cast<off_t>(targetOffset + done);
                const ssize_t result =
                    ::copy_file_range(source_.Descriptor(), &in, targetFd_, &out, step, 0);
                if (result < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    if (KernelCopyUnavailable(errno)) {
                        kernelCopy_ = false;
                        continue;
                    }
                    ThrowFileError("Cannot copy " + Quoted(source_.Path()) + " to", target_);
                }
                copied = static_cast<std::size_t>(result);
            } else {
                if (buffer_.empty()) {
                    buffer_.resize(kFallbackBufferBytes);
                }
                const std::size_t want = std::min(step, buffer_.size());
                copied = ReadFully(source_.Descriptor(), buffer_.data(), want, sourceOffset + done,
                                   source_.Path());
                WriteAll(targetFd_, buffer_.data(), copied, targetOffset + done, target_);
            }
            if (copied == 0) {
                throw FileError("Cannot copy " + Quoted(source_.Path()) +
                                ": the file became shorter while it was being copied.");
            }
            done += copied;
            Progress(targetOffset + done);
        }
    }

    void Progress(std::uint64_t written) {
        if (written > reported_) {
            reported_ = written;
            if (options_.onProgress) {
                options_.onProgress(written);
            }
        }
    }

    const SourceFile& source_;
    int targetFd_;
    const std::string& target_;
    const CopyOptions& options_;
    std::size_t chunkBytes_;
    bool kernelCopy_;
    bool cloning_ = true;
    std::uint64_t cloneBlockBytes_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t reported_ = 0;
    bool leftHoles_ = false;
};

void CheckPlanFits(const stores::Plan& plan, std::uint64_t sourceSize) {
    for (const stores::Edit& edit : plan.Edits()) {
        if (edit.offset > sourceSize || edit.removedLength > sourceSize - edit.offset) {
            throw std::logic_error("An edit lies past the end of the file.");
        }
    }
}

// Edits that lie close together (a TIFF of 65,536 pages has three a page, 150 bytes apart) are
// written with the bytes between them in one write of up to kCoalescedWriteBytes, rather than a
// copy and a write each: 196,608 system calls took most of such a set's time. Only gaps shorter
// than kCoalescedGapBytes, a page, are read so: no hole of a sparse file fits in one.
constexpr std::uint64_t kCoalescedGapBytes = 4096;
constexpr std::size_t kCoalescedWriteBytes = std::size_t{1} << 20;

// The source read forward kCoalescedWriteBytes at a time, for the short gaps between edits.
class SourceWindow {
  public:
    explicit SourceWindow(const SourceFile& source) : source_(source) {}

    // Appends the length bytes at offset, which lie at or after those appended before.
    void Append(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& bytes) {
        if (offset < start_ || offset + length > start_ + filled_) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(kCoalescedWriteBytes, length),
                                        source_.Size() - std::min(offset, source_.Size())));
            window_.resize(std::max(window_.size(), want));
            start_ = offset;
            filled_ = ReadFully(source_.Descriptor(), window_.data(), want, offset, source_.Path());
            if (filled_ < length) {
                throw FileError("Cannot copy " + Quoted(source_.Path()) +
                                ": the file became shorter while it was being copied.");
            }
        }
        const auto from = window_.begin() + static_cast<std::ptrdiff_t>(offset - start_);
        bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(length));
    }

  private:
    const SourceFile& source_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Whether every edit replaces bytes by as many: then no byte of the source moves.
bool MovesNoByte(const stores::Plan& plan) {
    return std::all_of(plan.Edits().begin(), plan.Edits().end(), [](const stores::Edit& edit) {
        return edit.removedLength == edit.bytes.size();
    });
}

// Writes plan, which moves no byte, over a complete copy of the source: edits close together go
// in one write with the source's bytes between them, as WritePlan writes them.
void WriteEditsOver(CopyWriter& writer, const SourceFile& source, const stores::Plan& plan) {
    std::vector<std::uint8_t> run;
    std::uint64_t runAt = 0;
    SourceWindow window(source);
    for (const stores::Edit& edit : plan.Edits()) {
        const std::uint64_t runEnd = runAt + run.size();
        const std::uint64_t gap = edit.offset - runEnd;
        if (!run.empty() && gap < kCoalescedGapBytes &&
            run.size() + gap + edit.bytes.size() <= kCoalescedWriteBytes) {
            window.Append(runEnd, static_cast<std::size_t>(gap), run);
        } else {
            if (!run.empty()) {
                writer.Write(run, runAt);
                run.clear();
            }
            runAt = edit.offset;
        }
        run.insert(run.end(), edit.bytes.begin(), edit.bytes.end());
    }
    if (!run.empty()) {
        writer.Write(run, runAt);
    }
}

void WritePlan(const SourceFile& source, int targetFd, const stores::Plan& plan,
               const std::string& target, const CopyOptions& options) {
    CopyWriter writer(source, targetFd, target, options);
    if (!source.MayHaveHoles() && MovesNoByte(plan)) {
        // The whole file in one kernel copy from byte 0 (a clone of its blocks where the file
        // system shares them), as cp copies it, then the edits written over their bytes: a small
        // file costs what cp costs, where copying the spans between edits took a kernel copy
        // each, the first ones neither starting nor ending on a page.
        writer.Copy(0, source.Size(), 0);
        WriteEditsOver(writer, source, plan);
        return;
    }
    std::uint64_t sourceAt = 0;
    std::uint64_t targetAt = 0;
    // The target's bytes [runAt, runAt + run.size()) not written yet: edits and the short
    // gaps between them.
    std::vector<std::uint8_t> run;
    std::uint64_t runAt = 0;
    SourceWindow window(source);
    for (const stores::Edit& edit : plan.Edits()) {
        const std::uint64_t gap = edit.offset - sourceAt;
        if (!run.empty() && gap < kCoalescedGapBytes &&
            run.size() + gap + edit.bytes.size() <= kCoalescedWriteBytes) {
            window.Append(sourceAt, static_cast<std::size_t>(gap), run);
        } else {
            if (!run.empty()) {
                writer.Write(run, runAt);
                run.clear();
            }
            writer.Copy(sourceAt, gap, targetAt);
            runAt = targetAt + gap;
        }
        targetAt += gap;
        run.insert(run.end(), edit.bytes.begin(), edit.bytes.end());
        targetAt += edit.bytes.size();
        sourceAt = edit.offset + edit.removedLength;
    }
    if (!run.empty()) {
        writer.Write(run, runAt);
    }
    writer.Copy(sourceAt, source.Size() - sourceAt, targetAt);
    targetAt += source.Size() - sourceAt;
    if (writer.LeftHoles() && ::ftruncate(targetFd, static_cast<off_t>(targetAt)) != 0) {
        ThrowFileError("Cannot write", target);
    }
}

void GivePermissions(const SourceFile& source, int fd, const std::string& target,
                     const CopyOptions& options) {
    if (options.replacingSource) {
        // Before fchmod: changing the owner clears the set-user-ID and set-group-ID bits.
        if (::geteuid() == 0 && ::fchown(fd, source.Owner(), source.Group()) != 0) {
            ThrowFileError("Cannot give the owner of the old file to", target);
        }
        if (::fchmod(fd, source.Mode() & kPermissionBits) != 0) {
            ThrowFileError("Cannot give the permissions of the old file to", target);
        }
        return;
    }
    // Not value_or(NewFilePermissions()): that would read /proc/self/status for every copy.
    const mode_t permissions =
        options.newFilePermissions ? *options.newFilePermissions : NewFilePermissions();
    if (::fchmod(fd, permissions & kPermissionBits) != 0) {
        ThrowFileError("Cannot give its permissions to", target);
    }
}

void GiveTimes(const SourceFile& source, int fd, const std::string& target) {
    const struct timespec times[2] = {source.AccessTime(), source.ModificationTime()};
    if (::futimens(fd, times) != 0) {
        ThrowFileError("Cannot give the times of its input to", target);
    }
}

// Checks that the source kept the size it was planned for, gives the written copy its
// permissions and times, and its name.
void CompleteCopy(const SourceFile& source, TemporaryFile& temporary, const std::string& target,
                  const CopyOptions& options) {
    struct stat after {};
    if (::fstat(source.Descriptor(), &after) != 0) {
        ThrowFileError("Cannot read", source.Path());
    }
    if (static_cast<std::uint64_t>(after.st_size) != source.Size()) {
        throw FileError("Cannot copy " + Quoted(source.Path()) +
                        ": the file changed its size while it was being copied.");
    }
    GivePermissions(source, temporary.Descriptor(), target, options);
    if (options.preserveTimes) {
        GiveTimes(source, temporary.Descriptor(), target);
    }
    temporary.Commit();
}

// The folder of target, opened once for every step of its copy; name is set to target's name.
UniqueFd OpenTargetFolder(const std::string& target, std::string& name) {
    const std::filesystem::path targetPath(target);
    name = targetPath.filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw FileError("Cannot write " + Quoted(target) + ": it names a folder, not a file.");
    }
    const std::string folder =
        targetPath.has_parent_path() ? targetPath.parent_path().string() : std::string(".");
    UniqueFd folderFd(
        AboveStandardStreams(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!folderFd.Valid()) {
        ThrowFileError("Cannot create a temporary file beside", target);
    }
    return folderFd;
}

// Thrown from the copy's progress to stop an abandoned advance copy at its next step.
struct AdvanceCopyAbandoned {};

}  // namespace

class AdvanceCopy::State {
  public:
    State(const SourceFile& source, UniqueFd folderFd, const std::string& name,
          const std::string& target, const CopyOptions& options)
        : source_(source),
          folderFd_(std::move(folderFd)),
          name_(name),
          target_(target),
          options_(options),
          temporary_(std::in_place, folderFd_.Get(), name_, target_, source_, options_) {
        options_.advanceCopy = nullptr;
        copyOptions_ = options_;
        copyOptions_.chunkBytes = std::min(options.chunkBytes, kAdvanceCopyStepBytes);
        copyOptions_.onProgress = [this, hook = options.onProgress](std::uint64_t written) {
            if (abandoned_.load()) {
                throw AdvanceCopyAbandoned{};
            }
            if (hook) {
                hook(written);
            }
        };
        // Started with every signal blocked, which the thread inherits: a signal meant for the
        // run (the clean-up of temporary names on SIGINT) goes to the threads that took it before.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread_ = std::thread([this] { CopyAll(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { Abandon(); }

    void Finish(const stores::Plan& plan, const CopyOptions& options) {
        if (!temporary_) {
            throw std::logic_error("An advance copy was already finished or abandoned.");
        }
        CheckPlanFits(plan, source_.Size());
        try {
            const int fd = temporary_->Descriptor();
            if (MovesNoByte(plan)) {
                Wait();
                if (copyError_) {
                    std::rethrow_exception(copyError_);
                }
                CopyWriter writer(source_, fd, target_, options);
                WriteEditsOver(writer, source_, plan);
                if (options.onProgress) {
                    options.onProgress(source_.Size());
                }
            } else {
                // The bytes after an insertion or removal lie elsewhere: the copy is stopped and
                // written over from its first byte, every byte of the output, then cut to the
                // output's size. Its pages are the file's already, and giving back a file of
                // tens of megabytes to make another costs ext4 5 ms.
                abandoned_.store(true);
                Wait();
                WritePlan(source_, fd, plan, target_, options);
                if (::ftruncate(fd, static_cast<off_t>(plan.OutputSize(source_.Size()))) != 0) {
                    ThrowFileError("Cannot write", target_);
                }
            }
            CompleteCopy(source_, *temporary_, target_, options);
        } catch (...) {
            temporary_.reset();
            throw;
        }
        temporary_.reset();
    }

    void Abandon() {
        abandoned_.store(true);
        Wait();
        temporary_.reset();
    }

    const std::string& Name() const { return name_; }

  private:
    void CopyAll() {
        try {
            CopyWriter writer(source_, temporary_->Descriptor(), target_, copyOptions_);
            writer.Copy(0, source_.Size(), 0);
        } catch (const AdvanceCopyAbandoned&) {
            // Abandoned: nothing to report, the temporary file is removed by Abandon().
        } catch (...) {
            copyError_ = std::current_exception();
        }
    }

    void Wait() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    const SourceFile& source_;
    UniqueFd folderFd_;
    std::string name_;
    std::string target_;
    CopyOptions options_;
    CopyOptions copyOptions_;
    std::atomic<bool> abandoned_{false};
    std::exception_ptr copyError_;
    std::optional<TemporaryFile> temporary_;
    std::thread thread_;
};

AdvanceCopy::AdvanceCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}

AdvanceCopy::~AdvanceCopy() = default;

void AdvanceCopy::Finish(const stores::Plan& plan, const CopyOptions& options) {
    state_->Finish(plan, options);
}

void AdvanceCopy::Abandon() {
    state_->Abandon();
}

const std::string& AdvanceCopy::Name() const {
    return state_->Name();
}

std::unique_ptr<AdvanceCopy> StartAdvanceCopyAt(const SourceFile& source, UniqueFd folderFd,
                                                const std::string& name, const std::string& target,
                                                const CopyOptions& options,
                                                std::uint64_t minBytes) {
    if (source.Size() < minBytes || source.MayHaveHoles() || options.replacingSource ||
        name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return nullptr;
    }
    // Any fault here (the target exists, or is the source, or the folder takes no file) is met
    // again and raised by the write that follows the walk; raised now, it would hide what the
    // walk has to say about the file (a malformed file is reported as such, not as unwritable).
    try {
        if (InspectTarget(folderFd.Get(), name, target, source, options) != TargetState::kMissing) {
            return nullptr;
        }
        if (options.sweptFolders != nullptr) {
            options.sweptFolders->SweepOnce(folderFd.Get());
        } else {
            RemoveStaleTemporaryFiles(folderFd.Get());
        }
        return std::make_unique<AdvanceCopy>(std::make_unique<AdvanceCopy::State>(
            source, std::move(folderFd), name, target, options));
    } catch (const FileError&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;  // no thread could be started: the copy is made after the walk
    }
}

std::unique_ptr<AdvanceCopy> StartAdvanceCopy(const SourceFile& source, const std::string& target,
                                              const CopyOptions& options, std::uint64_t minBytes) {
    std::string name;
    UniqueFd folderFd;
    try {
        folderFd = OpenTargetFolder(target, name);
    } catch (const FileError&) {
        return nullptr;  // raised again by the write that follows the walk
    }
    return StartAdvanceCopyAt(source, std::move(folderFd), name, target, options, minBytes);
}

std::string TemporaryNameFor(const std::string& name, std::uint64_t token) {
    std::size_t kept = std::min(name.size(), std::size_t{NAME_MAX} - kTemporaryNameAddedBytes);
    // Not in the middle of a character: continuation bytes of UTF-8 are 10xxxxxx.
    constexpr unsigned kContinuationMask = 0xC0;
    constexpr unsigned kContinuationBits = 0x80;
    while (kept > 0 && kept < name.size() &&
           (static_cast<unsigned char>(name[kept]) & kContinuationMask) == kContinuationBits) {
        --kept;
    }
    char digits[kTemporaryTokenDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(token));
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about chains of +.
    std::string temporary(kTemporaryNameStart);
    temporary.append(name, 0, kept);
    temporary.append(kTemporaryNameMarker);
    temporary.append(digits);
    temporary.append(kTemporaryNameEnd);
    return temporary;
}

bool IsTemporaryName(std::string_view name) {
    if (name.size() < kTemporaryNameAddedBytes || name.size() > NAME_MAX ||
        !name.starts_with(kTemporaryNameStart) || !name.ends_with(kTemporaryNameEnd)) {
        return false;
    }
    const std::string_view beforeEnd = name.substr(0, name.size() - kTemporaryNameEnd.size());
    const std::string_view digits = beforeEnd.substr(beforeEnd.size() - kTemporaryTokenDigits);
    const std::string_view beforeDigits =
        beforeEnd.substr(0, beforeEnd.size() - kTemporaryTokenDigits);
    return beforeDigits.size() >= kTemporaryNameStart.size() + kTemporaryNameMarker.size() &&
           beforeDigits.ends_with(kTemporaryNameMarker) &&
           std::all_of(digits.begin(), digits.end(), [](char digit) {
               return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
           });
}

mode_t NewFilePermissions() {
    constexpr std::string_view kUmaskField = "Umask:";
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(kUmaskField)) {
            const std::string octal = line.substr(kUmaskField.size());
            char* end = nullptr;
            constexpr int kOctal = 8;
            const unsigned long mask = std::strtoul(octal.c_str(), &end, kOctal);
            if (end != octal.c_str()) {
                return kNewFileRequestedPermissions & ~static_cast<mode_t>(mask);
            }
            break;
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return kNewFileRequestedPermissions & ~mask;
}

void WritePlannedCopy(const SourceFile& source, const std::string& target, const stores::Plan& plan,
                      const CopyOptions& options) {
    std::string name;
    const UniqueFd folderFd = OpenTargetFolder(target, name);
    WritePlannedCopyAt(source, folderFd.Get(), name, target, plan, options);
}

void WritePlannedCopyAt(const SourceFile& source, int folderFd, const std::string& name,
                        const std::string& target, const stores::Plan& plan,
                        const CopyOptions& options) {
    CheckPlanFits(plan, source.Size());
    if (options.advanceCopy != nullptr) {
        if (options.advanceCopy->Name() != name) {
            throw std::logic_error("An advance copy was started for another target.");
        }
        options.advanceCopy->Finish(plan, options);
        return;
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw FileError("Cannot write " + Quoted(target) + ": it names no file in its folder.");
    }
    InspectTarget(folderFd, name, target, source, options);
    if (options.sweptFolders != nullptr) {
        options.sweptFolders->SweepOnce(folderFd);
    } else {
        RemoveStaleTemporaryFiles(folderFd);
    }

    TemporaryFile temporary(folderFd, name, target, source, options);
    WritePlan(source, temporary.Descriptor(), plan, target, options);
    CompleteCopy(source, temporary, target, options);
}

}  // namespace bmpdpi::files

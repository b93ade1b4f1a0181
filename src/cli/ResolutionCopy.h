#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resolution/ResolutionFields.h"

namespace bmpdpi::cli {

// How much one copy step moves before progress is reported; the kernel copies it without the
// bytes passing through this process.
constexpr std::size_t kCopyChunkBytes = std::size_t{64} << 20;
// The buffer of the read/write loop used where the kernel cannot copy between the two files.
constexpr std::size_t kFallbackBufferBytes = std::size_t{1} << 20;

// A file descriptor closed when the owner goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    int Release();
    // Closes now and reports whether close() succeeded (it can report a late write error).
    bool Close();

  private:
    int fd_ = -1;
};

// An input file opened for reading, with its size, identity and first bytes.
class SourceFile {
  public:
    // Raises FileError naming the file when it cannot be opened or is not a regular file.
    explicit SourceFile(const std::string& path);

    const std::string& Path() const { return path_; }
    int Descriptor() const { return fd_.Get(); }
    std::uint64_t Size() const { return size_; }
    mode_t Mode() const { return mode_; }
    uid_t Owner() const { return owner_; }
    gid_t Group() const { return group_; }
    // The first min(Size(), kHeaderPrefixBytes) bytes.
    std::span<const std::uint8_t> Prefix() const { return prefix_; }
    // Reads up to count bytes at offset; fewer only at the end of the file. Raises FileError.
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t count) const;

  private:
    std::string path_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    std::vector<std::uint8_t> prefix_;
};

// The permissions a new file gets here, as open() would give them: 0666 less the process's
// umask. Reads the umask without changing it where the system says it (/proc/self/status);
// elsewhere it is set and put back, which a file created on another thread at that moment
// would notice, so callers read it once before starting their workers.
mode_t NewFilePermissions();

struct CopyOptions {
    // Replacing the input itself: the copy takes the old file's permissions (and owner, when
    // run as root) and is flushed to the disk, with its folder, before and after the rename.
    bool replacingSource = false;
    // The permissions of a copy that is not replacingSource; NewFilePermissions() when not given.
    std::optional<mode_t> newFilePermissions;
    std::size_t chunkBytes = kCopyChunkBytes;
    // false: always the read/write loop, as on file systems without the kernel's copy (tests).
    bool kernelCopy = true;
    // Called after each step with the bytes of the target written so far. An exception thrown
    // here aborts the copy as a failing write would; tests use that.
    std::function<void(std::uint64_t bytesWritten)> onProgress;
};

// Writes source to target with both resolution fields set to fields and every other byte as it
// is: the patched header, then the rest by the kernel's copy (copy_file_range) or, where it has
// none between these files, by a bounded read/write loop. The bytes go to a temporary file beside
// target that is renamed over it only when complete, so target is replaced whole or not at all;
// on any failure the temporary file is removed and FileError names the file. The temporary file
// is readable by its owner only until it is complete, then gets its final permissions (the
// source's when replacingSource, else newFilePermissions) just before the rename. The source must
// have resolution fields (RangeError otherwise).
void WriteCopyWithResolution(const SourceFile& source, const std::string& target,
                             ResolutionFields fields, const CopyOptions& options = {});

// Removes every temporary file that a copy is writing at this moment. Only async-signal-safe
// calls: main() calls it from its handler of SIGINT, SIGTERM and SIGHUP, so that an interrupted
// batch leaves no half-written copies behind (the targets are untouched until their rename).
void RemoveTemporaryFilesNow() noexcept;

}  // namespace bmpdpi::cli

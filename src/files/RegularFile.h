#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/UniqueFd.h"

namespace bmpdpi::files {

// What a file that is not a regular one is, for messages: "a folder", "a named pipe",
// "a character device", "a block device", "a socket" or "a special file".
std::string KindOfFile(mode_t mode);

// Opens path for reading if it is a regular file, and fills status from the open descriptor.
// A named pipe is opened without waiting for a writer (O_NONBLOCK, cleared again before the
// descriptor is returned, so that reads of the regular file behave as usual), then refused with
// a device, socket or folder: FileError naming the file and saying what it is. The descriptor is
// never 0, 1 or 2 (see AboveStandardStreams).
UniqueFd OpenRegularFile(const std::string& path, struct stat& status);

// An input file opened for reading, with its size and identity as they were when it was opened.
class SourceFile {
  public:
    // Raises FileError naming the file when it cannot be opened or is not a regular file.
    explicit SourceFile(const std::string& path);
    // The regular file already open as openedFile (a FileLock's), whose status is status: read
    // through a duplicate of that descriptor, so that its name is not looked up again.
    SourceFile(const std::string& path, int openedFile, const struct stat& status);

    const std::string& Path() const { return path_; }
    int Descriptor() const { return fd_.Get(); }
    std::uint64_t Size() const { return size_; }
    mode_t Mode() const { return mode_; }
    uid_t Owner() const { return owner_; }
    gid_t Group() const { return group_; }
    // The file's identity when it was opened, so that a name found later is told to be it.
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }
    // The access and modification times as they were when the file was opened: reading the file
    // afterwards may move its access time (relatime), and a copy that keeps the times keeps
    // these.
    const struct timespec& AccessTime() const { return accessTime_; }
    const struct timespec& ModificationTime() const { return modificationTime_; }
    // Whether the file may have holes (fewer bytes on the disk than its size), so that a copy
    // looks for them; an ordinary file is copied without the look.
    bool MayHaveHoles() const { return mayHaveHoles_; }
    // Reads up to count bytes at offset; fewer only at the end of the file. Raises FileError.
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t count) const;

  private:
    void TakeStatus(const struct stat& status);

    std::string path_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    struct timespec accessTime_ {};
    struct timespec modificationTime_ {};
    bool mayHaveHoles_ = false;
};

// Reads up to count bytes at offset, retrying interrupted and short reads; fewer only at the end
// of the file. Raises FileError naming path.
std::size_t ReadFully(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset,
                      const std::string& path);

// Writes all count bytes at offset, retrying interrupted and short writes. Raises FileError
// naming path.
void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset,
              const std::string& path);

// Raises FileError: what, the quoted path, and the system's reason for errno.
[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path);

std::string Quoted(const std::string& path);

}  // namespace bmpdpi::files

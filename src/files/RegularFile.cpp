/*
 * Opens source files and moves bytes at explicit offsets. OpenRegularFile opens first and then
 * judges the descriptor by fstat, so the file checked is the file read; SourceFile keeps that
 * descriptor with the status taken then. ReadFully and WriteAll loop over pread and pwrite, which
 * leave the descriptor's own position alone. System call failures go through ThrowFileError, which
 * depends on errno still being that of the failed call.
 */
#include "files/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/core/Errors.h"

namespace bmpdpi::files {

namespace {

// st_blocks counts units of 512 bytes, whatever the file system's block size.
constexpr std::uint64_t kStatBlockBytes = 512;

}  // namespace

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// Reads errno itself, so call it before anything else can change errno.
void ThrowFileError(const std::string& what, const std::string& path) {
    throw FileError(what + " " + Quoted(path) + ": " + std::strerror(errno) + ".");
}

// Expects a mode already known not to be regular: a regular file would fall through to "a special
// file".
std::string KindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a special file";
}

UniqueFd OpenRegularFile(const std::string& path, struct stat& status) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
    // O_NOCTTY: a terminal named by mistake does not become the controlling one.
    UniqueFd fd(
        AboveStandardStreams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    if (!fd.Valid()) {
        ThrowFileError("Cannot open", path);
    }
    if (::fstat(fd.Get(), &status) != 0) {
        ThrowFileError("Cannot read", path);
    }
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(status.st_mode)) {
        throw FileError("Cannot open " + Quoted(path) + ": it is a folder, not a file.");
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileError("Cannot open " + Quoted(path) + ": it is not a regular file. It is " +
                        KindOfFile(status.st_mode) + ", which is never read as a picture.");
    }
    // The flags are read first so that only O_NONBLOCK is cleared and the others stay set.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ThrowFileError("Cannot read", path);
    }
    return fd;
}

SourceFile::SourceFile(const std::string& path) : path_(path) {
    struct stat status {};
    fd_ = OpenRegularFile(path, status);
    TakeStatus(status);
}

// The duplicate is closed on its own, so openedFile stays open and remains its holder's to close.
// Unlike the other constructor, this one does not check the file's type: status must already
// describe a regular file.
SourceFile::SourceFile(const std::string& path, int openedFile, const struct stat& status)
    : path_(path), fd_(::fcntl(openedFile, F_DUPFD_CLOEXEC, kFirstDescriptorAfterStandardStreams)) {
    if (!fd_.Valid()) {
        ThrowFileError("Cannot read", path);
    }
    TakeStatus(status);
}

void SourceFile::TakeStatus(const struct stat& status) {
    size_ = static_cast<std::uint64_t>(status.st_size);
    mode_ = status.st_mode;
    owner_ = status.st_uid;
    group_ = status.st_gid;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    accessTime_ = status.st_atim;
    modificationTime_ = status.st_mtim;
    // A 1 MiB file with 8 allocated units holds 4096 bytes on disk, less than 1048576, so it may
    // have holes.
    mayHaveHoles_ = static_cast<std::uint64_t>(status.st_blocks) * kStatBlockBytes < size_;
}

std::size_t SourceFile::ReadAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t count) const {
    return ReadFully(fd_.Get(), bytes, count, offset, path_);
}

// A result below count means the end of the file was reached, not an error; a count of 0 returns 0
// without reading.
std::size_t ReadFully(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset,
                      const std::string& path) {
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got =
            ::pread(fd, bytes + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError("Cannot read", path);
        }
        // Without this stop, a file shorter than the requested range would loop forever.
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// When this throws, the parts written by earlier rounds stay in the file.
void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset,
              const std::string& path) {
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError("Cannot write", path);
        }
        // All three move together after a short write: of 10000 bytes at offset 0, 4096 written
        // leaves 5904 to write at offset 4096.
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

}  // namespace bmpdpi::files

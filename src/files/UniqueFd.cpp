/*
 * Keeps each open descriptor with one UniqueFd that closes it once, and moves new descriptors
 * clear of the standard streams.
 */
#include "files/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bmpdpi::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    Close();
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::Close() {
    if (fd_ < 0) {
        return true;
    }
    // Release() empties fd_ before close() runs, so a failed close is not repeated by the
    // destructor.
    const int fd = Release();
    return ::close(fd) == 0;
}

int AboveStandardStreams(int fd) noexcept {
    if (fd < 0 || fd >= kFirstDescriptorAfterStandardStreams) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstDescriptorAfterStandardStreams);
    // close() may overwrite the errno that a failed fcntl() set.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

}  // namespace bmpdpi::files

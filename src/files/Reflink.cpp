/*
 * Lets a copy share disk blocks with its source instead of writing them. ClonablePart divides a
 * span into a head to write, a middle to clone and a remainder to write, given a block size such
 * as CloneBlockBytes reports. CloneRange asks the kernel to share a range and tells a refusal,
 * after which the bytes can still be copied, from a real failure, which it throws.
 */
#include "files/Reflink.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/RegularFile.h"

namespace bmpdpi::files {

namespace {

constexpr std::uint64_t kDefaultCloneBlockBytes = 4096;
constexpr std::uint64_t kMinCloneBlockBytes = 512;
constexpr std::uint64_t kMaxCloneBlockBytes = std::uint64_t{64} << 10;

bool CloneUnsupported(int error) {
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
           error == ENOSYS || error == EPERM || error == EBADF || error == ETXTBSY;
}

}  // namespace

std::optional<ClonableSpan> ClonablePart(std::uint64_t sourceOffset, std::uint64_t length,
                                         std::uint64_t targetOffset, std::uint64_t sourceSize,
                                         std::uint64_t blockBytes) {
    // Zero is tested first because the remainders would divide by it.
    if (blockBytes == 0 || sourceOffset % blockBytes != targetOffset % blockBytes) {
        return std::nullopt;
    }
    const std::uint64_t end = sourceOffset + length;
    const std::uint64_t intoBlock = sourceOffset % blockBytes;
    const std::uint64_t head = intoBlock == 0 ? 0 : blockBytes - intoBlock;
    // The span ends before or at the first boundary; an empty span leaves here too, as 0 >= 0.
    if (head >= length) {
        return std::nullopt;
    }
    const std::uint64_t cloneStart = sourceOffset + head;
    // With 4096-byte blocks, offset 5000 and length 10000, head is 3192 and cloneStart 8192. The
    // end, 15000, rounds down to 12288, so 4096 bytes are cloned; if the source also ends at
    // 15000, 6808 are.
    const std::uint64_t cloneEnd = end == sourceSize ? end : end - end % blockBytes;
    if (cloneEnd <= cloneStart) {
        return std::nullopt;
    }
    return ClonableSpan{.headBytes = head, .cloneBytes = cloneEnd - cloneStart};
}

std::uint64_t CloneBlockBytes(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_blksize <= 0) {
        return kDefaultCloneBlockBytes;
    }
    const auto size = static_cast<std::uint64_t>(status.st_blksize);
    if (size < kMinCloneBlockBytes || size > kMaxCloneBlockBytes || (size & (size - 1)) != 0) {
        return kDefaultCloneBlockBytes;
    }
    return size;
}

CloneResult CloneRange(int sourceFd, std::uint64_t sourceOffset, int targetFd,
                       std::uint64_t targetOffset, std::uint64_t length,
                       const std::string& target) {
    file_clone_range range{};
    range.src_fd = sourceFd;
    range.src_offset = sourceOffset;
    // The kernel takes a length of 0 as "to the end of the source"; ClonablePart never yields an
    // empty clone.
    range.src_length = length;
    range.dest_offset = targetOffset;
    int result = 0;
    do {
        result = ::ioctl(targetFd, FICLONERANGE, &range);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return CloneResult::kCloned;
    }
    if (CloneUnsupported(errno)) {
        return CloneResult::kUnsupported;
    }
    ThrowFileError("Cannot copy into", target);
}

}  // namespace bmpdpi::files

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bmpdpi::files {

// The part of a span of a copy that the file system can share with the source instead of
// writing it: from the first block boundary of the source at or after the span's start, for
// whole blocks, or up to the source's end when the span reaches it (a clone may end in the
// source's last, partial block). Only a span whose target offset lies at the same place within
// a block as its source offset has one: after an insertion that is not a multiple of the block
// size, no block of the tail lines up and the span is copied whole.
struct ClonableSpan {
    std::uint64_t headBytes = 0;   // written before the clone, up to the block boundary
    std::uint64_t cloneBytes = 0;  // shared; the rest of the span after it is written
};

std::optional<ClonableSpan> ClonablePart(std::uint64_t sourceOffset, std::uint64_t length,
                                         std::uint64_t targetOffset, std::uint64_t sourceSize,
                                         std::uint64_t blockBytes);

// The block size that clones must be aligned to on the file system of fd: its st_blksize when
// that is a power of two from 512 bytes to 64 KiB, else 4096.
std::uint64_t CloneBlockBytes(int fd);

enum class CloneResult {
    kCloned,
    // The file systems cannot share blocks between these files (EOPNOTSUPP, EXDEV, EINVAL, and
    // the like): the caller copies the bytes, as it does every time after this.
    kUnsupported,
};

// Makes length bytes of the target at targetOffset share the source's blocks at sourceOffset
// (FICLONERANGE). Raises FileError naming target for a failure other than kUnsupported.
CloneResult CloneRange(int sourceFd, std::uint64_t sourceOffset, int targetFd,
                       std::uint64_t targetOffset, std::uint64_t length, const std::string& target);

}  // namespace bmpdpi::files

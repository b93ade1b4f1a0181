/*
 * Serves bounded reads at offsets from memory or from a file descriptor. The public reads check
 * the range against the source's size before DoRead runs, so the implementations do not check it
 * again. The descriptor source keeps a read-ahead window in mutable members that const reads
 * update; large or scattered reads go around it.
 */
#include "stores/core/ByteSource.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "formats/core/Errors.h"

namespace bmpdpi::stores {

namespace {

// The one fault a bounded read finds, whatever the format: its structure points past the end.
enum class ReadFault { kPastEnd };

constexpr std::array<FaultRow<ReadFault>, 1> kReadFaultRows{{
    {ReadFault::kPastEnd, "past-end", FaultClass::kDamaged,
     "ends before the {value} bytes at offset {offset} that its structure points to."},
}};

constexpr FaultTable<ReadFault> kReadFaults{"read", "", kReadFaultRows};

[[noreturn]] void ThrowPastEnd(const std::string& name, std::uint64_t offset, std::uint64_t count) {
    ThrowFaultAbout(kReadFaults, ReadFault::kPastEnd, "the file \"" + name + "\"",
                    {.offset = offset, .value = count});
}

}  // namespace

void ByteSource::ReadExact(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    if (!Contains(offset, bytes.size())) {
        ThrowPastEnd(Name(), offset, bytes.size());
    }
    // An empty span may carry a null pointer, which must not reach memcpy.
    if (!bytes.empty()) {
        DoRead(offset, bytes);
    }
}

std::vector<std::uint8_t> ByteSource::ReadVector(std::uint64_t offset, std::size_t count) const {
    // Checked before the buffer is allocated, so a count that runs past the end costs no memory.
    if (!Contains(offset, count)) {
        ThrowPastEnd(Name(), offset, count);
    }
    std::vector<std::uint8_t> bytes(count);
    ReadExact(offset, bytes);
    return bytes;
}

MemorySource::MemorySource(std::span<const std::uint8_t> bytes, std::string name)
    : bytes_(bytes), name_(std::move(name)) {}

void MemorySource::DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    std::memcpy(bytes.data(), bytes_.data() + offset, bytes.size());
}

DescriptorSource::DescriptorSource(int descriptor, std::uint64_t size, std::string name)
    : descriptor_(descriptor), size_(size), name_(std::move(name)) {}

std::size_t DescriptorSource::ReadAtMost(std::uint64_t offset, std::uint8_t* bytes,
                                         std::size_t count) const {
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on until count is reached or 0
    // marks the end of the file; an interrupted call is retried.
    while (done < count) {
        const ssize_t got =
            ::pread(descriptor_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError("Could not read \"" + name_ + "\": " + std::strerror(errno) + ".");
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool DescriptorSource::InWindow(std::uint64_t offset, std::size_t count) const {
    // Comparing distances avoids a sum that could overflow. With a window at 1000 holding 4096
    // bytes, offset 5000 lies 4000 in and leaves 96, so a read of 100 misses.
    return offset >= windowStart_ && offset - windowStart_ <= windowFilled_ &&
           count <= windowFilled_ - (offset - windowStart_);
}

void DescriptorSource::DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    // A quarter window is 16384 bytes: a read at 20000 after one at 10000 is close, one at 30000
    // is not, nor is any step backwards.
    const bool close = !readBefore_ || (offset >= lastReadOffset_ &&
                                        offset - lastReadOffset_ < kReadWindowBytes / 4);
    readBefore_ = true;
    lastReadOffset_ = offset;
    if (bytes.size() <= kWindowedReadBytes) {
        if (InWindow(offset, bytes.size())) {
            std::memcpy(bytes.data(), window_.data() + (offset - windowStart_), bytes.size());
            return;
        }
        if (close) {
            // At least the bytes asked for, at most what the file has left.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(nextWindowBytes_, bytes.size()), size_ - offset));
            // The buffer never shrinks, so windowFilled_, not its size, tells how much of it is
            // valid.
            window_.resize(std::max(window_.size(), want));
            windowStart_ = offset;
            windowFilled_ = ReadAtMost(offset, window_.data(), want);
            nextWindowBytes_ = std::min(nextWindowBytes_ * 2, kReadWindowBytes);
            // A window filled short because the file shrank falls through to the direct read,
            // which raises the error.
            if (InWindow(offset, bytes.size())) {
                std::memcpy(bytes.data(), window_.data(), bytes.size());
                return;
            }
        }
    }
    if (ReadAtMost(offset, bytes.data(), bytes.size()) != bytes.size()) {
        throw FileError("The file \"" + name_ + "\" became shorter while it was read.");
    }
}

}  // namespace bmpdpi::stores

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
    if (!bytes.empty()) {
        DoRead(offset, bytes);
    }
}

std::vector<std::uint8_t> ByteSource::ReadVector(std::uint64_t offset, std::size_t count) const {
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
    return offset >= windowStart_ && offset - windowStart_ <= windowFilled_ &&
           count <= windowFilled_ - (offset - windowStart_);
}

void DescriptorSource::DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    const bool close =
        readBefore_ && offset >= lastReadOffset_ && offset - lastReadOffset_ < kReadWindowBytes / 4;
    readBefore_ = true;
    lastReadOffset_ = offset;
    if (bytes.size() <= kWindowedReadBytes) {
        if (InWindow(offset, bytes.size())) {
            std::memcpy(bytes.data(), window_.data() + (offset - windowStart_), bytes.size());
            return;
        }
        if (close) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(nextWindowBytes_, bytes.size()), size_ - offset));
            window_.resize(std::max(window_.size(), want));
            windowStart_ = offset;
            windowFilled_ = ReadAtMost(offset, window_.data(), want);
            nextWindowBytes_ = std::min(nextWindowBytes_ * 2, kReadWindowBytes);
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

std::deque<CachingSource::SmallRead>::iterator CachingSource::Find(std::uint64_t offset) const {
    if (next_ < reads_.size() && reads_[next_].offset == offset) {
        return reads_.begin() + static_cast<std::ptrdiff_t>(next_);
    }
    // The first walk reads forward: past every read kept so far.
    if (reads_.empty() || offset > reads_.back().offset) {
        return reads_.end();
    }
    // A walk that skips some of the reads the first one made (the TIFF planner's last pass
    // reads no rationals) finds its read a few places on, where a binary search over a deque
    // of 200,000 reads cost a few hundred instructions.
    constexpr std::size_t kLookAhead = 4;
    const bool afterPrevious = next_ == 0 || reads_[next_ - 1].offset < offset;
    for (std::size_t at = next_; afterPrevious && at < std::min(next_ + kLookAhead, reads_.size());
         ++at) {
        if (reads_[at].offset >= offset) {
            return reads_.begin() + static_cast<std::ptrdiff_t>(at);
        }
    }
    return std::lower_bound(
        reads_.begin(), reads_.end(), offset,
        [](const SmallRead& read, std::uint64_t at) { return read.offset < at; });
}

void CachingSource::DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    if (bytes.size() > kMaxCachedReadBytes) {
        source_.ReadExact(offset, bytes);
        return;
    }
    const auto found = Find(offset);
    const bool kept = found != reads_.end() && found->offset == offset;
    if (kept && found->size == bytes.size()) {
        std::memcpy(bytes.data(), found->bytes.data(), bytes.size());
        next_ = static_cast<std::size_t>(found - reads_.begin()) + 1;
        return;
    }
    source_.ReadExact(offset, bytes);
    if (!kept && reads_.size() < kMaxCachedReads) {
        SmallRead read;
        read.offset = offset;
        read.size = static_cast<std::uint8_t>(bytes.size());
        std::memcpy(read.bytes.data(), bytes.data(), bytes.size());
        const auto placed = reads_.insert(found, read);
        next_ = static_cast<std::size_t>(placed - reads_.begin()) + 1;
    }
}

}  // namespace bmpdpi::stores

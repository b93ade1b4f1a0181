#include "platform/stream/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/core/Errors.h"

namespace bmpdpi {

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    const std::int64_t size = Size();
    if (count <= 0 || position_ >= size) {
        return 0;
    }
    const std::int64_t copied = std::min(count, size - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(copied));
    position_ += copied;
    return copied;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) {
        return 0;
    }
    if (count > kMaxSizeBytes || position_ > kMaxSizeBytes - count) {
        throw StreamError("The memory stream cannot grow to " + std::to_string(position_ + count) +
                          " bytes.");
    }
    const std::int64_t end = position_ + count;
    if (end > Size()) {
        try {
            bytes_.resize(static_cast<std::size_t>(end));  // zero-fills any gap before position_
        } catch (const std::bad_alloc&) {
            throw StreamError("Out of memory while expanding the memory stream to " +
                              std::to_string(end) + " bytes.");
        }
    }
    std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(count));
    position_ = end;
    return count;
}

void TMemoryStream::SetPosition(std::int64_t position) {
    if (position < 0) {
        throw StreamError("A stream position cannot be negative (" + std::to_string(position) +
                          ").");
    }
    position_ = position;
}

void TMemoryStream::Reserve(std::int64_t size) {
    if (size > kMaxSizeBytes) {
        throw StreamError("The memory stream cannot grow to " + std::to_string(size) + " bytes.");
    }
    if (size > 0) {
        try {
            bytes_.reserve(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            throw StreamError("Out of memory while reserving " + std::to_string(size) +
                              " bytes for the memory stream.");
        }
    }
}

void TMemoryStream::Clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    position_ = 0;
}

}  // namespace bmpdpi

/*
 * Implements a byte stream over a shared_ptr-held buffer, so that whole contents can be handed on
 * without a copy. Read uses the buffer as it is, while Write first goes through OwnBuffer, which
 * copies it when someone else may hold it.
 */
#include "platform/stream/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "formats/core/Errors.h"

namespace bmpdpi {

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    const std::int64_t size = Size();
    if (count <= 0 || position_ >= size) {
        return 0;
    }
    const std::int64_t copied = std::min(count, size - position_);
    std::memcpy(buffer, buffer_->data() + position_, static_cast<std::size_t>(copied));
    position_ += copied;
    return copied;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) {
        return 0;
    }
    // Written as a subtraction because position_ may be close to the 64-bit limit, where position_
    // + count would overflow.
    if (count > kMaxSizeBytes || position_ > kMaxSizeBytes - count) {
        throw StreamError("The memory stream cannot grow past " + std::to_string(kMaxSizeBytes) +
                          " bytes (writing " + std::to_string(count) + " bytes at position " +
                          std::to_string(position_) + ").");
    }
    const std::int64_t end = position_ + count;
    ByteBuffer& bytes = OwnBuffer();
    const std::int64_t oldSize = Size();
    // With 4 bytes stored and the position at 6, writing 3 gives end 9: bytes 4 and 5 are zeroed,
    // and the copy below fills 6 to 8.
    if (end > oldSize) {
        try {
            bytes.resize(static_cast<std::size_t>(end));
            if (position_ > oldSize) {
                // The gap between the old end and the position reads as zeros.
                std::memset(bytes.data() + oldSize, 0,
                            static_cast<std::size_t>(position_ - oldSize));
            }
        } catch (const std::bad_alloc&) {
            throw StreamError("Out of memory while expanding the memory stream to " +
                              std::to_string(end) + " bytes.");
        }
    }
    std::memcpy(bytes.data() + position_, buffer, static_cast<std::size_t>(count));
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

void TMemoryStream::Clear() {
    // A new buffer instead of emptying the old one, whose other holders must keep their bytes.
    buffer_ = std::make_shared<ByteBuffer>();
    bufferAdopted_ = false;
    position_ = 0;
}

void TMemoryStream::AdoptBuffer(std::shared_ptr<const ByteBuffer> buffer) {
    if (!buffer) {
        Clear();
        return;
    }
    // The cast only fits the member's type; the flag below keeps the buffer from being written.
    buffer_ = std::const_pointer_cast<ByteBuffer>(std::move(buffer));
    bufferAdopted_ = true;
    position_ = 0;
}

ByteBuffer& TMemoryStream::OwnBuffer() {
    // The count catches buffers given out by ShareBuffer. Adopted ones need the flag, as their
    // count can fall back to 1 when the giver lets go.
    if (bufferAdopted_ || buffer_.use_count() > 1) {
        try {
            // Sized first and filled with memcpy: the buffer's allocator leaves new bytes unset,
            // and a copy element by element would be far slower for a large picture.
            auto copy = std::make_shared<ByteBuffer>();
            copy->resize(buffer_->size());
            // An empty vector's data() may be null, which memcpy must not be given even for zero
            // bytes.
            if (!buffer_->empty()) {
                std::memcpy(copy->data(), buffer_->data(), buffer_->size());
            }
            // Swapped in only once complete, so running out of memory leaves the content as it
            // was.
            buffer_ = std::move(copy);
            bufferAdopted_ = false;
        } catch (const std::bad_alloc&) {
            throw StreamError("Out of memory while copying a memory stream of " +
                              std::to_string(Size()) + " bytes.");
        }
    }
    return *buffer_;
}

}  // namespace bmpdpi

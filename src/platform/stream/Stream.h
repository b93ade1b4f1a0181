#pragma once

#include <cstdint>

namespace bmpdpi {

// A byte stream with a read/write position, as the picture objects write and read their
// stream images. Counts and positions are 64-bit so that pictures over 4 GiB stay addressable.
class TStream {
  public:
    virtual ~TStream() = default;

    // Copies up to count bytes from the position into buffer and advances the position by the
    // number copied: fewer at the end of the stream, 0 at or past the end or for count <= 0.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;

    // Writes count bytes at the position and advances it; returns how many bytes were written.
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;

    virtual std::int64_t Position() const = 0;
    // The position may be set past the end; a negative position is refused with StreamError.
    virtual void SetPosition(std::int64_t position) = 0;
    virtual std::int64_t Size() const = 0;

    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
};

}  // namespace bmpdpi

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/stream/Stream.h"

namespace bmpdpi {

// A growable in-memory byte stream. It starts empty at position 0. Writing past the end grows it,
// and a gap between the old end and the position reads as zeros.
class TMemoryStream final : public TStream {
  public:
    // The largest size the stream grows to; a write beyond it raises StreamError instead of
    // asking the allocator for an absurd amount.
    static constexpr std::int64_t kMaxSizeBytes = std::int64_t{16} << 30;

    TMemoryStream() = default;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }

    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    std::span<std::uint8_t> Bytes() { return bytes_; }
    // Makes room for size bytes in advance, so that a writer that knows its length grows once.
    void Reserve(std::int64_t size);
    void Clear();

  private:
    std::vector<std::uint8_t> bytes_;
    std::int64_t position_ = 0;
};

}  // namespace bmpdpi

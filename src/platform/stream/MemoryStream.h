#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/stream/ByteBuffer.h"
#include "platform/stream/Stream.h"

namespace bmpdpi {

// A growable in-memory byte stream. It starts empty at position 0. Writing past the end grows it,
// and a gap between the old end and the position reads as zeros.
//
// Its buffer can be shared with picture objects without a copy (ShareBuffer, AdoptBuffer): a
// picture of hundreds of megabytes then passes through the stream without being duplicated, and
// the stream copies the buffer only when it is written while shared.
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
    std::int64_t Size() const override { return static_cast<std::int64_t>(buffer_->size()); }

    std::span<const std::uint8_t> Bytes() const { return *buffer_; }
    void Clear();

    // The whole content as an immutable buffer that the caller may keep; the stream goes on
    // using it and copies it before its next write.
    std::shared_ptr<const ByteBuffer> ShareBuffer() const { return buffer_; }
    // Replaces the content with buffer, which the stream treats as shared; position becomes 0.
    void AdoptBuffer(std::shared_ptr<const ByteBuffer> buffer);

  private:
    // Gives the stream a buffer that nobody else holds, copying a shared one.
    ByteBuffer& OwnBuffer();

    // Never null. Written in place only while the stream created it and is its only holder.
    std::shared_ptr<ByteBuffer> buffer_ = std::make_shared<ByteBuffer>();
    // An adopted buffer belongs to someone else and is never written: the first write copies it.
    bool bufferAdopted_ = false;
    std::int64_t position_ = 0;
};

}  // namespace bmpdpi

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bmpdpi::emf {

// Every EMF record: iType (4), nSize (4, bytes, a multiple of 4, header included), then data.
constexpr std::size_t kRecordHeaderSize = 8;
constexpr std::uint32_t kRecordAlignment = 4;
constexpr std::uint32_t kEmrHeader = 1;
constexpr std::uint32_t kEmrEof = 14;

// EMR_HEADER: rclBounds (16, device units, inclusive) at 8, rclFrame (16, 0.01 mm, inclusive) at
// 24, dSignature " EMF" at 40, nVersion at 44, nBytes at 48, nRecords at 52, nHandles (2) at 56,
// sReserved (2) at 58, nDescription at 60, offDescription at 64, nPalEntries at 68, szlDevice
// (8, reference device pixels) at 72, szlMillimeters (8) at 80.
constexpr std::size_t kMinHeaderRecordSize = 88;
constexpr std::uint32_t kSignature = 0x464D4520;

// Limits: the records indexed and the picture's size in pixels (its frame at 96 pixels per inch).
constexpr std::size_t kMaxRecords = 4'000'000;
constexpr std::int32_t kMaxPictureSidePixels = 16384;
constexpr int kScreenPixelsPerInch = 96;
// The whole file is held in memory to be checked and drawn; real metafiles stay far below this.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct Record {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t type = 0;
};

struct EmfFile {
    Rect bounds;
    Rect frame;  // 0.01 mm
    std::uint32_t handles = 0;
    // The reference device: its size in pixels and in millimetres (both positive).
    std::int32_t devicePixelsX = 0;
    std::int32_t devicePixelsY = 0;
    std::int32_t deviceMillimetresX = 0;
    std::int32_t deviceMillimetresY = 0;
    std::int32_t widthPixels = 0;
    std::int32_t heightPixels = 0;
    std::vector<Record> records;  // after the header, up to (not with) EMR_EOF
};

// True when the bytes begin with an EMR_HEADER record carrying the " EMF" signature.
bool LooksLikeEmf(std::span<const std::uint8_t> file);

// Checks the header record (its size, signature, nBytes and nRecords against the file) and walks
// every record: each size at least 8 bytes, a multiple of 4, and inside nBytes. Raises
// MalformedFileError for a file that breaks the format, UnsupportedFormatError past the limits.
EmfFile ParseEmf(std::span<const std::uint8_t> file);

// The bytes of one record; reads outside it give 0, so a short record draws nothing sensible but
// nothing outside it is touched.
class RecordData {
  public:
    RecordData(std::span<const std::uint8_t> file, const Record& record)
        : bytes_(file.subspan(record.offset, record.size)) {}
    std::size_t Size() const { return bytes_.size(); }
    bool Has(std::size_t end) const { return end <= bytes_.size(); }
    std::uint32_t U32(std::size_t offset) const;
    std::int32_t S32(std::size_t offset) const { return static_cast<std::int32_t>(U32(offset)); }
    std::int16_t S16(std::size_t offset) const;
    std::uint16_t U16(std::size_t offset) const { return static_cast<std::uint16_t>(S16(offset)); }
    std::uint8_t U8(std::size_t offset) const {
        return offset < bytes_.size() ? bytes_[offset] : 0;
    }
    float F32(std::size_t offset) const;
    // The bytes [offset, offset + length) when they lie inside the record, else nothing.
    std::span<const std::uint8_t> Slice(std::uint64_t offset, std::uint64_t length) const;

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace bmpdpi::emf

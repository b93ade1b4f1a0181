#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bmpdpi::wmf {

// The optional placeable header (22 bytes) before a Windows metafile: Key (4, 0x9AC6CDD7),
// HWmf (2), BoundingBox left, top, right, bottom (4 x 2, signed, logical units), Inch (2, logical
// units per inch), Reserved (4), Checksum (2, XOR of the ten words before it).
constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::size_t kPlaceableHeaderSize = 22;
constexpr std::size_t kPlaceableChecksumWords = 10;

// META_HEADER (18 bytes): Type (2: 1 memory, 2 disk), HeaderSize (2, in words: 9), Version (2:
// 0x0100 or 0x0300), Size (4, words of the whole metafile), NumberOfObjects (2), MaxRecord (4,
// words), NumberOfMembers (2, unused).
constexpr std::size_t kStandardHeaderSize = 18;
constexpr std::uint16_t kHeaderSizeWords = 9;
constexpr std::uint16_t kVersion1 = 0x0100;
constexpr std::uint16_t kVersion3 = 0x0300;

// Every record: RecordSize (4, in 16-bit words, header included), RecordFunction (2), then
// parameters. The smallest record is its own header, 3 words.
constexpr std::size_t kRecordHeaderSize = 6;
constexpr std::uint32_t kMinRecordWords = 3;
constexpr std::uint16_t kMetaEof = 0x0000;

// Limits. A file with more records than this is refused before they are indexed; the picture's
// size in pixels (its placeable bounds at 96 pixels per inch, or its window extent) is refused
// beyond kMaxPictureSidePixels on either side.
constexpr std::size_t kMaxRecords = 4'000'000;
constexpr std::int32_t kMaxPictureSidePixels = 16384;
constexpr int kScreenPixelsPerInch = 96;
// The whole file is held in memory to be checked and drawn; real metafiles stay far below this.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

struct PlaceableHeader {
    std::int16_t left = 0;
    std::int16_t top = 0;
    std::int16_t right = 0;
    std::int16_t bottom = 0;
    std::uint16_t unitsPerInch = 0;
};

// One record, as found in the file: where it starts and how long it is, both checked against
// the file.
struct Record {
    std::uint32_t offset = 0;
    std::uint32_t sizeBytes = 0;
    std::uint16_t function = 0;
};

// The logical rectangle the picture shows, and its size in pixels.
struct Frame {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;  // logical units; may be negative (a flipped axis)
    std::int32_t height = 0;
    std::int32_t widthPixels = 0;
    std::int32_t heightPixels = 0;
};

struct WmfFile {
    std::optional<PlaceableHeader> placeable;
    std::uint16_t objectCount = 0;
    std::vector<Record> records;  // the META_EOF record, if any, is not among them
    Frame frame;
};

// True when the bytes begin like a Windows metafile, with or without the placeable header.
bool LooksLikeWmf(std::span<const std::uint8_t> file);

// Checks the headers and walks every record, checking each size against the file. Raises
// MalformedFileError for a header or record that breaks the format (a record shorter than its
// own header, one that runs past the end) and UnsupportedFormatError for a valid metafile beyond
// this program's limits.
WmfFile ParseWmf(std::span<const std::uint8_t> file);

// The parameters of one record as 16-bit words; reads outside them give nothing.
class RecordParams {
  public:
    RecordParams(std::span<const std::uint8_t> file, const Record& record);
    std::size_t Words() const { return params_.size() / 2; }
    bool Has(std::size_t words) const { return Words() >= words; }
    std::int16_t S16(std::size_t word) const;
    std::uint16_t U16(std::size_t word) const;
    // Two words, the low one first.
    std::uint32_t U32(std::size_t word) const;
    std::span<const std::uint8_t> BytesFrom(std::size_t word) const;

  private:
    std::span<const std::uint8_t> params_;
};

}  // namespace bmpdpi::wmf

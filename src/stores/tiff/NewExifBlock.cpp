#include "stores/tiff/NewExifBlock.h"

#include <algorithm>
#include <array>

#include "formats/core/ByteReader.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/tiff/TiffStructure.h"

namespace bmpdpi::stores::tiff {

namespace {

// Header (8 bytes: "II", 42, IFD0 at 8), entry count (2), three 12-byte entries, the next
// directory's offset (4), then the rationals.
constexpr std::size_t kIfd0Offset = 8;
constexpr std::size_t kEntriesOffset = kIfd0Offset + 2;
constexpr std::size_t kEntrySize = 12;
constexpr std::uint16_t kEntryCount = 3;
constexpr std::size_t kNextIfdOffset = kEntriesOffset + kEntryCount * kEntrySize;
constexpr std::size_t kXValueOffset = kNextIfdOffset + 4;
constexpr std::size_t kYValueOffset = kXValueOffset + 8;
// The header's version of a classic (not BigTIFF) file: EXIF blocks are always classic.
constexpr std::uint16_t kClassicTiffVersion = 42;
static_assert(kYValueOffset + 8 == kNewExifBlockSize);

void WriteU16(std::vector<std::uint8_t>& block, std::size_t at, std::uint16_t value) {
    block[at] = static_cast<std::uint8_t>(value);
    block[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void WriteEntry(std::vector<std::uint8_t>& block, std::size_t index, std::uint16_t tag,
                std::uint16_t type, std::uint32_t value) {
    const std::size_t at = kEntriesOffset + index * kEntrySize;
    WriteU16(block, at, tag);
    WriteU16(block, at + 2, type);
    bytes::WriteU32(block, at + 4, 1);
    bytes::WriteU32(block, at + 8, value);
}

}  // namespace

std::vector<std::uint8_t> NewExifResolutionBlock(const TargetResolution& target) {
    const ResolutionValues values = ValuesForTarget(target, target.preferCentimetre);
    std::vector<std::uint8_t> block(kNewExifBlockSize, 0);
    block[0] = 'I';
    block[1] = 'I';
    WriteU16(block, 2, kClassicTiffVersion);
    bytes::WriteU32(block, 4, kIfd0Offset);
    WriteU16(block, kIfd0Offset, kEntryCount);
    WriteEntry(block, 0, kTagXResolution, kTypeRational, kXValueOffset);
    WriteEntry(block, 1, kTagYResolution, kTypeRational, kYValueOffset);
    // A SHORT value lies in the first two bytes of the entry's 4-byte value field.
    WriteEntry(block, 2, kTagResolutionUnit, kTypeShort, values.unit);
    const auto x = RationalBytes(values.x, ByteOrder::kLittleEndian);
    const auto y = RationalBytes(values.y, ByteOrder::kLittleEndian);
    std::copy(x.begin(), x.end(), block.begin() + kXValueOffset);
    std::copy(y.begin(), y.end(), block.begin() + kYValueOffset);
    return block;
}

}  // namespace bmpdpi::stores::tiff

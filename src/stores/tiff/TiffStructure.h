#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stores/core/ByteSource.h"

// The TIFF structure as both TIFF files and EXIF blocks (JPEG APP1, PNG eXIf) use it: an 8-byte
// header (16 in BigTIFF) and a chain of image file directories (IFDs) of 12-byte entries (20 in
// BigTIFF). The directories are read, and of the rest only where it lies (ProtectedRanges.h):
// the bytes of strips, tiles and every value this program does not change are never looked
// at, and entries are copied as the bytes they are.
namespace bmpdpi::stores::tiff {

enum class ByteOrder { kLittleEndian, kBigEndian };

// Field types (TIFF 6.0 section 2; LONG8 from BigTIFF).
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTypeLong8 = 16;

constexpr std::uint16_t kTagImageWidth = 256;
constexpr std::uint16_t kTagImageLength = 257;
constexpr std::uint16_t kTagXResolution = 282;
constexpr std::uint16_t kTagYResolution = 283;
constexpr std::uint16_t kTagResolutionUnit = 296;
constexpr std::uint16_t kTagXmp = 700;
constexpr std::uint16_t kTagPhotoshop = 34377;

// The largest XMP packet (tag 700) read into memory, as for PNG's and JPEG's.
constexpr std::uint64_t kMaxTiffXmpBytes = std::uint64_t{4} << 20;
// The largest block of Photoshop image resources (tag 34377) read into memory: it may hold a
// JPEG thumbnail and paths, so more room than XMP.
constexpr std::uint64_t kMaxTiffPhotoshopBytes = std::uint64_t{16} << 20;

// ResolutionUnit values; a directory without the tag counts in inches.
constexpr std::uint16_t kUnitNone = 1;
constexpr std::uint16_t kUnitInch = 2;
constexpr std::uint16_t kUnitCentimetre = 3;

// Real writers put a few dozen entries in a directory; 4096 leaves room for any private tags
// while bounding what one directory makes us read (80 KB in BigTIFF).
constexpr std::uint64_t kMaxEntriesPerIfd = 4096;
// Pages followed in one chain.
constexpr std::size_t kMaxPages = 65536;
// Entries read over the whole chain: directories may overlap in a hostile file, so the page
// limit alone does not bound the bytes read.
constexpr std::uint64_t kMaxTotalEntries = 1u << 20;

// True when prefix starts with a TIFF or BigTIFF header's first 4 bytes in either byte order:
// what tells the kind of a file; ReadTiffHeader checks the rest.
bool LooksLikeTiff(std::span<const std::uint8_t> prefix);

// The header: bytes 0-1 "II" or "MM", bytes 2-3 version 42 (classic) or 43 (BigTIFF); then the
// first IFD's offset in bytes 4-7 (classic) or, after a 2-byte offset size 8 and 2 zero bytes,
// in bytes 8-15 (BigTIFF).
struct TiffLayout {
    ByteOrder order = ByteOrder::kLittleEndian;
    bool bigTiff = false;
    std::uint64_t firstIfdOffset = 0;

    std::uint64_t FirstIfdLinkOffset() const { return bigTiff ? 8 : 4; }
    // The IFD's entry count field: 2 bytes (classic) or 8 (BigTIFF).
    std::uint64_t CountFieldSize() const { return bigTiff ? 8 : 2; }
    // tag (2), type (2), count (4 or 8), value or offset (4 or 8).
    std::uint64_t EntrySize() const { return bigTiff ? 20 : 12; }
    // Value-or-offset field of an entry and next-IFD field of a directory: 4 or 8 bytes.
    std::uint64_t OffsetFieldSize() const { return bigTiff ? 8 : 4; }
    std::uint64_t ValueFieldOffsetInEntry() const { return bigTiff ? 12 : 8; }
    std::uint64_t IfdSize(std::uint64_t entryCount) const {
        return CountFieldSize() + entryCount * EntrySize() + OffsetFieldSize();
    }
};

constexpr std::size_t kMaxEntrySize = 20;

struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    // Where the entry's bytes begin in the source.
    std::uint64_t offset = 0;
    // The entry as stored (EntrySize() bytes used), copied unchanged when a directory is
    // written anew.
    std::array<std::uint8_t, kMaxEntrySize> bytes{};
};

struct Ifd {
    std::uint64_t offset = 0;
    std::vector<IfdEntry> entries;
    std::uint64_t nextIfdOffset = 0;
    // Where this directory's next-IFD field lies.
    std::uint64_t nextLinkOffset = 0;
    // Where the field pointing at this directory lies: the header's or the previous
    // directory's next-IFD field.
    std::uint64_t linkOffset = 0;
};

namespace detail {

// The value of the first sizeof(Value) bytes in order, read as one load: a TIFF's directories
// are read a field at a time, a dozen fields for each of up to 65,536 pages.
template <typename Value>
Value LoadOrdered(std::span<const std::uint8_t> bytes, ByteOrder order) {
    static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big);
    Value value = 0;
    std::memcpy(&value, bytes.first(sizeof(Value)).data(), sizeof(Value));
    const ByteOrder native = std::endian::native == std::endian::little ? ByteOrder::kLittleEndian
                                                                        : ByteOrder::kBigEndian;
    if (order == native) {
        return value;
    }
    if constexpr (sizeof(Value) == 2) {
        return static_cast<Value>(__builtin_bswap16(value));
    } else if constexpr (sizeof(Value) == 4) {
        return __builtin_bswap32(value);
    } else {
        return __builtin_bswap64(value);
    }
}

}  // namespace detail

inline std::uint16_t Load16(std::span<const std::uint8_t> bytes, ByteOrder order) {
    return detail::LoadOrdered<std::uint16_t>(bytes, order);
}
inline std::uint32_t Load32(std::span<const std::uint8_t> bytes, ByteOrder order) {
    return detail::LoadOrdered<std::uint32_t>(bytes, order);
}
inline std::uint64_t Load64(std::span<const std::uint8_t> bytes, ByteOrder order) {
    return detail::LoadOrdered<std::uint64_t>(bytes, order);
}
void Store16(std::span<std::uint8_t> bytes, std::uint16_t value, ByteOrder order);
void Store32(std::span<std::uint8_t> bytes, std::uint32_t value, ByteOrder order);
void Store64(std::span<std::uint8_t> bytes, std::uint64_t value, ByteOrder order);
// An offset field of the layout's width (4 or 8 bytes).
std::uint64_t LoadOffset(std::span<const std::uint8_t> bytes, const TiffLayout& layout);
void StoreOffset(std::span<std::uint8_t> bytes, std::uint64_t value, const TiffLayout& layout);

// The header at offset 0 of source. what names the structure in messages ("TIFF file", "EXIF
// block"). Raises MalformedFileError for a header that is not TIFF's or is cut short and
// UnsupportedFormatError for a BigTIFF header with an offset size other than 8.
TiffLayout ReadTiffHeader(const ByteSource& source, const std::string& what);

// The directory at offset, with every entry checked to lie inside the source. place names the
// directory in messages ("page 3", "IFD0"). The entry count is bounded by kMaxEntriesPerIfd.
Ifd ReadIfd(const ByteSource& source, const TiffLayout& layout, std::uint64_t offset,
            const std::string& what, const std::string& place);
// ReadIfd into ifd, whose entries' room is reused (linkOffset is left 0).
void ReadIfdInto(const ByteSource& source, const TiffLayout& layout, std::uint64_t offset,
                 const std::string& what, const std::string& place, Ifd& ifd);
// "page 3" for the page of index 2, as messages name pages.
std::string PageName(std::size_t index);
// Entries ReadIfdInto reads at once.
constexpr std::size_t kEntriesPerRead = 64;

// Calls visit(page, directory) for every directory of the chain from the header's first one, in
// chain order, and returns how many there are. Only one directory's entries are held at a time.
// Bounded by kMaxPages and kMaxTotalEntries; a loop, an offset past the end, directories that
// overlap each other or the header, or an empty chain is a MalformedFileError (the overlaps are
// found once the whole chain has been visited).
using IfdVisitor = std::function<void(std::size_t page, const Ifd& ifd)>;
std::size_t ForEachIfd(const ByteSource& source, const TiffLayout& layout, const std::string& what,
                       const IfdVisitor& visit);

// Every directory of the chain with all its entries, for small structures (an EXIF block's
// directories, tests): ForEachIfd collected.
std::vector<Ifd> ReadIfdChain(const ByteSource& source, const TiffLayout& layout,
                              const std::string& what);

// Bytes [offset, offset + length) of a source.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The header's bytes, which a planned value must not lie over (see ProtectedRanges.h for the
// rest of the structure).
ByteRange HeaderRange(const TiffLayout& layout);
// Bytes per value of a field type (TIFF 6.0 section 2; BigTIFF's LONG8, SLONG8, IFD8); 0 for
// types this program does not know.
inline constexpr std::uint64_t FieldTypeSize(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
        case 13:  // IFD
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            return 8;
        default:
            return 0;
    }
}

// One RATIONAL: numerator and denominator, each 32-bit unsigned.
struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
    // The quotient, or 0 for a zero denominator (no usable resolution).
    double Value() const;
    friend bool operator==(const Rational&, const Rational&) = default;
};

// The resolution tags of one directory as found. valueOffset is where each value's bytes lie in
// the source (for a RATIONAL the 8 bytes the entry points to, or holds inline in BigTIFF; for
// ResolutionUnit the 2 bytes, or 4 for a LONG, at the start of the entry's value field).
struct RationalField {
    std::uint64_t entryOffset = 0;
    std::uint64_t valueOffset = 0;
    Rational value;
};
struct UnitField {
    std::uint64_t entryOffset = 0;
    std::uint64_t valueOffset = 0;
    std::uint16_t value = kUnitInch;
    // 2 for a SHORT, 4 for a LONG.
    std::uint8_t width = 2;
};
struct DirectoryResolution {
    std::optional<RationalField> x;
    std::optional<RationalField> y;
    std::optional<UnitField> unit;
    // ResolutionUnit's value, inch when the tag is absent.
    std::uint16_t UnitValue() const { return unit ? unit->value : kUnitInch; }
};

// XResolution, YResolution and ResolutionUnit of a directory. Raises MalformedFileError when one
// of them appears twice, has a type other than RATIONAL (SHORT or LONG for the unit) or a count
// other than 1, or points past the end of the source.
DirectoryResolution ReadDirectoryResolution(const ByteSource& source, const TiffLayout& layout,
                                            const Ifd& ifd, const std::string& what,
                                            const std::string& place);

}  // namespace bmpdpi::stores::tiff

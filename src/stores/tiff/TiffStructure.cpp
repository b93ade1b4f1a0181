#include "stores/tiff/TiffStructure.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "formats/core/Errors.h"
#include "stores/tiff/TiffFaults.h"

namespace bmpdpi::stores::tiff {

namespace {

constexpr std::uint16_t kClassicVersion = 42;
constexpr std::uint16_t kBigTiffVersion = 43;
constexpr std::uint64_t kClassicHeaderSize = 8;
constexpr std::uint64_t kBigTiffHeaderSize = 16;
// BigTIFF header bytes 4-5: the size of its offsets, always 8.
constexpr std::uint16_t kBigTiffOffsetSize = 8;

[[noreturn]] void ThrowMalformed(const ByteSource& source, const std::string& what, TiffFault fault,
                                 FaultValues values = {}) {
    ThrowTiffFault(what, source.Name(), fault, std::move(values));
}

std::string TagName(std::uint16_t tag) {
    switch (tag) {
        case kTagXResolution:
            return "XResolution (tag 282)";
        case kTagYResolution:
            return "YResolution (tag 283)";
        case kTagResolutionUnit:
            return "ResolutionUnit (tag 296)";
        default:
            return "tag " + std::to_string(tag);
    }
}

}  // namespace

std::uint16_t Load16(std::span<const std::uint8_t> bytes, ByteOrder order) {
    return order == ByteOrder::kLittleEndian
               ? static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8))
               : static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t Load32(std::span<const std::uint8_t> bytes, ByteOrder order) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t index = order == ByteOrder::kLittleEndian ? 3 - i : i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

std::uint64_t Load64(std::span<const std::uint8_t> bytes, ByteOrder order) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t index = order == ByteOrder::kLittleEndian ? 7 - i : i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

namespace {

void StoreBytes(std::span<std::uint8_t> bytes, std::uint64_t value, std::size_t width,
                ByteOrder order) {
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t index = order == ByteOrder::kLittleEndian ? i : width - 1 - i;
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

void Store16(std::span<std::uint8_t> bytes, std::uint16_t value, ByteOrder order) {
    StoreBytes(bytes, value, 2, order);
}

void Store32(std::span<std::uint8_t> bytes, std::uint32_t value, ByteOrder order) {
    StoreBytes(bytes, value, 4, order);
}

void Store64(std::span<std::uint8_t> bytes, std::uint64_t value, ByteOrder order) {
    StoreBytes(bytes, value, 8, order);
}

std::uint64_t LoadOffset(std::span<const std::uint8_t> bytes, const TiffLayout& layout) {
    return layout.bigTiff ? Load64(bytes, layout.order) : Load32(bytes, layout.order);
}

void StoreOffset(std::span<std::uint8_t> bytes, std::uint64_t value, const TiffLayout& layout) {
    StoreBytes(bytes, value, layout.bigTiff ? 8 : 4, layout.order);
}

bool LooksLikeTiff(std::span<const std::uint8_t> prefix) {
    constexpr std::size_t kMagicBytes = 4;
    if (prefix.size() < kMagicBytes) {
        return false;
    }
    ByteOrder order = ByteOrder::kLittleEndian;
    if (prefix[0] == 'M' && prefix[1] == 'M') {
        order = ByteOrder::kBigEndian;
    } else if (prefix[0] != 'I' || prefix[1] != 'I') {
        return false;
    }
    const std::uint16_t version = Load16(prefix.subspan(2), order);
    return version == kClassicVersion || version == kBigTiffVersion;
}

TiffLayout ReadTiffHeader(const ByteSource& source, const std::string& what) {
    if (!source.Contains(0, kClassicHeaderSize)) {
        ThrowMalformed(source, what, TiffFault::kHeaderCut);
    }
    std::array<std::uint8_t, kBigTiffHeaderSize> header{};
    source.ReadExact(0, std::span(header).first(kClassicHeaderSize));
    TiffLayout layout;
    if (header[0] == 'I' && header[1] == 'I') {
        layout.order = ByteOrder::kLittleEndian;
    } else if (header[0] == 'M' && header[1] == 'M') {
        layout.order = ByteOrder::kBigEndian;
    } else {
        ThrowMalformed(source, what, TiffFault::kNoByteOrder);
    }
    const std::uint16_t version = Load16(std::span(header).subspan(2), layout.order);
    if (version == kClassicVersion) {
        layout.firstIfdOffset = Load32(std::span(header).subspan(4), layout.order);
        return layout;
    }
    if (version != kBigTiffVersion) {
        ThrowMalformed(source, what, TiffFault::kVersion, {.offset = 2, .value = version});
    }
    layout.bigTiff = true;
    if (!source.Contains(0, kBigTiffHeaderSize)) {
        ThrowMalformed(source, what, TiffFault::kBigTiffHeaderCut);
    }
    source.ReadExact(0, header);
    const std::uint16_t offsetSize = Load16(std::span(header).subspan(4), layout.order);
    if (offsetSize != kBigTiffOffsetSize) {
        ThrowMalformed(source, what, TiffFault::kBigTiffOffsetSize,
                       {.offset = 4, .value = offsetSize});
    }
    layout.firstIfdOffset = Load64(std::span(header).subspan(8), layout.order);
    return layout;
}

Ifd ReadIfd(const ByteSource& source, const TiffLayout& layout, std::uint64_t offset,
            const std::string& what, const std::string& place) {
    const std::uint64_t countSize = layout.CountFieldSize();
    if (!source.Contains(offset, countSize)) {
        ThrowMalformed(source, what, TiffFault::kDirectoryPastEnd,
                       {.offset = offset, .detail = place, .value = source.Size()});
    }
    std::array<std::uint8_t, 8> countBytes{};
    source.ReadExact(offset, std::span(countBytes).first(countSize));
    const std::uint64_t count =
        layout.bigTiff ? Load64(countBytes, layout.order) : Load16(countBytes, layout.order);
    if (count > kMaxEntriesPerIfd) {
        ThrowMalformed(
            source, what, TiffFault::kDirectoryTooManyEntries,
            {.offset = offset, .detail = place, .value = count, .limit = kMaxEntriesPerIfd});
    }
    const std::uint64_t size = layout.IfdSize(count);
    if (!source.Contains(offset, size)) {
        ThrowMalformed(source, what, TiffFault::kDirectoryRunsPastEnd,
                       {.offset = offset, .detail = place, .value = count});
    }
    const std::vector<std::uint8_t> bytes =
        source.ReadVector(offset, static_cast<std::size_t>(size));
    const std::span<const std::uint8_t> all(bytes);
    Ifd ifd;
    ifd.offset = offset;
    ifd.entries.reserve(static_cast<std::size_t>(count));
    const std::size_t entrySize = static_cast<std::size_t>(layout.EntrySize());
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t start = static_cast<std::size_t>(countSize + i * entrySize);
        const auto entryBytes = all.subspan(start, entrySize);
        IfdEntry entry;
        entry.tag = Load16(entryBytes, layout.order);
        entry.type = Load16(entryBytes.subspan(2), layout.order);
        entry.count = layout.bigTiff ? Load64(entryBytes.subspan(4), layout.order)
                                     : Load32(entryBytes.subspan(4), layout.order);
        entry.offset = offset + start;
        std::copy(entryBytes.begin(), entryBytes.end(), entry.bytes.begin());
        ifd.entries.push_back(entry);
    }
    ifd.nextLinkOffset = offset + countSize + count * entrySize;
    ifd.nextIfdOffset =
        LoadOffset(all.subspan(static_cast<std::size_t>(countSize + count * entrySize)), layout);
    return ifd;
}

std::size_t ForEachIfd(const ByteSource& source, const TiffLayout& layout, const std::string& what,
                       const IfdVisitor& visit) {
    if (layout.firstIfdOffset == 0) {
        ThrowMalformed(source, what, TiffFault::kNoDirectory);
    }
    // Where each directory lies, for the check of overlaps once the chain is known.
    struct Extent {
        std::uint64_t offset;
        std::uint64_t size;
        std::size_t page;
    };
    std::vector<Extent> extents;
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t entriesRead = 0;
    std::uint64_t offset = layout.firstIfdOffset;
    std::uint64_t linkOffset = layout.FirstIfdLinkOffset();
    while (offset != 0) {
        const std::size_t page = extents.size();
        if (page == kMaxPages) {
            ThrowMalformed(source, what, TiffFault::kTooManyPages,
                           {.offset = offset, .limit = kMaxPages});
        }
        if (!visited.insert(offset).second) {
            ThrowMalformed(source, what, TiffFault::kChainLoops, {.offset = offset, .value = page});
        }
        Ifd ifd = ReadIfd(source, layout, offset, what, "page " + std::to_string(page + 1));
        entriesRead += ifd.entries.size();
        if (entriesRead > kMaxTotalEntries) {
            ThrowMalformed(source, what, TiffFault::kTooManyEntries,
                           {.offset = offset, .limit = kMaxTotalEntries});
        }
        ifd.linkOffset = linkOffset;
        linkOffset = ifd.nextLinkOffset;
        offset = ifd.nextIfdOffset;
        extents.push_back(Extent{ifd.offset, layout.IfdSize(ifd.entries.size()), page});
        visit(page, ifd);
    }
    // Directories that share bytes would change each other when one of them is written.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    std::uint64_t previousEnd = layout.bigTiff ? kBigTiffHeaderSize : kClassicHeaderSize;
    std::string previous = "the header";
    for (const Extent& extent : extents) {
        if (extent.offset < previousEnd) {
            ThrowMalformed(source, what, TiffFault::kDirectoriesOverlap,
                           {.offset = extent.offset, .detail = previous, .value = extent.page + 1});
        }
        previousEnd = extent.offset + extent.size;
        previous = "the directory of page " + std::to_string(extent.page + 1);
    }
    return extents.size();
}

std::vector<Ifd> ReadIfdChain(const ByteSource& source, const TiffLayout& layout,
                              const std::string& what) {
    std::vector<Ifd> chain;
    ForEachIfd(source, layout, what,
               [&chain](std::size_t, const Ifd& ifd) { chain.push_back(ifd); });
    return chain;
}

std::uint64_t FieldTypeSize(std::uint16_t type) {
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

ByteRange HeaderRange(const TiffLayout& layout) {
    return ByteRange{0, layout.bigTiff ? kBigTiffHeaderSize : kClassicHeaderSize};
}

double Rational::Value() const {
    return denominator == 0 ? 0.0
                            : static_cast<double>(numerator) / static_cast<double>(denominator);
}

DirectoryResolution ReadDirectoryResolution(const ByteSource& source, const TiffLayout& layout,
                                            const Ifd& ifd, const std::string& what,
                                            const std::string& place) {
    DirectoryResolution found;
    const std::uint64_t valueFieldOffset = layout.ValueFieldOffsetInEntry();
    for (const IfdEntry& entry : ifd.entries) {
        const bool rational = entry.tag == kTagXResolution || entry.tag == kTagYResolution;
        if (!rational && entry.tag != kTagResolutionUnit) {
            continue;
        }
        // ResolutionUnit is a SHORT; libtiff, Pillow, ImageMagick and exiftool read a LONG too.
        const bool typeFits = rational ? entry.type == kTypeRational
                                       : entry.type == kTypeShort || entry.type == kTypeLong;
        const std::string where = TagName(entry.tag) + " of " + place;
        if (!typeFits || entry.count != 1) {
            ThrowMalformed(source, what,
                           rational ? TiffFault::kRationalTagType : TiffFault::kUnitTagType,
                           {.offset = entry.offset,
                            .detail = where,
                            .value = entry.type,
                            .otherValue = entry.count});
        }
        const bool duplicate = entry.tag == kTagXResolution   ? found.x.has_value()
                               : entry.tag == kTagYResolution ? found.y.has_value()
                                                              : found.unit.has_value();
        if (duplicate) {
            ThrowMalformed(source, what, TiffFault::kTagRepeated,
                           {.offset = entry.offset, .detail = where});
        }
        const auto valueField =
            std::span<const std::uint8_t>(entry.bytes).subspan(valueFieldOffset);
        if (!rational) {
            if (entry.type == kTypeLong) {
                const std::uint32_t unit = Load32(valueField, layout.order);
                // A unit past 65535 is none of the three: read as "no absolute unit", as libtiff
                // ignores unknown units.
                found.unit = UnitField{
                    entry.offset, entry.offset + valueFieldOffset,
                    unit > UINT16_MAX ? std::uint16_t{0} : static_cast<std::uint16_t>(unit), 4};
            } else {
                found.unit = UnitField{entry.offset, entry.offset + valueFieldOffset,
                                       Load16(valueField, layout.order), 2};
            }
            continue;
        }
        // Eight bytes: inline in BigTIFF's 8-byte field, elsewhere at the offset it holds.
        const std::uint64_t valueOffset =
            layout.bigTiff ? entry.offset + valueFieldOffset : Load32(valueField, layout.order);
        if (!source.Contains(valueOffset, 8)) {
            ThrowMalformed(source, what, TiffFault::kValuePastEnd,
                           {.offset = valueOffset, .detail = where});
        }
        std::array<std::uint8_t, 8> value{};
        if (layout.bigTiff) {
            std::copy(valueField.begin(), valueField.begin() + 8, value.begin());
        } else {
            source.ReadExact(valueOffset, value);
        }
        const RationalField field{entry.offset, valueOffset,
                                  Rational{Load32(value, layout.order),
                                           Load32(std::span(value).subspan(4), layout.order)}};
        (entry.tag == kTagXResolution ? found.x : found.y) = field;
    }
    return found;
}

}  // namespace bmpdpi::stores::tiff

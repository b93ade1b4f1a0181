#include "stores/tiff/TiffStructure.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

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
    Ifd ifd;
    ReadIfdInto(source, layout, offset, what, place, ifd);
    return ifd;
}

namespace {

// count entries of bytes (the first at pieceOffset in the source) into ifd.entries from index
// first on, for one layout and whether its byte order is not the machine's, both known when it
// is compiled: the loop of a chain's every entry then holds no test of them.
template <bool kBigTiff, bool kSwapped>
void ParseEntriesOf(std::span<const std::uint8_t> bytes, std::uint64_t pieceOffset,
                    std::size_t first, std::size_t count, Ifd& ifd) {
    constexpr std::size_t kEntrySize = kBigTiff ? 20 : 12;
    const auto load = [](const std::uint8_t* at, auto value) {
        std::memcpy(&value, at, sizeof value);
        if constexpr (!kSwapped) {
            return value;
        } else if constexpr (sizeof value == 2) {
            return static_cast<decltype(value)>(__builtin_bswap16(value));
        } else if constexpr (sizeof value == 4) {
            return __builtin_bswap32(value);
        } else {
            return __builtin_bswap64(value);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entryBytes = bytes.subspan(i * kEntrySize, kEntrySize).data();
        IfdEntry& entry = ifd.entries[first + i];
        entry.tag = load(entryBytes, std::uint16_t{});
        entry.type = load(entryBytes + 2, std::uint16_t{});
        if constexpr (kBigTiff) {
            entry.count = load(entryBytes + 4, std::uint64_t{});
        } else {
            entry.count = load(entryBytes + 4, std::uint32_t{});
        }
        entry.offset = pieceOffset + i * kEntrySize;
        std::memcpy(entry.bytes.data(), entryBytes, kEntrySize);
        std::memset(entry.bytes.data() + kEntrySize, 0, kMaxEntrySize - kEntrySize);
    }
}

void ParseEntries(const TiffLayout& layout, std::span<const std::uint8_t> bytes,
                  std::uint64_t pieceOffset, std::size_t first, std::size_t count, Ifd& ifd) {
    const ByteOrder native = std::endian::native == std::endian::little ? ByteOrder::kLittleEndian
                                                                        : ByteOrder::kBigEndian;
    const bool swapped = layout.order != native;
    if (layout.bigTiff) {
        (swapped ? ParseEntriesOf<true, true> : ParseEntriesOf<true, false>)(bytes, pieceOffset,
                                                                             first, count, ifd);
    } else {
        (swapped ? ParseEntriesOf<false, true> : ParseEntriesOf<false, false>)(bytes, pieceOffset,
                                                                               first, count, ifd);
    }
}

// Entries read in the one read with the entry count: a small directory, as most are, costs one
// read.
constexpr std::size_t kEntriesWithCount = 16;

// ReadIfdInto with the directory's name made by place() for a message only: a chain of 65,536
// pages names none of them unless one is at fault.
template <typename Name>
void ReadIfdNamed(const ByteSource& source, const TiffLayout& layout, std::uint64_t offset,
                  const std::string& what, const Name& place, Ifd& ifd) {
    const std::uint64_t countSize = layout.CountFieldSize();
    if (!source.Contains(offset, countSize)) {
        ThrowMalformed(source, what, TiffFault::kDirectoryPastEnd,
                       {.offset = offset, .detail = place(), .value = source.Size()});
    }
    const std::size_t entrySize = static_cast<std::size_t>(layout.EntrySize());
    const std::size_t fieldSize = static_cast<std::size_t>(layout.OffsetFieldSize());
    // The count and what follows it, as far as a small directory reaches and the source holds.
    // Left unset: each read fills what is then used.
    std::array<std::uint8_t, 8 + kEntriesWithCount * kMaxEntrySize + 8> head;
    const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(
        countSize + kEntriesWithCount * entrySize + fieldSize, source.Size() - offset));
    source.ReadExact(offset, std::span(head).first(headBytes));
    const std::uint64_t count =
        layout.bigTiff ? Load64(head, layout.order) : Load16(head, layout.order);
    if (count > kMaxEntriesPerIfd) {
        ThrowMalformed(
            source, what, TiffFault::kDirectoryTooManyEntries,
            {.offset = offset, .detail = place(), .value = count, .limit = kMaxEntriesPerIfd});
    }
    const std::uint64_t size = layout.IfdSize(count);
    if (!source.Contains(offset, size)) {
        ThrowMalformed(source, what, TiffFault::kDirectoryRunsPastEnd,
                       {.offset = offset, .detail = place(), .value = count});
    }
    ifd.offset = offset;
    ifd.entries.resize(static_cast<std::size_t>(count));
    ifd.nextLinkOffset = offset + countSize + count * entrySize;
    ifd.linkOffset = 0;
    if (size <= headBytes) {
        const auto entries = std::span<const std::uint8_t>(head).subspan(countSize);
        ParseEntries(layout, entries, offset + countSize, 0, static_cast<std::size_t>(count), ifd);
        ifd.nextIfdOffset =
            LoadOffset(entries.subspan(static_cast<std::size_t>(count) * entrySize), layout);
        return;
    }
    // A larger directory: its entries read a piece at a time into a buffer on the stack, the
    // last piece with the next-directory field, so that it costs no allocation once the
    // entries' vector has grown to it.
    std::array<std::uint8_t, kEntriesPerRead * kMaxEntrySize + 8> piece;
    std::uint64_t first = 0;
    do {
        const auto inPiece =
            static_cast<std::size_t>(std::min<std::uint64_t>(kEntriesPerRead, count - first));
        const bool last = first + inPiece == count;
        const std::uint64_t pieceOffset = offset + countSize + first * entrySize;
        const auto bytes = std::span(piece).first(inPiece * entrySize + (last ? fieldSize : 0));
        source.ReadExact(pieceOffset, bytes);
        ParseEntries(layout, bytes, pieceOffset, static_cast<std::size_t>(first), inPiece, ifd);
        if (last) {
            ifd.nextIfdOffset = LoadOffset(bytes.subspan(inPiece * entrySize), layout);
        }
        first += inPiece;
    } while (first < count);
}

}  // namespace

void ReadIfdInto(const ByteSource& source, const TiffLayout& layout, std::uint64_t offset,
                 const std::string& what, const std::string& place, Ifd& ifd) {
    ReadIfdNamed(
        source, layout, offset, what, [&place] { return place; }, ifd);
}

std::string PageName(std::size_t index) {
    std::array<char, 32> text{'p', 'a', 'g', 'e', ' '};
    constexpr std::size_t kPrefix = 5;
    const auto end = std::to_chars(text.data() + kPrefix, text.data() + text.size(), index + 1);
    return std::string(text.data(), end.ptr);
}

namespace {

// The offsets of the directories met so far, to catch a chain that loops. A chain written in
// file order meets each directory past the one before, which no earlier one can be: the set is
// only built once an offset comes that is not past all others, and is then looked up with open
// addressing over twice as many slots as offsets, a probe or two each, where a node-based set
// allocated for every page. 0 marks a free slot; the chain ends at offset 0, so it is never kept.
// Where a directory of the chain lies, for the check of overlaps once the chain is known.
struct Extent {
    std::uint64_t offset;
    std::uint32_t size;  // at most IfdSize(kMaxEntriesPerIfd)
    std::uint32_t page;  // below kMaxPages
};
static_assert(kMaxPages <= UINT32_MAX && kMaxEntriesPerIfd * kMaxEntrySize < UINT32_MAX);

class OffsetSet {
  public:
    // False when offset is one of earlier's (the directories met so far, in chain order) or
    // was inserted before.
    bool Insert(std::uint64_t offset, const std::vector<Extent>& earlier) {
        if (slots_.empty() && offset > largest_) {
            largest_ = offset;
            return true;
        }
        if (slots_.empty()) {
            for (const Extent& extent : earlier) {
                Add(extent.offset);
            }
        }
        if ((size_ + 1) * 2 > slots_.size()) {
            Grow();
        }
        if (!Place(slots_, offset)) {
            return false;
        }
        ++size_;
        return true;
    }

  private:
    void Add(std::uint64_t offset) {
        if ((size_ + 1) * 2 > slots_.size()) {
            Grow();
        }
        Place(slots_, offset);
        ++size_;
    }
    static std::size_t Slot(std::uint64_t offset, std::size_t mask) {
        // Fibonacci hashing spreads offsets that differ in their low bits only.
        return static_cast<std::size_t>((offset * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    static bool Place(std::vector<std::uint64_t>& slots, std::uint64_t offset) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t slot = Slot(offset, mask);; slot = (slot + 1) & mask) {
            if (slots[slot] == offset) {
                return false;
            }
            if (slots[slot] == 0) {
                slots[slot] = offset;
                return true;
            }
        }
    }
    void Grow() {
        std::vector<std::uint64_t> larger(std::max<std::size_t>(64, slots_.size() * 2), 0);
        for (const std::uint64_t offset : slots_) {
            if (offset != 0) {
                Place(larger, offset);
            }
        }
        slots_.swap(larger);
    }

    std::uint64_t largest_ = 0;
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

}  // namespace

std::size_t ForEachIfd(const ByteSource& source, const TiffLayout& layout, const std::string& what,
                       const IfdVisitor& visit) {
    if (layout.firstIfdOffset == 0) {
        ThrowMalformed(source, what, TiffFault::kNoDirectory);
    }
    std::vector<Extent> extents;
    // Room for as many directories as the file can hold, up to kMaxPages, taken at once (room
    // never used costs no memory): growing the list copied it again and again.
    constexpr std::uint64_t kSmallestIfdBytes = 6;
    extents.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(kMaxPages, source.Size() / kSmallestIfdBytes + 1)));
    OffsetSet visited;
    std::uint64_t entriesRead = 0;
    std::uint64_t offset = layout.firstIfdOffset;
    std::uint64_t linkOffset = layout.FirstIfdLinkOffset();
    // One directory held at a time, its entries' room kept from page to page.
    Ifd ifd;
    while (offset != 0) {
        const std::size_t page = extents.size();
        if (page == kMaxPages) {
            ThrowMalformed(source, what, TiffFault::kTooManyPages,
                           {.offset = offset, .limit = kMaxPages});
        }
        if (!visited.Insert(offset, extents)) {
            ThrowMalformed(source, what, TiffFault::kChainLoops, {.offset = offset, .value = page});
        }
        ReadIfdNamed(
            source, layout, offset, what, [page] { return PageName(page); }, ifd);
        entriesRead += ifd.entries.size();
        if (entriesRead > kMaxTotalEntries) {
            ThrowMalformed(source, what, TiffFault::kTooManyEntries,
                           {.offset = offset, .limit = kMaxTotalEntries});
        }
        ifd.linkOffset = linkOffset;
        linkOffset = ifd.nextLinkOffset;
        offset = ifd.nextIfdOffset;
        extents.push_back(Extent{ifd.offset,
                                 static_cast<std::uint32_t>(layout.IfdSize(ifd.entries.size())),
                                 static_cast<std::uint32_t>(page)});
        visit(page, ifd);
    }
    // Directories that share bytes would change each other when one of them is written. A
    // chain written in file order is sorted already.
    const auto byOffset = [](const Extent& a, const Extent& b) { return a.offset < b.offset; };
    if (!std::is_sorted(extents.begin(), extents.end(), byOffset)) {
        std::sort(extents.begin(), extents.end(), byOffset);
    }
    std::uint64_t previousEnd = layout.bigTiff ? kBigTiffHeaderSize : kClassicHeaderSize;
    const Extent* previous = nullptr;
    for (const Extent& extent : extents) {
        if (extent.offset < previousEnd) {
            const std::string overlapped =
                previous == nullptr ? std::string("the header")
                                    : "the directory of page " + std::to_string(previous->page + 1);
            ThrowMalformed(
                source, what, TiffFault::kDirectoriesOverlap,
                {.offset = extent.offset, .detail = overlapped, .value = extent.page + 1});
        }
        previousEnd = extent.offset + extent.size;
        previous = &extent;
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

ByteRange HeaderRange(const TiffLayout& layout) {
    return ByteRange{0, layout.bigTiff ? kBigTiffHeaderSize : kClassicHeaderSize};
}

double Rational::Value() const {
    return denominator == 0 ? 0.0
                            : static_cast<double>(numerator) / static_cast<double>(denominator);
}

namespace {

// The values of classic TIFF's rationals, 8 bytes at each valueOffset (checked to lie inside the
// source): in one read where Y follows X, as writers put them, else one each.
void ReadRationals(const ByteSource& source, const TiffLayout& layout, DirectoryResolution& found) {
    const auto rational = [&layout](std::span<const std::uint8_t> bytes) {
        return Rational{Load32(bytes, layout.order), Load32(bytes.subspan(4), layout.order)};
    };
    std::array<std::uint8_t, 16> bytes{};
    if (found.x && found.y && found.y->valueOffset == found.x->valueOffset + 8) {
        source.ReadExact(found.x->valueOffset, bytes);
        found.x->value = rational(bytes);
        found.y->value = rational(std::span(bytes).subspan(8));
        return;
    }
    for (std::optional<RationalField>* field : {&found.x, &found.y}) {
        if (*field) {
            source.ReadExact((*field)->valueOffset, std::span(bytes).first(8));
            (*field)->value = rational(bytes);
        }
    }
}

}  // namespace

namespace {

// A RATIONAL: two LONGs, numerator and denominator.
constexpr std::uint64_t kRationalBytes = 8;

// A classic TIFF's rational lies outside its entry, at the offset the entry holds: one over the
// header or over its own directory's entries would be read by every reader as both, and libtiff,
// Pillow and ImageMagick refuse such a page, so it is damaged, not a resolution.
void RequireRationalsOffTheirDirectory(const ByteSource& source, const TiffLayout& layout,
                                       const Ifd& ifd, const std::string& what,
                                       const std::string& place, const DirectoryResolution& found) {
    const std::uint64_t directoryEnd = ifd.offset + layout.IfdSize(ifd.entries.size());
    const std::uint64_t headerEnd = HeaderRange(layout).offset + HeaderRange(layout).length;
    for (const std::optional<RationalField>& field : {found.x, found.y}) {
        if (!field) {
            continue;
        }
        const std::uint64_t valueEnd = field->valueOffset + kRationalBytes;
        const bool overDirectory = field->valueOffset < directoryEnd && ifd.offset < valueEnd;
        if (overDirectory || field->valueOffset < headerEnd) {
            const bool x = found.x && field->entryOffset == found.x->entryOffset;
            ThrowMalformed(
                source, what, TiffFault::kValueOverStructure,
                {.offset = field->valueOffset,
                 .detail = TagName(x ? kTagXResolution : kTagYResolution) + " of " + place,
                 .otherDetail = overDirectory ? "the directory of " + place : "the header"});
        }
    }
}

}  // namespace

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
        // Built only for a message: most directories have no fault to name.
        const auto where = [&] { return TagName(entry.tag) + " of " + place; };
        if (!typeFits || entry.count != 1) {
            ThrowMalformed(source, what,
                           rational ? TiffFault::kRationalTagType : TiffFault::kUnitTagType,
                           {.offset = entry.offset,
                            .detail = where(),
                            .value = entry.type,
                            .otherValue = entry.count});
        }
        const bool duplicate = entry.tag == kTagXResolution   ? found.x.has_value()
                               : entry.tag == kTagYResolution ? found.y.has_value()
                                                              : found.unit.has_value();
        if (duplicate) {
            ThrowMalformed(source, what, TiffFault::kTagRepeated,
                           {.offset = entry.offset, .detail = where()});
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
                           {.offset = valueOffset, .detail = where()});
        }
        std::array<std::uint8_t, 8> value{};
        if (layout.bigTiff) {
            std::copy(valueField.begin(), valueField.begin() + 8, value.begin());
        }
        // Classic TIFF's value is read below, once both offsets are known.
        const RationalField field{entry.offset, valueOffset,
                                  Rational{Load32(value, layout.order),
                                           Load32(std::span(value).subspan(4), layout.order)}};
        (entry.tag == kTagXResolution ? found.x : found.y) = field;
    }
    if (!layout.bigTiff) {
        RequireRationalsOffTheirDirectory(source, layout, ifd, what, place, found);
        ReadRationals(source, layout, found);
    }
    return found;
}

}  // namespace bmpdpi::stores::tiff

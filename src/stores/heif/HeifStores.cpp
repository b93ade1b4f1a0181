/*
 * Finds the EXIF and XMP items of a HEIF or AVIF file, reports the resolutions they hold and plans
 * edits that change them in place. One walk over the boxes gathers a HeifLayout: the item
 * information gives the ids, the item locations turn them into places in the file, and the places
 * are checked once all media data is known. Reading and planning both start from that layout and
 * hand the item bytes to the TIFF and XMP code. Item locations hold file offsets, so planning
 * refuses a change that would make an item grow.
 */
#include "stores/heif/HeifStores.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "stores/heif/HeifFaults.h"
#include "stores/isobmff/Boxes.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

using isobmff::Box;
using isobmff::FourCc;

constexpr FourCc kFileType{'f', 't', 'y', 'p'};
constexpr FourCc kMeta{'m', 'e', 't', 'a'};
constexpr FourCc kItemInfo{'i', 'i', 'n', 'f'};
constexpr FourCc kItemInfoEntry{'i', 'n', 'f', 'e'};
constexpr FourCc kItemLocation{'i', 'l', 'o', 'c'};
constexpr FourCc kItemData{'i', 'd', 'a', 't'};
constexpr FourCc kMediaData{'m', 'd', 'a', 't'};
constexpr FourCc kExifItem{'E', 'x', 'i', 'f'};
constexpr FourCc kMimeItem{'m', 'i', 'm', 'e'};
constexpr std::string_view kXmpContentType = "application/rdf+xml";
// The brands of HEIF and AVIF pictures and sequences; MP4 and QuickTime files share the file
// type box but not these.
constexpr std::string_view kHeifBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                            "heif", "mif1", "msf1", "mif2", "avif", "avis"};
// A full box's content starts with version (1 byte) and flags (3).
constexpr std::uint64_t kFullBoxHeaderSize = 4;
// The part of an "infe" box read: ids, type, and a mime item's name and content type.
constexpr std::size_t kMaxItemInfoEntryBytes = 4096;
// The EXIF item's data starts with the 4-byte offset of the TIFF header after it.
constexpr std::uint64_t kExifHeaderOffsetSize = 4;
// The construction methods PlaceOf can follow; another value ends in its last throw.
constexpr std::uint16_t kConstructionFileOffset = 0;
constexpr std::uint16_t kConstructionItemData = 1;

struct ItemPlace {
    // A file offset for both kinds of place: PlaceOf adds the start of the "idat" content for an
    // item kept there.
    std::uint64_t offset = 0;  // in the file
    std::uint64_t size = 0;
    bool inItemData = false;  // in the "idat" box rather than at a file offset

    // Cannot wrap for a place made by PlaceOf, which has checked the range first.
    std::uint64_t End() const { return offset + size; }
};

// The bytes one item's extent holds in the file.
struct Extent {
    std::uint32_t item = 0;
    // Half open: end is the first byte after the extent, so two extents that touch do not overlap.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// What one walk learns of the file. An item's id comes from the item information and its place
// from the item locations, so an id is set before its place. An empty id means the file lists no
// such item.
struct HeifLayout {
    std::optional<std::uint32_t> exifItem;
    std::optional<std::uint32_t> xmpItem;
    std::optional<ItemPlace> exif;
    std::optional<ItemPlace> xmp;
    // The content of every top-level "mdat" box, and every extent in this file of the other
    // items: what the EXIF and XMP items must lie in, and must not lie over.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mediaData;
    std::vector<Extent> otherExtents;
};

// The start of the box walk's own messages. Faults of this module go through Throw, which passes
// the bare name.
std::string FileText(const ByteSource& source) {
    return "The HEIF file \"" + source.Name() + "\"";
}

using heif::HeifFault;

[[noreturn]] void Throw(const ByteSource& source, HeifFault fault, FaultValues values = {}) {
    ThrowFault(heif::kHeifFaults, fault, source.Name(), std::move(values));
}

// Big-endian fields of a box held in memory, each read checked against its end.
class FieldReader {
  public:
    // The source serves only to name the file in a fault; the fields come from bytes, which must
    // outlive the reader.
    FieldReader(const ByteSource& source, std::span<const std::uint8_t> bytes, std::string what)
        : source_(source), bytes_(bytes), what_(std::move(what)) {}

    std::uint64_t Read(std::size_t size) {
        // at_ never passes the end, so the subtraction cannot wrap. Comparing what is left, rather
        // than at_ + size, keeps a large size from overflowing the sum.
        if (size > bytes_.size() - at_) {
            Throw(source_, HeifFault::kFieldsCut, {.detail = what_});
        }
        // The bytes 01 2C give 1 << 8 | 0x2C = 300. A size of 0 reads nothing and gives 0, which
        // the item location box relies on for the fields it leaves out.
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value = value << 8 | bytes_[at_ + i];
        }
        at_ += size;
        return value;
    }
    // A null-terminated string; the rest of the box when it has no terminator.
    std::string ReadString() {
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
        const auto end = std::find(begin, bytes_.end(), std::uint8_t{0});
        std::string text(begin, end);
        // Steps over the terminator as well. Without one the sum would be one past the end, and
        // the minimum keeps at_ within the box for the next Read.
        at_ = std::min(bytes_.size(), at_ + text.size() + 1);
        return text;
    }

  private:
    const ByteSource& source_;
    std::span<const std::uint8_t> bytes_;
    std::string what_;
    std::size_t at_ = 0;
};

std::vector<std::uint8_t> ReadContent(const ByteSource& source, const Box& box, std::size_t limit,
                                      const char* name) {
    // Checked before the read, so that a size claimed by the file cannot ask for more memory than
    // limit.
    if (box.DataSize() > limit) {
        Throw(source, HeifFault::kBoxTooLarge,
              {.offset = box.offset, .detail = name, .value = box.DataSize(), .limit = limit});
    }
    return source.ReadVector(box.DataOffset(), static_cast<std::size_t>(box.DataSize()));
}

void NoteItem(const ByteSource& source, std::optional<std::uint32_t>& slot, std::uint32_t id,
              const char* name) {
    // The slot is filled once and never replaced: taking the first or the last of two items would
    // be a guess at what readers do.
    if (slot) {
        Throw(source, HeifFault::kItemRepeated, {.detail = name, .value = id});
    }
    slot = id;
}

void ReadItemInfoEntry(const ByteSource& source, const Box& infe, HeifLayout& layout) {
    const std::vector<std::uint8_t> content = source.ReadVector(
        infe.DataOffset(),
        static_cast<std::size_t>(std::min<std::uint64_t>(infe.DataSize(), kMaxItemInfoEntryBytes)));
    FieldReader fields(source, content, "an item information entry");
    const auto version = fields.Read(1);
    fields.Read(3);
    if (version < 2) {
        return;  // versions 0 and 1 name no item type
    }
    // Version 2 holds the item id in 2 bytes, later ones in 4. A wrong width would shift every
    // field after it, the type included.
    const auto id = static_cast<std::uint32_t>(fields.Read(version == 2 ? 2 : 4));
    fields.Read(2);  // item_protection_index
    FourCc type{};
    for (std::uint8_t& byte : type) {
        byte = static_cast<std::uint8_t>(fields.Read(1));
    }
    if (type == kExifItem) {
        NoteItem(source, layout.exifItem, id, "EXIF");
    } else if (type == kMimeItem) {
        // Read only to get past it: the content type starts after the name's terminator.
        fields.ReadString();  // item_name
        // Other items of type "mime" are common and are passed over; the content type alone marks
        // the XMP one.
        if (fields.ReadString() == kXmpContentType) {
            NoteItem(source, layout.xmpItem, id, "XMP");
        }
    }
}

void ReadItemInfo(isobmff::BoxWalk& walk, const Box& iinf, HeifLayout& layout) {
    const ByteSource& source = walk.source;
    std::array<std::uint8_t, kFullBoxHeaderSize + 4> head{};
    // Room for the version, the flags and the smaller of the two counts. The version must be read
    // before the real width of the count is known, hence the second check below.
    if (iinf.DataSize() < kFullBoxHeaderSize + 2) {
        Throw(source, HeifFault::kItemInfoCut, {.offset = iinf.offset});
    }
    source.ReadExact(iinf.DataOffset(), std::span(head).first(kFullBoxHeaderSize));
    const std::uint64_t countSize = head[0] == 0 ? 2 : 4;
    if (iinf.DataSize() < kFullBoxHeaderSize + countSize) {
        Throw(source, HeifFault::kItemInfoCut, {.offset = iinf.offset});
    }
    std::size_t items = 0;
    // The declared count is stepped over, not read. Entries start 6 bytes into the content for
    // version 0 and 8 bytes for later ones, and the limit goes by the entries met.
    isobmff::ForEachBox(walk, iinf.DataOffset() + kFullBoxHeaderSize + countSize, iinf.End(),
                        [&](const Box& box) {
                            if (box.type != kItemInfoEntry) {
                                return;
                            }
                            if (++items > kMaxHeifItems) {
                                Throw(source, HeifFault::kTooManyItems,
                                      {.offset = box.offset, .limit = kMaxHeifItems});
                            }
                            ReadItemInfoEntry(source, box, layout);
                        });
}

struct ItemLocation {
    std::uint16_t constructionMethod = kConstructionFileOffset;
    std::uint16_t dataReference = 0;
    std::uint64_t baseOffset = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // offset, length
};

// Every item's location; "iloc" version 0, 1 or 2 (ISO/IEC 14496-12 8.11.3).
std::map<std::uint32_t, ItemLocation> ReadItemLocations(const ByteSource& source, const Box& iloc) {
    const std::vector<std::uint8_t> content =
        ReadContent(source, iloc, kMaxHeifItemLocationBytes, "item location");
    FieldReader fields(source, content, "an item location box");
    const auto version = fields.Read(1);
    fields.Read(3);
    if (version > 2) {
        Throw(source, HeifFault::kItemLocationVersion, {.offset = iloc.offset, .value = version});
    }
    // Four widths of 4 bits each share these 2 bytes: 0x4400 means offsets and lengths of 4 bytes
    // and neither base offset nor index. In version 0 the last 4 bits are not a width, so the
    // index size is taken as 0.
    const auto sizes = fields.Read(2);
    const std::size_t offsetSize = (sizes >> 12) & 0xF;
    const std::size_t lengthSize = (sizes >> 8) & 0xF;
    const std::size_t baseOffsetSize = (sizes >> 4) & 0xF;
    const std::size_t indexSize = version == 0 ? 0 : sizes & 0xF;
    // Also keeps every width within the 8 bytes that FieldReader can gather in a 64-bit value.
    for (const std::size_t size : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
        if (size != 0 && size != 4 && size != 8) {
            Throw(source, HeifFault::kItemLocationFieldSize,
                  {.offset = iloc.offset, .value = size});
        }
    }
    const auto count = fields.Read(version < 2 ? 2 : 4);
    // Refused from the declared count, before the loop adds anything to the map.
    if (count > kMaxHeifItems) {
        Throw(source, HeifFault::kTooManyLocatedItems,
              {.offset = iloc.offset, .limit = kMaxHeifItems});
    }
    std::map<std::uint32_t, ItemLocation> locations;
    std::uint64_t extents = 0;
    for (std::uint64_t item = 0; item < count; ++item) {
        const auto id = static_cast<std::uint32_t>(fields.Read(version < 2 ? 2 : 4));
        ItemLocation location;
        if (version > 0) {
            // Only the low 4 bits hold the method; the rest of the 2 bytes is dropped.
            location.constructionMethod = static_cast<std::uint16_t>(fields.Read(2) & 0xF);
        }
        location.dataReference = static_cast<std::uint16_t>(fields.Read(2));
        location.baseOffset = fields.Read(baseOffsetSize);
        const auto extentCount = fields.Read(2);
        // Extents of 0-byte fields cost the box nothing: their count is bounded on its own.
        extents += extentCount;
        if (extents > kMaxHeifExtents) {
            Throw(source, HeifFault::kTooManyExtents,
                  {.offset = iloc.offset, .limit = kMaxHeifExtents});
        }
        for (std::uint64_t extent = 0; extent < extentCount; ++extent) {
            // The index is read to move past it. Its size is 0 where the box has none, and then
            // nothing moves.
            fields.Read(indexSize);
            // Read into a variable of its own first: as two arguments of one call, offset and
            // length could be read in either order.
            const std::uint64_t offset = fields.Read(offsetSize);
            location.extents.emplace_back(offset, fields.Read(lengthSize));
        }
        // An id listed twice keeps its last location.
        locations[id] = std::move(location);
    }
    return locations;
}

// Every extent in this file lies inside it: a file cut short loses picture data first.
void CheckExtentsInFile(const ByteSource& source,
                        const std::map<std::uint32_t, ItemLocation>& locations) {
    for (const auto& [id, location] : locations) {
        // Offsets into an item data box, into other items or into another file say nothing about
        // this file's length.
        if (location.constructionMethod != kConstructionFileOffset || location.dataReference != 0) {
            continue;
        }
        for (const auto& [offset, length] : location.extents) {
            const std::uint64_t start = location.baseOffset + offset;
            // A sum smaller than one of its terms has wrapped around 64 bits. Testing that first
            // keeps a huge offset from passing as a small one.
            if (start < location.baseOffset || !source.Contains(start, length)) {
                Throw(source, HeifFault::kItemDataPastEnd, {.offset = start, .value = id});
            }
        }
    }
}

// Turns a location into one range of bytes in the file, or throws. The item must lie in this file
// and in a single extent, because its bytes are read and edited as one run.
ItemPlace PlaceOf(const ByteSource& source, const ItemLocation& location,
                  const std::optional<Box>& idat, const char* name) {
    if (location.dataReference != 0) {
        Throw(source, HeifFault::kItemInOtherFile, {.detail = name});
    }
    if (location.extents.size() != 1) {
        Throw(source, HeifFault::kItemInPieces, {.detail = name, .value = location.extents.size()});
    }
    const auto [offset, length] = location.extents.front();
    if (location.constructionMethod == kConstructionFileOffset) {
        // A length of 0 stands for the rest of the file: with 1000 bytes and a start of 900 the
        // size is 100. The minimum keeps the subtraction from wrapping for a start past the end,
        // which the check below then judges.
        const std::uint64_t start = location.baseOffset + offset;
        const std::uint64_t size =
            length == 0 ? source.Size() - std::min(start, source.Size()) : length;
        if (start < location.baseOffset || !source.Contains(start, size)) {
            Throw(source, HeifFault::kItemPastEnd, {.offset = start, .detail = name});
        }
        return ItemPlace{start, size, false};
    }
    if (location.constructionMethod == kConstructionItemData && idat) {
        // Counted from the start of the "idat" content: a start of 20 in a box whose content
        // begins at 500 gives 520 in the file.
        const std::uint64_t start = location.baseOffset + offset;
        if (start < location.baseOffset || !bytes::Fits(start, length, idat->DataSize())) {
            Throw(source, HeifFault::kItemPastItemData, {.offset = idat->offset, .detail = name});
        }
        return ItemPlace{idat->DataOffset() + start, length, true};
    }
    Throw(source, HeifFault::kItemConstructed, {.detail = name});
}

bool HasHeifBrand(std::span<const std::uint8_t> brands) {
    // Takes whole groups of 4 bytes; one to three bytes left at the end are ignored, and an empty
    // list has no brand.
    for (std::size_t at = 0; at + 4 <= brands.size(); at += 4) {
        const std::string_view brand(reinterpret_cast<const char*>(brands.data() + at), 4);
        if (std::find(std::begin(kHeifBrands), std::end(kHeifBrands), brand) !=
            std::end(kHeifBrands)) {
            return true;
        }
    }
    return false;
}

// Resolves the items in two steps. The walk collects ids and remembers the location and data
// boxes, and only then are places worked out, because these boxes may come in any order within the
// meta box.
void ReadMeta(isobmff::BoxWalk& walk, const Box& meta, HeifLayout& layout) {
    const ByteSource& source = walk.source;
    if (meta.DataSize() < kFullBoxHeaderSize) {
        Throw(source, HeifFault::kMetaCut, {.offset = meta.offset});
    }
    std::optional<Box> iloc;
    std::optional<Box> idat;
    isobmff::ForEachBox(walk, meta.DataOffset() + kFullBoxHeaderSize, meta.End(),
                        [&](const Box& box) {
                            if (box.type == kItemInfo) {
                                ReadItemInfo(walk, box, layout);
                            } else if (box.type == kItemLocation) {
                                iloc = box;
                            } else if (box.type == kItemData) {
                                idat = box;
                            }
                        });
    if (!iloc) {
        // Without EXIF and XMP items there is nothing to locate, and a missing location box does
        // no harm.
        if (layout.exifItem || layout.xmpItem) {
            Throw(source, HeifFault::kNoItemLocationBox, {.offset = meta.offset});
        }
        return;
    }
    const std::map<std::uint32_t, ItemLocation> locations = ReadItemLocations(source, *iloc);
    // Comes before the extents are used below: it has refused every start that wraps.
    CheckExtentsInFile(source, locations);
    for (const auto& [id, location] : locations) {
        // An empty optional equals no id, so a file without an EXIF or XMP item skips nothing on
        // its account.
        if (id == layout.exifItem || id == layout.xmpItem ||
            location.constructionMethod != kConstructionFileOffset || location.dataReference != 0) {
            continue;
        }
        for (const auto& [offset, length] : location.extents) {
            const std::uint64_t begin = location.baseOffset + offset;
            // A length of 0 runs to the end of the file here as well, as in PlaceOf; otherwise
            // such an item would seem to cover no bytes and nothing could clash with it.
            const std::uint64_t end = length == 0 ? source.Size() : begin + length;
            layout.otherExtents.push_back(Extent{id, begin, end});
        }
    }
    // Each row pairs an item's id with the address of the layout member to fill, so that both
    // items go through the same steps.
    for (const auto& [item, place, name] : {std::tuple{layout.exifItem, &layout.exif, "EXIF"},
                                            std::tuple{layout.xmpItem, &layout.xmp, "XMP"}}) {
        if (!item) {
            continue;
        }
        const auto found = locations.find(*item);
        if (found == locations.end()) {
            Throw(source, HeifFault::kNoItemLocation, {.detail = name, .value = *item});
        }
        *place = PlaceOf(source, found->second, idat, name);
        // Bounded here because the readers and the planner later load the whole item into memory.
        if (place->value().size > kMaxHeifMetadataBytes) {
            Throw(source, HeifFault::kItemTooLarge,
                  {.offset = place->value().offset,
                   .detail = name,
                   .value = place->value().size,
                   .limit = kMaxHeifMetadataBytes});
        }
    }
}

// An item set in place must lie in media data (or the item data box), over no box's header and
// no other item's bytes: writing its values must change nothing else.
void CheckMetadataPlace(const ByteSource& source, const HeifLayout& layout,
                        const std::optional<ItemPlace>& place, const char* name) {
    // PlaceOf has already held an item data place within its box, and such a place lies in no
    // "mdat".
    if (!place || place->inItemData) {
        return;
    }
    const bool inMediaData =
        std::any_of(layout.mediaData.begin(), layout.mediaData.end(), [&](const auto& range) {
            return place->offset >= range.first && place->End() <= range.second;
        });
    if (!inMediaData) {
        Throw(source, HeifFault::kItemOutsideMediaData, {.offset = place->offset, .detail = name});
    }
    for (const Extent& other : layout.otherExtents) {
        // The usual test for half-open ranges. An item at 100 to 200 clashes with an extent from
        // 199, but not with one from 200.
        if (place->offset < other.end && other.begin < place->End()) {
            Throw(source, HeifFault::kItemOverOtherItem,
                  {.offset = place->offset, .detail = name, .value = other.item});
        }
    }
}

// Walks the top-level boxes once. The first must be a file type box with a known brand, later
// "mdat" boxes are noted, and the first meta box is read while further ones are ignored.
HeifLayout ReadLayout(const ByteSource& source) {
    isobmff::BoxWalk walk{source, FileText(source), kMaxHeifBoxes};
    HeifLayout layout;
    bool first = true;
    bool sawMeta = false;
    isobmff::ForEachBox(walk, 0, source.Size(), [&](const Box& box) {
        if (first) {
            std::vector<std::uint8_t> brands;
            // 8 bytes are the major brand and the minor version. For another box or a shorter one
            // the list stays empty and the brand check refuses the file.
            if (box.type == kFileType && box.DataSize() >= 8) {
                brands = ReadContent(source, box, kMaxItemInfoEntryBytes, "file type");
                // Leaves the major brand followed directly by the compatible ones. The minor
                // version is a number, and its bytes must not be compared as a brand.
                brands.erase(brands.begin() + 4, brands.begin() + 8);  // minor_version
            }
            if (!HasHeifBrand(brands)) {
                Throw(source, HeifFault::kNoHeifBrand, {.offset = box.offset});
            }
            first = false;
        } else if (box.type == kMediaData) {
            layout.mediaData.emplace_back(box.DataOffset(), box.End());
        } else if (box.type == kMeta && !sawMeta) {
            ReadMeta(walk, box, layout);
            sawMeta = true;
        }
    });
    if (!sawMeta) {
        Throw(source, HeifFault::kNoMeta);
    }
    // Waits for the end of the walk, as the media data often follows the meta box.
    CheckMetadataPlace(source, layout, layout.exif, "EXIF");
    CheckMetadataPlace(source, layout, layout.xmp, "XMP");
    return layout;
}

struct ExifBlock {
    std::vector<std::uint8_t> bytes;
    // Lets positions counted within the TIFF block be turned into positions in the file.
    std::uint64_t offset = 0;  // in the file
};

ExifBlock ReadExifBlock(const ByteSource& source, const ItemPlace& exif) {
    if (exif.size < kExifHeaderOffsetSize) {
        Throw(source, HeifFault::kExifItemShort, {.offset = exif.offset});
    }
    std::array<std::uint8_t, kExifHeaderOffsetSize> field{};
    source.ReadExact(exif.offset, field);
    const std::uint64_t headerOffset = bytes::U32BigEndian(field, 0);
    // The size is at least 4 here, so the subtraction cannot wrap. An offset equal to what is left
    // passes and gives an empty block.
    if (headerOffset > exif.size - kExifHeaderOffsetSize) {
        Throw(source, HeifFault::kExifHeaderPastEnd, {.offset = exif.offset});
    }
    // For an item at 1000 of 200 bytes with a header offset of 6, the TIFF header is at 1010 and
    // the block holds the remaining 190 bytes.
    const std::uint64_t start = exif.offset + kExifHeaderOffsetSize + headerOffset;
    return ExifBlock{
        source.ReadVector(start, static_cast<std::size_t>(exif.offset + exif.size - start)), start};
}

// Tells two cases apart: a packet without a resolution gives nothing, while one whose resolution
// cannot be read as a number is a fault of the file.
std::optional<ResolutionStore> XmpStore(const ByteSource& source, const ItemPlace& place,
                                        std::span<const std::uint8_t> packet) {
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    std::optional<ResolutionStore> store =
        xmp::XmpResolutionStore(found, kHeifXmpStore, place.offset);
    if (!store) {
        Throw(source, HeifFault::kXmpValueNotNumber, {.offset = place.offset});
    }
    return store;
}

void PlanXmp(const ByteSource& source, const ItemPlace& place, const TargetResolution& target,
             Plan& plan) {
    const std::vector<std::uint8_t> packet =
        source.ReadVector(place.offset, static_cast<std::size_t>(place.size));
    // Called for its check as well as its answer: a value that is not a number throws before any
    // edit is planned, and a packet without a resolution is left as it is.
    if (!XmpStore(source, place, packet)) {
        return;
    }
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    const xmp::XmpEdits edits = xmp::PlanXmpForTarget(packet, found, target);
    // A longer packet would push back the bytes after it, and the offsets in the item location box
    // would no longer match.
    if (edits.growthBytes > 0) {
        Throw(source, HeifFault::kXmpWithoutPadding, {.offset = place.offset});
    }
    for (const Edit& edit : edits.edits) {
        // The edits count from the start of the packet: with the item at 5000, an edit at 120 goes
        // to 5120 in the file.
        plan.Add(Edit{place.offset + edit.offset, edit.removedLength, edit.bytes});
    }
}

void AddReaderChoices(FileStores& fileStores, std::optional<std::size_t> exifIndex,
                      std::optional<std::size_t> xmpIndex) {
    // Measured on Debian 12: exiftool's XResolution is the EXIF item's, else the XMP item's;
    // ImageMagick and vips (through libheif) report none, and Pillow cannot open HEIF files.
    AddReaderChoice(fileStores, "exiftool", exifIndex ? exifIndex : xmpIndex);
    // These share a choice, "ImageMagick, vips", as neither names a store. In a file with no store
    // at all exiftool joins them in front.
    AddReaderChoice(fileStores, "ImageMagick", std::nullopt);
    AddReaderChoice(fileStores, "vips", std::nullopt);
}

// Judges by the first bytes alone, perhaps fewer than the whole file type box, and never throws;
// ReadLayout checks the brands again on the full box.
bool StartsLikeHeif(std::span<const std::uint8_t> prefix) {
    constexpr std::size_t kBrandsOffset = 8;
    if (prefix.size() < kBrandsOffset + 4 ||
        !std::equal(kFileType.begin(), kFileType.end(), prefix.begin() + 4)) {
        return false;
    }
    const std::size_t boxSize = bytes::U32BigEndian(prefix, 0);
    // Brands are looked for no further than the box reaches, so that bytes of the next box are not
    // taken for one. With a box size of 24 the major brand is at 8 and two compatible brands are
    // at 16 and 20.
    const std::size_t end = std::min(prefix.size(), boxSize);
    if (end < kBrandsOffset + 4) {
        return false;
    }
    // The major brand, then the compatible brands after the 4-byte minor version.
    return HasHeifBrand(prefix.subspan(kBrandsOffset, 4)) ||
           (end > kBrandsOffset + 8 &&
            HasHeifBrand(prefix.subspan(kBrandsOffset + 8, end - kBrandsOffset - 8)));
}

constexpr std::string_view kHeifExtensions[] = {"heic", "heif", "hif", "avif", "heics", "avifs"};

FileStores HeifStoresOf(const ByteSource& source, const HeifLayout& layout) {
    FileStores fileStores;
    fileStores.kind = &kHeifFormat;
    if (layout.exif) {
        const ExifBlock block = ReadExifBlock(source, *layout.exif);
        const MemorySource blockSource(block.bytes, source.Name());
        // An EXIF block in which no resolution is found adds no store, and the file is still
        // reported.
        if (auto store = tiff::Ifd0StoreOrPartial(tiff::ReadIfd0Resolution(blockSource),
                                                  kHeifExifStore, block.offset)) {
            fileStores.stores.push_back(*store);
        }
    }
    if (layout.xmp) {
        const std::vector<std::uint8_t> packet =
            source.ReadVector(layout.xmp->offset, static_cast<std::size_t>(layout.xmp->size));
        if (auto store = XmpStore(source, *layout.xmp, packet)) {
            // Copied, not moved: the store's kind and offset are still needed for the later
            // values.
            fileStores.stores.push_back(*store);
            // exiftool lists a later value (a second rdf:Description's) too: a store of its own.
            for (ResolutionStore& later : xmp::XmpLaterValueStores(xmp::FindXmpResolution(packet),
                                                                   store->kind, store->offset)) {
                fileStores.stores.push_back(std::move(later));
            }
        }
    }
    std::optional<std::size_t> exifIndex;
    std::optional<std::size_t> xmpIndex;
    // Puts the stores in file order, whichever item was read first. The indexes are looked up
    // afterwards, since sorting would make earlier ones point at other stores.
    std::stable_sort(
        fileStores.stores.begin(), fileStores.stores.end(),
        [](const ResolutionStore& a, const ResolutionStore& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < fileStores.stores.size(); ++i) {
        // Only these two kinds are ever added here, so whatever is not EXIF is XMP.
        std::optional<std::size_t>& index =
            fileStores.stores[i].kind == kHeifExifStore ? exifIndex : xmpIndex;
        if (!index) {
            index = i;  // a packet's first value, not a later one
        }
    }
    AddReaderChoices(fileStores, exifIndex, xmpIndex);
    return fileStores;
}

Plan PlanHeifFor(const ByteSource& source, const HeifLayout& layout,
                 const TargetResolution& target) {
    // Comes first, so a file whose only resolution is in XMP is refused rather than changed in
    // part.
    if (!layout.exif) {
        Throw(source, HeifFault::kNoExifItem);
    }
    Plan plan;
    const ExifBlock block = ReadExifBlock(source, *layout.exif);
    const MemorySource blockSource(block.bytes, source.Name());
    // An IFD0 with one rational alone has it set: exiftool shows that one.
    const tiff::Ifd0Resolution found =
        tiff::PlanIfd0Resolution(blockSource, block.offset, target, plan);
    // One of the two fields is enough to go on. A throw here or below drops the local plan along
    // with any edits already in it.
    if (!found.fields.x && !found.fields.y) {
        Throw(source, HeifFault::kExifWithoutResolution, {.offset = block.offset});
    }
    tiff::RequireOneRationalHoldsTheTarget(found, target, source.Name());
    if (layout.xmp) {
        // May follow the EXIF edits even if the XMP item lies before them in the file: Plan::Add
        // puts each edit in its place by offset.
        PlanXmp(source, *layout.xmp, target, plan);
    }
    return plan;
}

}  // namespace

// Walks the file anew on each call, as does the planning function below; the layout is not kept
// between them.
FileStores ReadHeifStores(const ByteSource& source) {
    return HeifStoresOf(source, ReadLayout(source));
}

Plan PlanHeifResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanHeifFor(source, ReadLayout(source), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using HeifRow = LayoutRow<HeifLayout, ReadLayout, HeifStoresOf, PlanHeifFor>;

}  // namespace

// The entry through which HEIF files are recognised, read and planned. HeifStoresOf stores its
// address as the kind of each file it reports.
const FileFormat kHeifFormat{.name = "HEIF",
                             .key = "heif",
                             .startsLike = StartsLikeHeif,
                             .extensions = kHeifExtensions,
                             .walk = HeifRow::Walk,
                             .readStores = HeifRow::Stores,
                             .planResolution = HeifRow::PlanFor};

}  // namespace bmpdpi::stores

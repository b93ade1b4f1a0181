#include "stores/tiff/TiffStores.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/core/HugePages.h"
#include "stores/photoshop/ImageResources.h"
#include "stores/photoshop/ResolutionInfo.h"
#include "stores/tiff/FieldWrites.h"
#include "stores/tiff/PhotoshopMetadata.h"
#include "stores/tiff/ProtectedRanges.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/tiff/TiffFaults.h"
#include "stores/tiff/TiffStructure.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

using tiff::DirectoryResolution;
using tiff::Ifd;
using tiff::IfdEntry;
using tiff::PageName;
using tiff::TiffLayout;

const std::string kWhat = "TIFF file";
// The stores the first page's XMP packet and Photoshop resources add, as a rule (a reserve, not
// a limit).
constexpr std::size_t kFirstPageMetadataStores = 4;
// The fewest bytes a directory takes (classic TIFF: the count and the next-directory field).
constexpr std::uint64_t kSmallestIfdBytes = 2 + 4;
// Classic TIFF offsets are 32-bit.
constexpr std::uint64_t kLargestClassicOffset = UINT32_MAX;

// ImageWidth or ImageLength: one SHORT, LONG or LONG8 held in the entry. Anything else gives no
// size to show; the page's data is not ours to judge.
std::optional<std::uint32_t> PixelCount(const TiffLayout& layout, const IfdEntry& entry) {
    const auto value =
        std::span<const std::uint8_t>(entry.bytes).subspan(layout.ValueFieldOffsetInEntry());
    switch (entry.type) {
        case tiff::kTypeShort:
            return tiff::Load16(value, layout.order);
        case tiff::kTypeLong:
            return tiff::Load32(value, layout.order);
        case tiff::kTypeLong8:
            if (layout.bigTiff) {
                const std::uint64_t count = tiff::Load64(value, layout.order);
                if (count <= UINT32_MAX) {
                    return static_cast<std::uint32_t>(count);
                }
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// What is kept of a page, or of a directory a page's SubIFDs point to, once it has been read:
// its place and its resolution tags, not its entries, in 88 bytes (the fields ordered, narrow
// where the limits bound them), so that a long chain costs little memory: 65,536 pages keep one
// each, and every byte of them is memory the kernel must fault in.
struct PageSummary {
    std::uint64_t offset = 0;
    // Where the pointer to this directory lies: the header's or the previous page's next-IFD
    // field, or the element of its page's SubIFDs array.
    std::uint64_t linkOffset = 0;
    // Where the values of XResolution, YResolution and ResolutionUnit lie (UnitField's and
    // RationalField's valueOffset), and the two rationals.
    std::uint64_t xValueOffset = 0;
    std::uint64_t yValueOffset = 0;
    std::uint64_t unitValueOffset = 0;
    tiff::Rational x;
    tiff::Rational y;
    // For a SubIFD: its page, and its index in the page's SubIFDs array (below kMaxPages and
    // kMaxSubIfds).
    std::uint32_t page = 0;
    std::uint32_t subIndex = 0;
    // Its ImageWidth and ImageLength, where hasPixelWidth and hasPixelHeight.
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    // At most kMaxEntriesPerIfd.
    std::uint16_t entryCount = 0;
    // Entries other than the three resolution tags, which a rewritten directory keeps.
    std::uint16_t otherEntries = 0;
    std::uint16_t unit = tiff::kUnitInch;
    std::uint8_t unitWidth = 2;
    std::uint8_t linkWidth = 4;
    bool hasX = false;
    bool hasY = false;
    bool hasUnit = false;
    bool subIfd = false;
    bool hasPixelWidth = false;
    bool hasPixelHeight = false;

    bool HasBothRationals() const { return hasX && hasY; }
    std::optional<std::uint32_t> PixelWidth() const {
        return hasPixelWidth ? std::optional(pixelWidth) : std::nullopt;
    }
    std::optional<std::uint32_t> PixelHeight() const {
        return hasPixelHeight ? std::optional(pixelHeight) : std::nullopt;
    }
    // The resolution tags as ReadDirectoryResolution gave them, but for the entries' offsets,
    // which are not kept (0).
    DirectoryResolution Resolution() const {
        DirectoryResolution resolution;
        if (hasX) {
            resolution.x = tiff::RationalField{0, xValueOffset, x};
        }
        if (hasY) {
            resolution.y = tiff::RationalField{0, yValueOffset, y};
        }
        if (hasUnit) {
            resolution.unit = tiff::UnitField{0, unitValueOffset, unit, unitWidth};
        }
        return resolution;
    }
};
static_assert(sizeof(PageSummary) <= 88 && tiff::kMaxPages <= UINT32_MAX &&
              tiff::kMaxSubIfds <= UINT32_MAX && tiff::kMaxEntriesPerIfd <= UINT16_MAX);

// Page 0's XMP packet (tag 700) or Photoshop image resources (tag 34377): BYTE or UNDEFINED,
// stored outside the entry.
struct ValueEntry {
    std::uint64_t entryOffset = 0;
    std::uint64_t valueOffset = 0;
    std::uint64_t length = 0;
};

struct TiffContents {
    TiffLayout layout;
    std::optional<ValueEntry> xmp;
    std::optional<ValueEntry> photoshop;
    // The pages in chain order, then every page's SubIFDs (directories[pageCount] on).
    std::vector<PageSummary> directories;
    std::size_t pageCount = 0;
    std::optional<std::uint32_t> pixelWidth;
    std::optional<std::uint32_t> pixelHeight;
    // Read up to a cut in the image data: the sentence that says so.
    std::string cutShort;
    // How the walk took a cut: a plan's walk over the same data takes it the same way.
    CutShortFiles readWith = CutShortFiles::kRefused;
    // The first later page whose own XMP has an ImageMagick unit element other than the page's
    // unit (ImageMagick reads each page's own metadata), and that unit.
    std::optional<std::size_t> magickXmpUnitPage;
    ResolutionUnit magickXmpUnitOfPage = ResolutionUnit::kNone;
};

bool IsResolutionTag(std::uint16_t tag) {
    return tag == tiff::kTagXResolution || tag == tiff::kTagYResolution ||
           tag == tiff::kTagResolutionUnit;
}

std::string DirectoryName(const PageSummary& summary) {
    return summary.subIfd
               ? "SubIFD " + std::to_string(summary.subIndex + 1) + " of " + PageName(summary.page)
               : PageName(summary.page);
}

PageSummary Summarize(const ByteSource& source, const TiffLayout& layout, const Ifd& ifd,
                      const std::string& place) {
    PageSummary summary;
    summary.offset = ifd.offset;
    summary.linkOffset = ifd.linkOffset;
    summary.linkWidth = static_cast<std::uint8_t>(layout.OffsetFieldSize());
    summary.entryCount = static_cast<std::uint16_t>(ifd.entries.size());
    // One pass over the entries for what the summary counts and sizes: the first ImageWidth and
    // ImageLength of count 1 give the pixel size.
    const IfdEntry* widthEntry = nullptr;
    const IfdEntry* heightEntry = nullptr;
    std::size_t otherEntries = 0;
    for (const IfdEntry& entry : ifd.entries) {
        otherEntries += IsResolutionTag(entry.tag) ? 0U : 1U;
        if (entry.count != 1) {
            continue;
        }
        if (entry.tag == tiff::kTagImageWidth && widthEntry == nullptr) {
            widthEntry = &entry;
        } else if (entry.tag == tiff::kTagImageLength && heightEntry == nullptr) {
            heightEntry = &entry;
        }
    }
    summary.otherEntries = static_cast<std::uint16_t>(otherEntries);
    const DirectoryResolution resolution =
        tiff::ReadDirectoryResolution(source, layout, ifd, kWhat, place);
    if (resolution.x) {
        summary.hasX = true;
        summary.xValueOffset = resolution.x->valueOffset;
        summary.x = resolution.x->value;
    }
    if (resolution.y) {
        summary.hasY = true;
        summary.yValueOffset = resolution.y->valueOffset;
        summary.y = resolution.y->value;
    }
    if (resolution.unit) {
        summary.hasUnit = true;
        summary.unitValueOffset = resolution.unit->valueOffset;
        summary.unit = resolution.unit->value;
        summary.unitWidth = resolution.unit->width;
    }
    const std::optional<std::uint32_t> width =
        widthEntry != nullptr ? PixelCount(layout, *widthEntry) : std::nullopt;
    const std::optional<std::uint32_t> height =
        heightEntry != nullptr ? PixelCount(layout, *heightEntry) : std::nullopt;
    summary.hasPixelWidth = width.has_value();
    summary.pixelWidth = width.value_or(0);
    summary.hasPixelHeight = height.has_value();
    summary.pixelHeight = height.value_or(0);
    return summary;
}

// Page 0's value of tag (the XMP packet, 700; Photoshop's image resources, 34377; TIFF/EP and
// part 3 of the XMP standard), where it has one this program reads: of type BYTE or
// UNDEFINED, at most maxBytes, inside the file. name names it in messages.
std::optional<ValueEntry> FindValueEntry(const ByteSource& source, const TiffLayout& layout,
                                         const Ifd& ifd, std::uint16_t tag, std::uint64_t maxBytes,
                                         const std::string& name) {
    for (const IfdEntry& entry : ifd.entries) {
        if (entry.tag != tag || (entry.type != 1 && entry.type != 7) ||
            entry.count <= layout.OffsetFieldSize()) {
            continue;
        }
        if (entry.count > maxBytes) {
            ThrowFault(
                tiff::kTiffFaults, tiff::TiffFault::kValueTooLarge, source.Name(),
                {.offset = entry.offset, .detail = name, .value = entry.count, .limit = maxBytes});
        }
        const auto field =
            std::span<const std::uint8_t>(entry.bytes).subspan(layout.ValueFieldOffsetInEntry());
        const std::uint64_t valueOffset = tiff::LoadOffset(field, layout);
        if (!source.Contains(valueOffset, entry.count)) {
            ThrowFault(tiff::kTiffFaults, tiff::TiffFault::kValuePastFileEnd, source.Name(),
                       {.offset = valueOffset, .detail = name});
        }
        return ValueEntry{entry.offset, valueOffset, entry.count};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> XmpPacket(const ByteSource& source, const ValueEntry& xmp) {
    return source.ReadVector(xmp.valueOffset, static_cast<std::size_t>(xmp.length));
}

std::optional<ResolutionStore> XmpStore(const ByteSource& source, const ValueEntry& xmp) {
    const std::vector<std::uint8_t> packet = XmpPacket(source, xmp);
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    std::optional<ResolutionStore> store =
        xmp::XmpResolutionStore(found, kTiffXmpStore, xmp.valueOffset);
    if (!store) {
        ThrowFault(tiff::kTiffFaults, tiff::TiffFault::kXmpValueNotNumber, source.Name(),
                   {.offset = xmp.valueOffset});
    }
    return store;
}

photoshop::ResourceBlock PhotoshopBlock(const ByteSource& source, const ValueEntry& entry,
                                        std::vector<std::uint8_t>& bytes) {
    bytes = XmpPacket(source, entry);
    photoshop::ResourceBlock block("The TIFF file \"" + source.Name() + "\"", "its tag 34377");
    block.Append(bytes, entry.valueOffset);
    return block;
}

// The walk over what every directory stands on and points at: strips and tiles must lie inside
// the file, unless a file cut short in its image data is read up to the cut.
tiff::ProtectedRangeWalker DataWalker(const ByteSource& source, const TiffLayout& layout,
                                      CutShortFiles cut) {
    tiff::ProtectedRangeWalker walker(source, layout, kWhat, true);
    if (cut == CutShortFiles::kReadUpToTheCut) {
        walker.ReadUpToACutInImageData();
    }
    return walker;
}

// The unit of the ImageMagick unit element of a page's own XMP (xmp::ImageMagickUnitElement):
// tag 700's, else that of the XMP of its Photoshop resources (tag 34377), which 700 replaces.
std::optional<ResolutionUnit> PageMagickXmpUnit(const ByteSource& source, const TiffLayout& layout,
                                                const Ifd& ifd) {
    if (const auto xmp = FindValueEntry(source, layout, ifd, tiff::kTagXmp, tiff::kMaxTiffXmpBytes,
                                        "an XMP packet (tag 700)")) {
        return xmp::ImageMagickUnitElement(xmp::FindXmpResolution(XmpPacket(source, *xmp)));
    }
    if (const auto resources =
            FindValueEntry(source, layout, ifd, tiff::kTagPhotoshop, tiff::kMaxTiffPhotoshopBytes,
                           "Photoshop image resources (tag 34377)")) {
        std::vector<std::uint8_t> bytes;
        const photoshop::ResourceBlock block = PhotoshopBlock(source, *resources, bytes);
        if (const auto packet = tiff::ImageMagickXmpPacket(block, block.Size())) {
            return xmp::ImageMagickUnitElement(*packet);
        }
    }
    return std::nullopt;
}

// "page N" made "page N+1" in place: the walk names every page of a chain of 65,536 for its
// messages, and counting up costs a fraction of writing each number anew.
void CountPageUp(std::string& name) {
    std::size_t at = name.size();
    while (at > 0 && name[at - 1] == '9') {
        name[--at] = '0';
    }
    if (at == 0 || name[at - 1] == ' ') {
        name.insert(at, 1, '1');
    } else {
        ++name[at - 1];
    }
}

// Reads every page's summary and its SubIFDs'; each page's strips and tiles must lie inside the
// file, or with kReadUpToTheCut may run past its end.
TiffContents ReadContents(const ByteSource& source, CutShortFiles cut) {
    TiffContents contents;
    contents.layout = tiff::ReadTiffHeader(source, kWhat);
    // Room for a summary per directory the file has room for, up to kMaxPages, taken at once:
    // growing the list as 65,536 pages come copies it over and over, and each copy touches
    // memory anew. Room reserved and never used costs no memory.
    contents.directories.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(tiff::kMaxPages, source.Size() / kSmallestIfdBytes + 1)));
    AdviseHugePages(contents.directories.data(),
                    contents.directories.capacity() * sizeof(PageSummary));
    std::vector<PageSummary> subIfds;
    std::size_t currentPage = 0;
    tiff::ProtectedRangeWalker walker = DataWalker(source, contents.layout, cut);
    walker.TreatSubIfdsAsStores([&](const Ifd& sub, const tiff::SubIfdLink& link) {
        PageSummary summary;
        summary.subIfd = true;
        summary.page = static_cast<std::uint32_t>(currentPage);
        summary.subIndex = static_cast<std::uint32_t>(link.index);
        summary = [&] {
            PageSummary read = Summarize(source, contents.layout, sub, DirectoryName(summary));
            read.subIfd = true;
            read.page = static_cast<std::uint32_t>(currentPage);
            read.subIndex = static_cast<std::uint32_t>(link.index);
            read.linkOffset = link.linkOffset;
            read.linkWidth = link.linkWidth;
            return read;
        }();
        subIfds.push_back(summary);
    });
    // The ranges are not kept: the walk only checks them.
    const tiff::RangeVisitor ignoreRanges;
    std::string place;
    contents.pageCount =
        tiff::ForEachIfd(source, contents.layout, kWhat, [&](std::size_t page, const Ifd& ifd) {
            currentPage = page;
            // The chain is visited in page order.
            if (page == 0) {
                place = PageName(0);
            } else {
                CountPageUp(place);
            }
            PageSummary summary = Summarize(source, contents.layout, ifd, place);
            summary.page = static_cast<std::uint32_t>(page);
            contents.directories.push_back(summary);
            walker.Walk(ifd, place, true, ignoreRanges);
            if (page == 0) {
                contents.pixelWidth = summary.PixelWidth();
                contents.pixelHeight = summary.PixelHeight();
                contents.xmp = FindValueEntry(source, contents.layout, ifd, tiff::kTagXmp,
                                              tiff::kMaxTiffXmpBytes, "an XMP packet (tag 700)");
                contents.photoshop = FindValueEntry(
                    source, contents.layout, ifd, tiff::kTagPhotoshop, tiff::kMaxTiffPhotoshopBytes,
                    "Photoshop image resources (tag 34377)");
            } else if (!contents.magickXmpUnitPage && summary.HasBothRationals()) {
                const std::optional<ResolutionUnit> unit =
                    PageMagickXmpUnit(source, contents.layout, ifd);
                if (unit && *unit != ResolutionUnit::kNone &&
                    *unit != tiff::StoreUnitOf(summary.unit)) {
                    contents.magickXmpUnitPage = page;
                    contents.magickXmpUnitOfPage = *unit;
                }
            }
        });
    contents.directories.insert(contents.directories.end(), subIfds.begin(), subIfds.end());
    walker.RequireValuesBeforeTheCut();
    contents.cutShort = walker.CutShort();
    contents.readWith = cut;
    return contents;
}

// An entry of the layout's size for one value held inline: the unit (SHORT) or, in BigTIFF, a
// RATIONAL; in classic TIFF a RATIONAL's field holds the offset of its 8 bytes.
IfdEntry MakeEntry(const TiffLayout& layout, std::uint16_t tag, std::uint16_t type,
                   std::span<const std::uint8_t> valueField) {
    IfdEntry entry;
    entry.tag = tag;
    entry.type = type;
    entry.count = 1;
    const auto bytes = std::span(entry.bytes);
    tiff::Store16(bytes, tag, layout.order);
    tiff::Store16(bytes.subspan(2), type, layout.order);
    if (layout.bigTiff) {
        tiff::Store64(bytes.subspan(4), 1, layout.order);
    } else {
        tiff::Store32(bytes.subspan(4), 1, layout.order);
    }
    std::copy(valueField.begin(), valueField.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(layout.ValueFieldOffsetInEntry()));
    return entry;
}

// A link held inline in an entry (a SubIFDs pointer), to be given its new value in a
// directory written anew.
struct InlineLink {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// The entries of a directory written anew, sorted by tag and stably (a stable sort gives one
// order whatever its method): a small directory, most are, by insertion, which needs no buffer
// of its own as std::stable_sort does for each of 65,536 pages.
void SortStablyByTag(std::vector<IfdEntry>& entries) {
    constexpr std::size_t kSortedByInsertion = 32;
    const auto byTag = [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; };
    if (entries.size() > kSortedByInsertion) {
        std::stable_sort(entries.begin(), entries.end(), byTag);
        return;
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
        for (std::size_t j = i; j > 0 && byTag(entries[j], entries[j - 1]); --j) {
            std::swap(entries[j], entries[j - 1]);
        }
    }
}

// The bytes of a page's directory written anew at offset, appended to out: its entries with the
// resolution entries replaced (ResolutionUnit always added), sorted by tag (stably, so that the
// order of any tags a writer repeated stays), the next-directory field, and in classic TIFF the
// two rationals after it. entries is room reused from call to call.
void AppendRewrittenDirectory(const TiffLayout& layout, const Ifd& ifd, std::uint64_t offset,
                              std::uint64_t nextIfdOffset, const tiff::ResolutionValues& values,
                              const std::vector<InlineLink>& links, std::vector<IfdEntry>& entries,
                              std::vector<std::uint8_t>& out) {
    entries.clear();
    for (const IfdEntry& entry : ifd.entries) {
        if (!IsResolutionTag(entry.tag)) {
            entries.push_back(entry);
            for (const InlineLink& link : links) {
                if (link.offset >= entry.offset &&
                    link.offset + link.bytes.size() <= entry.offset + layout.EntrySize()) {
                    std::copy(link.bytes.begin(), link.bytes.end(),
                              entries.back().bytes.begin() +
                                  static_cast<std::ptrdiff_t>(link.offset - entry.offset));
                }
            }
        }
    }
    const std::uint64_t entryCount = entries.size() + 3;
    const std::uint64_t directorySize = layout.IfdSize(entryCount);
    const auto xBytes = tiff::RationalBytes(values.x, layout.order);
    const auto yBytes = tiff::RationalBytes(values.y, layout.order);
    const auto offsetBytes = [&layout](std::uint64_t value) {
        std::array<std::uint8_t, 8> bytes{};
        tiff::StoreOffset(bytes, value, layout);
        return bytes;
    };
    const auto offsetField = [&layout](const std::array<std::uint8_t, 8>& bytes) {
        return std::span(bytes).first(static_cast<std::size_t>(layout.OffsetFieldSize()));
    };
    if (layout.bigTiff) {
        entries.push_back(MakeEntry(layout, tiff::kTagXResolution, tiff::kTypeRational, xBytes));
        entries.push_back(MakeEntry(layout, tiff::kTagYResolution, tiff::kTypeRational, yBytes));
    } else {
        const auto xOffset = offsetBytes(offset + directorySize);
        const auto yOffset = offsetBytes(offset + directorySize + 8);
        entries.push_back(
            MakeEntry(layout, tiff::kTagXResolution, tiff::kTypeRational, offsetField(xOffset)));
        entries.push_back(
            MakeEntry(layout, tiff::kTagYResolution, tiff::kTypeRational, offsetField(yOffset)));
    }
    // Every page written anew says its unit, inch included: readers that miss the tag fall
    // back to defaults of their own.
    std::array<std::uint8_t, 2> unit{};
    tiff::Store16(unit, values.unit, layout.order);
    entries.push_back(MakeEntry(layout, tiff::kTagResolutionUnit, tiff::kTypeShort, unit));
    SortStablyByTag(entries);

    std::array<std::uint8_t, 8> count{};
    if (layout.bigTiff) {
        tiff::Store64(count, entryCount, layout.order);
    } else {
        tiff::Store16(count, static_cast<std::uint16_t>(entryCount), layout.order);
    }
    out.insert(out.end(), count.begin(),
               count.begin() + static_cast<std::ptrdiff_t>(layout.CountFieldSize()));
    const auto entrySize = static_cast<std::ptrdiff_t>(layout.EntrySize());
    for (const IfdEntry& entry : entries) {
        out.insert(out.end(), entry.bytes.begin(), entry.bytes.begin() + entrySize);
    }
    const auto next = offsetBytes(nextIfdOffset);
    const auto nextField = offsetField(next);
    out.insert(out.end(), nextField.begin(), nextField.end());
    if (!layout.bigTiff) {
        out.insert(out.end(), xBytes.begin(), xBytes.end());
        out.insert(out.end(), yBytes.begin(), yBytes.end());
    }
}

// A SubIFD with XResolution or YResolution alone is no store (set gives it both), but libtiff
// shows it: tiffinfo prints "Resolution: 150, 0 pixels/inch" for it (vips, given [subifd=N],
// reads it the same way), so a file with one fails the gate, the missing axis shown as 0.
void AddPartialSubIfdReading(const TiffContents& contents, FileStores& stores) {
    for (std::size_t index = contents.pageCount; index < contents.directories.size(); ++index) {
        const PageSummary& sub = contents.directories[index];
        const DirectoryResolution resolution = sub.Resolution();
        if (!sub.subIfd || resolution.x.has_value() == resolution.y.has_value()) {
            continue;
        }
        // Counted per inch also for ResolutionUnit 1, where libtiff prints the bare values.
        ResolutionUnit unit = tiff::StoreUnitOf(resolution.UnitValue());
        unit = unit == ResolutionUnit::kNone ? ResolutionUnit::kInch : unit;
        const std::optional<double> x =
            ToDotsPerInch(resolution.x ? resolution.x->value.Value() : 0, unit);
        const std::optional<double> y =
            ToDotsPerInch(resolution.y ? resolution.y->value.Value() : 0, unit);
        std::optional<std::size_t> pageStore;
        for (std::size_t store = 0; store < stores.stores.size() && !pageStore; ++store) {
            if (stores.stores[store].kind == kTiffPageStore &&
                stores.stores[store].page == sub.page) {
                pageStore = store;
            }
        }
        AddReaderReading(stores, "libtiff (tiffinfo)", pageStore, {*x, *y},
                         "SubIFD " + std::to_string(sub.subIndex + 1) + " of page " +
                             std::to_string(sub.page + 1) + " with " +
                             (resolution.x ? "XResolution" : "YResolution") + " alone");
        return;
    }
}

// Pillow 9.4 shows page 0 with 1 for a missing XResolution or YResolution, per inch for
// ResolutionUnit 2 or none, times 2.54 for 3, and no dpi for another unit or a zero value: a
// page with XResolution 300 alone shows 300 x 1 dpi, one without either 1 dpi.
void AddPillowUnlistedPageReading(const DirectoryResolution& page, FileStores& stores) {
    constexpr double kPillowMissingValue = 1;
    const double x = page.x ? page.x->value.Value() : kPillowMissingValue;
    const double y = page.y ? page.y->value.Value() : kPillowMissingValue;
    const std::uint16_t unit = page.UnitValue();
    const std::optional<double> xDpi = ToDotsPerInch(x, tiff::StoreUnitOf(unit));
    const std::optional<double> yDpi = ToDotsPerInch(y, tiff::StoreUnitOf(unit));
    if (x == 0 || y == 0 || !xDpi || !yDpi ||
        (unit != tiff::kUnitInch && unit != tiff::kUnitCentimetre)) {
        AddReaderChoice(stores, "Pillow", std::nullopt);
        return;
    }
    AddReaderReading(stores, "Pillow", std::nullopt, {*xDpi, *yDpi},
                     page.x   ? "page 1 with XResolution alone"
                     : page.y ? "page 1 with YResolution alone"
                              : "page 1 without XResolution and YResolution");
}

// libtiff keeps XResolution and YResolution as 32-bit floats, so the readers built on it
// (tiffinfo, ImageMagick, vips, Qt) show a value to about 7 significant digits: 16777217/1 as
// 16777216. Where that moves page 1's value by more than half a pixel per metre (the most a
// whole-pixels-per-metre store moves a value), this adds family's reading of it; else its choice.
// Qt keeps whole pixels per metre in an int: past that it shows something else again, which the
// gate refuses on its own (kMaxShownDpi), so it gets no reading there.
// value as the 32-bit float libtiff holds it, through a volatile float: with a plain cast of
// both axes GCC 12's vectorizer at -O3 dropped the rounding (16777217 came back where libtiff
// holds 16777216; -fno-tree-vectorize kept it).
double AsLibtiffFloat(double value) {
    volatile float held = static_cast<float>(value);
    return static_cast<double>(held);
}

void AddLibtiffChoice(FileStores& stores, const std::string& family,
                      std::optional<std::size_t> store) {
    constexpr double kHalfPixelPerMetreDpi = 0.5 / static_cast<double>(PelsPerMeterPerInch);
    constexpr double kMostQtDpi = 2147483647.0 / static_cast<double>(PelsPerMeterPerInch);
    if (!store) {
        AddReaderChoice(stores, family, store);
        return;
    }
    const ResolutionStore& page = stores.stores[*store];
    const std::optional<double> x = ToDotsPerInch(page.x, page.unit);
    const std::optional<double> y = ToDotsPerInch(page.y, page.unit);
    const std::optional<double> shownX = ToDotsPerInch(AsLibtiffFloat(page.x), page.unit);
    const std::optional<double> shownY = ToDotsPerInch(AsLibtiffFloat(page.y), page.unit);
    const bool moved = x && y && shownX && shownY &&
                       (std::abs(*shownX - *x) > kHalfPixelPerMetreDpi ||
                        std::abs(*shownY - *y) > kHalfPixelPerMetreDpi);
    const bool pastQtsInt = family == "Qt" && moved && std::max(*x, *y) > kMostQtDpi;
    if (moved && !pastQtsInt) {
        AddReaderReading(stores, family, store, {*shownX, *shownY},
                         "a resolution libtiff holds as a 32-bit float");
    } else {
        AddReaderChoice(stores, family, store);
    }
}

// Checked with tiffinfo 4.5, Pillow 9.4, ImageMagick 6.9, vips 8.14, exiftool 12.57 and Qt 6.4's
// TIFF plugin (qt6-image-formats-plugins, which the window does not install): all show page 0's
// tags for the file (ImageMagick lists every page with its own). Where page 0 has none, libtiff
// shows none, Pillow says 1 dpi, ImageMagick 72, vips 1 pixel per mm and Qt 100 dpi, while
// exiftool shows the first later page that has them. ImageMagick shows 72 dpi (PixelsPerInch)
// for every page without tags, Pillow 1 dpi for such a page it is moved to. Pillow 9.4 does not
// open BigTIFF.
// ImageMagick 6.9 counts page 1's rationals in the unit of the first page's XMP
// tiff:ResolutionUnit element (xmp::ImageMagickUnitElement; tag 700's, else that of the XMP of
// the Photoshop resources of tag 34377) over the page's own ResolutionUnit: what it then shows
// where the two units differ; unit 1 shows no resolution.
std::optional<std::pair<double, double>> ImageMagickXmpUnitDpi(
    const FileStores& stores, std::optional<ResolutionUnit> xmpUnit) {
    if (!xmpUnit || *xmpUnit == ResolutionUnit::kNone || stores.stores.empty() ||
        stores.stores.front().unit == *xmpUnit) {
        return std::nullopt;
    }
    const ResolutionStore& page = stores.stores.front();
    return std::pair<double, double>{*ToDotsPerInch(page.x, *xmpUnit),
                                     *ToDotsPerInch(page.y, *xmpUnit)};
}

void AddTiffReaderChoices(const TiffContents& contents, FileStores& stores,
                          std::optional<ResolutionUnit> magickXmpUnit) {
    constexpr double kImageMagickUntaggedPageDpi = 72;
    const bool firstPageListed = !stores.stores.empty() &&
                                 stores.stores.front().kind == kTiffPageStore &&
                                 stores.stores.front().page == 0;
    std::size_t untaggedPages = 0;
    std::optional<std::size_t> firstUntagged;
    for (std::size_t index = 0; index < contents.pageCount; ++index) {
        const PageSummary& page = contents.directories[index];
        if (!page.HasBothRationals()) {
            ++untaggedPages;
            firstUntagged = firstUntagged.value_or(index);
        }
    }
    if (firstPageListed) {
        AddLibtiffChoice(stores, "libtiff (tiffinfo)", std::size_t{0});
        if (!contents.layout.bigTiff) {
            AddReaderChoice(stores, "Pillow", std::size_t{0});
        }
    } else {
        AddReaderChoice(stores, "libtiff (tiffinfo)", std::nullopt);
    }
    // A file without a single resolution fails as one that records none; where some page has
    // one, the values these readers show for the pages without are weighed against it.
    const bool someRecorded = !stores.stores.empty();
    const std::string untagged =
        (untaggedPages == 1 ? "page "
                            : std::to_string(untaggedPages) + " pages (the first: page ") +
        std::to_string(firstUntagged.value_or(0) + 1) + (untaggedPages == 1 ? "" : ")") +
        " without XResolution and YResolution";
    if (!firstPageListed && !contents.layout.bigTiff) {
        AddPillowUnlistedPageReading(contents.directories[0].Resolution(), stores);
    }
    if (someRecorded && untaggedPages > 0) {
        AddReaderReading(stores, "ImageMagick",
                         firstPageListed ? std::optional<std::size_t>(0) : std::nullopt,
                         {kImageMagickUntaggedPageDpi, kImageMagickUntaggedPageDpi}, untagged);
    } else if (magickXmpUnit == ResolutionUnit::kNone) {
        AddReaderChoice(stores, "ImageMagick", std::nullopt);  // its unit 1: "Undefined"
    } else if (const auto seen =
                   firstPageListed ? ImageMagickXmpUnitDpi(stores, magickXmpUnit) : std::nullopt) {
        AddReaderReading(
            stores, "ImageMagick", std::size_t{0}, *seen,
            std::string("an XMP tiff:ResolutionUnit element per ") +
                (*magickXmpUnit == ResolutionUnit::kCentimetre ? "centimetre" : "inch"));
    } else if (contents.magickXmpUnitPage) {
        // ImageMagick shows that page's rationals in its XMP's unit: fails the file unless the
        // value agrees.
        const PageSummary& page = contents.directories[*contents.magickXmpUnitPage];
        const ResolutionUnit unit = contents.magickXmpUnitOfPage;
        AddReaderReading(
            stores, "ImageMagick", firstPageListed ? std::optional<std::size_t>(0) : std::nullopt,
            {*ToDotsPerInch(page.x.Value(), unit), *ToDotsPerInch(page.y.Value(), unit)},
            "page " + std::to_string(*contents.magickXmpUnitPage + 1) +
                "'s XMP tiff:ResolutionUnit element per " +
                (unit == ResolutionUnit::kCentimetre ? "centimetre" : "inch"));
    } else {
        AddLibtiffChoice(stores, "ImageMagick",
                         firstPageListed ? std::optional<std::size_t>(0) : std::nullopt);
    }
    AddLibtiffChoice(stores, "vips",
                     firstPageListed ? std::optional<std::size_t>(0) : std::nullopt);
    AddLibtiffChoice(stores, "Qt", firstPageListed ? std::optional<std::size_t>(0) : std::nullopt);
    if (someRecorded) {
        AddReaderChoice(stores, "exiftool", std::size_t{0});
        AddPartialSubIfdReading(contents, stores);
    }
}

FileStores TiffStoresOf(const ByteSource& source, const TiffContents& contents) {
    FileStores stores;
    stores.kind = &kTiffFormat;
    stores.cutShort = contents.cutShort;
    // Room for a store per directory and the first page's metadata, taken at once: growing the
    // list as 65,536 pages come copies it over and over, and each copy touches memory anew.
    stores.stores.reserve(contents.directories.size() + kFirstPageMetadataStores);
    AdviseHugePages(stores.stores.data(), stores.stores.capacity() * sizeof(ResolutionStore));
    const auto list = [&](const PageSummary& directory) {
        if (!directory.HasBothRationals()) {
            return;
        }
        ResolutionStore& store = stores.stores.emplace_back();
        store.kind = directory.subIfd ? kTiffSubIfdStore : kTiffPageStore;
        store.offset = directory.offset;
        store.page = directory.page;
        store.subIfd = directory.subIndex;
        store.ownPixelSize = true;
        store.pixelWidth = directory.PixelWidth();
        store.pixelHeight = directory.PixelHeight();
        store.x = directory.x.Value();
        store.y = directory.y.Value();
        store.unit = tiff::StoreUnitOf(directory.unit);
        store.rawNumbers = tiff::RawNumbersOf(
            directory.x, directory.y,
            directory.hasUnit ? std::optional<std::uint16_t>(directory.unit) : std::nullopt);
        store.rawTextWriter = tiff::WriteRawResolution;
    };
    // Each page, followed by its SubIFDs (which come after the pages, in page order).
    std::size_t nextSubIfd = contents.pageCount;
    for (std::size_t index = 0; index < contents.pageCount; ++index) {
        list(contents.directories[index]);
        while (nextSubIfd < contents.directories.size() &&
               contents.directories[nextSubIfd].page == index) {
            list(contents.directories[nextSubIfd++]);
        }
    }
    std::optional<ResolutionUnit> magickXmpUnit;
    if (contents.xmp) {
        const xmp::XmpResolution found = xmp::FindXmpResolution(XmpPacket(source, *contents.xmp));
        magickXmpUnit = xmp::ImageMagickUnitElement(found);
        if (std::optional<ResolutionStore> xmp = XmpStore(source, *contents.xmp)) {
            // exiftool lists a later value (a second rdf:Description's) too: a store of its own.
            std::vector<ResolutionStore> later =
                xmp::XmpLaterValueStores(found, xmp->kind, xmp->offset);
            stores.stores.push_back(std::move(*xmp));
            for (ResolutionStore& each : later) {
                stores.stores.push_back(std::move(each));
            }
        }
    }
    if (contents.photoshop) {
        std::vector<std::uint8_t> bytes;
        const photoshop::ResourceBlock block = PhotoshopBlock(source, *contents.photoshop, bytes);
        if (const auto info = photoshop::FindResolutionInfo(block)) {
            stores.stores.push_back(
                photoshop::ResolutionInfoStore(*info, block, kTiffPhotoshopStore));
        }
        for (ResolutionStore& metadata : tiff::PhotoshopMetadataStores(
                 block, {kTiffPhotoshopExifStore, kTiffPhotoshopXmpStore})) {
            stores.stores.push_back(std::move(metadata));
        }
        // ImageMagick reads tag 34377 before tag 700, whose packet replaces the resources' one.
        if (!contents.xmp) {
            if (const auto packet = tiff::ImageMagickXmpPacket(block, block.Size())) {
                magickXmpUnit = xmp::ImageMagickUnitElement(*packet);
            }
        }
    }
    stores.pixelWidth = contents.pixelWidth;
    stores.pixelHeight = contents.pixelHeight;

    AddTiffReaderChoices(contents, stores, magickXmpUnit);
    return stores;
}

// The in-place writes of one page's rationals (classic TIFF: stored outside the entries), for
// the check that no two of them share bytes but hold different values.
struct RationalWrite {
    std::uint64_t offset = 0;
    std::array<std::uint8_t, 8> bytes{};
    std::size_t page = 0;
};

// Pages whose rationals share bytes with another rational that must hold a different value (X
// and Y of one page at one offset, set to 300x150; or another page's): each gets its directory
// anew, with rationals of its own, instead of an overwrite that would change the other.
void RewriteSharedRationals(const std::vector<PageSummary>& pages, const TiffLayout& layout,
                            const tiff::ResolutionValues& values, std::vector<bool>& rewritten) {
    if (layout.bigTiff) {
        return;  // BigTIFF holds each rational inline, in its own entry.
    }
    std::vector<RationalWrite> writes;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const DirectoryResolution resolution = pages[index].Resolution();
        if (!rewritten[index]) {
            writes.push_back(
                {resolution.x->valueOffset, tiff::RationalBytes(values.x, layout.order), index});
            writes.push_back(
                {resolution.y->valueOffset, tiff::RationalBytes(values.y, layout.order), index});
        }
    }
    std::sort(writes.begin(), writes.end(),
              [](const RationalWrite& a, const RationalWrite& b) { return a.offset < b.offset; });
    // Runs of writes that overlap one another: a run of one value at one offset is one write.
    for (std::size_t first = 0; first < writes.size();) {
        std::size_t last = first + 1;
        std::uint64_t end = writes[first].offset + 8;
        bool differ = false;
        while (last < writes.size() && writes[last].offset < end) {
            differ = differ || writes[last].offset != writes[first].offset ||
                     writes[last].bytes != writes[first].bytes;
            end = std::max(end, writes[last].offset + 8);
            ++last;
        }
        for (std::size_t i = first; differ && i < last; ++i) {
            rewritten[writes[i].page] = true;
        }
        first = last;
    }
}

// Where each rewritten page's directory goes: one after the other past the end of the file.
struct NewDirectories {
    std::vector<std::uint64_t> offsets;
    std::uint64_t end = 0;
};

NewDirectories PlaceNewDirectories(const ByteSource& source, const TiffLayout& layout,
                                   const std::vector<PageSummary>& directories,
                                   const std::vector<bool>& rewritten) {
    const std::uint64_t alignment = layout.bigTiff ? 8 : 2;
    NewDirectories placed;
    placed.offsets.resize(directories.size());
    placed.end = source.Size();
    // The entries of the new chain and of the SubIFDs, which must stay readable within this
    // program's limits.
    std::uint64_t chainEntries = 0;
    std::uint64_t subIfdEntries = 0;
    for (std::size_t index = 0; index < directories.size(); ++index) {
        const PageSummary& directory = directories[index];
        std::uint64_t& entries = directory.subIfd ? subIfdEntries : chainEntries;
        if (!rewritten[index]) {
            entries += directory.entryCount;
            continue;
        }
        const std::uint64_t entryCount = directory.otherEntries + 3;
        if (entryCount > tiff::kMaxEntriesPerIfd) {
            ThrowFault(tiff::kTiffFaults, tiff::TiffFault::kNoRoomForResolutionEntries,
                       source.Name(),
                       {.detail = DirectoryName(directory),
                        .value = directory.entryCount,
                        .limit = tiff::kMaxEntriesPerIfd});
        }
        entries += entryCount;
        placed.offsets[index] = (placed.end + alignment - 1) / alignment * alignment;
        placed.end = placed.offsets[index] + layout.IfdSize(entryCount) + (layout.bigTiff ? 0 : 16);
        if (directory.linkWidth == 4 && placed.offsets[index] > kLargestClassicOffset) {
            placed.end = UINT64_MAX;  // refused below: a 32-bit link cannot reach it
        }
    }
    if (placed.end > kLargestClassicOffset && (!layout.bigTiff || placed.end == UINT64_MAX)) {
        ThrowFault(tiff::kTiffFaults, tiff::TiffFault::kDirectoriesPast4GiB, source.Name());
    }
    if (chainEntries > tiff::kMaxTotalEntries || subIfdEntries > tiff::kMaxSubIfdEntries) {
        const bool chain = chainEntries > tiff::kMaxTotalEntries;
        ThrowFault(tiff::kTiffFaults,
                   chain ? tiff::TiffFault::kTooManyChainEntriesToAdd
                         : tiff::TiffFault::kTooManySubIfdEntriesToAdd,
                   source.Name(),
                   {.limit = chain ? tiff::kMaxTotalEntries : tiff::kMaxSubIfdEntries});
    }
    return placed;
}

std::vector<std::uint8_t> LinkBytes(std::uint64_t value, std::uint8_t width,
                                    const TiffLayout& layout) {
    std::vector<std::uint8_t> bytes(width);
    if (width == 8) {
        tiff::Store64(bytes, value, layout.order);
    } else {
        tiff::Store32(bytes, static_cast<std::uint32_t>(value), layout.order);
    }
    return bytes;
}

void WriteUnit(tiff::FieldWrites& writes, const TiffLayout& layout,
               const tiff::UnitField& unitField, std::uint16_t value, std::uint32_t page,
               std::optional<std::uint64_t> subIfd) {
    std::array<std::uint8_t, 4> unit{};
    std::array<std::uint8_t, 4> current{};
    if (unitField.width == 4) {
        tiff::Store32(unit, value, layout.order);
        tiff::Store32(current, unitField.value, layout.order);
    } else {
        tiff::Store16(unit, value, layout.order);
        tiff::Store16(current, unitField.value, layout.order);
    }
    writes.Write(unitField.valueOffset, std::span(unit).first(unitField.width),
                 std::span(current).first(unitField.width), tiff::WrittenField::kResolutionUnit,
                 page, false, subIfd);
}

// The in-place writes of the directories kept where they are, and the re-pointed links of the
// others.
tiff::FieldWrites InPlaceWrites(const TiffLayout& layout, const TiffContents& contents,
                                const std::vector<bool>& rewritten, const NewDirectories& placed,
                                const tiff::ResolutionValues& values) {
    tiff::FieldWrites writes;
    const std::vector<PageSummary>& directories = contents.directories;
    // X, Y and the unit of each directory, and the links and metadata entries of a few.
    writes.Reserve(directories.size() * 3 + 8);
    for (std::size_t index = 0; index < directories.size(); ++index) {
        const PageSummary& directory = directories[index];
        const auto page = static_cast<std::uint32_t>(directory.page);
        const auto subIfd =
            directory.subIfd ? std::optional<std::uint64_t>(directory.subIndex) : std::nullopt;
        if (rewritten[index]) {
            // A rewritten predecessor in the chain points here from its new copy.
            if (directory.subIfd || index == 0 || !rewritten[index - 1]) {
                writes.Write(directory.linkOffset,
                             LinkBytes(placed.offsets[index], directory.linkWidth, layout),
                             LinkBytes(directory.offset, directory.linkWidth, layout),
                             tiff::WrittenField::kLink, page, false, subIfd);
            }
            continue;
        }
        // BigTIFF holds a rational in its entry; classic TIFF stores it elsewhere.
        const DirectoryResolution resolution = directory.Resolution();
        writes.Write(resolution.x->valueOffset, tiff::RationalBytes(values.x, layout.order),
                     tiff::RationalBytes(resolution.x->value, layout.order),
                     tiff::WrittenField::kXResolution, page, !layout.bigTiff, subIfd);
        writes.Write(resolution.y->valueOffset, tiff::RationalBytes(values.y, layout.order),
                     tiff::RationalBytes(resolution.y->value, layout.order),
                     tiff::WrittenField::kYResolution, page, !layout.bigTiff, subIfd);
        if (resolution.unit) {
            WriteUnit(writes, layout, *resolution.unit, values.unit, page, subIfd);
        }
    }
    return writes;
}

// Page 0's XMP packet written anew past the end of the file when its values change, so that no
// byte of the old one (which other entries might share) is written over; the entry's count and
// offset are re-pointed.
struct XmpRewrite {
    // The entry re-pointed, and the new value's offset and bytes.
    std::uint64_t entryOffset = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> packet;
};

// Places a value written anew after everything planned so far.
void PlaceRewrite(const ByteSource& source, const TiffLayout& layout, XmpRewrite& rewrite,
                  NewDirectories& placed) {
    rewrite.offset = (placed.end + 1) / 2 * 2;
    placed.end = rewrite.offset + rewrite.packet.size();
    if (!layout.bigTiff && placed.end > kLargestClassicOffset) {
        ThrowFault(tiff::kTiffFaults, tiff::TiffFault::kMetadataPast4GiB, source.Name());
    }
}

// Page 0's Photoshop image resources written anew, as the XMP packet is, when ResolutionInfo or
// the EXIF and XMP they hold change; a block without ResolutionInfo gets none.
std::optional<XmpRewrite> PlanPhotoshopBlock(const ByteSource& source, const TiffContents& contents,
                                             const TargetResolution& target,
                                             NewDirectories& placed) {
    if (!contents.photoshop) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    const photoshop::ResourceBlock block = PhotoshopBlock(source, *contents.photoshop, bytes);
    // Without tag 700 ImageMagick counts page 1's rationals in the unit of this block's XMP:
    // written in the pages' unit, as tag 700's packet is.
    const tiff::XmpUnitWritten xmpUnit =
        contents.xmp ? tiff::XmpUnitWritten::kInch : tiff::XmpUnitWritten::kTarget;
    Plan blockPlan = tiff::PlanPhotoshopMetadata(block, target, xmpUnit);
    if (const auto info = photoshop::FindResolutionInfo(block)) {
        Plan filePlan;
        photoshop::PlanResolutionInfo(block, *info, target, "TIFF", filePlan);
        for (const Edit& edit : filePlan.Edits()) {
            blockPlan.Add(Edit{edit.offset - contents.photoshop->valueOffset, edit.removedLength,
                               edit.bytes});
        }
    }
    if (blockPlan.Empty()) {
        return std::nullopt;
    }
    XmpRewrite rewrite;
    rewrite.entryOffset = contents.photoshop->entryOffset;
    rewrite.packet = ApplyPlan(bytes, blockPlan);
    PlaceRewrite(source, contents.layout, rewrite, placed);
    return rewrite;
}

std::optional<XmpRewrite> PlanXmpPacket(const ByteSource& source, const TiffContents& contents,
                                        const TargetResolution& target, NewDirectories& placed) {
    if (!contents.xmp) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> packet = XmpPacket(source, *contents.xmp);
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!found.HasResolution() && !found.HasUnit()) {
        return std::nullopt;
    }
    if (found.HasResolution()) {
        XmpStore(source, *contents.xmp);  // refuses values that are not numbers
    }
    // In the pages' unit (per centimetre with --dpcm), where the XMP of other kinds stays per
    // inch: ImageMagick counts page 1's rationals in the unit of an XMP ResolutionUnit element,
    // also of a packet that has the unit alone.
    const xmp::XmpEdits edits = xmp::PlanXmpInUnit(packet, found, target, target.preferCentimetre);
    Plan packetPlan;
    for (const Edit& edit : edits.edits) {
        packetPlan.Add(edit);
    }
    XmpRewrite rewrite;
    rewrite.packet = ApplyPlan(packet, packetPlan);
    if (rewrite.packet == packet) {
        return std::nullopt;
    }
    if (rewrite.packet.size() > tiff::kMaxTiffXmpBytes) {
        ThrowFault(tiff::kTiffFaults, tiff::TiffFault::kXmpWouldGrowPastLimit, source.Name(),
                   {.offset = contents.xmp->entryOffset, .limit = tiff::kMaxTiffXmpBytes});
    }
    rewrite.entryOffset = contents.xmp->entryOffset;
    PlaceRewrite(source, contents.layout, rewrite, placed);
    return rewrite;
}

// The count and offset fields of the entries of values written anew, given the new values'.
std::vector<InlineLink> RewrittenEntryFields(const TiffLayout& layout,
                                             const std::vector<XmpRewrite>& rewrites) {
    std::vector<InlineLink> fields;
    const auto width = static_cast<std::uint8_t>(layout.OffsetFieldSize());
    for (const XmpRewrite& rewrite : rewrites) {
        fields.push_back(
            InlineLink{rewrite.entryOffset + 4, LinkBytes(rewrite.packet.size(), width, layout)});
        fields.push_back(InlineLink{rewrite.entryOffset + layout.ValueFieldOffsetInEntry(),
                                    LinkBytes(rewrite.offset, width, layout)});
    }
    return fields;
}

// The new links to page's rewritten SubIFDs that its SubIFDs entry holds inline: a page written
// anew copies the entry, so it must carry them.
std::vector<InlineLink> SubIfdLinksOf(const TiffContents& contents,
                                      const std::vector<bool>& rewritten,
                                      const NewDirectories& placed, std::size_t page,
                                      const std::vector<InlineLink>& xmpLinks) {
    std::vector<InlineLink> links = page == 0 ? xmpLinks : std::vector<InlineLink>{};
    const PageSummary& owner = contents.directories[page];
    const std::uint64_t directoryEnd = owner.offset + contents.layout.IfdSize(owner.entryCount);
    // The SubIFDs follow the pages in page order: the page's own are found by a binary search,
    // where a scan of all of them for each page was quadratic in the pages.
    const auto subIfds = std::span(contents.directories).subspan(contents.pageCount);
    const auto first = std::lower_bound(
        subIfds.begin(), subIfds.end(), page,
        [](const PageSummary& sub, std::size_t wanted) { return sub.page < wanted; });
    for (auto at = first; at != subIfds.end() && at->page == page; ++at) {
        const PageSummary& sub = *at;
        const auto index = contents.pageCount + static_cast<std::size_t>(at - subIfds.begin());
        if (rewritten[index] && sub.linkOffset >= owner.offset && sub.linkOffset < directoryEnd) {
            links.push_back(InlineLink{
                sub.linkOffset, LinkBytes(placed.offsets[index], sub.linkWidth, contents.layout)});
        }
    }
    return links;
}

// The rewritten SubIFDs' new directories, read again one at a time, appended to appended (which
// ends at the last new page directory).
void AppendSubIfds(const ByteSource& source, const TiffContents& contents,
                   const std::vector<bool>& rewritten, const NewDirectories& placed,
                   const tiff::ResolutionValues& values, std::vector<std::uint8_t>& appended) {
    const std::uint64_t sourceSize = source.Size();
    std::vector<IfdEntry> entries;
    for (std::size_t index = contents.pageCount; index < contents.directories.size(); ++index) {
        if (!rewritten[index]) {
            continue;
        }
        const PageSummary& directory = contents.directories[index];
        const Ifd ifd = tiff::ReadIfd(source, contents.layout, directory.offset, kWhat,
                                      DirectoryName(directory));
        if (ifd.entries.size() != directory.entryCount) {
            throw FileError("The TIFF file \"" + source.Name() + "\" changed while it was read.");
        }
        appended.resize(placed.offsets[index] - sourceSize, 0);
        AppendRewrittenDirectory(contents.layout, ifd, placed.offsets[index], ifd.nextIfdOffset,
                                 values, {}, entries, appended);
    }
}

Plan PlanTiffFor(const ByteSource& source, const TiffContents& contents,
                 const TargetResolution& target) {
    const TiffLayout& layout = contents.layout;
    const std::vector<PageSummary>& directories = contents.directories;
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, target.preferCentimetre);
    const bool unitNeeded = values.unit != tiff::kUnitInch;

    std::vector<bool> rewritten(directories.size());
    for (std::size_t index = 0; index < directories.size(); ++index) {
        const PageSummary& directory = directories[index];
        rewritten[index] = !directory.HasBothRationals() || (!directory.hasUnit && unitNeeded);
    }
    RewriteSharedRationals(directories, layout, values, rewritten);
    NewDirectories placed = PlaceNewDirectories(source, layout, directories, rewritten);
    std::vector<XmpRewrite> valuesAnew;
    for (auto rewrite : {PlanXmpPacket(source, contents, target, placed),
                         PlanPhotoshopBlock(source, contents, target, placed)}) {
        if (rewrite) {
            valuesAnew.push_back(std::move(*rewrite));
        }
    }
    tiff::FieldWrites writes = InPlaceWrites(layout, contents, rewritten, placed, values);
    const std::vector<InlineLink> xmpLinks = RewrittenEntryFields(layout, valuesAnew);
    if (!rewritten[0]) {
        for (const InlineLink& field : xmpLinks) {
            writes.Write(field.offset, field.bytes,
                         source.ReadVector(field.offset, field.bytes.size()),
                         tiff::WrittenField::kXmpEntry, 0, false);
        }
    }

    // A second pass over the chain, one directory at a time: the values written in place must
    // keep clear of everything a directory stands on or points at, and the rewritten
    // directories take their entries.
    writes.RequireClear(tiff::ProtectedRange{tiff::HeaderRange(layout), tiff::RangeHolds::kHeader},
                        source, kWhat);
    const std::uint64_t sourceSize = source.Size();
    std::vector<std::uint8_t> appended;
    appended.reserve(static_cast<std::size_t>(placed.end - sourceSize));
    tiff::ProtectedRangeWalker walker = DataWalker(source, layout, contents.readWith);
    walker.TreatSubIfdsAsStores([](const Ifd&, const tiff::SubIfdLink&) {});
    const std::size_t pageCount = contents.pageCount;
    std::vector<IfdEntry> entries;
    const std::size_t pagesSeen =
        tiff::ForEachIfd(source, layout, kWhat, [&](std::size_t index, const Ifd& ifd) {
            if (index >= pageCount || ifd.offset != directories[index].offset ||
                ifd.entries.size() != directories[index].entryCount) {
                throw FileError("The TIFF file \"" + source.Name() +
                                "\" changed while it was read.");
            }
            walker.Walk(ifd, PageName(index), true, [&](const tiff::ProtectedRange& range) {
                writes.RequireClear(range, source, kWhat);
            });
            if (!rewritten[index]) {
                return;
            }
            const bool nextRewritten = index + 1 < pageCount && rewritten[index + 1];
            const std::uint64_t next =
                nextRewritten ? placed.offsets[index + 1] : ifd.nextIfdOffset;
            appended.resize(placed.offsets[index] - sourceSize, 0);
            AppendRewrittenDirectory(layout, ifd, placed.offsets[index], next, values,
                                     SubIfdLinksOf(contents, rewritten, placed, index, xmpLinks),
                                     entries, appended);
        });
    if (pagesSeen != pageCount) {
        throw FileError("The TIFF file \"" + source.Name() + "\" changed while it was read.");
    }
    AppendSubIfds(source, contents, rewritten, placed, values, appended);
    for (const XmpRewrite& rewrite : valuesAnew) {
        appended.resize(rewrite.offset - sourceSize, 0);
        appended.insert(appended.end(), rewrite.packet.begin(), rewrite.packet.end());
    }

    Plan plan;
    plan.SetCutShort(contents.cutShort);
    writes.AddTo(plan, 0, source, kWhat);
    if (!appended.empty()) {
        plan.Insert(sourceSize, std::move(appended));
    }
    return plan;
}

constexpr std::string_view kTiffExtensions[] = {"tif", "tiff"};

}  // namespace

FileStores ReadTiffStores(const ByteSource& source) {
    return TiffStoresOf(source, ReadContents(source, CutShortFiles::kRefused));
}

Plan PlanTiffResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanTiffFor(source, ReadContents(source, CutShortFiles::kRefused), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using TiffRow =
    LayoutRow<TiffContents, WalkTakingCuts<TiffContents, ReadContents, CutShortFiles::kRefused>,
              TiffStoresOf, PlanTiffFor>;
using TiffCutRow =
    LayoutRow<TiffContents,
              WalkTakingCuts<TiffContents, ReadContents, CutShortFiles::kReadUpToTheCut>,
              TiffStoresOf, PlanTiffFor>;

}  // namespace

const FileFormat kTiffFormat{.name = "TIFF",
                             .key = "tiff",
                             .startsLike = tiff::LooksLikeTiff,
                             .extensions = kTiffExtensions,
                             .walk = TiffRow::Walk,
                             .readStores = TiffRow::Stores,
                             .planResolution = TiffRow::PlanFor,
                             .walkUpToTheCut = TiffCutRow::Walk};

}  // namespace bmpdpi::stores

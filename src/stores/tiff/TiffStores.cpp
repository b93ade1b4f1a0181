#include "stores/tiff/TiffStores.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/Errors.h"
#include "stores/tiff/FieldWrites.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/tiff/TiffStructure.h"

namespace bmpdpi::stores {

namespace {

using tiff::DirectoryResolution;
using tiff::Ifd;
using tiff::IfdEntry;
using tiff::TiffLayout;

const std::string kWhat = "TIFF file";
// Classic TIFF offsets are 32-bit.
constexpr std::uint64_t kLargestClassicOffset = UINT32_MAX;

// ImageWidth or ImageLength: one SHORT, LONG or LONG8 held in the entry. Anything else gives no
// size to show; the page's data is not ours to judge.
std::optional<std::uint32_t> PixelCount(const TiffLayout& layout, const Ifd& ifd,
                                        std::uint16_t tag) {
    for (const IfdEntry& entry : ifd.entries) {
        if (entry.tag != tag || entry.count != 1) {
            continue;
        }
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
    return std::nullopt;
}

// What is kept of a page once its directory has been read: its place in the chain and its
// resolution tags, not its entries, so that a long chain costs little memory.
struct PageSummary {
    std::uint64_t offset = 0;
    std::uint64_t linkOffset = 0;
    std::uint64_t nextIfdOffset = 0;
    std::uint64_t entryCount = 0;
    // Entries other than the three resolution tags, which a rewritten directory keeps.
    std::uint64_t otherEntries = 0;
    DirectoryResolution resolution;
};

struct TiffContents {
    TiffLayout layout;
    std::vector<PageSummary> pages;
    std::optional<std::uint32_t> pixelWidth;
    std::optional<std::uint32_t> pixelHeight;
};

bool IsResolutionTag(std::uint16_t tag) {
    return tag == tiff::kTagXResolution || tag == tiff::kTagYResolution ||
           tag == tiff::kTagResolutionUnit;
}

TiffContents ReadContents(const ByteSource& source) {
    TiffContents contents;
    contents.layout = tiff::ReadTiffHeader(source, kWhat);
    tiff::ForEachIfd(source, contents.layout, kWhat, [&](std::size_t page, const Ifd& ifd) {
        PageSummary summary;
        summary.offset = ifd.offset;
        summary.linkOffset = ifd.linkOffset;
        summary.nextIfdOffset = ifd.nextIfdOffset;
        summary.entryCount = ifd.entries.size();
        summary.otherEntries = static_cast<std::uint64_t>(
            std::count_if(ifd.entries.begin(), ifd.entries.end(),
                          [](const IfdEntry& entry) { return !IsResolutionTag(entry.tag); }));
        summary.resolution = tiff::ReadDirectoryResolution(source, contents.layout, ifd, kWhat,
                                                           "page " + std::to_string(page));
        if (page == 0) {
            contents.pixelWidth = PixelCount(contents.layout, ifd, tiff::kTagImageWidth);
            contents.pixelHeight = PixelCount(contents.layout, ifd, tiff::kTagImageLength);
        }
        contents.pages.push_back(summary);
    });
    return contents;
}

std::vector<std::uint8_t> OffsetBytes(std::uint64_t value, const TiffLayout& layout) {
    std::vector<std::uint8_t> bytes(layout.OffsetFieldSize());
    tiff::StoreOffset(bytes, value, layout);
    return bytes;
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

// The bytes of a page's directory written anew at offset: its entries with the resolution
// entries replaced, sorted by tag (stably, so that the order of any tags a writer repeated
// stays), the next-directory field, and in classic TIFF the two rationals after it.
std::vector<std::uint8_t> RewrittenDirectory(const ByteSource& source, const TiffLayout& layout,
                                             const Ifd& ifd, unsigned pageIndex,
                                             std::uint64_t offset, std::uint64_t nextIfdOffset,
                                             const tiff::ResolutionValues& values, bool addUnit) {
    std::vector<IfdEntry> entries;
    entries.reserve(ifd.entries.size() + 3);
    for (const IfdEntry& entry : ifd.entries) {
        if (!IsResolutionTag(entry.tag)) {
            entries.push_back(entry);
        }
    }
    const std::uint64_t entryCount = entries.size() + (addUnit ? 3 : 2);
    if (entryCount > tiff::kMaxEntriesPerIfd) {
        throw UnsupportedFormatError("The TIFF file \"" + source.Name() + "\" has " +
                                     std::to_string(ifd.entries.size()) + " entries on page " +
                                     std::to_string(pageIndex) +
                                     ", too many to add its resolution to.");
    }
    const std::uint64_t directorySize = layout.IfdSize(entryCount);
    const auto xBytes = tiff::RationalBytes(values.x, layout.order);
    const auto yBytes = tiff::RationalBytes(values.y, layout.order);
    if (layout.bigTiff) {
        entries.push_back(MakeEntry(layout, tiff::kTagXResolution, tiff::kTypeRational, xBytes));
        entries.push_back(MakeEntry(layout, tiff::kTagYResolution, tiff::kTypeRational, yBytes));
    } else {
        const auto xOffset = OffsetBytes(offset + directorySize, layout);
        const auto yOffset = OffsetBytes(offset + directorySize + 8, layout);
        entries.push_back(MakeEntry(layout, tiff::kTagXResolution, tiff::kTypeRational, xOffset));
        entries.push_back(MakeEntry(layout, tiff::kTagYResolution, tiff::kTypeRational, yOffset));
    }
    if (addUnit) {
        std::array<std::uint8_t, 2> unit{};
        tiff::Store16(unit, values.unit, layout.order);
        entries.push_back(MakeEntry(layout, tiff::kTagResolutionUnit, tiff::kTypeShort, unit));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });

    std::vector<std::uint8_t> bytes(layout.CountFieldSize());
    if (layout.bigTiff) {
        tiff::Store64(bytes, entryCount, layout.order);
    } else {
        tiff::Store16(bytes, static_cast<std::uint16_t>(entryCount), layout.order);
    }
    const auto entrySize = static_cast<std::ptrdiff_t>(layout.EntrySize());
    for (const IfdEntry& entry : entries) {
        bytes.insert(bytes.end(), entry.bytes.begin(), entry.bytes.begin() + entrySize);
    }
    const auto next = OffsetBytes(nextIfdOffset, layout);
    bytes.insert(bytes.end(), next.begin(), next.end());
    if (!layout.bigTiff) {
        bytes.insert(bytes.end(), xBytes.begin(), xBytes.end());
        bytes.insert(bytes.end(), yBytes.begin(), yBytes.end());
    }
    return bytes;
}

}  // namespace

FileStores ReadTiffStores(const ByteSource& source) {
    const TiffContents contents = ReadContents(source);
    FileStores stores;
    stores.kind = &kTiffFormat;
    for (std::size_t index = 0; index < contents.pages.size(); ++index) {
        const PageSummary& page = contents.pages[index];
        if (!page.resolution.x || !page.resolution.y) {
            continue;
        }
        ResolutionStore store;
        store.kind = kTiffPageStore;
        store.offset = page.offset;
        store.page = static_cast<unsigned>(index);
        store.x = page.resolution.x->value.Value();
        store.y = page.resolution.y->value.Value();
        store.unit = tiff::StoreUnitOf(page.resolution.UnitValue());
        store.rawText = tiff::DescribeResolution(page.resolution);
        stores.stores.push_back(std::move(store));
    }
    stores.pixelWidth = contents.pixelWidth;
    stores.pixelHeight = contents.pixelHeight;

    // Checked with tiffinfo 4.5, Pillow 9.4, ImageMagick 6.9, vips 8.14, exiftool 12.57 and
    // Qt 6.4's TIFF plugin (qt6-image-formats-plugins, which the window does not install): all
    // show page 0's tags for the file (ImageMagick lists every page with its own). Where page 0
    // has none, libtiff shows none, Pillow says 1 dpi, ImageMagick 72, vips 1 pixel per mm and
    // Qt 100 dpi, while exiftool shows the first later page that has them. Pillow 9.4 does not
    // open BigTIFF.
    const bool firstPageListed = !stores.stores.empty() && stores.stores.front().page == 0;
    const std::string readers = contents.layout.bigTiff
                                    ? "libtiff (tiffinfo), ImageMagick, vips, Qt"
                                    : "libtiff (tiffinfo), Pillow, ImageMagick, vips, Qt";
    if (firstPageListed) {
        stores.readerChoices.push_back(ReaderChoice{readers + ", exiftool", std::size_t{0}});
    } else {
        stores.readerChoices.push_back(ReaderChoice{readers, std::nullopt});
        if (!stores.stores.empty()) {
            stores.readerChoices.push_back(ReaderChoice{"exiftool", std::size_t{0}});
        }
    }
    return stores;
}

Plan PlanTiffResolution(const ByteSource& source, const TargetResolution& target) {
    const TiffContents contents = ReadContents(source);
    const TiffLayout& layout = contents.layout;
    const std::vector<PageSummary>& pages = contents.pages;
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, target.preferCentimetre);
    const bool unitNeeded = values.unit != tiff::kUnitInch;

    std::vector<bool> rewritten(pages.size());
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const DirectoryResolution& resolution = pages[index].resolution;
        rewritten[index] = !resolution.x || !resolution.y || (!resolution.unit && unitNeeded);
    }
    const auto addsUnit = [&](std::size_t index) {
        return pages[index].resolution.unit.has_value() || unitNeeded;
    };

    // Where each rewritten directory goes, one after the other past the end of the file; and
    // the entries of the new chain, which must stay readable within this program's limits.
    const std::uint64_t alignment = layout.bigTiff ? 8 : 2;
    const std::uint64_t sourceSize = source.Size();
    const auto aligned = [alignment](std::uint64_t offset) {
        return (offset + alignment - 1) / alignment * alignment;
    };
    std::vector<std::uint64_t> newOffsets(pages.size());
    std::uint64_t end = sourceSize;
    std::uint64_t entriesAfter = 0;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        if (!rewritten[index]) {
            entriesAfter += pages[index].entryCount;
            continue;
        }
        const std::uint64_t entryCount = pages[index].otherEntries + (addsUnit(index) ? 3 : 2);
        entriesAfter += entryCount;
        newOffsets[index] = aligned(end);
        end = newOffsets[index] + layout.IfdSize(entryCount) + (layout.bigTiff ? 0 : 16);
    }
    if (!layout.bigTiff && end > kLargestClassicOffset) {
        throw UnsupportedFormatError(
            "The TIFF file \"" + source.Name() +
            "\" is too large to add its resolution to: its new directories would lie past the "
            "4 GiB that a classic TIFF's offsets reach.");
    }
    if (entriesAfter > tiff::kMaxTotalEntries) {
        throw UnsupportedFormatError("The TIFF file \"" + source.Name() +
                                     "\" has too many pages to add their resolution to: its "
                                     "directories would hold more than " +
                                     std::to_string(tiff::kMaxTotalEntries) + " entries.");
    }

    tiff::FieldWrites writes;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const PageSummary& page = pages[index];
        const auto pageNumber = static_cast<std::uint32_t>(index);
        if (rewritten[index]) {
            // A rewritten predecessor points here from its new copy.
            if (index == 0 || !rewritten[index - 1]) {
                writes.Write(page.linkOffset, OffsetBytes(newOffsets[index], layout),
                             OffsetBytes(page.offset, layout), tiff::WrittenField::kLink,
                             pageNumber, false);
            }
            continue;
        }
        // BigTIFF holds a rational in its entry; classic TIFF stores it elsewhere.
        const DirectoryResolution& resolution = page.resolution;
        writes.Write(resolution.x->valueOffset, tiff::RationalBytes(values.x, layout.order),
                     tiff::RationalBytes(resolution.x->value, layout.order),
                     tiff::WrittenField::kXResolution, pageNumber, !layout.bigTiff);
        writes.Write(resolution.y->valueOffset, tiff::RationalBytes(values.y, layout.order),
                     tiff::RationalBytes(resolution.y->value, layout.order),
                     tiff::WrittenField::kYResolution, pageNumber, !layout.bigTiff);
        if (resolution.unit) {
            std::array<std::uint8_t, 2> unit{};
            std::array<std::uint8_t, 2> current{};
            tiff::Store16(unit, values.unit, layout.order);
            tiff::Store16(current, resolution.unit->value, layout.order);
            writes.Write(resolution.unit->valueOffset, unit, current,
                         tiff::WrittenField::kResolutionUnit, pageNumber, false);
        }
    }

    // A second pass over the chain, one directory at a time: the values written in place must
    // keep clear of every directory and value, and the rewritten directories take their entries.
    writes.RequireClear(tiff::HeaderRange(layout), source, kWhat);
    std::vector<std::uint8_t> appended;
    appended.reserve(static_cast<std::size_t>(end - sourceSize));
    const std::size_t pagesSeen =
        tiff::ForEachIfd(source, layout, kWhat, [&](std::size_t index, const Ifd& ifd) {
            if (index >= pages.size() || ifd.offset != pages[index].offset ||
                ifd.entries.size() != pages[index].entryCount) {
                throw FileError("The TIFF file \"" + source.Name() +
                                "\" changed while it was read.");
            }
            tiff::ForEachStructureRange(layout, ifd, [&](const tiff::ByteRange& range) {
                writes.RequireClear(range, source, kWhat);
            });
            if (!rewritten[index]) {
                return;
            }
            const bool nextRewritten = index + 1 < pages.size() && rewritten[index + 1];
            const std::uint64_t next = nextRewritten ? newOffsets[index + 1] : ifd.nextIfdOffset;
            const std::vector<std::uint8_t> directory =
                RewrittenDirectory(source, layout, ifd, static_cast<unsigned>(index),
                                   newOffsets[index], next, values, addsUnit(index));
            appended.resize(newOffsets[index] - sourceSize, 0);
            appended.insert(appended.end(), directory.begin(), directory.end());
        });
    if (pagesSeen != pages.size()) {
        throw FileError("The TIFF file \"" + source.Name() + "\" changed while it was read.");
    }

    Plan plan;
    writes.AddTo(plan, 0, source, kWhat);
    if (!appended.empty()) {
        plan.Insert(sourceSize, std::move(appended));
    }
    return plan;
}

namespace {

constexpr std::string_view kTiffExtensions[] = {"tif", "tiff"};

}  // namespace

const FileFormat kTiffFormat{.name = "TIFF",
                             .key = "tiff",
                             .startsLike = tiff::LooksLikeTiff,
                             .extensions = kTiffExtensions,
                             .readStores = ReadTiffStores,
                             .planResolution = PlanTiffResolution};

}  // namespace bmpdpi::stores

#include "stores/tiff/Ifd0Resolution.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/tiff/FieldWrites.h"
#include "stores/tiff/ProtectedRanges.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/tiff/TiffFaults.h"

namespace bmpdpi::stores::tiff {

namespace {

const std::string kWhat = "EXIF block of";

// Pillow reads a block's IFD0 entry by entry and stops at one whose value, out of line, runs
// past the block's end: the entries after it, the resolution among them, are lost to it. Such
// an entry (count x its type's size over 4 bytes, the value field then an offset) makes the
// block damaged.
void RequireIfd0ValuesInBlock(const ByteSource& block, const TiffLayout& layout, const Ifd& ifd0) {
    for (const IfdEntry& entry : ifd0.entries) {
        const std::uint64_t size = FieldTypeSize(entry.type) * entry.count;
        if (size <= layout.OffsetFieldSize()) {
            continue;
        }
        const std::uint64_t valueOffset = Load32(
            std::span(entry.bytes).subspan(layout.ValueFieldOffsetInEntry(), 4), layout.order);
        if (valueOffset > block.Size() || size > block.Size() - valueOffset) {
            ThrowTiffFault(kWhat, block.Name(), TiffFault::kIfd0ValuePastBlock,
                           {.offset = entry.offset, .detail = "tag " + std::to_string(entry.tag)});
        }
    }
}

// The Exif directory IFD0 points to, and the interoperability directory that one points to, read
// for a resolution tag (RefuseResolutionInExifDirectory). A pointer that is not one LONG, or
// whose directory does not lie whole in the block, is left alone: the block's reading never
// needed it, and exiftool skips such a directory too.
void RefuseResolutionInExifDirectories(const ByteSource& block, const TiffLayout& layout,
                                       const Ifd& ifd, std::size_t depth) {
    constexpr std::size_t kDirectoriesDeep = 2;  // the Exif directory, and its interoperability one
    for (const IfdEntry& entry : ifd.entries) {
        const std::uint16_t expected = depth == 0 ? kTagExifIfd : kTagInteroperabilityIfd;
        if (entry.tag != expected || entry.count != 1 || entry.type != kTypeLong) {
            continue;
        }
        const std::uint64_t offset = Load32(
            std::span(entry.bytes).subspan(layout.ValueFieldOffsetInEntry(), 4), layout.order);
        std::array<std::uint8_t, 2> countField{};
        if (offset == 0 || !block.Contains(offset, countField.size())) {
            continue;
        }
        block.ReadExact(offset, countField);
        const std::uint64_t entries = Load16(countField, layout.order);
        if (!block.Contains(offset + countField.size(), entries * layout.EntrySize())) {
            continue;
        }
        const std::string place =
            depth == 0 ? "the Exif directory" : "the interoperability directory";
        const Ifd sub = ReadIfd(block, layout, offset, kWhat, place);
        RefuseResolutionInExifDirectory(sub, place, kWhat, block.Name());
        if (depth + 1 < kDirectoriesDeep) {
            RefuseResolutionInExifDirectories(block, layout, sub, depth + 1);
        }
    }
}

}  // namespace

Ifd0Resolution ReadIfd0Resolution(const ByteSource& block) {
    const TiffLayout layout = ReadTiffHeader(block, kWhat);
    Ifd0Resolution found;
    found.order = layout.order;
    found.bigTiff = layout.bigTiff;
    if (layout.firstIfdOffset == 0 || layout.bigTiff) {
        return found;
    }
    found.ifd0Offset = layout.firstIfdOffset;
    const Ifd ifd0 = ReadIfd(block, layout, layout.firstIfdOffset, kWhat, "IFD0");
    found.fields = ReadDirectoryResolution(block, layout, ifd0, kWhat, "IFD0");
    RequireIfd0ValuesInBlock(block, layout, ifd0);
    RefuseResolutionInExifDirectories(block, layout, ifd0, 0);
    return found;
}

std::optional<ResolutionStore> Ifd0ResolutionStore(const Ifd0Resolution& found, StoreKind kind,
                                                   std::uint64_t blockOffset) {
    if (!found.HasResolution() || !found.ifd0Offset) {
        return std::nullopt;
    }
    ResolutionStore store;
    store.kind = kind;
    store.offset = blockOffset + *found.ifd0Offset;
    store.x = found.fields.x->value.Value();
    store.y = found.fields.y->value.Value();
    store.unit = StoreUnitOf(found.fields.UnitValue());
    store.rawText = DescribeResolution(found.fields);
    return store;
}

namespace {

// The block's rational values written in place must keep clear of everything in the block but
// themselves: every directory of its chain (IFD1 and its thumbnail included, IFD1's own
// rationals too) and every directory those point to (Exif, GPS, interoperability). A directory
// after IFD0 that cannot be read (a thumbnail's IFD1 that a writer cut, which exiftool reads as
// far as it goes) does not refuse the block: every byte from its offset on is kept instead.
void RequireBlockClear(const ByteSource& block, const TiffLayout& layout, FieldWrites& writes) {
    writes.RequireClear(ProtectedRange{HeaderRange(layout), RangeHolds::kHeader}, block, kWhat);
    ProtectedRangeWalker walker(block, layout, kWhat, false);
    std::vector<std::uint64_t> visited;
    std::uint64_t entriesRead = 0;
    ByteRange ifd0{};
    std::uint64_t offset = layout.firstIfdOffset;
    for (std::size_t index = 0; offset != 0; ++index) {
        if (std::find(visited.begin(), visited.end(), offset) != visited.end()) {
            break;  // a loop: every directory in it has been walked
        }
        visited.push_back(offset);
        const std::string place = "IFD" + std::to_string(index);
        std::optional<Ifd> ifd;
        try {
            ifd = ReadIfd(block, layout, offset, kWhat, place);
            entriesRead += ifd->entries.size();
        } catch (const MalformedFileError&) {
            if (index == 0) {
                throw;
            }
        }
        if (ifd && index == 0) {
            ifd0 = ByteRange{offset, layout.IfdSize(ifd->entries.size())};
        } else if (ifd && offset < ifd0.offset + ifd0.length &&
                   ifd0.offset < offset + layout.IfdSize(ifd->entries.size())) {
            // IFD0's unit and links lie in its own entries, which no other directory may share.
            ThrowTiffFault(kWhat, block.Name(), TiffFault::kOverIfd0Entries,
                           {.offset = offset, .detail = place});
        }
        if (!ifd || index + 1 >= kMaxPages || entriesRead > kMaxTotalEntries) {
            writes.RequireClear(ProtectedRange{ByteRange{offset, UINT64_MAX - offset},
                                               RangeHolds::kDirectory, &place},
                                block, kWhat);
            break;
        }
        walker.Walk(*ifd, place, index == 0,
                    [&](const ProtectedRange& range) { writes.RequireClear(range, block, kWhat); });
        offset = ifd->nextIfdOffset;
    }
}

}  // namespace

Ifd0Resolution PlanIfd0Resolution(const ByteSource& block, std::uint64_t blockOffset,
                                  const TargetResolution& target, Plan& plan) {
    const TiffLayout layout = ReadTiffHeader(block, kWhat);
    const Ifd0Resolution found = ReadIfd0Resolution(block);
    const DirectoryResolution& fields = found.fields;
    if (!fields.x && !fields.y) {
        return found;
    }
    // Without a ResolutionUnit tag the values count in inches, and the block cannot grow to
    // take one.
    const bool inCentimetres = target.preferCentimetre && fields.unit.has_value();
    const ResolutionValues values = ValuesForTarget(target, inCentimetres);
    FieldWrites writes;
    const auto writeRational = [&](const std::optional<RationalField>& field, Rational value,
                                   WrittenField name) {
        if (field) {
            writes.Write(field->valueOffset, RationalBytes(value, found.order),
                         RationalBytes(field->value, found.order), name, std::nullopt, true);
        }
    };
    writeRational(fields.x, values.x, WrittenField::kXResolution);
    writeRational(fields.y, values.y, WrittenField::kYResolution);
    if (fields.unit) {
        std::array<std::uint8_t, 4> unit{};
        std::array<std::uint8_t, 4> current{};
        if (fields.unit->width == 4) {
            Store32(unit, values.unit, found.order);
            Store32(current, fields.unit->value, found.order);
        } else {
            Store16(unit, values.unit, found.order);
            Store16(current, fields.unit->value, found.order);
        }
        writes.Write(fields.unit->valueOffset, std::span(unit).first(fields.unit->width),
                     std::span(current).first(fields.unit->width), WrittenField::kResolutionUnit,
                     std::nullopt, false);
    }
    RequireBlockClear(block, layout, writes);
    writes.AddTo(plan, blockOffset, block, kWhat);
    return found;
}

std::optional<ResolutionStore> Ifd0StoreOrPartial(const Ifd0Resolution& found, StoreKind kind,
                                                  std::uint64_t blockOffset) {
    if (found.HasResolution() || (!found.fields.x && !found.fields.y) || !found.ifd0Offset) {
        return Ifd0ResolutionStore(found, kind, blockOffset);
    }
    const bool onlyX = found.fields.x.has_value();
    const Rational value = onlyX ? found.fields.x->value : found.fields.y->value;
    ResolutionStore store;
    store.kind = kind;
    store.offset = blockOffset + *found.ifd0Offset;
    store.x = value.Value();
    store.y = value.Value();
    store.unit = StoreUnitOf(found.fields.UnitValue());
    store.rawText =
        std::to_string(value.numerator) + "/" + std::to_string(value.denominator) +
        (onlyX ? " as XResolution alone" : " as YResolution alone") +
        (found.fields.unit ? ", ResolutionUnit " + std::to_string(found.fields.unit->value)
                           : std::string(", ResolutionUnit absent"));
    return store;
}

void RequireOneRationalHoldsTheTarget(const Ifd0Resolution& found, const TargetResolution& target,
                                      const std::string& fileName) {
    const bool oneAlone = found.fields.x.has_value() != found.fields.y.has_value();
    if (oneAlone && target.xDpi != target.yDpi) {
        ThrowTiffFault(kWhat, fileName, TiffFault::kOneRationalForTwoValues,
                       {.detail = found.fields.x ? "XResolution" : "YResolution"});
    }
}

}  // namespace bmpdpi::stores::tiff

#include "stores/tiff/Ifd0Resolution.h"

#include "stores/tiff/FieldWrites.h"
#include "stores/tiff/ResolutionValues.h"

namespace bmpdpi::stores::tiff {

namespace {

const std::string kWhat = "EXIF block of";

}  // namespace

Ifd0Resolution ReadIfd0Resolution(const ByteSource& block) {
    const TiffLayout layout = ReadTiffHeader(block, kWhat);
    Ifd0Resolution found;
    found.order = layout.order;
    if (layout.firstIfdOffset == 0) {
        return found;
    }
    found.ifd0Offset = layout.firstIfdOffset;
    const Ifd ifd0 = ReadIfd(block, layout, layout.firstIfdOffset, kWhat, "IFD0");
    found.fields = ReadDirectoryResolution(block, layout, ifd0, kWhat, "IFD0");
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
    // BigTIFF holds a rational in its entry; classic TIFF stores it elsewhere.
    const auto writeRational = [&](const std::optional<RationalField>& field, Rational value,
                                   WrittenField name) {
        if (field) {
            writes.Write(field->valueOffset, RationalBytes(value, found.order),
                         RationalBytes(field->value, found.order), name, std::nullopt,
                         !layout.bigTiff);
        }
    };
    writeRational(fields.x, values.x, WrittenField::kXResolution);
    writeRational(fields.y, values.y, WrittenField::kYResolution);
    if (fields.unit) {
        std::array<std::uint8_t, 2> unit{};
        std::array<std::uint8_t, 2> current{};
        Store16(unit, values.unit, found.order);
        Store16(current, fields.unit->value, found.order);
        writes.Write(fields.unit->valueOffset, unit, current, WrittenField::kResolutionUnit,
                     std::nullopt, false);
    }
    writes.RequireClear(HeaderRange(layout), block, kWhat);
    const Ifd ifd0 = ReadIfd(block, layout, *found.ifd0Offset, kWhat, "IFD0");
    ForEachStructureRange(
        layout, ifd0, [&](const ByteRange& range) { writes.RequireClear(range, block, kWhat); });
    writes.AddTo(plan, blockOffset, block, kWhat);
    return found;
}

}  // namespace bmpdpi::stores::tiff

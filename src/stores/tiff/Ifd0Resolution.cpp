#include "stores/tiff/Ifd0Resolution.h"

#include "stores/tiff/FieldWrites.h"
#include "stores/tiff/ResolutionValues.h"

namespace bmpdpi::stores::tiff {

namespace {

const std::string kWhat = "EXIF block of";

std::vector<std::uint8_t> ToVector(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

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
    const Ifd ifd0 = ReadIfd(block, layout, *found.ifd0Offset, kWhat, "IFD0");
    writes.Protect(StructureRanges(layout, std::span(&ifd0, 1)));
    const auto writeRational = [&](const std::optional<RationalField>& field, Rational value,
                                   const char* name) {
        if (!field) {
            return;
        }
        auto bytes = ToVector(RationalBytes(value, found.order));
        auto current = ToVector(RationalBytes(field->value, found.order));
        if (layout.bigTiff) {
            writes.Write(field->valueOffset, std::move(bytes), std::move(current), name);
        } else {
            writes.WriteExternal(field->valueOffset, std::move(bytes), std::move(current), name);
        }
    };
    writeRational(fields.x, values.x, "XResolution of IFD0");
    writeRational(fields.y, values.y, "YResolution of IFD0");
    if (fields.unit) {
        std::vector<std::uint8_t> unit(2);
        std::vector<std::uint8_t> current(2);
        Store16(unit, values.unit, found.order);
        Store16(current, fields.unit->value, found.order);
        writes.Write(fields.unit->valueOffset, std::move(unit), std::move(current),
                     "ResolutionUnit of IFD0");
    }
    writes.AddTo(plan, blockOffset, block, kWhat);
    return found;
}

}  // namespace bmpdpi::stores::tiff

// What the resolution store fuzz targets check besides crashes, hangs and leaks: every input
// either plans or is refused as malformed or unsupported (or the target is out of range); an
// applied plan reads back with every store at the asked value and plans nothing more; and no
// edit reaches the compressed picture data. The same holds of a file read up to a cut in its
// picture data (CutFuzzing.h), whose output stays cut.

#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "fuzz/support/CutFuzzing.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/kinds/FileKinds.h"
#include "stores/png/PngStores.h"

namespace bmpdpi::fuzzing {

// Where a file's compressed picture data lies: the data of every IDAT and fdAT chunk of a PNG, or
// everything from the first SOS marker of a JPEG, in a file the module accepted.
struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

inline std::vector<Range> IdatRanges(const std::vector<std::uint8_t>& png) {
    std::vector<Range> ranges;
    std::uint64_t at = 8;
    while (at + 8 <= png.size()) {
        const std::uint64_t length = std::uint64_t{png[at]} << 24 |
                                     std::uint64_t{png[at + 1]} << 16 |
                                     std::uint64_t{png[at + 2]} << 8 | png[at + 3];
        const std::string type(png.begin() + static_cast<long>(at) + 4,
                               png.begin() + static_cast<long>(at) + 8);
        if (type == "IDAT" || type == "fdAT") {
            ranges.push_back({at + 8, at + 8 + length});
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    return ranges;
}

// The offset of the first SOS marker of a JPEG the module accepted.
inline std::optional<std::uint64_t> FirstScanOffset(const std::vector<std::uint8_t>& jpeg) {
    std::uint64_t at = 2;
    while (at + 2 <= jpeg.size()) {
        const std::uint8_t code = jpeg[at + 1];
        if (jpeg[at] != 0xFF) {
            return std::nullopt;
        }
        if (code == 0xFF) {
            ++at;
        } else if (code == 0xDA) {
            return at;
        } else if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
        } else if (at + 4 <= jpeg.size()) {
            at += 2 + (std::uint64_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// How far a store may lie from the target, in dpi: JFIF counts whole units.
inline double Tolerance(const stores::ResolutionStore& store) {
    if (store.kind == stores::kJfifStore) {
        return store.unit == stores::ResolutionUnit::kCentimetre ? 1.27 : 0.5;
    }
    if (store.kind == stores::kPngPhysStore) {
        return 0.02;
    }
    return 0.003;
}

// Reads source both ways: strictly, as planning does, and keeping going past faulty parts, as
// info and check do. Aborts when the second hides a fault (a file the first refuses read with no
// faulty part: check would pass it) or invents one (a file the first reads whole listed with a
// faulty part, or with other stores).
inline void ReadStrictlyAndPastFaultyParts(const stores::ByteSource& source,
                                           const stores::FileFormat& kind) {
    std::optional<std::size_t> strictStores;
    try {
        strictStores = stores::ReadStores(source, kind).stores.size();
    } catch (const MalformedFileError&) {
    } catch (const UnsupportedFormatError&) {
    }
    try {
        const stores::FileStores kept = stores::ReadStoresKeepingFaultyParts(source, kind);
        if (strictStores.has_value() != kept.faultyParts.empty() ||
            (strictStores && *strictStores != kept.stores.size())) {
            std::abort();
        }
    } catch (const MalformedFileError&) {
        if (strictStores) {
            std::abort();
        }
    } catch (const UnsupportedFormatError&) {
        if (strictStores) {
            std::abort();
        }
    }
}

// Aborts, so that libFuzzer keeps the input, on any broken promise of the module: an applied
// plan must read back with every store at the target and plan nothing more, and no edit may
// reach pictureRanges(input) (an insertion may stand right before a range). With
// requirePicture, an accepted file must have picture data; with inPlaceOnly, its size must stay.
// Returns the file the plan wrote, nothing for a file refused.
inline std::optional<std::vector<std::uint8_t>> PlanApplyAndRereadKeeping(
    const std::uint8_t* data, std::size_t size, const stores::FileFormat& kind,
    const std::function<std::vector<Range>(const std::vector<std::uint8_t>&)>& pictureRanges,
    bool requirePicture, bool inPlaceOnly, std::optional<std::uint8_t> targetPick = std::nullopt) {
    if (size == 0) {
        return std::nullopt;
    }
    // The last byte (or the generator's pick) chooses the target, so the corpus explores both
    // units and a fraction.
    const stores::TargetResolution target = targetPick.value_or(data[size - 1]) % 2 == 0
                                                ? stores::TargetResolution{300, 300, false}
                                                : stores::TargetResolution{72.5, 96, true};
    const std::vector<std::uint8_t> bytes(data, data + size);
    CheckCutShortPromise(bytes, kind, target);
    const stores::MemorySource source(bytes, "fuzz");
    ReadStrictlyAndPastFaultyParts(source, kind);
    stores::Plan plan;
    try {
        plan = stores::PlanResolution(source, kind, target);
    } catch (const MalformedFileError&) {
        return std::nullopt;
    } catch (const UnsupportedFormatError&) {
        return std::nullopt;
    }
    const std::vector<Range> picture = pictureRanges(bytes);
    if (requirePicture && picture.empty()) {
        std::abort();
    }
    for (const stores::Edit& edit : plan.Edits()) {
        for (const Range& range : picture) {
            if (edit.offset < range.end && edit.offset + edit.removedLength > range.begin) {
                std::abort();
            }
            if (edit.removedLength == 0 && edit.offset > range.begin && edit.offset < range.end) {
                std::abort();
            }
        }
    }
    const std::vector<std::uint8_t> output = stores::ApplyPlan(bytes, plan);
    if (inPlaceOnly && output.size() != bytes.size()) {
        std::abort();
    }
    const stores::MemorySource written(output, "fuzz-output");
    const stores::FileStores after = stores::ReadStores(written, kind);
    if (after.stores.empty()) {
        std::abort();
    }
    for (const stores::ResolutionStore& store : after.stores) {
        const std::optional<double> x = stores::ToDotsPerInch(store.x, store.unit);
        const std::optional<double> y = stores::ToDotsPerInch(store.y, store.unit);
        if (!x || !y || std::fabs(*x - target.xDpi) > Tolerance(store) ||
            std::fabs(*y - target.yDpi) > Tolerance(store)) {
            std::abort();
        }
    }
    if (!stores::PlanResolution(written, kind, target).Empty()) {
        std::abort();
    }
    return output;
}

// PNG and JPEG: no edit reaches the IDAT data or anything from the first scan on.
inline std::optional<std::vector<std::uint8_t>> PlanApplyAndReread(
    const std::uint8_t* data, std::size_t size, const stores::FileFormat& kind,
    std::optional<std::uint8_t> targetPick = std::nullopt) {
    const bool png = &kind == &stores::kPngFormat;
    return PlanApplyAndRereadKeeping(
        data, size, kind,
        [png](const std::vector<std::uint8_t>& bytes) {
            if (png) {
                return IdatRanges(bytes);
            }
            std::vector<Range> scan;
            if (const std::optional<std::uint64_t> start = FirstScanOffset(bytes)) {
                scan.push_back({*start, bytes.size()});
            }
            return scan;
        },
        true, false, targetPick);
}

}  // namespace bmpdpi::fuzzing

// What the store fuzz targets check of `set --allow-cut-short`: reading up to a cut in the
// picture data changes nothing for a file the kind reads whole, and what it writes for a cut file
// is cut as the input was, reads back (up to the cut) with every store at the asked value, and
// plans nothing more.

#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::fuzzing {

// How far a store set to a target may lie from it, in dpi: JFIF counts whole units, pHYs and a
// BMP header whole pixels per metre.
inline double CutTolerance(const stores::ResolutionStore& store) {
    return store.step > 0 ? std::max(0.02, *stores::ToDotsPerInch(store.step, store.unit)) : 0.003;
}

// The plan of bytes for target, or nothing when the kind refuses the file as malformed or
// unsupported (with cut, only where it is not cut in its picture data).
inline std::optional<stores::Plan> PlanOrRefusal(const stores::ByteSource& source,
                                                 const stores::FileFormat& kind,
                                                 const stores::TargetResolution& target,
                                                 stores::CutShortFiles cut) {
    try {
        return stores::PlanResolution(source, kind, target, cut);
    } catch (const MalformedFileError&) {
    } catch (const UnsupportedFormatError&) {
    } catch (const RangeError&) {
    }
    return std::nullopt;
}

// Aborts, so that libFuzzer keeps the input, on any broken promise of reading up to a cut.
inline void CheckCutShortPromise(const std::vector<std::uint8_t>& bytes,
                                 const stores::FileFormat& kind,
                                 const stores::TargetResolution& target) {
    if (kind.walkUpToTheCut == nullptr) {
        return;
    }
    const stores::MemorySource source(bytes, "fuzz");
    const auto whole = PlanOrRefusal(source, kind, target, stores::CutShortFiles::kRefused);
    const auto cut = PlanOrRefusal(source, kind, target, stores::CutShortFiles::kReadUpToTheCut);
    if (whole) {
        // A file read whole is read alike, and never said to be cut.
        if (!cut || !cut->CutShort().empty() || cut->Edits().size() != whole->Edits().size()) {
            std::abort();
        }
        return;
    }
    if (!cut) {
        return;
    }
    if (cut->CutShort().empty()) {
        std::abort();  // refused whole, read up to the cut: it must say so
    }
    for (const stores::Edit& edit : cut->Edits()) {
        if (edit.offset >= bytes.size()) {
            std::abort();  // nothing is appended to a file cut short
        }
    }
    const std::vector<std::uint8_t> output = stores::ApplyPlan(bytes, *cut);
    const stores::MemorySource written(output, "fuzz-output");
    try {
        stores::ReadStores(written, kind);
        std::abort();  // the copy must be as cut as the input
    } catch (const TruncatedFileError&) {
    }
    const stores::FileStores after =
        stores::ReadStores(written, kind, stores::CutShortFiles::kReadUpToTheCut);
    if (after.cutShort.empty() || after.stores.empty()) {
        std::abort();
    }
    for (const stores::ResolutionStore& store : after.stores) {
        const std::optional<double> x = stores::ToDotsPerInch(store.x, store.unit);
        const std::optional<double> y = stores::ToDotsPerInch(store.y, store.unit);
        if (!x || !y || std::fabs(*x - target.xDpi) > CutTolerance(store) ||
            std::fabs(*y - target.yDpi) > CutTolerance(store)) {
            std::abort();
        }
    }
    if (!stores::PlanResolution(written, kind, target, stores::CutShortFiles::kReadUpToTheCut)
             .Empty()) {
        std::abort();
    }
}

}  // namespace bmpdpi::fuzzing

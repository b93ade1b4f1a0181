// Reads and plans the resolution of arbitrary bytes as a TIFF file and as an EXIF block. Either
// they are refused with one of the program's errors, or the plan applied gives every page and
// SubIFD (or IFD0's existing tags) the asked value, keeps every other entry's bytes, and edits
// only resolution values, links and bytes appended past the end: no byte of strips, tiles,
// thumbnails, other tags' values or any other directory (every EXIF directory included)
// changes.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ProtectedRanges.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/tiff/TiffStores.h"
#include "stores/tiff/TiffStructure.h"

namespace {

using namespace bmpdpi;
using namespace bmpdpi::stores;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The target follows from the input's size, so that the corpus covers each.
TargetResolution TargetFor(std::size_t size) {
    switch (size % 4) {
        case 0:
            return TargetResolution{72, 72, false};
        case 1:
            return TargetResolution{300, 150, true};
        case 2:
            return TargetResolution{72.5, 600, false};
        default:
            return TargetResolution{96, 96, true};
    }
}

// In-place edits are values (2 or 8 bytes) and links (4 or 8); an insertion only appends.
void CheckEditShapes(const Plan& plan, std::uint64_t size) {
    for (const Edit& edit : plan.Edits()) {
        if (edit.removedLength == 0) {
            Require(edit.offset == size && !edit.bytes.empty());
        } else {
            Require(edit.removedLength == edit.bytes.size());
            Require(edit.bytes.size() == 2 || edit.bytes.size() == 4 || edit.bytes.size() == 8);
        }
    }
}

std::vector<tiff::IfdEntry> OtherEntries(const tiff::Ifd& ifd) {
    std::vector<tiff::IfdEntry> entries;
    for (const tiff::IfdEntry& entry : ifd.entries) {
        if (entry.tag != tiff::kTagXResolution && entry.tag != tiff::kTagYResolution &&
            entry.tag != tiff::kTagResolutionUnit) {
            entries.push_back(entry);
        }
    }
    return entries;
}

bool SameEntries(const std::vector<tiff::IfdEntry>& a, const std::vector<tiff::IfdEntry>& b,
                 std::size_t entrySize) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const tiff::IfdEntry& entry : a) {
        bool found = false;
        for (const tiff::IfdEntry& other : b) {
            found = found || std::equal(entry.bytes.begin(), entry.bytes.begin() + entrySize,
                                        other.bytes.begin());
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The bytes a plan may change in place: each store's values and unit, and links.
struct AllowedFields {
    std::vector<tiff::ByteRange> fields;
    std::vector<tiff::ByteRange> protectedRanges;

    void AddResolution(const tiff::DirectoryResolution& resolution, bool bigTiff) {
        (void)bigTiff;
        if (resolution.x) {
            fields.push_back({resolution.x->valueOffset, 8});
        }
        if (resolution.y) {
            fields.push_back({resolution.y->valueOffset, 8});
        }
        if (resolution.unit) {
            fields.push_back({resolution.unit->valueOffset, resolution.unit->width});
        }
    }
    void Protect(const tiff::ProtectedRange& range) {
        // SubIFDs arrays hold links, which a plan may re-point.
        const bool links =
            range.holds == tiff::RangeHolds::kValue && range.tag == tiff::kTagSubIfds;
        if (range.holds != tiff::RangeHolds::kDirectory &&
            range.holds != tiff::RangeHolds::kHeader && !links) {
            protectedRanges.push_back(range.range);
        }
    }
    static bool Inside(std::uint64_t at, const std::vector<tiff::ByteRange>& ranges) {
        for (const tiff::ByteRange& range : ranges) {
            if (at >= range.offset && at - range.offset < range.length) {
                return true;
            }
        }
        return false;
    }
    // Every byte of the first size that differs lies in an allowed field and in no protected
    // range.
    void Check(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) const {
        for (std::size_t at = 0; at < before.size(); ++at) {
            if (before[at] != after[at]) {
                Require(Inside(at, fields));
                Require(!Inside(at, protectedRanges));
            }
        }
    }
};

// What a TIFF file's plan may change, from the file as it was.
AllowedFields TiffAllowedFields(const ByteSource& source) {
    AllowedFields allowed;
    const tiff::TiffLayout layout = tiff::ReadTiffHeader(source, "TIFF file");
    allowed.fields.push_back({layout.FirstIfdLinkOffset(), layout.OffsetFieldSize()});
    tiff::ProtectedRangeWalker walker(source, layout, "TIFF file", true);
    walker.TreatSubIfdsAsStores([&](const tiff::Ifd& sub, const tiff::SubIfdLink& link) {
        allowed.fields.push_back({link.linkOffset, link.linkWidth});
        allowed.AddResolution(
            tiff::ReadDirectoryResolution(source, layout, sub, "TIFF file", "SubIFD"),
            layout.bigTiff);
    });
    tiff::ForEachIfd(source, layout, "TIFF file", [&](std::size_t, const tiff::Ifd& ifd) {
        allowed.fields.push_back({ifd.nextLinkOffset, layout.OffsetFieldSize()});
        allowed.AddResolution(
            tiff::ReadDirectoryResolution(source, layout, ifd, "TIFF file", "page"),
            layout.bigTiff);
        walker.Walk(ifd, "page", true,
                    [&](const tiff::ProtectedRange& range) { allowed.Protect(range); });
    });
    return allowed;
}

void FuzzTiffFile(std::span<const std::uint8_t> data, const TargetResolution& target) {
    const MemorySource source(data, "fuzz.tif");
    Plan plan;
    try {
        ReadTiffStores(source);
        plan = PlanTiffResolution(source, target);
    } catch (const Error&) {
        return;
    }
    CheckEditShapes(plan, data.size());
    const std::vector<std::uint8_t> edited = ApplyPlan(data, plan);
    TiffAllowedFields(source).Check(data, std::span(edited).first(data.size()));
    const MemorySource reread(edited, "edited.tif");
    const FileStores after = ReadTiffStores(reread);
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, target.preferCentimetre);
    const ResolutionUnit unit =
        target.preferCentimetre ? ResolutionUnit::kCentimetre : ResolutionUnit::kInch;

    const tiff::TiffLayout layout = tiff::ReadTiffHeader(source, "TIFF file");
    const auto before = tiff::ReadIfdChain(source, layout, "TIFF file");
    const auto chain =
        tiff::ReadIfdChain(reread, tiff::ReadTiffHeader(reread, "TIFF file"), "TIFF file");
    Require(chain.size() == before.size());
    std::size_t pageStores = 0;
    for (const ResolutionStore& store : after.stores) {
        Require(store.x == values.x.Value() && store.y == values.y.Value() && store.unit == unit);
        if (store.kind == StoreKind::kTiffPage) {
            Require(store.page == pageStores);
            ++pageStores;
        }
    }
    Require(pageStores == chain.size());
    for (std::size_t page = 0; page < chain.size(); ++page) {
        Require(SameEntries(OtherEntries(before[page]), OtherEntries(chain[page]),
                            static_cast<std::size_t>(layout.EntrySize())));
    }
    Require(PlanTiffResolution(reread, target).Empty());
}

void FuzzExifBlock(std::span<const std::uint8_t> data, const TargetResolution& target) {
    const MemorySource source(data, "fuzz.jpg");
    constexpr std::uint64_t kBlockOffset = 12;
    Plan plan;
    tiff::Ifd0Resolution found;
    try {
        found = tiff::PlanIfd0Resolution(source, kBlockOffset, target, plan);
    } catch (const Error&) {
        return;
    }
    CheckEditShapes(plan, data.size() + kBlockOffset);
    std::vector<std::uint8_t> file(kBlockOffset, 0);
    file.insert(file.end(), data.begin(), data.end());
    const std::vector<std::uint8_t> edited = ApplyPlan(file, plan);
    Require(edited.size() == file.size());
    const MemorySource reread(std::span<const std::uint8_t>(edited).subspan(kBlockOffset),
                              "edited.jpg");
    // Only IFD0's own values and unit change; every other directory and value of the block stays.
    if (found.ifd0Offset && (found.fields.x || found.fields.y)) {
        AllowedFields allowed;
        allowed.AddResolution(found.fields, false);
        const tiff::TiffLayout layout = tiff::ReadTiffHeader(source, "EXIF");
        tiff::ProtectedRangeWalker walker(source, layout, "EXIF", false);
        tiff::ForEachIfd(source, layout, "EXIF", [&](std::size_t index, const tiff::Ifd& ifd) {
            walker.Walk(ifd, "IFD", index == 0, [&](const tiff::ProtectedRange& range) {
                if (index != 0 || range.holds != tiff::RangeHolds::kDirectory) {
                    allowed.protectedRanges.push_back(range.range);
                }
            });
        });
        allowed.Check(data, std::span(edited).subspan(kBlockOffset));
    } else {
        Require(plan.Empty());
    }
    const tiff::Ifd0Resolution now = tiff::ReadIfd0Resolution(reread);
    const bool inCentimetres = target.preferCentimetre && found.fields.unit.has_value();
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, inCentimetres);
    Require(now.fields.x.has_value() == found.fields.x.has_value());
    Require(now.fields.y.has_value() == found.fields.y.has_value());
    if (found.fields.x || found.fields.y) {
        Require(!now.fields.x || now.fields.x->value == values.x);
        Require(!now.fields.y || now.fields.y->value == values.y);
        Require(!now.fields.unit || now.fields.unit->value == values.unit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const TargetResolution target = TargetFor(size);
    FuzzTiffFile(bytes, target);
    FuzzExifBlock(bytes, target);
    return 0;
}

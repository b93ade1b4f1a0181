// Reads and plans the resolution of arbitrary bytes as a TIFF file and as an EXIF block. Either
// they are refused with one of the program's errors, or the plan applied gives every page and
// SubIFD (or IFD0's existing tags) the asked value, keeps every other entry's bytes, and edits
// only resolution values, links and bytes appended past the end: no byte of strips, tiles,
// thumbnails, other tags' values or any other directory (every EXIF directory included)
// changes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/core/Errors.h"
#include "fuzz/support/CutFuzzing.h"
#include "fuzz/support/RecipeFuzzing.h"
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

void RequireAt(bool condition, int line) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken at line %d\n", line);
        std::abort();
    }
}
#define Require(condition) RequireAt((condition), __LINE__)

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
            if (entry.tag == tiff::kTagSubIfds) {
                // Its inline links may be re-pointed at SubIFDs written anew.
                std::fill(entries.back().bytes.begin() + 8, entries.back().bytes.end(), 0);
            }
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
    // Whether any of ranges covers at: ranges sorted by offset, with the furthest end among the
    // first i, so that one binary search tells.
    struct Cover {
        std::vector<tiff::ByteRange> sorted;
        std::vector<std::uint64_t> ends;
        explicit Cover(std::vector<tiff::ByteRange> ranges) : sorted(std::move(ranges)) {
            std::sort(sorted.begin(), sorted.end(),
                      [](const tiff::ByteRange& a, const tiff::ByteRange& b) {
                          return a.offset < b.offset;
                      });
            std::uint64_t furthest = 0;
            for (const tiff::ByteRange& range : sorted) {
                const std::uint64_t end = range.length > UINT64_MAX - range.offset
                                              ? UINT64_MAX
                                              : range.offset + range.length;
                furthest = std::max(furthest, end);
                ends.push_back(furthest);
            }
        }
        bool Covers(std::uint64_t at) const {
            const auto after =
                std::upper_bound(sorted.begin(), sorted.end(), at,
                                 [](std::uint64_t value, const tiff::ByteRange& range) {
                                     return value < range.offset;
                                 });
            const auto count = static_cast<std::size_t>(after - sorted.begin());
            return count > 0 && ends[count - 1] > at;
        }
    };
    // Every byte of the first size that differs lies in an allowed field and in no protected
    // range.
    void Check(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) const {
        const Cover allowed(fields);
        const Cover forbidden(protectedRanges);
        for (std::size_t at = 0; at < before.size(); ++at) {
            if (before[at] != after[at]) {
                Require(allowed.Covers(at));
                Require(!forbidden.Covers(at));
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
    tiff::ForEachIfd(source, layout, "TIFF file", [&](std::size_t index, const tiff::Ifd& ifd) {
        allowed.fields.push_back({ifd.nextLinkOffset, layout.OffsetFieldSize()});
        // Page 0's XMP and Photoshop entries are re-pointed at values written anew.
        for (const tiff::IfdEntry& entry : ifd.entries) {
            if (index == 0 && (entry.tag == tiff::kTagXmp || entry.tag == tiff::kTagPhotoshop)) {
                allowed.fields.push_back({entry.offset + 4, 2 * layout.OffsetFieldSize()});
            }
        }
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
        if (store.kind == kTiffXmpStore || store.kind == kTiffPhotoshopStore) {
            // Per inch, as text or 16.16 fixed point.
            Require(store.unit == ResolutionUnit::kInch);
            Require(std::fabs(store.x - tiff::ValuesForTarget(target, false).x.Value()) < 1e-3);
            Require(std::fabs(store.y - tiff::ValuesForTarget(target, false).y.Value()) < 1e-3);
            continue;
        }
        Require(store.x == values.x.Value() && store.y == values.y.Value() && store.unit == unit);
        if (store.kind == kTiffPageStore) {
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
        // The chain as far as it can be read; from a directory that cannot, every byte stays.
        std::vector<std::uint64_t> visited;
        std::uint64_t offset = layout.firstIfdOffset;
        for (std::size_t index = 0; offset != 0 && index < tiff::kMaxPages; ++index) {
            if (std::find(visited.begin(), visited.end(), offset) != visited.end()) {
                break;
            }
            visited.push_back(offset);
            std::optional<tiff::Ifd> ifd;
            try {
                ifd = tiff::ReadIfd(source, layout, offset, "EXIF", "IFD");
            } catch (const MalformedFileError&) {
                allowed.protectedRanges.push_back({offset, UINT64_MAX - offset});
                break;
            }
            walker.Walk(*ifd, "IFD", index == 0, [&](const tiff::ProtectedRange& range) {
                if (index != 0 || range.holds != tiff::RangeHolds::kDirectory) {
                    allowed.protectedRanges.push_back(range.range);
                }
            });
            offset = ifd->nextIfdOffset;
        }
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

// Inputs starting with "PAGES" are not taken as bytes but as a recipe: byte 5 and 6 give the
// pages (up to 4096), and each later byte, used in turn, one page's shape: whether it has the
// rationals, a unit (SHORT or LONG), X and Y at one offset, a value pointing into the previous
// page's strip, a SubIFD. So many-page files with every kind of sharing are reached, which a
// byte mutator seldom builds.
constexpr std::size_t kMaxGeneratedPages = 4096;

void AppendLe(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

struct GeneratedEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t field;
};

// One page, a 4 x 4 picture of 8-bit grey that readers take whole (ImageWidth, ImageLength,
// BitsPerSample, PhotometricInterpretation, one strip of 16 bytes): its directory at the end of
// out, its two rationals and the strip after it. Returns where its next-page field lies.
std::size_t AppendPage(std::vector<std::uint8_t>& out, std::uint8_t shape,
                       std::size_t previousStrip) {
    const std::size_t directory = out.size();
    std::vector<GeneratedEntry> entries{{256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 8},
                                        {262, 3, 1, 1}, {273, 4, 1, 0}, {279, 4, 1, 16}};
    const bool rationals = (shape & 1) != 0;
    if (rationals) {
        entries.push_back({282, 5, 1, 0});
        entries.push_back({283, 5, 1, 0});
    }
    if ((shape & 2) != 0) {
        entries.push_back({296, static_cast<std::uint16_t>((shape & 4) != 0 ? 4 : 3), 1,
                           static_cast<std::uint32_t>(1 + (shape >> 6))});
    }
    if ((shape & 32) != 0) {
        entries.push_back({330, 4, 1, 0});
    }
    const std::size_t values = directory + 2 + 12 * entries.size() + 4;
    const std::size_t strip = values + 16;
    const std::size_t sub = strip + 16;
    AppendLe(out, entries.size(), 2);
    for (const GeneratedEntry& entry : entries) {
        std::uint64_t field = entry.field;
        if (entry.tag == 273) {
            field = strip;
        } else if (entry.tag == 282) {
            field = (shape & 16) != 0 && previousStrip != 0 ? previousStrip : values;
        } else if (entry.tag == 283) {
            field = (shape & 8) != 0 ? values : values + 8;
        } else if (entry.tag == 330) {
            field = sub;
        }
        AppendLe(out, entry.tag, 2);
        AppendLe(out, entry.type, 2);
        AppendLe(out, entry.count, 4);
        AppendLe(out, field, 4);
    }
    const std::size_t nextPageField = out.size();
    AppendLe(out, 0, 4);  // set by the caller
    for (const std::uint32_t part : {300u, 1u, 150u, 1u}) {
        AppendLe(out, part, 4);
    }
    out.insert(out.end(), 16, static_cast<std::uint8_t>(0xA5));
    if ((shape & 32) != 0) {
        // A SubIFD with rationals of its own, which lie after it.
        const std::size_t subValues = sub + 2 + 12 * 2 + 4;
        AppendLe(out, 2, 2);
        for (const std::size_t at : {subValues, subValues + 8}) {
            AppendLe(out, at == subValues ? 282 : 283, 2);
            AppendLe(out, 5, 2);
            AppendLe(out, 1, 4);
            AppendLe(out, at, 4);
        }
        AppendLe(out, 0, 4);
        for (const std::uint32_t part : {96u, 1u, 96u, 1u}) {
            AppendLe(out, part, 4);
        }
    }
    return nextPageField;
}

std::optional<std::vector<std::uint8_t>> GeneratedPages(std::span<const std::uint8_t> data) {
    constexpr std::string_view kMagic = "PAGES";
    if (data.size() < kMagic.size() + 3 ||
        !std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
        return std::nullopt;
    }
    const std::size_t pages = 1 + ((std::size_t{data[5]} << 8 | data[6]) % kMaxGeneratedPages);
    const std::span<const std::uint8_t> shapes = data.subspan(7);
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    std::size_t link = 4;
    std::size_t previousStrip = 0;
    for (std::size_t page = 0; page < pages; ++page) {
        const std::size_t directory = out.size();
        PutLe32(out, link, directory);
        const std::uint8_t shape = shapes[page % shapes.size()];
        link = AppendPage(out, shape, previousStrip);
        previousStrip = link + 4 + 16;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const TargetResolution target = TargetFor(size);
    if (const auto generated = GeneratedPages(bytes)) {
        bmpdpi::fuzzing::SaveGenerated(*generated);
        FuzzTiffFile(*generated, target);
        fuzzing::CheckCutShortPromise(*generated, kTiffFormat, target);
        return 0;
    }
    FuzzTiffFile(bytes, target);
    fuzzing::CheckCutShortPromise(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                  kTiffFormat, target);
    FuzzExifBlock(bytes, target);
    return 0;
}

// Any input is either planned or refused by the JPEG store module; see StoreFuzzing.h. Inputs
// starting with "SEGMENTS" are recipes for files of many segments (JpegRecipe.h). Besides, every
// byte a plan writes inside an EXIF block is one of IFD0's resolution values, and none lies on a
// directory or another value of any directory of the block (ExifDirectories.h); and a plan keeps
// every segment: the same markers stand in the same order but for a JFIF segment added right
// after SOI; every segment but the JFIF, EXIF, XMP and Photoshop ones keeps its bytes; a JFIF
// segment changes only its units and densities, an EXIF or Photoshop one keeps its length, an
// XMP one its identifier; a run of Photoshop segments changes only ResolutionInfo's values and
// units, IFD0's resolution in an EXIF resource and the XMP resource; and everything from the
// first scan on stays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/jpeg/ExifDirectories.h"
#include "fuzz/jpeg/JpegRecipe.h"
#include "fuzz/support/StoreFuzzing.h"

namespace {

void RequireAt(bool condition, int line) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken at line %d\n", line);
        std::abort();
    }
}
#define Require(condition) RequireAt((condition), __LINE__)

struct MarkerView {
    std::size_t fill = 0;  // 0xFF bytes before the marker
    std::uint8_t code = 0;
    std::span<const std::uint8_t> whole;    // marker, length and payload
    std::span<const std::uint8_t> payload;  // empty for a standalone marker
};

struct Markers {
    std::vector<MarkerView> markers;  // from SOI's successor to the one before the first SOS
    std::size_t firstScan = 0;
};

// The markers of a file the module accepted, up to its first SOS.
Markers ReadMarkers(std::span<const std::uint8_t> jpeg) {
    Markers found;
    std::size_t at = 2;
    for (;;) {
        Require(at + 2 <= jpeg.size() && jpeg[at] == 0xFF);
        MarkerView marker;
        while (jpeg[at + 1] == 0xFF) {
            ++marker.fill;
            ++at;
            Require(at + 2 <= jpeg.size());
        }
        marker.code = jpeg[at + 1];
        if (marker.code == 0xDA) {
            found.firstScan = at;
            return found;
        }
        std::size_t size = 2;
        if (marker.code != 0x01 && (marker.code < 0xD0 || marker.code > 0xD7)) {
            Require(at + 4 <= jpeg.size());
            size += std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
            Require(size <= jpeg.size() - at);
            marker.payload = jpeg.subspan(at + 4, size - 4);
        }
        marker.whole = jpeg.subspan(at, size);
        found.markers.push_back(marker);
        at += size;
    }
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool IsJfif(const MarkerView& marker) {
    return marker.code == 0xE0 && StartsWith(marker.payload, std::string_view("JFIF\0", 5));
}

void CheckSegmentKept(const MarkerView& before, const MarkerView& after) {
    Require(before.fill == after.fill && before.code == after.code);
    constexpr std::string_view kXmp{"http://ns.adobe.com/xap/1.0/\0", 29};
    if (IsJfif(before)) {
        Require(before.whole.size() == after.whole.size());
        for (std::size_t i = 0; i < before.whole.size(); ++i) {
            // Units at payload byte 7, densities at 8 to 11.
            Require(before.whole[i] == after.whole[i] || (i >= 4 + 7 && i < 4 + 12));
        }
    } else if (before.code == 0xE1 && StartsWith(before.payload, kXmp)) {
        Require(StartsWith(after.payload, kXmp));
    } else if ((before.code == 0xE1 &&
                StartsWith(before.payload, std::string_view("Exif\0\0", 6))) ||
               (before.code == 0xED &&
                StartsWith(before.payload, std::string_view("Photoshop 3.0\0", 14)))) {
        Require(before.whole.size() == after.whole.size());
    } else {
        Require(std::equal(before.whole.begin(), before.whole.end(), after.whole.begin(),
                           after.whole.end()));
    }
}

bool IsPhotoshop(const MarkerView& marker) {
    return marker.code == 0xED &&
           StartsWith(marker.payload, std::string_view("Photoshop 3.0\0", 14));
}

// The bytes of a block of image resources a plan may write: ResolutionInfo's hRes, hResUnit, vRes
// and vResUnit, IFD0's resolution values and fields of an EXIF resource (0x0422) and none of its
// other bytes, and the whole of an XMP resource (0x0424). Read on the fuzz target's own terms.
std::vector<bool> PhotoshopWritable(const std::vector<std::uint8_t>& block) {
    std::vector<bool> writable(block.size(), false);
    const auto allow = [&](std::size_t from, std::size_t to) {
        std::fill(writable.begin() + static_cast<std::ptrdiff_t>(from),
                  writable.begin() + static_cast<std::ptrdiff_t>(std::min(to, block.size())), true);
    };
    std::size_t at = 0;
    while (at + 8 <= block.size() && StartsWith(std::span(block).subspan(at), "8BIM")) {
        const std::size_t id = std::size_t{block[at + 4]} << 8 | block[at + 5];
        const std::size_t sizeAt =
            at + 6 + ((1 + std::size_t{block[at + 6]} + 1) & ~std::size_t{1});
        if (sizeAt + 4 > block.size()) {
            break;
        }
        const std::size_t size = std::size_t{block[sizeAt]} << 24 |
                                 std::size_t{block[sizeAt + 1]} << 16 |
                                 std::size_t{block[sizeAt + 2]} << 8 | block[sizeAt + 3];
        const std::size_t data = sizeAt + 4;
        if (size > block.size() - data) {
            break;
        }
        if (id == 0x03ED && size >= 16) {
            allow(data, data + 6);
            allow(data + 8, data + 14);
        } else if (id == 0x0424) {
            allow(data, data + size);
        } else if (id == 0x0422) {
            bmpdpi::fuzzing::ExifBytes exif;
            bmpdpi::fuzzing::ExifReader(block, data, data + size).Read(exif);
            for (const auto& span : exif.resolution) {
                allow(span.begin, span.end);
            }
            for (const auto& span : exif.protect) {
                std::fill(writable.begin() + static_cast<std::ptrdiff_t>(span.begin),
                          writable.begin() + static_cast<std::ptrdiff_t>(span.end), false);
            }
        }
        at = data + size + (size & 1);
    }
    return writable;
}

// Each run of adjacent Photoshop segments, read as one block of resources, changes only the
// bytes PhotoshopWritable allows (the segments kept their lengths).
void CheckPhotoshopKept(const std::vector<MarkerView>& before,
                        const std::vector<MarkerView>& after) {
    for (std::size_t first = 0; first < before.size();) {
        if (!IsPhotoshop(before[first])) {
            ++first;
            continue;
        }
        std::size_t end = first;
        std::vector<std::uint8_t> old;
        std::vector<std::uint8_t> now;
        for (; end < before.size() && IsPhotoshop(before[end]); ++end) {
            old.insert(old.end(), before[end].payload.begin() + 14, before[end].payload.end());
            now.insert(now.end(), after[end].payload.begin() + 14, after[end].payload.end());
        }
        Require(old.size() == now.size());
        const std::vector<bool> writable = PhotoshopWritable(old);
        for (std::size_t i = 0; i < old.size(); ++i) {
            Require(old[i] == now[i] || writable[i]);
        }
        first = end;
    }
}

void CheckSegmentsKept(std::span<const std::uint8_t> input, std::span<const std::uint8_t> output) {
    const Markers before = ReadMarkers(input);
    Markers after = ReadMarkers(output);
    const bool hadJfif = std::any_of(before.markers.begin(), before.markers.end(), IsJfif);
    if (!hadJfif) {
        Require(!after.markers.empty() && IsJfif(after.markers.front()) &&
                after.markers.front().fill == 0);
        after.markers.erase(after.markers.begin());
    }
    Require(before.markers.size() == after.markers.size());
    for (std::size_t i = 0; i < before.markers.size(); ++i) {
        CheckSegmentKept(before.markers[i], after.markers[i]);
    }
    CheckPhotoshopKept(before.markers, after.markers);
    Require(std::equal(input.begin() + static_cast<std::ptrdiff_t>(before.firstScan), input.end(),
                       output.begin() + static_cast<std::ptrdiff_t>(after.firstScan),
                       output.end()));
}

void CheckExifEdits(const std::vector<std::uint8_t>& bytes) {
    const bmpdpi::stores::MemorySource source(bytes, "fuzz");
    bmpdpi::stores::Plan plan;
    try {
        plan =
            bmpdpi::stores::PlanResolution(source, bmpdpi::stores::kJpegFormat, {300, 300, false});
    } catch (const bmpdpi::Error&) {
        return;  // refusals are judged by PlanApplyAndReread
    }
    const bmpdpi::fuzzing::ExifBytes exif = bmpdpi::fuzzing::FindExifBytes(bytes);
    const auto inAny = [](const std::vector<bmpdpi::fuzzing::ByteSpan>& spans, std::uint64_t at) {
        for (const auto& span : spans) {
            if (span.Contains(at)) {
                return true;
            }
        }
        return false;
    };
    for (const bmpdpi::stores::Edit& edit : plan.Edits()) {
        for (const auto& block : exif.blocks) {
            if (edit.removedLength == 0 && edit.offset > block.begin && edit.offset < block.end) {
                std::abort();  // an insertion inside a block
            }
        }
        for (std::uint64_t at = edit.offset; at < edit.offset + edit.removedLength; ++at) {
            if (!inAny(exif.blocks, at)) {
                continue;
            }
            if (!inAny(exif.resolution, at) || inAny(exif.protect, at)) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    std::optional<std::uint8_t> targetPick;
    if (auto generated = bmpdpi::fuzzing::GeneratedJpeg(bytes)) {
        bytes = std::move(*generated);
        bmpdpi::fuzzing::SaveGenerated(bytes);
        targetPick = data[size - 1];
    }
    const auto output = bmpdpi::fuzzing::PlanApplyAndReread(
        bytes.data(), bytes.size(), bmpdpi::stores::kJpegFormat, targetPick);
    if (output) {
        CheckSegmentsKept(bytes, *output);
    }
    CheckExifEdits(bytes);
    return 0;
}

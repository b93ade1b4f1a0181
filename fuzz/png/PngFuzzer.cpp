// Any input is either planned or refused by the PNG store module; see StoreFuzzing.h. Inputs
// starting with "CHUNKS" are recipes for files of many chunks (PngRecipe.h). Besides, a plan
// keeps every chunk: the same chunks stand in the same order but for a pHYs added before the
// first IDAT; every chunk but pHYs, eXIf and the text chunks that hold a store keeps its bytes;
// a text chunk keeps its type and keyword; an eXIf chunk that keeps its size changes only IFD0's
// resolution values (ExifDirectories.h reads every directory of the block on its own terms).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/jpeg/ExifDirectories.h"
#include "fuzz/png/PngRecipe.h"
#include "fuzz/support/StoreFuzzing.h"

namespace {

void RequireAt(bool condition, int line) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken at line %d\n", line);
        std::abort();
    }
}
#define Require(condition) RequireAt((condition), __LINE__)

struct ChunkView {
    std::string type;
    std::span<const std::uint8_t> whole;  // length, type, data, CRC
    std::span<const std::uint8_t> data;
};

// The chunks of a file the module accepted, from IHDR to IEND.
std::vector<ChunkView> Chunks(std::span<const std::uint8_t> png) {
    std::vector<ChunkView> chunks;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        Require(length <= png.size() - at - 12);
        ChunkView chunk{std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    png.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                        png.subspan(at, 12 + length), png.subspan(at + 8, length)};
        chunks.push_back(chunk);
        at += 12 + length;
        if (chunk.type == "IEND") {
            break;
        }
    }
    return chunks;
}

bool IsTextChunk(const std::string& type) {
    return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

std::string_view Keyword(std::span<const std::uint8_t> data) {
    const auto nul = std::find(data.begin(), data.end(), 0);
    return {reinterpret_cast<const char*>(data.data()),
            static_cast<std::size_t>(nul - data.begin())};
}

bool StoreKeyword(std::string_view keyword) {
    return keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type exif" ||
           keyword == "Raw profile type APP1" || keyword == "Raw profile type xmp";
}

// The eXIf data written in place: every byte that differs lies on IFD0's resolution values or
// fields and on no other directory or value.
void CheckExifKept(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
    const std::vector<std::uint8_t> block(before.begin(), before.end());
    bmpdpi::fuzzing::ExifBytes exif;
    bmpdpi::fuzzing::ExifReader(block, 0, block.size()).Read(exif);
    const auto inAny = [](const std::vector<bmpdpi::fuzzing::ByteSpan>& spans, std::uint64_t at) {
        return std::any_of(spans.begin(), spans.end(),
                           [at](const auto& span) { return span.Contains(at); });
    };
    for (std::size_t at = 0; at < before.size(); ++at) {
        if (before[at] != after[at]) {
            Require(inAny(exif.resolution, at));
            Require(!inAny(exif.protect, at));
        }
    }
}

void CheckChunksKept(std::span<const std::uint8_t> input, std::span<const std::uint8_t> output) {
    const auto withoutPhys = [](std::vector<ChunkView> chunks) {
        std::size_t phys = 0;
        std::size_t idat = chunks.size();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].type == "pHYs") {
                Require(idat == chunks.size());
                ++phys;
            } else if (chunks[i].type == "IDAT" && idat == chunks.size()) {
                idat = i;
            }
        }
        Require(phys <= 1);
        std::erase_if(chunks, [](const ChunkView& chunk) { return chunk.type == "pHYs"; });
        return chunks;
    };
    const std::vector<ChunkView> before = withoutPhys(Chunks(input));
    const std::vector<ChunkView> after = withoutPhys(Chunks(output));
    Require(!after.empty() && after.back().type == "IEND");
    Require(before.size() == after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        Require(before[i].type == after[i].type);
        if (before[i].type == "eXIf") {
            if (before[i].data.size() == after[i].data.size()) {
                CheckExifKept(before[i].data, after[i].data);
            }
        } else if (IsTextChunk(before[i].type) && StoreKeyword(Keyword(before[i].data))) {
            Require(Keyword(before[i].data) == Keyword(after[i].data));
        } else {
            Require(std::equal(before[i].whole.begin(), before[i].whole.end(),
                               after[i].whole.begin(), after[i].whole.end()));
        }
    }
    // Whatever follows IEND stays.
    const std::size_t inputEnd = static_cast<std::size_t>(
        before.back().whole.data() + before.back().whole.size() - input.data());
    const std::size_t outputEnd = static_cast<std::size_t>(
        after.back().whole.data() + after.back().whole.size() - output.data());
    Require(std::equal(input.begin() + static_cast<std::ptrdiff_t>(inputEnd), input.end(),
                       output.begin() + static_cast<std::ptrdiff_t>(outputEnd), output.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    std::optional<std::uint8_t> targetPick;
    if (auto generated = bmpdpi::fuzzing::GeneratedPng(bytes)) {
        bytes = std::move(*generated);
        bmpdpi::fuzzing::SaveGenerated(bytes);
        targetPick = data[size - 1];  // a generated file always ends with the same IEND
    }
    const auto output = bmpdpi::fuzzing::PlanApplyAndReread(bytes.data(), bytes.size(),
                                                            bmpdpi::stores::kPngFormat, targetPick);
    if (output) {
        CheckChunksKept(bytes, *output);
    }
    return 0;
}

// The PNG fuzz target's structured generator and its check of the chunks a plan keeps.
//
// Inputs starting with "CHUNKS" are not taken as bytes but as a recipe (RecipeFuzzing.h): bytes 6
// and 7 give the picture's width and height, then each step's first byte picks a chunk or run of
// chunks and the bytes after it their shape: runs of IDAT chunks (thousands, the zlib stream of
// the picture split among them, some empty), pHYs, eXIf blocks, XMP packets in iTXt, zTXt or
// tEXt (compressed or not), raw profiles ("Raw profile type exif", "APP1", "xmp") in each text
// chunk, other text and ancillary chunks, APNG's acTL, fcTL and fdAT, and faults (a bad CRC, a
// bad length, a cut, a chunk type that is not one, no IEND). So files of many chunks, in every
// order, are reached, which a byte mutator seldom builds.

#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "fuzz/support/RecipeFuzzing.h"
#include "stores/png/PngText.h"

namespace bmpdpi::fuzzing {

// The most chunks a recipe builds, and the most bytes of the file: above the 12 800 IDATs of a
// 100 MB picture, within what one run of the target holds in memory several times.
constexpr std::size_t kMaxGeneratedChunks = 20'000;
constexpr std::size_t kMaxGeneratedPngBytes = std::size_t{4} << 20;

struct GeneratedChunk {
    std::string type;
    std::vector<std::uint8_t> data;
    bool badCrc = false;
    bool badLength = false;
};

namespace png_recipe {

inline std::vector<std::uint8_t> Compressed(std::span<const std::uint8_t> text) {
    return stores::png::DeflateAnew(text);
}

// "\n" NAME "\n" LENGTH right-aligned in 8 "\n" hex digits, 72 a line, as ImageMagick writes;
// the layout byte's bit 0 writes upper-case digits, bits 1-2 other line widths (64, 80 digits,
// or one line), bit 3 the length without its field of spaces.
inline std::string RawProfileText(const std::string& name, std::span<const std::uint8_t> bytes,
                                  std::uint8_t layout) {
    static constexpr std::size_t kLineBytes[] = {36, 32, 40,
                                                 std::numeric_limits<std::size_t>::max()};
    const std::size_t lineBytes = kLineBytes[(layout >> 1) & 3u];
    std::string length = std::to_string(bytes.size());
    if ((layout & 8) == 0) {
        length.insert(0, length.size() < 8 ? 8 - length.size() : 0, ' ');
    }
    std::string text = "\n" + name + "\n" + length + "\n";
    const char* digits = (layout & 1) != 0 ? "0123456789ABCDEF" : "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        if (i % lineBytes == lineBytes - 1 || i + 1 == bytes.size()) {
            text += '\n';
        }
    }
    return text;
}

// A text chunk (tEXt, zTXt or iTXt, compressed or not) holding an XMP packet, a raw profile or a
// comment, keyed as the recipe asks.
inline GeneratedChunk TextChunk(Recipe& recipe) {
    static constexpr std::string_view kKeywords[] = {"XML:com.adobe.xmp",
                                                     "Raw profile type exif",
                                                     "Raw profile type APP1",
                                                     "Raw profile type xmp",
                                                     "Comment",
                                                     "Raw profile type iptc"};
    static constexpr std::string_view kTypes[] = {"iTXt", "zTXt", "tEXt"};
    const std::uint8_t shape = recipe.Byte();
    // Bits 0-2 the keyword, 3-4 the chunk type, 5 compression, 6 XMP in an APP1 profile, 7 an
    // "Exif\0\0" header before a raw EXIF block.
    const std::size_t keyword = (shape & 7u) % std::size(kKeywords);
    const std::string type(kTypes[((shape >> 3) & 3u) % std::size(kTypes)]);
    const bool compress = (shape & 0x20) != 0 && type != "tEXt";
    std::vector<std::uint8_t> payload;
    if (keyword == 0 || keyword == 3 || (keyword == 2 && (shape & 0x40) != 0)) {
        const std::string packet = XmpPacketFromRecipe(recipe);
        if (keyword == 2) {
            PutText(payload, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
        }
        PutText(payload, packet);
    } else if (keyword != 4) {
        if ((shape & 0x80) != 0) {
            PutText(payload, std::string_view("Exif\0\0", 6));
        }
        const std::vector<std::uint8_t> block = ExifBlockFromRecipe(recipe);
        payload.insert(payload.end(), block.begin(), block.end());
    } else {
        PutText(payload, "made by the fuzz target's generator");
    }
    std::vector<std::uint8_t> text = payload;
    if (keyword != 0 && keyword != 4) {
        static constexpr std::string_view kNames[] = {"", "exif", "APP1", "xmp", "", "iptc"};
        text.clear();
        PutText(text, RawProfileText(std::string(kNames[keyword]), payload, recipe.Byte()));
    }
    GeneratedChunk chunk{type, {}};
    PutText(chunk.data, kKeywords[keyword]);
    chunk.data.push_back(0);
    const std::uint8_t fault = recipe.Byte();
    if (type == "zTXt") {
        chunk.data.push_back(fault == 0xFF ? 1 : 0);  // compression method
    } else if (type == "iTXt") {
        chunk.data.push_back(fault == 0xFE ? 2 : compress ? 1 : 0);  // compression flag
        chunk.data.push_back(0);
        PutText(chunk.data, std::string_view("en\0\0", 4));  // language, translated keyword
    }
    const std::vector<std::uint8_t> stored = compress || type == "zTXt" ? Compressed(text) : text;
    chunk.data.insert(chunk.data.end(), stored.begin(),
                      stored.end() - (fault == 0xFD && !stored.empty() ? 1 : 0));
    return chunk;
}

inline GeneratedChunk AnimationControl(Recipe& recipe) {
    GeneratedChunk chunk{"acTL", {}};
    PutBe(chunk.data, 1 + recipe.Below(8), 4);  // frames
    PutBe(chunk.data, recipe.Below(3), 4);      // plays
    return chunk;
}

// fcTL: sequence (4), width (4), height (4), x (4), y (4), delay (2 + 2), dispose (1), blend (1).
inline GeneratedChunk FrameControl(std::uint32_t& sequence, std::uint32_t width,
                                   std::uint32_t height) {
    GeneratedChunk chunk{"fcTL", {}};
    PutBe(chunk.data, sequence++, 4);
    PutBe(chunk.data, width, 4);
    PutBe(chunk.data, height, 4);
    PutBe(chunk.data, 0, 8);
    PutBe(chunk.data, 1, 2);
    PutBe(chunk.data, 10, 2);
    PutBe(chunk.data, 0, 2);
    return chunk;
}

// The picture: width x height 8-bit grey, each row filter 0 and its pixels, deflated.
inline std::vector<std::uint8_t> PictureStream(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rows;
    for (std::uint32_t row = 0; row < height; ++row) {
        rows.push_back(0);
        for (std::uint32_t column = 0; column < width; ++column) {
            rows.push_back(static_cast<std::uint8_t>(row * 7 + column * 13));
        }
    }
    return Compressed(rows);
}

inline std::vector<std::uint8_t> Serialised(const std::vector<GeneratedChunk>& chunks) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const GeneratedChunk& chunk : chunks) {
        PutBe(out, chunk.data.size() + (chunk.badLength ? 1 : 0), 4);
        const std::size_t typeAt = out.size();
        PutText(out, chunk.type);
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
        const uLong crc = crc32(0L, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt));
        PutBe(out, static_cast<std::uint32_t>(crc) ^ (chunk.badCrc ? 1u : 0u), 4);
    }
    return out;
}

// IHDR of an 8-bit grey picture.
inline GeneratedChunk Header(std::uint32_t width, std::uint32_t height) {
    GeneratedChunk ihdr{"IHDR", {}};
    PutBe(ihdr.data, width, 4);
    PutBe(ihdr.data, height, 4);
    ihdr.data.insert(ihdr.data.end(), {8, 0, 0, 0, 0});
    return ihdr;
}

// The picture's stream split among the IDAT chunks, in order, some empty when there are more
// chunks than bytes.
inline void FillImageData(std::vector<GeneratedChunk>& chunks, std::uint32_t width,
                          std::uint32_t height) {
    std::vector<GeneratedChunk*> idats;
    for (GeneratedChunk& chunk : chunks) {
        if (chunk.type == "IDAT") {
            idats.push_back(&chunk);
        }
    }
    const std::vector<std::uint8_t> stream = PictureStream(width, height);
    std::size_t from = 0;
    for (std::size_t i = 0; i < idats.size(); ++i) {
        const std::size_t to =
            i + 1 == idats.size() ? stream.size() : stream.size() * (i + 1) / idats.size();
        idats[i]->data.assign(stream.begin() + static_cast<std::ptrdiff_t>(from),
                              stream.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
    }
}

}  // namespace png_recipe

// One step of a recipe: the chunks it adds to chunks.
struct PngRecipeState {
    std::vector<GeneratedChunk> chunks;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t sequence = 0;  // APNG's
    std::size_t bytes = 0;
    bool badCrcNext = false;
    bool badLengthNext = false;
    std::optional<std::size_t> cutAt;
    bool noEnd = false;

    void Add(GeneratedChunk chunk) {
        chunk.badCrc = std::exchange(badCrcNext, false);
        chunk.badLength = std::exchange(badLengthNext, false);
        bytes += 12 + chunk.data.size();
        chunks.push_back(std::move(chunk));
    }
    bool Full() const {
        return chunks.size() >= kMaxGeneratedChunks || bytes >= kMaxGeneratedPngBytes;
    }
};

inline void PngFault(Recipe& recipe, PngRecipeState& state) {
    switch (recipe.Byte() % 5) {
        case 0:
            state.badCrcNext = true;
            break;
        case 1:
            state.badLengthNext = true;
            break;
        case 2:
            state.cutAt = recipe.U16() * std::size_t{64};
            break;
        case 3:
            state.noEnd = true;
            break;
        default:
            state.Add({"i DT", {1, 2, 3}});  // a type that is not one
            break;
    }
}

inline void PngStep(Recipe& recipe, PngRecipeState& state) {
    switch (recipe.Byte() % 10) {
        case 0:
        case 1: {
            const std::uint32_t count = 1 + recipe.Below(4096);
            for (std::uint32_t i = 0; i < count && !state.Full(); ++i) {
                state.Add({"IDAT", {}});
            }
            break;
        }
        case 2: {
            GeneratedChunk phys{"pHYs", {}};
            PutBe(phys.data, recipe.U16() * (recipe.Byte() % 4u + 1u), 4);
            PutBe(phys.data, recipe.U16(), 4);
            phys.data.push_back(static_cast<std::uint8_t>(recipe.Byte() % 3));
            state.Add(std::move(phys));
            break;
        }
        case 3:
            state.Add({"eXIf", ExifBlockFromRecipe(recipe)});
            break;
        case 4:
        case 5:
            state.Add(png_recipe::TextChunk(recipe));
            break;
        case 6:
            state.Add(png_recipe::AnimationControl(recipe));
            break;
        case 7: {
            state.Add(png_recipe::FrameControl(state.sequence, state.width, state.height));
            const std::uint32_t frames = recipe.Below(64);
            for (std::uint32_t i = 0; i < frames && !state.Full(); ++i) {
                GeneratedChunk fdat{"fdAT", {}};
                PutBe(fdat.data, state.sequence++, 4);
                fdat.data.insert(fdat.data.end(), recipe.Below(32), 0x11);
                state.Add(std::move(fdat));
            }
            break;
        }
        case 8: {
            // Chunks the module passes over, of their own sizes; a private one of any.
            static constexpr std::string_view kTypes[] = {"gAMA", "sRGB", "tIME", "prVt", "bKGD"};
            static const std::vector<std::uint8_t> kData[] = {
                {0, 0, 0xB1, 0x8F}, {0}, {0x07, 0xEA, 12, 26, 10, 0, 0}, {}, {0, 0x80}};
            const std::size_t kind = recipe.Byte() % std::size(kTypes);
            GeneratedChunk other{std::string(kTypes[kind]), kData[kind]};
            if (kind == 3) {
                other.data.assign(recipe.Below(512), 0x42);
            }
            state.Add(std::move(other));
            break;
        }
        default:
            PngFault(recipe, state);
            break;
    }
}

// The file a recipe builds, or nothing for an input that is not one.
inline std::optional<std::vector<std::uint8_t>> GeneratedPng(std::span<const std::uint8_t> data) {
    constexpr std::string_view kMagic = "CHUNKS";
    if (data.size() < kMagic.size() + 2 ||
        !std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
        return std::nullopt;
    }
    Recipe recipe(data.subspan(kMagic.size()));
    PngRecipeState state;
    state.width = 1 + recipe.Byte() % 64;
    state.height = 1 + recipe.Byte() % 64;
    state.Add(png_recipe::Header(state.width, state.height));
    while (!recipe.Done() && !state.Full()) {
        PngStep(recipe, state);
    }
    if (std::none_of(state.chunks.begin(), state.chunks.end(),
                     [](const GeneratedChunk& chunk) { return chunk.type == "IDAT"; })) {
        state.Add({"IDAT", {}});
    }
    if (!state.noEnd) {
        state.Add({"IEND", {}});
    }
    png_recipe::FillImageData(state.chunks, state.width, state.height);
    std::vector<std::uint8_t> file = png_recipe::Serialised(state.chunks);
    if (state.cutAt && *state.cutAt < file.size()) {
        file.resize(*state.cutAt);
    }
    return file;
}

}  // namespace bmpdpi::fuzzing

// The JPEG fuzz target's structured generator.
//
// Inputs starting with "SEGMENTS" are not taken as bytes but as a recipe (RecipeFuzzing.h): each
// step's first byte picks a segment or run of segments before the first scan and the bytes after
// it their shape: JFIF and JFXX APP0, EXIF and XMP APP1 (several of each), Photoshop APP13
// resources (ResolutionInfo, IPTC, EXIF, XMP) split over adjacent segments at any byte, other
// APPn and COM segments (thousands in a run), tables, fill bytes, standalone markers, frame
// headers, and faults (a length off by one, a cut, no EOI, a stray marker). A step that starts
// the scans ends them: several scans with restart markers and stuffed bytes, tables between
// them, EOI, and a trailer after it. So files of many segments, in every order, are reached,
// which a byte mutator seldom builds.

#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/RecipeFuzzing.h"

namespace bmpdpi::fuzzing {

// The most segments a recipe builds (past the module's 65 536 before the first scan), and the
// most bytes of the file, within what one run of the target holds in memory several times.
constexpr std::size_t kMaxGeneratedSegments = 70'000;
constexpr std::size_t kMaxGeneratedJpegBytes = std::size_t{8} << 20;

struct JpegRecipeState {
    std::vector<std::uint8_t> out{0xFF, 0xD8};
    std::size_t segments = 0;
    int lengthFault = 0;  // added to the next segment's length field
    bool restarts = false;
    bool noEnd = false;
    std::optional<std::size_t> cutAt;

    void Segment(std::uint8_t code, std::span<const std::uint8_t> payload) {
        const std::size_t size = std::min<std::size_t>(payload.size(), 0xFFFF - 2);
        out.push_back(0xFF);
        out.push_back(code);
        PutBe(out, static_cast<std::uint32_t>(static_cast<int>(size + 2) + lengthFault), 2);
        lengthFault = 0;
        out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size));
        ++segments;
    }
    void Segment(std::uint8_t code, std::string_view identifier,
                 std::span<const std::uint8_t> rest) {
        std::vector<std::uint8_t> payload(identifier.begin(), identifier.end());
        payload.insert(payload.end(), rest.begin(), rest.end());
        Segment(code, payload);
    }
    bool Full() const {
        return segments >= kMaxGeneratedSegments || out.size() >= kMaxGeneratedJpegBytes;
    }
};

namespace jpeg_recipe {

constexpr std::string_view kPhotoshop{"Photoshop 3.0\0", 14};

inline void Jfif(Recipe& recipe, JpegRecipeState& state) {
    std::vector<std::uint8_t> payload{1, static_cast<std::uint8_t>(1 + recipe.Byte() % 2)};
    payload.push_back(static_cast<std::uint8_t>(recipe.Byte() % 4));  // units
    PutBe(payload, recipe.U16(), 2);
    PutBe(payload, recipe.U16(), 2);
    const std::uint8_t thumbnailWidth = recipe.Byte() % 3;
    const std::uint8_t thumbnailHeight = recipe.Byte() % 3;
    payload.push_back(thumbnailWidth);
    payload.push_back(thumbnailHeight);
    payload.insert(payload.end(), std::size_t{3} * thumbnailWidth * thumbnailHeight, 0x80);
    state.Segment(0xE0, std::string_view("JFIF\0", 5), payload);
}

// A JFXX extension: a thumbnail coded as JPEG (0x10), as palette (0x11) or RGB (0x13).
inline void Jfxx(Recipe& recipe, JpegRecipeState& state) {
    static constexpr std::uint8_t kCodes[] = {0x10, 0x11, 0x13};
    std::vector<std::uint8_t> payload{kCodes[recipe.Byte() % 3]};
    if (payload[0] == 0x10) {
        payload.insert(payload.end(), {0xFF, 0xD8, 0xFF, 0xD9});
    } else {
        payload.insert(payload.end(), {1, 1});
        payload.insert(payload.end(), payload[0] == 0x11 ? 769 : 3, 0x40);
    }
    state.Segment(0xE0, std::string_view("JFXX\0", 5), payload);
}

// Image resources: "8BIM", id (2), an empty or two-letter Pascal name padded to even, size (4),
// data padded to even.
inline std::vector<std::uint8_t> PhotoshopResources(Recipe& recipe) {
    std::vector<std::uint8_t> block;
    const std::uint32_t count = 1 + recipe.Byte() % 6u;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t kind = recipe.Byte();
        std::vector<std::uint8_t> data;
        std::uint16_t id = 0x0404;  // IPTC
        switch (kind % 6) {
            case 0:
            case 1:
                id = 0x03ED;  // ResolutionInfo
                PutBe(data, recipe.U16() << 16, 4);
                PutBe(data, 1 + recipe.Byte() % 2u, 2);
                PutBe(data, 1, 2);
                PutBe(data, recipe.U16() << 16, 4);
                PutBe(data, 1 + recipe.Byte() % 2u, 2);
                PutBe(data, 1, 2);
                data.resize(kind % 6 == 1 ? 8 : 16);  // a short one is passed over
                break;
            case 2:
                id = 0x0422;
                data = ExifBlockFromRecipe(recipe);
                break;
            case 3:
                id = 0x0424;
                PutText(data, XmpPacketFromRecipe(recipe));
                break;
            default:
                data.assign(recipe.Below(300), 0x1C);
                break;
        }
        PutText(block, "8BIM");
        PutBe(block, id, 2);
        if ((kind & 0x80) != 0) {
            block.insert(block.end(), {2, 'a', 'b', 0});
        } else {
            block.insert(block.end(), {0, 0});
        }
        PutBe(block, data.size(), 4);
        block.insert(block.end(), data.begin(), data.end());
        if (data.size() % 2 != 0) {
            block.push_back(0);
        }
    }
    return block;
}

// The resources over one to four APP13 segments, cut where the recipe says; with bit 0 of the
// shape a COM segment stands between two of them, which ends the run.
inline void Photoshop(Recipe& recipe, JpegRecipeState& state) {
    const std::uint8_t shape = recipe.Byte();
    const std::vector<std::uint8_t> block = PhotoshopResources(recipe);
    std::vector<std::size_t> cuts{0, block.size()};
    for (std::uint32_t i = 0; i < shape % 4u; ++i) {
        cuts.push_back(recipe.Below(static_cast<std::uint32_t>(block.size()) + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        if ((shape & 0x10) != 0 && i == 1) {
            state.Segment(0xFE, std::string_view("between"), {});
        }
        const auto piece = std::span(block).subspan(cuts[i], cuts[i + 1] - cuts[i]);
        state.Segment(0xED, kPhotoshop, piece);
    }
}

// Another APPn or COM segment, some with identifiers close to the stores' ones.
inline void OtherSegment(Recipe& recipe, JpegRecipeState& state) {
    static constexpr std::string_view kIdentifiers[] = {
        {"ICC_PROFILE\0\1\1", 14},
        {"Adobe\0", 6},
        {"Exif\0", 5},
        {"JFIF", 4},
        {"MPF\0", 4},
        {"http://ns.adobe.com/xmp/extension/\0", 35},
        {"Photoshop 3.0", 13},
        {"", 0}};
    const std::uint8_t code = recipe.Byte();
    const std::uint8_t marker =
        code % 17 == 16 ? 0xFE : static_cast<std::uint8_t>(0xE0 + code % 17);
    const std::string_view identifier = kIdentifiers[(code >> 5) % std::size(kIdentifiers)];
    const std::vector<std::uint8_t> rest(recipe.Below(2048), 0x33);
    state.Segment(marker, identifier, rest);
}

// A run of up to 8192 small COM and APP15 segments.
inline void ManySegments(Recipe& recipe, JpegRecipeState& state) {
    const std::uint32_t count = 1 + recipe.Below(8192);
    const std::uint8_t size = recipe.Byte() % 8;
    for (std::uint32_t i = 0; i < count && !state.Full(); ++i) {
        state.Segment(i % 2 == 0 ? 0xFE : 0xEF, std::vector<std::uint8_t>(size, 0x20));
    }
}

inline void Tables(Recipe& recipe, JpegRecipeState& state) {
    switch (recipe.Byte() % 3) {
        case 0: {
            std::vector<std::uint8_t> dqt{0};
            dqt.insert(dqt.end(), 64, 1);
            state.Segment(0xDB, dqt);
            break;
        }
        case 1: {
            std::vector<std::uint8_t> dht{0x00, 0, 1};  // one code of length 2
            dht.insert(dht.end(), 14, 0);
            dht.push_back(0);
            state.Segment(0xC4, dht);
            break;
        }
        default: {
            std::vector<std::uint8_t> dri;
            PutBe(dri, 1 + recipe.Below(64), 2);
            state.Segment(0xDD, dri);
            state.restarts = true;
            break;
        }
    }
}

inline void Frame(Recipe& recipe, JpegRecipeState& state) {
    static constexpr std::uint8_t kCodes[] = {0xC0, 0xC1, 0xC2};
    std::vector<std::uint8_t> sof{8};
    PutBe(sof, recipe.U16(), 2);  // lines, 0 when a DNL gives them
    PutBe(sof, 1 + recipe.Below(0xFFFF), 2);
    const bool colour = recipe.Bit();
    sof.push_back(colour ? 3 : 1);
    for (std::uint8_t component = 1; component <= (colour ? 3 : 1); ++component) {
        sof.insert(sof.end(), {component, 0x11, 0});
    }
    state.Segment(kCodes[recipe.Byte() % 3], sof);
}

inline void Fault(Recipe& recipe, JpegRecipeState& state) {
    switch (recipe.Byte() % 6) {
        case 0:
            state.lengthFault = recipe.Bit() ? 1 : -1;
            break;
        case 1:
            state.cutAt = recipe.U16() * std::size_t{16};
            break;
        case 2:
            state.noEnd = true;
            break;
        case 3:
            state.out.insert(state.out.end(), {0xFF, 0x00});  // a stray marker
            break;
        case 4:
            state.out.insert(state.out.end(), {0xFF, 0xD9});  // EOI before the scans
            break;
        default:
            state.out.insert(state.out.end(), 4097, 0xFF);  // past the fill limit
            break;
    }
}

// One scan: its header, entropy-coded bytes with every 0xFF stuffed and, with restarts, RSTn
// markers between intervals.
inline void Scan(Recipe& recipe, JpegRecipeState& state) {
    state.Segment(0xDA, std::vector<std::uint8_t>{1, 1, 0, 0, 63, 0});
    const std::uint32_t length = recipe.Below(4096);
    const std::uint32_t interval = 1 + recipe.Byte();
    std::uint32_t seed = 1 + recipe.Byte();
    for (std::uint32_t i = 0; i < length; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::uint8_t byte = static_cast<std::uint8_t>(seed >> 16);
        state.out.push_back(byte);
        if (byte == 0xFF) {
            state.out.push_back(0);
        }
        if (state.restarts && i % interval == interval - 1) {
            state.out.insert(state.out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + i % 8)});
        }
    }
}

// The scans, EOI and the trailer after it; the recipe's bytes left give the trailer's.
inline void Scans(Recipe& recipe, JpegRecipeState& state) {
    const std::uint32_t scans = 1 + recipe.Byte() % 8u;
    for (std::uint32_t i = 0; i < scans; ++i) {
        if (i > 0 && recipe.Bit()) {
            Tables(recipe, state);
        }
        Scan(recipe, state);
    }
    if (!state.noEnd) {
        state.out.insert(state.out.end(), {0xFF, 0xD9});
    }
    switch (recipe.Byte() % 4) {
        case 0:
            break;
        case 1:  // bytes that look like markers
            state.out.insert(state.out.end(), {0xFF, 0x00, 0xFF, 0xD8, 0x12, 0xFF, 0xE1});
            break;
        case 2:  // a second picture, ending with EOI
            state.out.insert(state.out.end(), {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xD9});
            break;
        default:
            while (!recipe.Done()) {
                state.out.push_back(recipe.Byte());
            }
            break;
    }
}

inline bool HeaderStep(Recipe& recipe, JpegRecipeState& state) {
    switch (recipe.Byte() % 14) {
        case 0:
            Jfif(recipe, state);
            break;
        case 1:
            Jfxx(recipe, state);
            break;
        case 2:
            state.Segment(0xE1, std::string_view("Exif\0\0", 6), ExifBlockFromRecipe(recipe));
            break;
        case 3: {
            const std::string packet = XmpPacketFromRecipe(recipe);
            state.Segment(
                0xE1, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29),
                std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
            break;
        }
        case 4:
            Photoshop(recipe, state);
            break;
        case 5:
            OtherSegment(recipe, state);
            break;
        case 6:
            ManySegments(recipe, state);
            break;
        case 7:
            Tables(recipe, state);
            break;
        case 8:
            state.out.insert(state.out.end(), recipe.Byte() % 16u, 0xFF);  // fill bytes
            break;
        case 9: {
            const std::uint8_t code = recipe.Byte() % 9;
            state.out.insert(state.out.end(),
                             {0xFF, static_cast<std::uint8_t>(code == 8 ? 0x01 : 0xD0 + code)});
            break;
        }
        case 10:
            Frame(recipe, state);
            break;
        case 11:
            Fault(recipe, state);
            break;
        default:
            return false;  // the scans begin
    }
    return true;
}

}  // namespace jpeg_recipe

// The file a recipe builds, or nothing for an input that is not one. Without a frame header
// among the steps one comes right before the scans.
inline std::optional<std::vector<std::uint8_t>> GeneratedJpeg(std::span<const std::uint8_t> data) {
    constexpr std::string_view kMagic = "SEGMENTS";
    if (data.size() < kMagic.size() + 1 ||
        !std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
        return std::nullopt;
    }
    Recipe recipe(data.subspan(kMagic.size()));
    JpegRecipeState state;
    bool frame = false;
    while (!recipe.Done() && !state.Full()) {
        const std::size_t before = state.out.size();
        const bool more = jpeg_recipe::HeaderStep(recipe, state);
        frame = frame || (state.out.size() > before + 1 && state.out[before + 1] >= 0xC0 &&
                          state.out[before + 1] <= 0xC2);
        if (!more) {
            break;
        }
    }
    if (!frame) {
        static constexpr std::uint8_t kGreyFrame[] = {0, 16, 0, 15, 0, 0};  // 16 x 16, SOF0
        Recipe defaults(kGreyFrame);
        jpeg_recipe::Frame(defaults, state);
    }
    jpeg_recipe::Scans(recipe, state);
    if (state.cutAt && *state.cutAt < state.out.size()) {
        state.out.resize(*state.cutAt);
    }
    return std::move(state.out);
}

}  // namespace bmpdpi::fuzzing

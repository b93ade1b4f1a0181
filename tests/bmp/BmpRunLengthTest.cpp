// Run-length encoded pictures (RLE8, RLE4, OS/2 RLE24): runs, absolute runs, row ends, deltas,
// and the ways real files break off. Pixels that no code writes are transparent (0).

#include <gtest/gtest.h>

#include "BmpTestSupport.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {
namespace {

constexpr std::uint32_t T = 0;  // not written: transparent
const std::uint32_t C0 = Opaque(0x101010);
const std::uint32_t C1 = Opaque(0xFF0000);
const std::uint32_t C2 = Opaque(0x00FF00);
const std::uint32_t C3 = Opaque(0x0000FF);
const std::uint32_t Black = Opaque(0x000000);

std::vector<std::uint8_t> RunLength(std::uint16_t bits, std::int32_t width, std::int32_t height,
                                    std::vector<std::uint8_t> codes) {
    BmpParts parts;
    parts.width = width;
    parts.height = height;
    parts.bitsPerPixel = bits;
    parts.compression = bits == 8 ? bmp::kCompressionRle8 : bmp::kCompressionRle4;
    parts.colorsUsed = 4;
    parts.palette = PaletteBytes({0x101010, 0xFF0000, 0x00FF00, 0x0000FF});
    parts.pixels = std::move(codes);
    return MakeBmp(parts);
}

struct Case {
    const char* name;
    std::uint16_t bits;
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint32_t> expected;  // top row first
};

TEST(BmpRunLength, CodesAndBrokenStreamsDecodeAsTheFormatSays) {
    const Case cases[] = {
        {"runs, absolute run, row ends and early end of bitmap",
         8,
         4,
         3,
         {4, 1, 0, 0, 0, 3, 2, 3, 2, 0, 1, 0, 0, 0, 2, 3, 0, 1},
         {C3, C3, T, T, C2, C3, C2, C0, C1, C1, C1, C1}},
        {"delta right and up",
         8,
         4,
         3,
         {1, 1, 0, 2, 2, 1, 1, 2, 0, 1},
         {T, T, T, T, T, T, T, C2, C1, T, T, T}},
        {"data ends without an end code", 8, 4, 2, {2, 1}, {T, T, T, T, C1, C1, T, T}},
        {"absolute run cut short by the end of the data", 8, 4, 1, {0, 4, 1, 2}, {C1, C2, T, T}},
        {"run past the row's end is cut at the edge",
         8,
         4,
         2,
         {6, 1, 0, 0, 1, 2},
         {C2, T, T, T, C1, C1, C1, C1}},
        {"delta past the last row ends the picture",
         8,
         2,
         2,
         {1, 1, 0, 2, 0, 5, 1, 2},
         {T, T, C1, T}},
        {"row ends past the last row end the picture",
         8,
         2,
         2,
         {0, 0, 0, 0, 0, 0, 2, 2},
         {T, T, T, T}},
        {"delta past the row's end drops the row's rest",
         8,
         3,
         2,
         {0, 2, 200, 0, 2, 1, 0, 0, 1, 3},
         {C3, T, T, T, T, T}},
        {"index past the palette shows black", 8, 2, 1, {1, 9, 1, 255}, {Black, Black}},
        {"a code cut in half", 8, 2, 1, {1, 1, 0}, {C1, T}},
        {"RLE4 runs alternate two indexes; odd absolute run",
         4,
         5,
         2,
         {5, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 1},
         {C3, C1, C2, T, T, C1, C2, C1, C2, C1}},
        {"RLE4 absolute run padded to a word",
         4,
         4,
         2,
         {0, 5, 0x12, 0x30, 0x10, 0, 1, 3},
         {T, T, T, T, C1, C2, C3, C0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeAll(RunLength(c.bits, c.width, c.height, c.codes)), c.expected);
    }
}

TEST(BmpRunLength, Os2RunLength24) {
    BmpParts parts;
    parts.headerSize = 64;
    parts.width = 4;
    parts.height = 1;
    parts.bitsPerPixel = 24;
    parts.compression = bmp::kCompressionOs2Rle24;
    // A run of 2 of (blue 0x10, green 0x20, red 0x30), then an absolute run of three pixels
    // padded to a word (the third falls past the edge), then the end.
    parts.pixels = {2, 0x10, 0x20, 0x30, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1};
    EXPECT_EQ(DecodeAll(MakeBmp(parts)),
              (std::vector<std::uint32_t>{Opaque(0x302010), Opaque(0x302010), Opaque(0x030201),
                                          Opaque(0x060504)}));
    // In a Windows header compression 4 means an embedded JPEG, not RLE24.
    parts.headerSize = 40;
    EXPECT_EQ(bmp::BmpDecoder(MakeBmp(parts)).Info().encoding, bmp::PixelEncoding::Jpeg);
}

// The region decoder reads the runs once and writes only inside the region: every region of a
// picture agrees with the whole.
TEST(BmpRunLength, RegionsAgreeWithTheWhole) {
    const auto bytes = RunLength(
        8, 6, 4, {3, 1, 0, 3, 2, 3, 1, 0, 0, 2, 1, 1, 0, 0, 6, 2, 0, 0, 0, 4, 1, 2, 3, 1, 0, 1});
    const auto whole = DecodeAll(bytes);
    const bmp::BmpDecoder decoder(bytes);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            for (int h = 1; y + h <= 4; ++h) {
                for (int w = 1; x + w <= 6; ++w) {
                    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w * h), 0xDEADBEEF);
                    decoder.DecodeRegion({x, y, w, h}, pixels.data(), static_cast<std::size_t>(w));
                    for (int row = 0; row < h; ++row) {
                        for (int column = 0; column < w; ++column) {
                            ASSERT_EQ(pixels[static_cast<std::size_t>(row * w + column)],
                                      whole[static_cast<std::size_t>((y + row) * 6 + x + column)]);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace bmpdpi::test

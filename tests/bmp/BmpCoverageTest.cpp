// What the decoder shows for each kind of BMP that writers produce, against expectations derived
// from the format: header kinds, bit depths, palettes, bit-field masks, row order and layout.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "BmpTestSupport.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"

namespace bmpdpi::test {
namespace {

// Red rises by 15 a step while green falls by 15 and blue rises by 3, so the sixteen colours all
// differ and a swapped channel or a wrong index shows. Index 1 gives 0x0FD203 and index 15 gives
// 0xE1002D; no channel passes 225, so none carries into the next.
std::vector<std::uint32_t> SixteenColours() {
    std::vector<std::uint32_t> colours;
    for (std::uint32_t index = 0; index < 16; ++index) {
        colours.push_back(index * 0x0F0000u + (15 - index) * 0x000F00u + index * 3u);
    }
    return colours;
}

// A 5 x 3 picture of 4-bit indexes under any header: index (x + 2 * storedRow) % 16.
BmpParts IndexedUnderHeader(std::uint32_t headerSize) {
    BmpParts parts;
    parts.headerSize = headerSize;
    parts.width = 5;
    parts.height = 3;
    parts.bitsPerPixel = 4;
    // Palette entries take three bytes after the 12-byte header and four after the longer ones,
    // which the flag selects.
    parts.palette = PaletteBytes(SixteenColours(), headerSize == 12);
    parts.pixels = PackRows(5, 3, 4, [](int x, int row) { return (x + 2 * row) % 16; });
    return parts;
}

// Builds the expected picture top row first, while the callback gets the row as stored from the
// bottom up: at a height of 3, y = 0 asks for row 2. This fits bottom-up pictures only, since the
// flip is built in.
std::vector<std::uint32_t> IndexedExpected(int width, int height,
                                           const std::function<std::uint32_t(int, int)>& at) {
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(at(x, height - 1 - y));
        }
    }
    return pixels;
}

TEST(BmpCoverage, EveryHeaderSizeInUseGivesTheSamePicture) {
    const auto colours = SixteenColours();
    const auto expected = IndexedExpected(5, 3, [&](int x, int row) {
        return Opaque(colours[static_cast<std::size_t>((x + 2 * row) % 16)]);
    });
    for (const std::uint32_t headerSize :
         {12u, 16u, 20u, 24u, 32u, 36u, 40u, 42u, 52u, 56u, 60u, 64u, 108u, 124u}) {
        SCOPED_TRACE(headerSize);
        const auto bytes = MakeBmp(IndexedUnderHeader(headerSize));
        EXPECT_EQ(DecodeAll(bytes), expected);
        const bmp::BmpInfo info = bmp::BmpDecoder(bytes).Info();
        EXPECT_EQ(info.infoHeaderSize, headerSize);
        // The OS/2 headers of 32 to 38 bytes reach the fields' bytes, but only headers of 40
        // bytes or more record a resolution, as the window and the command have it.
        EXPECT_EQ(info.hasResolution, headerSize >= 40);
        EXPECT_EQ(info.hasResolution, HasResolutionFields(bytes));
        // Of the sizes in the list, 12 is the core header, 40, 52, 56, 108 and 124 are Windows
        // ones, and 16, 20, 24, 32, 36, 42, 60 and 64 count as OS/2 version 2.
        EXPECT_EQ(info.headerKind,
                  headerSize == 12 ? bmp::HeaderKind::Os2Core
                  : headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize > 64
                      ? bmp::HeaderKind::Windows
                      : bmp::HeaderKind::Os2V2);
    }
}

// One formula gives both the stored values and the expected colours, so a mismatch points at the
// unpacking: bit order, row padding or channel order.
TEST(BmpCoverage, EveryBitDepthDecodesAtOddWidths) {
    struct Case {
        std::uint16_t bits;
        std::int32_t width;
    };
    // At up to 24 bits the pixels do not fill the row's multiple of four bytes: 13 one-bit pixels
    // take 2 bytes of 4, and 5 pixels of 24 bits take 15 of 16. Rows of 32 and 64 bits need no
    // padding.
    for (const Case c : {Case{1, 13}, Case{2, 7}, Case{4, 5}, Case{8, 3}, Case{16, 3}, Case{24, 5},
                         Case{32, 3}, Case{64, 3}}) {
        SCOPED_TRACE(c.bits);
        BmpParts parts;
        parts.width = c.width;
        parts.height = 4;
        parts.bitsPerPixel = c.bits;
        // Up to 8 bits the values are palette indexes, 2 to the power of the depth in number;
        // above that there are none and the palette stays empty.
        const int indexes = c.bits <= 8 ? 1 << c.bits : 0;
        std::vector<std::uint32_t> colours;
        for (int index = 0; index < indexes; ++index) {
            // The mask drops what runs past 24 bits at high indexes: index 255 adds up to
            // 0x121415D and becomes 0x21415D.
            colours.push_back((static_cast<std::uint32_t>(index) * 0x010203u + 0x204060u) &
                              0xFFFFFFu);
        }
        parts.palette = PaletteBytes(colours);
        auto value = [&](int x, int row) -> std::uint64_t {
            switch (c.bits) {
                case 16:
                    return static_cast<std::uint64_t>((x * 7 + row * 3) & 0x7FFF);
                case 24:
                    return static_cast<std::uint64_t>(x * 0x030201 + row * 0x405060);
                case 32:
                    // The top byte is set to 0xAB to show that a plain 32-bit picture ignores it:
                    // the expected colour masks it off and comes out opaque.
                    return static_cast<std::uint64_t>(x * 0x0A0B0C + row * 0x112233) | 0xAB000000u;
                // 64 bits: blue, green, red, alpha as 2.13 fixed point; 0 and 8192 are exact.
                case 64:
                    // Blue is full in even columns, green in even stored rows, red everywhere, and
                    // alpha is 0 in column 0 alone. Column 0 of stored row 0 therefore expects
                    // 0x00FFFFFF: its colour is kept although it is fully transparent.
                    return (x % 2 == 0 ? 8192ull : 0ull) | (row % 2 == 0 ? 8192ull << 16 : 0) |
                           (8192ull << 32) | ((x == 0 ? 0ull : 8192ull) << 48);
                default:
                    return static_cast<std::uint64_t>((x + row) % indexes);
            }
        };
        parts.pixels = PackRows(c.width, 4, c.bits, value);
        const auto expected = IndexedExpected(c.width, 4, [&](int x, int row) -> std::uint32_t {
            const std::uint64_t v = value(x, row);
            switch (c.bits) {
                case 16:
                    return Opaque(Widen((v >> 10) & 31, 5) << 16 | Widen((v >> 5) & 31, 5) << 8 |
                                  Widen(v & 31, 5));
                case 24:
                    return Opaque(static_cast<std::uint32_t>(v));
                case 32:
                    return Opaque(static_cast<std::uint32_t>(v) & 0xFFFFFF);  // no alpha
                case 64:
                    return (x == 0 ? 0u : 0xFF000000u) | 0xFF0000u | (row % 2 == 0 ? 0xFF00u : 0u) |
                           (x % 2 == 0 ? 0xFFu : 0u);
                default:
                    return Opaque(colours[static_cast<std::size_t>(v)]);
            }
        });
        const auto bytes = MakeBmp(parts);
        EXPECT_EQ(DecodeAll(bytes), expected);
        EXPECT_EQ(bmp::BmpDecoder(bytes).HasAlpha(), c.bits == 64);
    }
}

// 8-bit indexes 0..5 against palettes of different lengths.
TEST(BmpCoverage, PalettesShortAbsentAndLargerThanNeeded) {
    const std::vector<std::uint32_t> six = {0x111111, 0x222222, 0x333333,
                                            0x444444, 0x555555, 0x666666};
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint32_t colorsUsed;
        // Kept apart from the header's count, so that a case can claim 256 colours with a count of
        // 0 and yet store four.
        std::size_t entriesStored;
        std::vector<std::uint32_t> expected;  // by index 0..5 (as far as the depth reaches)
    };
    const std::uint32_t black = 0xFF000000u;
    const Case cases[] = {
        {"full palette by colour count",
         8,
         6,
         6,
         {Opaque(0x111111), Opaque(0x222222), Opaque(0x333333), Opaque(0x444444), Opaque(0x555555),
          Opaque(0x666666)}},
        // Indexes past a short palette show black.
        {"short by colour count",
         8,
         3,
         3,
         {Opaque(0x111111), Opaque(0x222222), Opaque(0x333333), black, black, black}},
        // biClrUsed 0 means 256, but the pixel data starts after 4: the file holds 4.
        {"short by pixel offset",
         8,
         0,
         4,
         {Opaque(0x111111), Opaque(0x222222), Opaque(0x333333), Opaque(0x444444), black, black}},
        // No entries at all: grey levels from black to white.
        {"absent",
         8,
         0,
         0,
         {Opaque(0x000000), Opaque(0x010101), Opaque(0x020202), Opaque(0x030303), Opaque(0x040404),
          Opaque(0x050505)}},
        {"absent, 1 bit", 1, 0, 0, {Opaque(0x000000), Opaque(0xFFFFFF)}},
        // More entries than 1 bit can index: the first two are used.
        {"larger than the depth needs", 1, 6, 6, {Opaque(0x111111), Opaque(0x222222)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpParts parts;
        // One pixel per expected colour, and pixel x holds index x, so the decoded row lists the
        // palette as the decoder sees it.
        parts.width = static_cast<std::int32_t>(c.expected.size());
        parts.height = 1;
        parts.bitsPerPixel = c.bits;
        parts.colorsUsed = c.colorsUsed;
        parts.palette = PaletteBytes(std::vector<std::uint32_t>(
            six.begin(), six.begin() + static_cast<long>(c.entriesStored)));
        parts.pixels = PackRows(parts.width, 1, c.bits, [](int x, int) { return x; });
        EXPECT_EQ(DecodeAll(MakeBmp(parts)), c.expected);
    }
}

// One 16- or 32-bit pixel under masks in each place a file may keep them.
TEST(BmpCoverage, BitFieldMasksOfAnyWidthAndPlace) {
    // The header size decides where the masks go: after a 40-byte header, or inside one of 52
    // bytes and more, with alpha from 56.
    struct Case {
        const char* name;
        std::uint32_t headerSize;
        std::uint32_t compression;
        std::uint16_t bits;
        std::vector<std::uint32_t> masks;  // red, green, blue (, alpha)
        std::uint32_t pixel;
        std::uint32_t expected;
        // Where this is true the pixel's own alpha is nonzero too, as a channel holding nothing
        // but zeros counts as opaque.
        bool hasAlpha;
    };
    // Each pixel is split by its masks and widened per channel. 0x8410 under 565 gives red 16,
    // green 32 and blue 16; 0x5 under the masks 4, 2 and 1 gives red and blue at their one-bit
    // maximum, hence 0xFF00FF; 0x00112233 with red in the lowest byte gives 0x332211. A mask with
    // all 32 bits set keeps the top eight: 0x80000000 >> 24 is 0x80.
    const Case cases[] = {
        {"565 after a 40-byte header",
         40,
         3,
         16,
         {0xF800, 0x07E0, 0x001F},
         0xFFFF,
         0xFFFFFFFF,
         false},
        {"565 mid values",
         40,
         3,
         16,
         {0xF800, 0x07E0, 0x001F},
         0x8410,
         Opaque(Widen(16, 5) << 16 | Widen(32, 6) << 8 | Widen(16, 5)),
         false},
        {"masks in a 52-byte header",
         52,
         3,
         16,
         {0x7C00, 0x03E0, 0x001F},
         0x7C00,
         Opaque(0xFF0000),
         false},
        {"alpha in a 56-byte header",
         56,
         3,
         16,
         {0x0F00, 0x00F0, 0x000F, 0xF000},
         0x8F00,
         Widen(8, 4) << 24 | 0xFF0000,
         true},
        {"V4 header with alpha",
         108,
         3,
         32,
         {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
         0x80102030,
         0x80102030,
         true},
        {"alpha bit fields after a 40-byte header",
         40,
         6,
         32,
         {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
         0x7F405060,
         0x7F405060,
         true},
        {"10-10-10-2",
         124,
         3,
         32,
         {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
         0x40000000u | 1023u << 20 | 512u << 10 | 1u,
         Widen(1, 2) << 24 | 0xFF0000 | Widen(512, 10) << 8 | Widen(1, 10),
         true},
        {"one-bit channels", 40, 3, 16, {0x4, 0x2, 0x1}, 0x5, Opaque(0xFF00FF), false},
        {"blue-green-red swapped",
         40,
         3,
         32,
         {0x000000FF, 0x0000FF00, 0x00FF0000},
         0x00112233,
         Opaque(0x332211),
         false},
        {"a zero mask reads 0",
         40,
         3,
         16,
         {0xF800, 0x0000, 0x001F},
         0xFFFF,
         Opaque(0xFF00FF),
         false},
        {"all three zero", 40, 3, 32, {0, 0, 0}, 0xFFFFFFFF, Opaque(0x000000), false},
        {"all ones in one channel",
         40,
         3,
         32,
         {0xFFFFFFFF, 0, 0},
         0x80000000,
         Opaque(Widen(0x80000000u >> 24, 8) << 16),
         false},
        // BI_RGB ignores the masks a long header carries and uses the defaults.
        {"BI_RGB 16-bit default 555",
         124,
         0,
         16,
         {0xF800, 0x07E0, 0x001F},
         0x7C1F,
         Opaque(0xFF00FF),
         false},
        {"BI_RGB 32-bit ignores alpha",
         124,
         0,
         32,
         {0, 0, 0, 0xFF000000},
         0x00123456,
         Opaque(0x123456),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpParts parts;
        parts.headerSize = c.headerSize;
        parts.compression = c.compression;
        parts.bitsPerPixel = c.bits;
        parts.masks = c.masks;
        if (c.compression == 0 && c.headerSize < 52) {
            parts.masks.clear();
        }
        parts.pixels = PackRows(1, 1, c.bits, [&](int, int) { return c.pixel; });
        const auto bytes = MakeBmp(parts);
        // The braces make a list holding the one colour; parentheses would make that many zeros.
        EXPECT_EQ(DecodeAll(bytes), std::vector<std::uint32_t>{c.expected});
        EXPECT_EQ(bmp::BmpDecoder(bytes).HasAlpha(), c.hasAlpha);
    }
}

// An alpha mask whose values are all 0 means an opaque picture (writers set the mask and leave
// the channel empty); a single pixel with alpha makes the channel count everywhere.
TEST(BmpCoverage, AlphaMaskWithEveryValueZeroIsOpaque) {
    BmpParts parts;
    parts.headerSize = 124;
    parts.width = 2;
    parts.height = 2;
    parts.bitsPerPixel = 32;
    parts.compression = bmp::kCompressionBitFields;
    parts.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    // The top byte stays 0 in all four values. They count up by 1 a column and by 16 a stored row,
    // so the upper shown row begins with 0x102040.
    parts.pixels = PackRows(2, 2, 32, [](int x, int row) { return 0x00102030 + x + row * 16; });
    const auto opaque = MakeBmp(parts);
    EXPECT_FALSE(bmp::BmpDecoder(opaque).HasAlpha());
    EXPECT_EQ(DecodeAll(opaque), (std::vector<std::uint32_t>{Opaque(0x102040), Opaque(0x102041),
                                                             Opaque(0x102030), Opaque(0x102031)}));
    // Each row takes 8 bytes, so byte 15 is 8 + 4 + 3: stored row 1, column 1, top byte in
    // little-endian order. That row is shown first, so the change appears at the top right.
    parts.pixels[15] = 0x80;  // the last pixel's alpha byte
    const auto translucent = MakeBmp(parts);
    EXPECT_TRUE(bmp::BmpDecoder(translucent).HasAlpha());
    EXPECT_EQ(DecodeAll(translucent),
              (std::vector<std::uint32_t>{0x00102040, 0x80102041, 0x00102030, 0x00102031}));
}

TEST(BmpCoverage, TopDownRowsGapsBeforePixelsAndBytesAfterThem) {
    BmpParts parts;
    parts.width = 3;
    parts.height = 2;
    parts.bitsPerPixel = 24;
    parts.pixels = PackRows(3, 2, 24, [](int x, int row) { return 0x100000 * x + 0x30 * row; });
    const auto bottomUp = DecodeAll(MakeBmp(parts));
    const std::vector<std::uint32_t> expectedBottomUp = {Opaque(0x000030), Opaque(0x100030),
                                                         Opaque(0x200030), Opaque(0x000000),
                                                         Opaque(0x100000), Opaque(0x200000)};
    EXPECT_EQ(bottomUp, expectedBottomUp);

    parts.height = -2;
    const std::vector<std::uint32_t> expectedTopDown = {Opaque(0x000000), Opaque(0x100000),
                                                        Opaque(0x200000), Opaque(0x000030),
                                                        Opaque(0x100030), Opaque(0x200030)};
    EXPECT_EQ(DecodeAll(MakeBmp(parts)), expectedTopDown);

    // With a gap the pixels no longer follow the header directly, so their place has to come from
    // the offset the file states. The bytes after them must not be taken for picture data.
    parts.gapBeforePixels = 37;
    parts.trailing.assign(100, 0xEE);
    EXPECT_EQ(DecodeAll(MakeBmp(parts)), expectedTopDown);

    // The last row may lack its padding; the pixels themselves must be there.
    parts.gapBeforePixels = 0;
    // The pixels must end the file here, or trailing bytes would stand in for the ones removed.
    parts.trailing.clear();
    // Three pixels of 3 bytes make 9, padded to 12. Of the 24 bytes 21 remain, which is 12 + 9:
    // only the last row's padding is gone, and one byte less cuts into its last pixel.
    parts.pixels.resize(parts.pixels.size() - 3);
    EXPECT_EQ(DecodeAll(MakeBmp(parts)), expectedTopDown);
    parts.pixels.pop_back();
    EXPECT_THROW(bmp::BmpDecoder{MakeBmp(parts)}, MalformedFileError);
}

TEST(BmpCoverage, RegionsDecodeTheSamePixelsAsTheWhole) {
    BmpParts parts = IndexedUnderHeader(40);
    parts.width = 11;
    parts.height = 7;
    parts.pixels = PackRows(11, 7, 4, [](int x, int row) { return (x * 3 + row * 5) % 16; });
    const auto bytes = MakeBmp(parts);
    const auto whole = DecodeAll(bytes);
    const bmp::BmpDecoder decoder(bytes);
    // At 4 bits two pixels share a byte. The rectangles at x = 3 and x = 1 start in the second
    // half of one, and {10, 6, 1, 1} is the bottom-right pixel alone.
    for (const bmp::PixelRect rect : {bmp::PixelRect{0, 0, 11, 7}, bmp::PixelRect{3, 2, 5, 4},
                                      bmp::PixelRect{10, 6, 1, 1}, bmp::PixelRect{1, 0, 9, 1}}) {
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(rect.width) *
                                          static_cast<std::size_t>(rect.height));
        decoder.DecodeRegion(rect, pixels.data(), static_cast<std::size_t>(rect.width));
        for (int y = 0; y < rect.height; ++y) {
            for (int x = 0; x < rect.width; ++x) {
                ASSERT_EQ(pixels[static_cast<std::size_t>(y * rect.width + x)],
                          whole[static_cast<std::size_t>((rect.y + y) * 11 + rect.x + x)]);
            }
        }
    }
    std::uint32_t pixel = 0;
    // Columns run from 0 to 10, so two from column 10 reach one too far. The refusal has to come
    // before any write, as the buffer has room for one pixel.
    EXPECT_THROW(decoder.DecodeRegion({10, 6, 2, 1}, &pixel, 2), RangeError);
    EXPECT_THROW(decoder.DecodeRegion({-1, 0, 1, 1}, &pixel, 1), RangeError);
}

TEST(BmpCoverage, UnsupportedEncodingsAreSaidToBeSo) {
    struct Case {
        const char* name;
        std::uint32_t headerSize;
        std::uint32_t compression;
        std::uint16_t bits;
        const char* messagePart;
    };
    // Compression 3 depends on the header: under the 64-byte OS/2 one, with 1 bit, it means
    // Huffman, while the mask test above uses it for bit fields.
    const Case cases[] = {
        {"OS/2 1-bit Huffman", 64, 3, 1, "Huffman"},
        {"CMYK", 40, 11, 32, "CMYK"},
        {"unknown compression", 124, 9, 24, "compression method 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpParts parts;
        parts.headerSize = c.headerSize;
        parts.compression = c.compression;
        parts.bitsPerPixel = c.bits;
        parts.pixels.assign(16, 0);
        try {
            bmp::BmpDecoder decoder(MakeBmp(parts));
            // Reached only if the constructor did not throw. An error of another type is not
            // caught and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const UnsupportedFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("not"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace bmpdpi::test

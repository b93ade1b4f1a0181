// Pictures built in code, decoded by the bitmap and by Qt's own BMP reader where Qt reads them,
// and embedded JPEG and PNG data, decoded with Qt's readers under the bitmap's limits.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <optional>

#include "BitmapTestSupport.h"
#include "BmpBuilder.h"
#include "PngBuilder.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {
namespace {

// Palette entries that differ from one another, so that a wrong index shows as a wrong colour. The
// step is odd, and an odd step repeats modulo 2^24 only after 2^24 entries. Index 0 gives 0x102030
// and index 1 gives 0x1B3D5F; from index 22 on the sum passes 24 bits and the mask wraps it.
std::vector<std::uint32_t> Colours(int count) {
    std::vector<std::uint32_t> colours;
    for (int index = 0; index < count; ++index) {
        colours.push_back(static_cast<std::uint32_t>(index * 0x0B1D2F + 0x102030) & 0xFFFFFFu);
    }
    return colours;
}

// A palette picture with a full palette of 2^bits entries. A negative height makes it top-down:
// the header keeps the sign, while PackRows is given the positive number of rows.
BmpParts Indexed(std::uint32_t headerSize, std::uint16_t bits, std::int32_t width,
                 std::int32_t height) {
    BmpParts parts;
    parts.headerSize = headerSize;
    parts.width = width;
    parts.height = height;
    parts.bitsPerPixel = bits;
    // The flag is set for the 12-byte header alone, whose palette entries take three bytes instead
    // of four.
    parts.palette = PaletteBytes(Colours(1 << bits), headerSize == 12);
    // Each pixel moves the index by 5 and each row by 3, so neighbours differ both ways. With 4
    // bits, x = 4 in row 2 gives 26 % 16 = 10; with 1 bit the pattern is a chequerboard.
    parts.pixels = PackRows(width, height < 0 ? -height : height, bits,
                            [bits](int x, int row) { return (x * 5 + row * 3) % (1 << bits); });
    return parts;
}

// A 9 x 5 picture whose pixels hold channel values directly. The odd width makes rows of 16 and 24
// bits need padding to a multiple of four bytes: 18 bytes become 20, and 27 become 28.
BmpParts Packed(std::uint32_t headerSize, std::uint16_t bits, std::uint32_t compression,
                std::vector<std::uint32_t> masks) {
    BmpParts parts;
    parts.headerSize = headerSize;
    parts.width = 9;
    parts.height = 5;
    parts.bitsPerPixel = bits;
    parts.compression = compression;
    parts.masks = std::move(masks);
    // The value is computed in 64 bits and cut to the pixel's width, so the bits fall across all
    // the channels whatever the masks are. At 16 bits, x = 1 in row 0 gives 0x1234567 cut to
    // 0x4567.
    parts.pixels = PackRows(9, 5, bits, [bits](int x, int row) -> std::uint64_t {
        const std::uint64_t value = static_cast<std::uint64_t>(x) * 0x1234567u +
                                    static_cast<std::uint64_t>(row) * 0x7654321u;
        return bits == 32 ? (value & 0xFFFFFFFFu) : value & ((1ull << bits) - 1);
    });
    return parts;
}

// One built picture and how far its decoded channels may lie from Qt's. A 5-bit channel at its
// maximum, 31, shifted left by 3 gives 248, which is 7 below 255; hence the tolerance of 7 for the
// 555 and 565 pictures.
struct Case {
    const char* name;
    BmpParts parts;
    int tolerance;  // Qt widens channels narrower than 8 bits by shifting
    // For headers that Qt does not read: the same picture under one that it does.
    std::optional<BmpParts> sameAs = std::nullopt;
};

TEST(BitmapCoverage, BuiltPicturesDecodeAsQtDecodesThem) {
    const Case cases[] = {
        {"OS/2 core header, 8 bits", Indexed(12, 8, 7, 3), 0},
        {"OS/2 core header, 1 bit", Indexed(12, 1, 19, 3), 0},
        {"OS/2 2.x header, 64 bytes", Indexed(64, 4, 7, 3), 0},
        {"40-byte header, 1 bit, odd width", Indexed(40, 1, 37, 4), 0},
        {"40-byte header, 4 bits, top-down", Indexed(40, 4, 5, -4), 0},
        {"52-byte header, 8 bits", Indexed(52, 8, 3, 3), 0, Indexed(40, 8, 3, 3)},
        {"56-byte header, 8 bits", Indexed(56, 8, 3, 3), 0, Indexed(40, 8, 3, 3)},
        {"V4 header, 8 bits", Indexed(108, 8, 6, 2), 0},
        {"V5 header, 4 bits", Indexed(124, 4, 6, 2), 0},
        {"16 bits, default 555", Packed(40, 16, 0, {}), 7},
        {"16 bits, 565 after the header", Packed(40, 16, 3, {0xF800, 0x07E0, 0x001F}), 7},
        {"16 bits, 444 in a V5 header", Packed(124, 16, 3, {0x0F00, 0x00F0, 0x000F}), 17},
        {"24 bits", Packed(40, 24, 0, {}), 0},
        {"32 bits, default", Packed(40, 32, 0, {}), 0},
        {"32 bits, swapped masks", Packed(40, 32, 3, {0xFF, 0xFF00, 0xFF0000}), 0},
        {"32 bits with alpha, V5", Packed(124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}), 0},
        {"gap before the pixels and bytes after",
         [] {
             // The pixels no longer follow the palette directly, so they are found only through
             // the offset in the file header. The gap and the 33 trailing bytes must also come
             // back when the bitmap is saved.
             BmpParts parts = Indexed(40, 8, 5, 3);
             parts.gapBeforePixels = 64;
             parts.trailing.assign(33, 0x77);
             return parts;
         }(),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = MakeBmp(c.parts);
        TBitmap bitmap;
        ASSERT_NO_THROW(LoadBitmap(bitmap, bytes));
        // Saving must return the loaded file byte for byte, including header fields and padding
        // that decoding does not need.
        EXPECT_EQ(SavedBytes(bitmap), bytes);
        const auto referenceBytes = c.sameAs ? MakeBmp(*c.sameAs) : bytes;
        const QImage reference =
            QImage::fromData(QByteArray(reinterpret_cast<const char*>(referenceBytes.data()),
                                        static_cast<qsizetype>(referenceBytes.size())),
                             "BMP");
        ASSERT_FALSE(reference.isNull());
        EXPECT_EQ(FirstDifference(bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height())),
                                  reference, c.tolerance),
                  "");
    }
}

// The save is checked with EXPECT because an ASSERT returns without a value, which a function
// returning QByteArray cannot do.
QByteArray Encoded(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return data;
}

// A small picture in which colour changes along both axes, so shifted or flipped output differs.
// The factors keep channels within a byte: red reaches 228, green 216, and blue falls from 200 to
// 80. Column 0 is fully transparent, to exercise alpha in the PNG.
QImage Sample() {
    QImage image(13, 7, QImage::Format_ARGB32);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 13; ++x) {
            image.setPixel(x, y, qRgba(x * 19, y * 36, 200 - x * 10, x == 0 ? 0 : 255));
        }
    }
    return image;
}

// Wraps encoded data as the pixels of a BMP: compression 4 marks a JPEG and 5 a PNG, with a bit
// count of 0 because the embedded image sets its own. The size is passed separately from the data
// so that a test can make the two disagree.
std::vector<std::uint8_t> Embedding(const QByteArray& data, std::uint32_t compression,
                                    std::int32_t width, std::int32_t height) {
    BmpParts parts;
    parts.width = width;
    parts.height = height;
    parts.bitsPerPixel = 0;
    parts.compression = compression;
    parts.imageSize = static_cast<std::uint32_t>(data.size());
    parts.pixels.assign(data.begin(), data.end());
    return MakeBmp(parts);
}

// The sample as a PNG whose header chunk claims width x height.
QByteArray PngClaiming(std::uint32_t width, std::uint32_t height) {
    // The call below names test:: to reach the helper of the enclosing namespace; unqualified, the
    // name would find this function first.
    const QByteArray png = Encoded(Sample(), "PNG");
    const std::vector<std::uint8_t> claiming =
        test::PngClaiming(std::vector<std::uint8_t>(png.begin(), png.end()), width, height);
    return QByteArray(reinterpret_cast<const char*>(claiming.data()),
                      static_cast<qsizetype>(claiming.size()));
}

TEST(BitmapCoverage, EmbeddedPngAndJpegShowAsQtReadsThem) {
    const QImage sample = Sample();
    for (const auto& [format, compression] :
         {std::pair{"PNG", std::uint32_t{5}}, std::pair{"JPEG", std::uint32_t{4}}}) {
        SCOPED_TRACE(format);
        const QByteArray data = Encoded(sample, format);
        const auto bytes = Embedding(data, compression, 13, 7);
        TBitmap bitmap;
        ASSERT_NO_THROW(LoadBitmap(bitmap, bytes));
        EXPECT_EQ(SavedBytes(bitmap), bytes);
        EXPECT_EQ(bitmap.Width(), 13);
        EXPECT_EQ(bitmap.Height(), 7);
        // The reference is decoded from the same encoded bytes, not taken from the sample, so
        // JPEG's losses and its missing alpha are in both pictures and a tolerance of 0 holds.
        const QImage reference = QImage::fromData(data, format);
        EXPECT_EQ(FirstDifference(bitmap.DecodeArea(QRect(0, 0, 13, 7)), reference, 0), "");
        // A part away from the origin must equal the same cut of the whole picture, which catches
        // an area offset that is ignored or applied twice.
        EXPECT_EQ(
            FirstDifference(bitmap.DecodeArea(QRect(4, 2, 5, 3)), reference.copy(4, 2, 5, 3), 0),
            "");
    }
}

TEST(BitmapCoverage, BrokenOrOversizedEmbeddedImagesAreRefused) {
    const QByteArray png = Encoded(Sample(), "PNG");
    // A file that must fail to load, the kind of error expected, and a piece of its message. The
    // piece shows that the intended check refused the file and not another one.
    struct Refusal {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool malformed;  // else unsupported
        const char* messagePart;
    };
    const Refusal cases[] = {
        {"header size differs from the image's", Embedding(png, 5, 12, 7), true, "13 x 7"},
        {"not a PNG at all", Embedding(QByteArray(40, 'x'), 5, 13, 7), true, "not one"},
        {"a PNG where a JPEG should be", Embedding(png, 4, 13, 7), true, "JPEG"},
        {"no data after the headers", Embedding(QByteArray(), 5, 13, 7), true, "missing"},
        {"more pixels than its data can hold", Embedding(PngClaiming(4000, 4000), 5, 4000, 4000),
         true, "more than its"},
        {"more pixels than a whole decode may hold",
         [] {
             // Enough data for the expansion limit, so that the pixel limit is what refuses it.
             QByteArray claiming = PngClaiming(9000, 9000);
             // 81 million pixels over some 80,000 bytes is about 1,000 pixels a byte. The zeros
             // follow the complete PNG, so its chunks stay as they were.
             claiming.append(QByteArray(80000, '\0'));
             return Embedding(claiming, 5, 9000, 9000);
         }(),
         false, "larger than this program decodes"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        TBitmap bitmap;
        // A good picture is loaded first, so that the width checked at the end shows whether the
        // failed load disturbed it.
        LoadBitmap(bitmap, MakeBmp24(2, 2, 2835, 2835));
        try {
            LoadBitmap(bitmap, c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const MalformedFileError& error) {
            EXPECT_TRUE(c.malformed) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
                << error.what();
        } catch (const UnsupportedFormatError& error) {
            EXPECT_FALSE(c.malformed) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(bitmap.Width(), 2);  // the previous picture stays
    }
}

// An image whose header reads well but whose data breaks off is refused on load, with a clear
// error, so that drawing never meets it.
TEST(BitmapCoverage, EmbeddedImageCutShortIsRefusedOnLoad) {
    QByteArray png = Encoded(Sample(), "PNG");
    // The closing IEND chunk takes 12 bytes; the other 8 are the preceding chunk's 4-byte checksum
    // and the last 4 bytes of its data. The size in the PNG's header still matches 13 x 7, so only
    // the data can cause the refusal.
    png.truncate(png.size() - 20);  // into the last data chunk
    TBitmap bitmap;
    EXPECT_THROW(LoadBitmap(bitmap, Embedding(png, 5, 13, 7)), MalformedFileError);
    EXPECT_TRUE(bitmap.Empty());
}

}  // namespace
}  // namespace bmpdpi::test

/*
 * Builds icon files byte by byte, or reads stored ones, loads them into a TIcon and checks the
 * chosen entry, the pixels, the transparency and the saved bytes. MakeDibImage makes one image,
 * QuarterIcon fills it with a known pattern, and MakeIcon puts a directory in front of a list of
 * such images. The refusal test starts from a valid file and changes a few bytes per case, keeping
 * one loaded icon throughout to show that a failed load leaves it as it was.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "ReferenceImage.h"
#include "formats/core/Errors.h"
#include "formats/icon/IconFormat.h"
#include "platform/icon/Icon.h"
#include "resolution/GraphicDpi.h"

namespace bmpdpi {
namespace {

const std::string kDataDir = std::string(BMPDPI_TEST_DATA_DIR) + "/icon/";

// Little-endian, and bits above the low 16 are dropped: 0x1234 becomes 34 12.
void Append16(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    Append16(bytes, value & 0xFFFF);
    Append16(bytes, value >> 16);
}

// One BMP-stored icon image: BITMAPINFOHEADER with the doubled height, palette, XOR rows and
// AND mask rows, both bottom-up. colourAt gives palette indices (up to 8 bits) or 0xAARRGGBB.
std::vector<std::uint8_t> MakeDibImage(int width, int height, int bitsPerPixel,
                                       const std::vector<std::uint32_t>& palette,
                                       const std::function<std::uint32_t(int, int)>& colourAt,
                                       const std::function<bool(int, int)>& maskedAt) {
    std::vector<std::uint8_t> image;
    Append32(image, 40);
    Append32(image, static_cast<std::uint32_t>(width));
    // The height field counts the rows of the colour image and the mask together, so an image 8
    // rows high stores 16.
    Append32(image, static_cast<std::uint32_t>(height * 2));
    Append16(image, 1);
    Append16(image, static_cast<std::uint32_t>(bitsPerPixel));
    // Compression 0 means plain uncompressed rows. The image size that follows may then be 0.
    Append32(image, 0);
    Append32(image, 0);
    Append32(image, 0);
    Append32(image, 0);
    // The number of palette entries that follow the header, 0 for images without a palette. A
    // reader needs it to find where the pixel rows begin.
    Append32(image, static_cast<std::uint32_t>(palette.size()));
    Append32(image, 0);
    for (std::uint32_t colour : palette) {
        // Written low byte first, 0xRRGGBB comes out as blue, green, red and a zero byte, the
        // order of a BMP palette.
        Append32(image, colour & 0x00FFFFFF);
    }
    // Rows are padded to a multiple of 4 bytes. A row of 8 pixels at 24 bits has 192 bits: (192 +
    // 31) / 32 * 4 = 24 bytes. At 1 bit it still takes 4.
    const int stride = (width * bitsPerPixel + 31) / 32 * 4;
    for (int row = height - 1; row >= 0; --row) {
        std::vector<std::uint8_t> line(static_cast<std::size_t>(stride), 0);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = colourAt(x, row);
            if (bitsPerPixel <= 8) {
                const int bit = x * bitsPerPixel;
                // The leftmost pixel takes the highest bits of its byte. At 4 bits, x = 0 is
                // shifted by 4 and x = 1 by 0. The |= keeps the pixels already packed into the
                // same byte.
                line[static_cast<std::size_t>(bit / 8)] |=
                    static_cast<std::uint8_t>(value << (8 - bitsPerPixel - bit % 8));
            } else {
                // Low byte first gives blue, green, red and, at 32 bits, the fourth byte with the
                // alpha.
                for (int channel = 0; channel < bitsPerPixel / 8; ++channel) {
                    line[static_cast<std::size_t>(x * bitsPerPixel / 8 + channel)] =
                        static_cast<std::uint8_t>(value >> (8 * channel));
                }
            }
        }
        image.insert(image.end(), line.begin(), line.end());
    }
    // The mask has 1 bit per pixel whatever the colour depth, with the same padding to 4 bytes.
    const int maskStride = (width + 31) / 32 * 4;
    for (int row = height - 1; row >= 0; --row) {
        std::vector<std::uint8_t> line(static_cast<std::size_t>(maskStride), 0);
        for (int x = 0; x < width; ++x) {
            if (maskedAt(x, row)) {
                // A set bit hides the pixel. The highest bit is the leftmost, so x = 3 sets 0x10.
                line[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
        image.insert(image.end(), line.begin(), line.end());
    }
    return image;
}

// An icon file: the directory, then the images in order.
std::vector<std::uint8_t> MakeIcon(const std::vector<std::vector<std::uint8_t>>& images,
                                   std::uint16_t type = ico::kTypeIcon) {
    std::vector<std::uint8_t> file;
    Append16(file, 0);
    Append16(file, type);
    Append16(file, static_cast<std::uint32_t>(images.size()));
    // The first image starts right behind the directory of 6 bytes plus 16 per entry; with two
    // images that is at 38. Each later offset adds the size of the image before it.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const auto& image : images) {
        file.insert(file.end(), {16, 16, 0, 0});  // the directory's sizes lose to the image's
        Append16(file, 1);
        // Every entry claims 32 bits, whatever its image holds, so a test that expects the deepest
        // image to be chosen depends on the images' own headers.
        Append16(file, 32);
        Append32(file, static_cast<std::uint32_t>(image.size()));
        Append32(file, offset);
        offset += static_cast<std::uint32_t>(image.size());
    }
    for (const auto& image : images) {
        file.insert(file.end(), image.begin(), image.end());
    }
    return file;
}

// Two colours in quarters, the top-left quarter masked out.
std::vector<std::uint8_t> QuarterIcon(int bitsPerPixel, int size = 8) {
    const std::vector<std::uint32_t> palette =
        bitsPerPixel <= 8 ? std::vector<std::uint32_t>{0x000000, 0xFF0000, 0x00FF00}
                          : std::vector<std::uint32_t>{};
    const int half = size / 2;
    return MakeDibImage(
        size, size, bitsPerPixel, palette,
        [&](int x, int y) -> std::uint32_t {
            // True in the top-left and bottom-right quarters. With the top-left masked out, the
            // visible ones are green at top right and bottom left, and red at bottom right.
            const bool red = (x < half) == (y < half);
            if (bitsPerPixel <= 8) {
                return red ? 1 : 2;
            }
            // The fourth byte stays 0, so at 32 bits the image carries no alpha and the mask has
            // to decide.
            return red ? 0xFF0000 : 0x00FF00;
        },
        [&](int x, int y) { return x < half && y < half; });
}

// The conversion makes the result plain alpha and colour, whatever format the icon holds its image
// in.
QRgb PixelOf(const TIcon& icon, int x, int y) {
    return icon.Image().convertToFormat(QImage::Format_ARGB32).pixel(x, y);
}

TEST(IconFormat, FilesWrittenByImageMagickAndPillowLoadSaveUnchangedAndDrawLikeTheReference) {
    struct Case {
        const char* name;
        int width;
        int height;
        std::size_t entries;
        std::size_t drawn;
    };
    // In the Pillow files the largest image is entry 2, so simply taking the first entry would
    // fail here.
    for (const Case& c :
         {Case{"imagemagick-32bit-48-32-16", 48, 48, 3, 0},
          Case{"imagemagick-png256-and-16", 256, 256, 2, 0},
          Case{"imagemagick-4bit-32", 32, 32, 1, 0}, Case{"pillow-png-64-32-16", 64, 64, 3, 2},
          Case{"pillow-bmp-64-32-16", 64, 64, 3, 2}}) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = test::ReadFileBytes(kDataDir + c.name + ".ico");
        TIcon icon;
        test::LoadBytes(icon, bytes);
        EXPECT_EQ(icon.Width(), c.width);
        EXPECT_EQ(icon.Height(), c.height);
        EXPECT_EQ(icon.EntryCount(), c.entries);
        EXPECT_EQ(icon.DrawnEntry(), c.drawn);
        // The whole file must come back, including the entries that are not drawn.
        EXPECT_EQ(test::SavedBytes(icon), bytes);
        const QImage rendering = test::Render(icon);
        test::KeepRendering(rendering, c.name);
        const QImage reference(QString::fromStdString(kDataDir + c.name + ".reference.png"));
        // An ASSERT leaves the test function, so a reference that cannot be read also ends the
        // remaining cases.
        ASSERT_FALSE(reference.isNull());
        // Lets small rounding differences of up to 2 pass.
        const test::ImageDifference difference = test::Compare(rendering, reference, 2);
        EXPECT_TRUE(difference.sameSize);
        EXPECT_EQ(difference.pixelsOverTolerance, 0)
            << "largest channel difference " << difference.maxChannelDifference << " at "
            << difference.worstAt.x() << ", " << difference.worstAt.y();
    }
}

TEST(IconFormat, MaskAndAlphaDecideTransparency) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        QRgb expectedMasked;
    };
    // A 32-bit image with alpha keeps it (the mask is ignored); with all-zero fourth bytes the
    // mask decides.
    const std::vector<std::uint8_t> withAlpha = MakeDibImage(
        4, 4, 32, {}, [](int x, int) { return x < 2 ? 0x800000FFu : 0xFF00FF00u; },
        [](int, int) { return true; });
    for (const Case& c : {Case{"1-bit", QuarterIcon(1), 0}, Case{"4-bit", QuarterIcon(4), 0},
                          Case{"8-bit", QuarterIcon(8), 0}, Case{"24-bit", QuarterIcon(24), 0},
                          Case{"32-bit without alpha", QuarterIcon(32), 0}}) {
        SCOPED_TRACE(c.name);
        TIcon icon;
        test::LoadBytes(icon, MakeIcon({c.image}));
        ASSERT_EQ(icon.Width(), 8);
        ASSERT_EQ(icon.Height(), 8);
        // (0, 0) and (3, 3) are opposite corners of the masked quarter, so a mask that is shifted
        // or has the wrong size is noticed.
        EXPECT_EQ(PixelOf(icon, 0, 0), c.expectedMasked) << "masked";
        EXPECT_EQ(PixelOf(icon, 3, 3), c.expectedMasked) << "masked";
        if (std::string(c.name) == "1-bit") {
            // One bit reaches only the first two palette entries: black and red.
            EXPECT_EQ(PixelOf(icon, 4, 0), qRgb(255, 0, 0));
            continue;
        }
        EXPECT_EQ(PixelOf(icon, 4, 0), qRgb(0, 255, 0)) << "top right";
        EXPECT_EQ(PixelOf(icon, 7, 7), qRgb(255, 0, 0)) << "bottom right";
        // If the rows were read upside down, the masked quarter would be here and the pixel would
        // be transparent.
        EXPECT_EQ(PixelOf(icon, 0, 4), qRgb(0, 255, 0)) << "bottom left";
    }
    TIcon icon;
    test::LoadBytes(icon, MakeIcon({withAlpha}));
    EXPECT_EQ(qAlpha(PixelOf(icon, 0, 0)), 0x80);
    EXPECT_EQ(PixelOf(icon, 3, 3), qRgba(0, 255, 0, 255));
}

TEST(IconFormat, DrawsTheLargestImageThenTheDeepestAtItsOwnSizeAndPlace) {
    const std::vector<std::uint8_t> small8 = QuarterIcon(8, 8);
    const std::vector<std::uint8_t> large4 = QuarterIcon(4, 16);
    const std::vector<std::uint8_t> large24 = QuarterIcon(24, 16);
    struct Case {
        std::vector<std::vector<std::uint8_t>> images;
        std::size_t drawn;
    };
    // Size comes before depth: the 4-bit image of 16 pixels beats the 8-bit one of 8. Depth
    // decides between equal sizes, wherever the deeper image stands, and between equal images the
    // first is drawn.
    for (const Case& c : {Case{{small8, large4, large24}, 2}, Case{{large24, large4}, 0},
                          Case{{large4, small8}, 0}, Case{{large4, large4}, 0}}) {
        TIcon icon;
        test::LoadBytes(icon, MakeIcon(c.images));
        EXPECT_EQ(icon.DrawnEntry(), c.drawn);
        EXPECT_EQ(icon.Width(), 16);
    }
    TIcon icon;
    test::LoadBytes(icon, MakeIcon({large24}));
    // Drawn from (5, 3), 16 pixels cover columns 5 to 20 and rows 3 to 18, so column 21 must stay
    // empty although the canvas goes on to 29.
    const QImage canvas = test::Render(icon, {5, 3}, {30, 30});
    EXPECT_EQ(canvas.pixel(5, 3), 0u) << "masked corner stays transparent";
    EXPECT_EQ(canvas.pixel(5 + 8, 3), qRgb(0, 255, 0));
    EXPECT_EQ(canvas.pixel(5 + 15, 3 + 15), qRgb(255, 0, 0));
    EXPECT_EQ(canvas.pixel(5 + 16, 3 + 15), 0u) << "nothing beyond its own size";
}

TEST(IconFormat, CursorsAndImagesWithoutTheirMaskOpen) {
    TIcon cursor;
    test::LoadBytes(cursor, MakeIcon({QuarterIcon(24)}, ico::kTypeCursor));
    EXPECT_EQ(cursor.Width(), 8);
    std::vector<std::uint8_t> noMask = QuarterIcon(24);
    // The mask comes last in the image, so shortening removes exactly that. MakeIcon then records
    // the shorter size, and the directory still agrees with the file.
    noMask.resize(noMask.size() - 8 * 4);  // the AND mask is 8 rows of 4 bytes
    TIcon icon;
    test::LoadBytes(icon, MakeIcon({noMask}));
    // This corner is red but hidden when the mask is there.
    EXPECT_EQ(PixelOf(icon, 0, 0), qRgb(255, 0, 0)) << "without a mask every pixel shows";
}

// Each case states which of two exceptions it expects: malformed for files that contradict
// themselves, unsupported for ones beyond what the loader handles. An exception of another type is
// not caught and fails the test.
TEST(IconFormat, BrokenFilesAreRefusedClearlyAndKeepThePreviousIcon) {
    const std::vector<std::uint8_t> good = MakeIcon({QuarterIcon(24)});
    const std::vector<std::uint8_t> png =
        test::ReadFileBytes(kDataDir + "imagemagick-png256-and-16.ico");
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> base;
        Edit edit;
        bool malformed;  // else unsupported
    };
    // The image's own fields follow from here: width at +4, height at +8, compression at +16,
    // palette count at +32. In the directory entry, the size is at 6 + 8 and the offset at 6 + 12.
    const std::size_t image = 6 + 16;  // where the first image starts in `good`
    // Some edits break two rules, which fixes the order of the checks. 600 entries also run past
    // the end of the 286 byte file, and a width of 5000 also needs more pixels than there are, yet
    // both must be reported as unsupported. In the overflow case, offset 0xFFFFFFF0 plus the size
    // 264 wraps in 32 bits to 248, which would seem to lie inside the file.
    const Case cases[] = {
        {"shorter than the directory", good, [](auto& f) { f.resize(5); }, true},
        {"reserved field set", good, [](auto& f) { f[0] = 1; }, true},
        {"type 3", good, [](auto& f) { f[2] = 3; }, true},
        {"no images", good, [](auto& f) { f[4] = 0; }, true},
        {"more images than supported", good, [](auto& f) { test::PutU16(f, 4, 600); }, false},
        {"directory past the end", good, [](auto& f) { f[4] = 40; }, true},
        {"image of 0 bytes", good, [](auto& f) { test::PutU32(f, 6 + 8, 0); }, true},
        {"image inside the directory", good, [](auto& f) { test::PutU32(f, 6 + 12, 10); }, true},
        {"image past the end", good, [](auto& f) { test::PutU32(f, 6 + 8, 100000); }, true},
        {"offset and size overflow", good, [](auto& f) { test::PutU32(f, 6 + 12, 0xFFFFFFF0u); },
         true},
        {"unknown header size", good, [&](auto& f) { test::PutU32(f, image, 200); }, false},
        {"header longer than the image", good,
         [&](auto& f) {
             test::PutU32(f, 6 + 8, 30);
             f.resize(image + 30);
         },
         true},
        {"zero width", good, [&](auto& f) { test::PutU32(f, image + 4, 0); }, true},
        {"height of one row for image and mask", good,
         [&](auto& f) { test::PutU32(f, image + 8, 1); }, true},
        {"top-down rows", good, [&](auto& f) { test::PutU32(f, image + 8, 0xFFFFFFF0u); }, true},
        {"wider than supported", good, [&](auto& f) { test::PutU32(f, image + 4, 5000); }, false},
        {"width at the 32-bit limit", good,
         [&](auto& f) { test::PutU32(f, image + 4, 0x7FFFFFFF); }, false},
        {"RLE compression", good, [&](auto& f) { test::PutU32(f, image + 16, 1); }, false},
        {"pixels past the image", good, [&](auto& f) { test::PutU32(f, image + 4, 64); }, true},
        {"palette past the image", good, [&](auto& f) { test::PutU32(f, image + 32, 5000); }, true},
        {"PNG cut inside its header", png, [](auto& f) { test::PutU32(f, 6 + 8, 20); }, true},
        {"PNG whose data is damaged", png,
         [](auto& f) {
             const std::uint32_t at = test::GetU32(f, 6 + 12);
             // The PNG signature and header chunk take the first 33 bytes, so starting at 40
             // leaves the dimensions readable and the failure has to come from decoding the data.
             for (std::uint32_t i = at + 40; i < at + 400; ++i) f[i] ^= 0x5A;
         },
         true},
        {"PNG larger than supported", png,
         [](auto& f) {
             // IHDR width, big-endian: 65536
             const std::uint32_t width = test::GetU32(f, 6 + 12) + 16;
             // The width follows the 8 byte signature and the chunk's length and type, hence + 16.
             // The chunk's checksum is not renewed, so the size has to be judged before the image
             // is decoded.
             f[width] = 0;
             f[width + 1] = 1;
             f[width + 2] = 0;
             f[width + 3] = 0;
         },
         false},
    };
    // Loaded once and shared by the cases: each failed load must leave it intact for the next one.
    TIcon icon;
    test::LoadBytes(icon, good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.base;
        c.edit(bytes);
        try {
            test::LoadBytes(icon, bytes);
            ADD_FAILURE() << "loaded";
        } catch (const MalformedFileError& error) {
            EXPECT_TRUE(c.malformed) << error.what();
            // A very short or empty message would tell the user too little.
            EXPECT_GT(std::string(error.what()).size(), 20u);
        } catch (const UnsupportedFormatError& error) {
            EXPECT_FALSE(c.malformed) << error.what();
            EXPECT_GT(std::string(error.what()).size(), 20u);
        }
        EXPECT_EQ(test::SavedBytes(icon), good);
        EXPECT_EQ(icon.Width(), 8);
    }
}

TEST(IconPicture, AnEmptyFileGivesAnEmptyIcon) {
    TIcon icon;
    // Zero bytes count as a valid empty icon, not as a malformed file, and saving gives zero bytes
    // again.
    test::LoadBytes(icon, {});
    EXPECT_TRUE(icon.Empty());
    EXPECT_EQ(icon.Width(), 0);
    EXPECT_TRUE(test::SavedBytes(icon).empty());
    EXPECT_EQ(GetGraphicDpi(icon), 0);
}

}  // namespace
}  // namespace bmpdpi

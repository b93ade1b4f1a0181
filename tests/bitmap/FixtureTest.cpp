// The committed fixtures of tests/data/bmp show the pixels the format gives them, and every
// input that fuzzing once found to misbehave (tests/data/bmp/regressions) now opens or is
// refused cleanly.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include "BitmapTestSupport.h"
#include "BmpBuilder.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {
namespace {

constexpr QRgb T = 0;  // not written by any run-length code
constexpr QRgb C0 = 0xFF101010;
constexpr QRgb C1 = 0xFFFF0000;
constexpr QRgb C2 = 0xFF00FF00;
constexpr QRgb C3 = 0xFF0000FF;

// The height is left out because it follows from the list: 21 colours at a width of 7 make three
// rows.
struct Fixture {
    const char* name;
    int width;
    std::vector<QRgb> expected;  // top row first
};

TEST(Fixtures, EachShowsThePixelsItsFormatGives) {
    const Fixture fixtures[] = {
        {"os2-16byte-header.bmp", 4, {C3, C2, C1, C0, C0, C1, C2, C3}},
        {"rle8-delta.bmp", 8, {T, T, T, T, T, T,  T,  T,  C3, C3, C3, C3, C3, C3, C3, C3,
                               T, T, T, T, T, C2, C3, C2, C1, C1, C1, T,  T,  T,  T,  T}},
        {"rle4-delta.bmp", 7, {T, T, T, C1, C2, C3, C0, T,  T,  T, T,
                               T, T, T, C1, C2, C1, C2, C1, C2, C1}},
        {"rle24-os2.bmp",
         3,
         {0xFF030201, 0xFF060504, 0xFF090807, 0xFF302010, 0xFF302010, 0xFF302010}},
        // Linear 0.5 is sRGB 188; alpha is linear, 0.5 is 128.
        {"rgba64.bmp", 3, {0x80FFBC00, 0xFFFFBCBC, 0xFFFFBCFF, 0x8000BC00, 0xFF00BCBC, 0xFF00BCFF}},
        {"alpha-bitfields.bmp", 2, {0x400000FF, 0x00FFFFFF, 0x80FF0000, 0xFF00FF00}},
        {"argb4444-v5.bmp", 2, {0x88FF0000, 0xFF00FF00}},
        {"embedded-png.bmp", 3, {C1, C2, C3, C1, C2, C3}},
    };
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const auto bytes = ReadFileBytes(TestDataPath(std::string("bmp/") + fixture.name));
        TBitmap bitmap;
        ASSERT_NO_THROW(LoadBitmap(bitmap, bytes));
        EXPECT_EQ(SavedBytes(bitmap), bytes);
        ASSERT_EQ(bitmap.Width(), fixture.width);
        // With the width already matched, an equal area proves the height too, and keeps the index
        // below within the list.
        ASSERT_EQ(static_cast<std::size_t>(bitmap.Width() * bitmap.Height()),
                  fixture.expected.size());
        // The lists hold non-premultiplied ARGB, such as 0x80FF0000 for a half-transparent red, so
        // the image is brought to that format before pixel() reads it.
        const QImage decoded = bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height()))
                                   .convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < bitmap.Height(); ++y) {
            for (int x = 0; x < bitmap.Width(); ++x) {
                // Colours are listed row by row from the top, so at width 4 the pixel (1, 1) is
                // entry 5.
                EXPECT_EQ(decoded.pixel(x, y),
                          fixture.expected[static_cast<std::size_t>(y * fixture.width + x)])
                    << x << "," << y;
            }
        }
    }
}

// Only the two refusal errors are caught: any other exception leaves the loop and fails the test.
// An input that opens must also save back unchanged and get through two draws, whose pixels are
// not compared.
TEST(Fixtures, FuzzRegressionsOpenOrAreRefusedCleanly) {
    const QDir folder(QString::fromStdString(TestDataPath("bmp/regressions")));
    for (const QString& name : folder.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        // Hidden files in the folder are not inputs.
        if (name.startsWith('.')) {
            continue;
        }
        SCOPED_TRACE(name.toStdString());
        const auto bytes = ReadFileBytes(folder.filePath(name).toStdString());
        TBitmap bitmap;
        try {
            LoadBitmap(bitmap, bytes);
        } catch (const MalformedFileError&) {
            continue;
        } catch (const UnsupportedFormatError&) {
            continue;
        }
        EXPECT_EQ(SavedBytes(bitmap), bytes);
        QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&canvas);
        bitmap.Draw(painter, QPoint(0, 0));
        // The first draw shows the picture's top-left corner, this one its bottom-right: a width
        // of 100 puts the left edge at 64 - 100 = -36, so that columns 36 to 99 land on the
        // canvas.
        bitmap.Draw(painter, QPoint(64 - bitmap.Width(), 64 - bitmap.Height()));
    }
}

}  // namespace
}  // namespace bmpdpi::test

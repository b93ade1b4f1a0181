// Drawing decodes only the part of a picture that shows, so that a huge file costs no more to
// show its corner than a small one.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "BitmapTestSupport.h"
#include "BmpBuilder.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {
namespace {

// Pictures larger than a whole decode may be (bmp::kMaxDecodedPixels): drawing their corner
// works only if the corner alone is decoded.
std::vector<std::uint8_t> HugeOneBitPicture() {
    BmpParts parts;
    parts.width = 9000;
    parts.height = 9000;
    parts.bitsPerPixel = 1;
    parts.palette = PaletteBytes({0x000000, 0xFFFFFF});
    const std::size_t stride = (9000 + 31) / 32 * 4;
    parts.pixels.assign(stride * 9000, 0);
    // A white pixel at the top-left corner (the last row stored) and one at (1, 1).
    parts.pixels[stride * 8999] = 0x80;
    parts.pixels[stride * 8998] = 0x40;
    return MakeBmp(parts);
}

std::vector<std::uint8_t> HugeRunLengthPicture() {
    BmpParts parts;
    parts.width = bmp::kMaxWidthPixels;
    parts.height = bmp::kMaxHeightPixels;
    parts.bitsPerPixel = 8;
    parts.compression = bmp::kCompressionRle8;
    parts.palette = PaletteBytes({0x000000, 0xFF0000});
    // A delta to the top row, then a run of 3 red pixels there, then the end of the picture.
    parts.pixels = {0, 2, 0, 255};
    const std::int32_t rowsLeft = bmp::kMaxHeightPixels - 1 - 255;
    for (std::int32_t moved = 0; moved < rowsLeft; moved += 255) {
        const auto step = static_cast<std::uint8_t>(std::min(255, rowsLeft - moved));
        parts.pixels.insert(parts.pixels.end(), {0, 2, 0, step});
    }
    parts.pixels.insert(parts.pixels.end(), {3, 1, 0, 1});
    return MakeBmp(parts);
}

TEST(BitmapDraw, HugePicturesDrawTheirCornerWithoutAWholeDecode) {
    for (const auto& bytes : {HugeOneBitPicture(), HugeRunLengthPicture()}) {
        TBitmap bitmap;
        LoadBitmap(bitmap, bytes);
        EXPECT_GT(static_cast<std::uint64_t>(bitmap.Width()) *
                      static_cast<std::uint64_t>(bitmap.Height()),
                  bmp::kMaxDecodedPixels);
        EXPECT_THROW(bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height())), RangeError);
        QImage canvas(265, 177, QImage::Format_ARGB32);
        canvas.fill(Qt::blue);
        {
            QPainter painter(&canvas);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            bitmap.Draw(painter, QPoint(0, 0));
        }
        if (bitmap.Info().encoding == bmp::PixelEncoding::Indexed) {
            EXPECT_EQ(canvas.pixel(0, 0), 0xFFFFFFFFu);
            EXPECT_EQ(canvas.pixel(1, 1), 0xFFFFFFFFu);
            EXPECT_EQ(canvas.pixel(1, 0), 0xFF000000u);
            EXPECT_EQ(canvas.pixel(264, 176), 0xFF000000u);
        } else {
            EXPECT_EQ(canvas.pixel(0, 0), 0xFFFF0000u);
            EXPECT_EQ(canvas.pixel(2, 0), 0xFFFF0000u);
            EXPECT_EQ(qAlpha(canvas.pixel(3, 0)), 0);
            EXPECT_EQ(qAlpha(canvas.pixel(0, 1)), 0);
        }
    }
}

// Drawn at an offset, under a clip, or shifted off the canvas, every pixel that shows is the one
// DecodeArea gives for that place.
TEST(BitmapDraw, ClippedAndShiftedDrawsShowTheRightPixels) {
    const auto bytes = MakeBmp24(57, 33, 2835, 2835);
    TBitmap bitmap;
    LoadBitmap(bitmap, bytes);
    const QImage whole = bitmap.DecodeArea(QRect(0, 0, 57, 33));
    struct Case {
        QPoint topLeft;
        QRect clip;  // empty: no clip
        QPointF translation;
    };
    const Case cases[] = {
        {{0, 0}, {}, {}},
        {{-20, -10}, {}, {}},
        {{30, 20}, {}, {}},
        {{5, 5}, {10, 12, 7, 9}, {}},
        {{0, 0}, {}, {-11.0, -4.0}},
        {{3, 2}, {0, 0, 20, 20}, {4.0, 6.0}},
    };
    for (const Case& c : cases) {
        QImage canvas(40, 30, QImage::Format_ARGB32);
        canvas.fill(0xFF123456u);
        {
            QPainter painter(&canvas);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.translate(c.translation);
            if (!c.clip.isEmpty()) {
                painter.setClipRect(c.clip);
            }
            bitmap.Draw(painter, c.topLeft);
            bitmap.Draw(painter, c.topLeft);  // a repaint of the same view
        }
        const QPoint origin = c.topLeft + c.translation.toPoint();
        const QRect clipOnCanvas =
            c.clip.isEmpty() ? canvas.rect() : c.clip.translated(c.translation.toPoint());
        for (int y = 0; y < canvas.height(); ++y) {
            for (int x = 0; x < canvas.width(); ++x) {
                const QPoint inPicture = QPoint(x, y) - origin;
                const bool shows = whole.rect().contains(inPicture) && clipOnCanvas.contains(x, y);
                const QRgb expected = shows ? whole.pixel(inPicture) : 0xFF123456u;
                ASSERT_EQ(canvas.pixel(x, y), expected) << x << "," << y;
            }
        }
    }
}

TEST(BitmapDraw, EmptyBitmapDrawsNothingAndDecodesTransparent) {
    TBitmap bitmap;
    QImage canvas(8, 8, QImage::Format_ARGB32);
    canvas.fill(0xFF00FF00u);
    {
        QPainter painter(&canvas);
        bitmap.Draw(painter, QPoint(0, 0));
    }
    EXPECT_EQ(canvas.pixel(3, 3), 0xFF00FF00u);
    EXPECT_EQ(qAlpha(bitmap.DecodeArea(QRect(0, 0, 4, 4)).pixel(1, 1)), 0);
}

}  // namespace
}  // namespace bmpdpi::test

/*
 * Draws small images onto transparent canvases through gdi::DrawStretchedImage and checks which
 * source pixel lands on which device pixel. Expected colours are either worked out by hand or
 * taken from Qt's own drawImage, and both routes pass through Drawn, so canvas and transform are
 * set up alike. The remaining tests cover the seams between bands, rotated mappings, and the
 * painter's state after the call.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTransform>
#include <cstdint>
#include <string>

#include "platform/gdi/StretchedImage.h"

namespace bmpdpi {
namespace {

// The four colours are opaque, so storing them premultiplied changes nothing and pixels can be
// compared exactly.
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kTransparent = 0x00000000;

// Red, green / blue, white quadrants, 4 x 3 pixels each, showing where each part of the source
// went. Large enough that a read past its end leaves its pixel buffer.
QImage Quadrants() {
    constexpr int kQuadrantWidth = 4;
    constexpr int kQuadrantHeight = 3;
    QImage image(2 * kQuadrantWidth, 2 * kQuadrantHeight, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Pixel (5, 1) is right but not bottom, so it is green.
            const bool right = x >= kQuadrantWidth;
            const bool bottom = y >= kQuadrantHeight;
            image.setPixel(x, y, bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed));
        }
    }
    return image;
}

// Premultiplied, as a window's backing store is: Qt's scaling blit into it is the one that
// fails on slivers.
QImage Canvas(int width, int height) {
    QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without the fill, untouched places could not be
    // compared with kTransparent.
    canvas.fill(Qt::transparent);
    return canvas;
}

enum class Drawer { kStretchedImage, kQt };

// The image drawn over destination under transform, by the stretching under test or by Qt's own
// drawImage (for comparison, in the cases where it is sound).
QImage Drawn(Drawer drawer, QSize canvasSize, const QTransform& transform,
             const QRectF& destination, const QImage& image) {
    QImage canvas = Canvas(canvasSize.width(), canvasSize.height());
    QPainter painter(&canvas);
    painter.setTransform(transform);
    if (drawer == Drawer::kStretchedImage) {
        gdi::DrawStretchedImage(painter, destination, image);
    } else {
        // With smoothing on, Qt would blend neighbouring source pixels and an exact comparison
        // would fail.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(destination, image);
    }
    painter.end();
    return canvas;
}

QImage Stretched(QSize canvasSize, const QTransform& transform, const QRectF& destination,
                 const QImage& image) {
    return Drawn(Drawer::kStretchedImage, canvasSize, transform, destination, image);
}

QImage DrawnByQt(QSize canvasSize, const QTransform& transform, const QRectF& destination,
                 const QImage& image) {
    return Drawn(Drawer::kQt, canvasSize, transform, destination, image);
}

// Both images must have the same size, as the loops are bounded by first alone.
std::int64_t PixelsDiffering(const QImage& first, const QImage& second) {
    std::int64_t count = 0;
    for (int y = 0; y < first.height(); ++y) {
        for (int x = 0; x < first.width(); ++x) {
            count += first.pixel(x, y) != second.pixel(x, y) ? 1 : 0;
        }
    }
    return count;
}

// In the "enlarged" case 8 source columns cover 40 device pixels, 5 each. Device column 29 has its
// centre at 29.5, and (29.5 - 10) / 5 = 3.9 gives source column 3, the last red one; column 30
// gives 4.1 and so the right half.
TEST(StretchedImage, EachDevicePixelTakesTheSourcePixelUnderItsCentre) {
    struct Check {
        int x;
        int y;
        QRgb expected;
    };
    struct Case {
        const char* name;
        QTransform transform;
        QRectF destination;
        std::vector<Check> checks;
    };
    // Checks sit on both sides of an edge where possible. A width of 2 from 10.6 spans 10.6 to
    // 12.6, which holds the centres 11.5 and 12.5, so columns 11 and 12 are drawn and 10 and 13
    // are not. The sliver spans 37.42 to 37.80 across, which holds the centre of column 37, but
    // its lower edge is at 0.38, above the centre of row 0, so nothing is drawn. The huge
    // destination has its middle at 20, where the colours change.
    const Case cases[] = {
        {"enlarged",
         QTransform(),
         {10, 10, 40, 40},
         {{10, 10, kRed},
          {49, 10, kGreen},
          {10, 49, kBlue},
          {49, 49, kWhite},
          {9, 9, kTransparent},
          {50, 50, kTransparent},
          {29, 29, kRed},
          {30, 30, kWhite}}},
        {"a transform that scales and moves",
         QTransform::fromTranslate(5, 5).scale(4, 2),
         {0, 0, 10, 20},
         {{5, 5, kRed}, {44, 5, kGreen}, {5, 44, kBlue}, {44, 44, kWhite}, {45, 45, kTransparent}}},
        {"y axis turned upwards: the image shows mirrored top to bottom",
         QTransform(1, 0, 0, -1, 0, 60),
         {10, 10, 40, 40},
         {{10, 49, kRed}, {49, 49, kGreen}, {10, 10, kBlue}, {49, 10, kWhite}}},
        {"x axis turned leftwards",
         QTransform(-1, 0, 0, 1, 60, 0),
         {10, 10, 40, 40},
         {{49, 10, kRed}, {10, 10, kGreen}, {49, 49, kBlue}, {10, 49, kWhite}}},
        {"partly outside the device: only the part inside is drawn",
         QTransform(),
         {-40, -40, 80, 80},
         {{0, 0, kWhite}, {39, 39, kWhite}, {40, 40, kTransparent}}},
        {"ends between pixel centres",
         QTransform(),
         {10.6, 10.4, 2, 2},
         {{10, 10, kTransparent},
          {11, 10, kRed},
          {12, 11, kWhite},
          {13, 11, kTransparent},
          {11, 12, kTransparent}}},
        {"a sliver narrower than a pixel, flipped and mostly above the device",
         QTransform(0.37795275590551186, 0, 0, -0.37795275590551186, 0, 0),
         {99, -1, 1, 256},
         {{37, 0, kTransparent}, {38, 0, kTransparent}}},
        {"far too large to hold: the device is filled without holding the stretched image",
         QTransform(),
         {-1e12, -1e12, 2e12 + 40, 2e12 + 40},
         {{0, 0, kRed}, {19, 19, kRed}, {20, 19, kGreen}, {20, 20, kWhite}, {59, 59, kWhite}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage canvas = Stretched({60, 60}, c.transform, c.destination, Quadrants());
        for (const Check& check : c.checks) {
            EXPECT_EQ(canvas.pixel(check.x, check.y), check.expected)
                << "at " << check.x << ", " << check.y;
        }
    }
}

TEST(StretchedImage, DrawsWhatQtDrawsWhereQtIsSound) {
    QImage gradient(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < gradient.height(); ++y) {
        for (int x = 0; x < gradient.width(); ++x) {
            // The factors keep each channel within 255 and give every source pixel its own colour,
            // so a pixel taken from the wrong place shows up.
            gradient.setPixel(x, y, qRgba(x * 40, y * 60, 200, 255));
        }
    }
    struct Case {
        const char* name;
        QTransform transform;
        QRectF destination;
    };
    // In these cases no device pixel centre falls on the border between two source pixels, so
    // there is no tie that the two drawers could break differently. Shrinking 7 columns to 3
    // samples at 1.17, 3.5 and 5.83.
    const Case cases[] = {
        {"whole multiples", QTransform(), {3, 4, 21, 15}},
        {"shrunk", QTransform(), {0, 0, 3, 2}},
        {"scaled by the mapping", QTransform::fromScale(2.5, 1.5), {4, 4, 14, 10}},
        {"unscaled", QTransform::fromTranslate(2, 3), {0, 0, 7, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixelsDiffering(Stretched({64, 48}, c.transform, c.destination, gradient),
                                  DrawnByQt({64, 48}, c.transform, c.destination, gradient)),
                  0);
    }
}

TEST(StretchedImage, LargeDestinationsAreDrawnInBandsThatMeetExactly) {
    // Rows of 1200 pixels: a band holds fewer rows than the 1000 drawn.
    constexpr int kWidth = 1200;
    constexpr int kHeight = 1000;
    // Stops the build if the band limit grows so far that this picture fits in one band. It also
    // keeps bandRows below kHeight.
    static_assert(std::int64_t{kWidth} * kHeight > gdi::kMaxStretchBandPixels);
    QImage stripes(1, 10, QImage::Format_ARGB32);
    for (int y = 0; y < stripes.height(); ++y) {
        stripes.setPixel(0, y, y % 2 == 0 ? kRed : kBlue);
    }
    const QImage canvas =
        Stretched({kWidth, kHeight}, QTransform(), QRectF(0, 0, kWidth, kHeight), stripes);
    // The last row of the first band and the first of the second are bandRows - 1 and bandRows; a
    // gap or shift at the seam would show there.
    const int bandRows = static_cast<int>(gdi::kMaxStretchBandPixels / kWidth);
    for (const int y : {0, bandRows - 1, bandRows, bandRows + 1, kHeight - 1}) {
        SCOPED_TRACE("row " + std::to_string(y));
        // Each of the 10 source rows covers 100 device rows, so row 250 belongs to source row 2,
        // which is red.
        const QRgb expected = (y / (kHeight / 10)) % 2 == 0 ? kRed : kBlue;
        EXPECT_EQ(canvas.pixel(0, y), expected);
        EXPECT_EQ(canvas.pixel(kWidth - 1, y), expected);
    }
}

TEST(StretchedImage, RotatedMappingsAreLeftToQt) {
    // Maps (x, y) to (60 - y, x), so the destination's corner (10, 10) goes to (50, 10).
    const QTransform quarterTurn = QTransform().translate(60, 0).rotate(90);
    const QImage canvas = Stretched({60, 60}, quarterTurn, {10, 10, 40, 40}, Quadrants());
    EXPECT_EQ(
        PixelsDiffering(canvas, DrawnByQt({60, 60}, quarterTurn, {10, 10, 40, 40}, Quadrants())),
        0);
    // Two blank canvases would also be equal, so this shows that something was drawn.
    EXPECT_EQ(canvas.pixel(40, 10), kRed) << "the top left corner turned to the top right";
}

TEST(StretchedImage, LeavesThePaintersStateAsItFoundIt) {
    QImage canvas = Canvas(20, 20);
    QPainter painter(&canvas);
    const QTransform mapping = QTransform::fromScale(2, 2);
    painter.setTransform(mapping);
    // Setting a window also switches on the view transform. Together with the mapping, 5 becomes 5
    // * 2 * 2 = 20, the full canvas.
    painter.setWindow(0, 0, 10, 10);
    gdi::DrawStretchedImage(painter, {0, 0, 5, 5}, Quadrants());
    EXPECT_EQ(painter.worldTransform(), mapping);
    EXPECT_TRUE(painter.viewTransformEnabled());
    EXPECT_EQ(painter.window(), QRect(0, 0, 10, 10));
}

}  // namespace
}  // namespace bmpdpi

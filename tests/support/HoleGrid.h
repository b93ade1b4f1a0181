#pragma once

#include <QImage>
#include <QRect>
#include <QRgb>
#include <cstdlib>
#include <vector>

namespace bmpdpi::test {

// Counts the opaque pixels of an area that are near a colour (antialiased edges differ a little).
inline int CountNear(const QImage& image, QRect area, QRgb colour) {
    constexpr int kMinAlpha = 200;
    constexpr int kChannelTolerance = 60;
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) > kMinAlpha &&
                std::abs(qRed(pixel) - qRed(colour)) < kChannelTolerance &&
                std::abs(qGreen(pixel) - qGreen(colour)) < kChannelTolerance &&
                std::abs(qBlue(pixel) - qBlue(colour)) < kChannelTolerance) {
                ++count;
            }
        }
    }
    return count;
}

// The clip of the metafile tests that draw many lines under a complex clip: a square picture cut
// into columns x rows cells, with a hole in every cell, inset from its edges, that nothing may be
// drawn into.
struct HoleGrid {
    static constexpr int kSide = 480;
    static constexpr int kColumns = 20;
    static constexpr int kRows = 10;
    static constexpr int kCellWidth = kSide / kColumns;
    static constexpr int kCellHeight = kSide / kRows;
    static constexpr int kInset = 8;

    static std::vector<QRect> Holes() {
        std::vector<QRect> holes;
        for (int row = 0; row < kRows; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                holes.emplace_back(column * kCellWidth + kInset, row * kCellHeight + kInset,
                                   kCellWidth - 2 * kInset, kCellHeight - 2 * kInset);
            }
        }
        return holes;
    }
    static int HolesDrawnInto(const QImage& image, QRgb colour) {
        int drawnInto = 0;
        for (const QRect& hole : Holes()) {
            drawnInto += CountNear(image, hole, colour) > 0 ? 1 : 0;
        }
        return drawnInto;
    }
    // A strip between two columns of holes, from top to bottom, that lines crossing the picture
    // cross.
    static QRect BetweenHoles() { return QRect(kCellWidth - kInset, 0, 2 * kInset, kSide); }
};

}  // namespace bmpdpi::test

/*
 * Moves BMP files between byte vectors and TBitmap through memory streams, and compares two images
 * pixel by pixel. A test loads a file's bytes, saves the bitmap again and can compare the two
 * vectors byte for byte. The image comparison returns text rather than a bool, so a failed check
 * against an empty string prints the place and both colours.
 */
#pragma once

#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bitmap/Bitmap.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi::test {

inline void LoadBitmap(TBitmap& bitmap, const std::vector<std::uint8_t>& bytes) {
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    // Loading is to start at the file's first byte, so the position goes back to 0 after the
    // write.
    stream.SetPosition(0);
    bitmap.LoadFromStream(stream);
}

inline std::vector<std::uint8_t> SavedBytes(const TBitmap& bitmap) {
    TMemoryStream stream;
    bitmap.SaveToStream(stream);
    const auto bytes = stream.Bytes();
    return {bytes.begin(), bytes.end()};
}

// The first pixel where two images differ by more than tolerance in a channel, as text; empty
// when they agree everywhere. Both are compared as non-premultiplied ARGB.
inline std::string FirstDifference(const QImage& actual, const QImage& expected, int tolerance) {
    // Checked first, as the loops below walk one image's size and read both at the same
    // coordinates.
    if (actual.size() != expected.size()) {
        return "sizes differ";
    }
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = e.pixel(x, y);
            const bool close = std::abs(qRed(p) - qRed(q)) <= tolerance &&
                               std::abs(qGreen(p) - qGreen(q)) <= tolerance &&
                               std::abs(qBlue(p) - qBlue(q)) <= tolerance &&
                               std::abs(qAlpha(p) - qAlpha(q)) <= tolerance;
            if (!close) {
                char text[96];
                std::snprintf(text, sizeof text, "at (%d, %d): %08X, expected %08X", x, y, p, q);
                return text;
            }
        }
    }
    return {};
}

}  // namespace bmpdpi::test

#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <cstdint>

namespace bmpdpi::gdi {

// Device pixels of the image drawn at once when it is stretched by hand: at most 4 MiB of
// pixels in memory whatever the size of the device.
constexpr std::int64_t kMaxStretchBandPixels = std::int64_t{1} << 20;

// Draws image stretched over destination (a normalised rectangle in the painter's coordinates),
// each device pixel taking the source pixel nearest its centre, as GDI's stretching without
// smoothing does. A transform that flips an axis mirrors the image along it.
//
// On raster devices with a transform that only scales and moves, the device pixels are picked
// here and drawn unscaled: Qt's own scaling blit reads past the end of the source image for some
// flipped destinations that cover a fraction of a device pixel, which a metafile can ask for.
// Other devices and transforms (rotations, shears) are left to QPainter::drawImage.
void DrawStretchedImage(QPainter& painter, const QRectF& destination, const QImage& image);

}  // namespace bmpdpi::gdi

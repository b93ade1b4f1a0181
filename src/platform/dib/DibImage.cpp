/*
 * Copies decoded DIB pixels into a QImage one row at a time.
 */
#include "platform/dib/DibImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace bmpdpi::dib {

QImage ImageFromPixels(const DibPixels& pixels) {
    QImage image(pixels.width, pixels.height,
                 pixels.hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull()) {
        return image;
    }
    for (int y = 0; y < pixels.height; ++y) {
        // The index is widened before the multiplication, so it cannot overflow an int; at width
        // 4, row 2 starts at element 8.
        std::copy_n(pixels.argb.begin() + static_cast<std::ptrdiff_t>(y) * pixels.width,
                    pixels.width, reinterpret_cast<std::uint32_t*>(image.scanLine(y)));
    }
    return image;
}

}  // namespace bmpdpi::dib

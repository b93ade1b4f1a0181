#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>
#include <span>

#include "platform/bmp/BmpFormat.h"

namespace bmpdpi {

// JPEG and PNG data inside a BMP file (compression 4 and 5), read with Qt's own image readers
// under the same limits as every other picture: bmp::kMaxDecodedPixels, and an allocation limit
// for the reader itself.

// Checks that the data is an image of the kind the header names and of the header's size,
// without decoding its pixels. Raises MalformedFileError or UnsupportedFormatError.
void CheckEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info);

// Decodes the whole embedded image as ARGB32; raises MalformedFileError if it cannot.
QImage DecodeEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info);

}  // namespace bmpdpi

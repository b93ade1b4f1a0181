#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>
#include <span>

#include "formats/bmp/BmpFormat.h"

namespace bmpdpi {

// JPEG and PNG data inside a BMP file (compression 4 and 5), read with Qt's own image readers
// under the same limits as every other picture: those of bmp::CheckEmbeddedImageHeader, and an
// allocation limit for the reader itself.

// Checks, as the command does (bmp::CheckEmbeddedImageHeader), that the data is an image of the
// kind the header names, of the header's size and within the budget for its data, and that Qt's
// reader can read it, without decoding its pixels. Raises MalformedFileError or
// UnsupportedFormatError.
void CheckEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info);

// Decodes the whole embedded image as ARGB32; raises MalformedFileError if it cannot.
QImage DecodeEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info);

}  // namespace bmpdpi

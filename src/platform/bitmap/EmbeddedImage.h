#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>
#include <span>

#include "platform/bmp/BmpFormat.h"

namespace bmpdpi {

// JPEG and PNG data inside a BMP file (compression 4 and 5), read with Qt's own image readers
// under the same limits as every other picture: bmp::kMaxDecodedPixels, and an allocation limit
// for the reader itself. Since such data is decoded whole, its decoded size must also stay in
// proportion to the data: a few bytes of JPEG claiming 8000 x 8000 pixels would otherwise cost
// 256 MiB to draw.

// Decoded bytes (4 per pixel) allowed per byte of embedded data; deflate and JPEG compress flat
// pictures to about a thousandth, so real files stay well inside it.
constexpr std::uint64_t kMaxEmbeddedExpansion = 4096;
// Decoded bytes any embedded image may use, however little data it has.
constexpr std::uint64_t kMinEmbeddedBudgetBytes = std::uint64_t{1} << 20;

// Checks that the data is an image of the kind the header names and of the header's size,
// without decoding its pixels. Raises MalformedFileError or UnsupportedFormatError.
void CheckEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info);

// Decodes the whole embedded image as ARGB32; raises MalformedFileError if it cannot.
QImage DecodeEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info);

}  // namespace bmpdpi

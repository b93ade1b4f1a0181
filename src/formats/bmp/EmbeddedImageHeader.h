#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "formats/bmp/BmpFormat.h"

namespace bmpdpi::bmp {

// Reads up to count bytes of the file at offset into bytes and returns how many it read: fewer
// only at the end of the file.
using ReadFileAt =
    std::function<std::size_t(std::uint64_t offset, std::uint8_t* bytes, std::size_t count)>;

// An embedded JPEG or PNG image is decoded whole by an image reader (in the window), so its
// decoded size must stay in proportion to its data: a few bytes claiming 8000 x 8000 pixels would
// otherwise cost 256 MiB to draw. Decoded bytes (4 per pixel) allowed per byte of embedded data;
// deflate and JPEG compress flat pictures to about a thousandth, so real files stay well inside.
constexpr std::uint64_t kMaxEmbeddedExpansion = 4096;
// Decoded bytes any embedded image may use, however little data it has.
constexpr std::uint64_t kMinEmbeddedBudgetBytes = std::uint64_t{1} << 20;

// For a BMP whose pixel data is a JPEG or PNG file (compression 4 or 5), checks without decoding
// its structure by the walk the command's PNG and JPEG stores use (png::WalkChunks,
// jpeg::WalkMarkers, whose rules are libpng's and libjpeg's), so that a PNG or JPEG the stores
// refuse is refused embedded too, and that the embedded image's width and height are the BMP
// header's. Raises MalformedFileError (TruncatedFileError for an image cut short) otherwise, or
// UnsupportedFormatError past the walks' limits; does nothing for other BMP files. Then holds the
// image to the budget above (MalformedFileError) and to kMaxDecodedPixels
// (UnsupportedFormatError). The window and the command both ask this.
void CheckEmbeddedImageHeader(const BmpInfo& info, const ReadFileAt& read);

// The same for a file held in memory whole.
void CheckEmbeddedImageHeader(const BmpInfo& info, std::span<const std::uint8_t> file);

// The PNG part of the check above for a PNG file held whole, such as an icon's image: its chunks
// walked as the PNG stores walk them, and that its header chunk says width x height. what names the
// image at the start of each message ("The icon's PNG image"). Raises MalformedFileError.
void CheckPngChunks(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                    const std::string& what);

}  // namespace bmpdpi::bmp

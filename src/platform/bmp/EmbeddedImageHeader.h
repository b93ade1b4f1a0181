#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/bmp/BmpFormat.h"

namespace bmpdpi::cli {

// Reads up to count bytes of the file at offset into bytes and returns how many it read: fewer
// only at the end of the file.
using ReadFileAt =
    std::function<std::size_t(std::uint64_t offset, std::uint8_t* bytes, std::size_t count)>;

// PNG: the 8-byte file signature (bmp::kPngSignature), then chunks of a 4-byte big-endian data
// length, a 4-byte type, the data and a 4-byte CRC; the first chunk is IHDR, whose 13 bytes start
// with the width and height as 4-byte big-endian values.
constexpr std::size_t kPngChunkLengthAndTypeBytes = 8;
constexpr std::size_t kPngChunkCrcBytes = 4;
constexpr std::uint32_t kPngIhdrDataBytes = 13;
// JPEG: the SOI marker and the 0xFF of the next marker (bmp::kJpegSignature); then segments, each a
// marker 0xFF XX and, for all but the standalone markers, a 2-byte big-endian length that counts
// itself. A frame header (SOFn) holds the sample precision (1 byte), then the height and width (2
// bytes each).

// For a BMP whose pixel data is a JPEG or PNG file (compression 4 or 5), checks without decoding
// what the window's image reader refuses before decoding: the format's signature, that every
// chunk or segment up to and with the image data (PNG's IDAT chunks and the chunk after them;
// JPEG's segments up to its first scan, SOS) lies inside the file as its length says, and that the
// embedded image's width and height are the BMP header's. Raises MalformedFileError otherwise; does
// nothing for other BMP files.
void CheckEmbeddedImageHeader(const bmp::BmpInfo& info, const ReadFileAt& read);

}  // namespace bmpdpi::cli

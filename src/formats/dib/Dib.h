#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bmpdpi::dib {

// A device-independent bitmap as icons and metafiles embed it: a BMP information header and its
// colour table (BITMAPINFO), then the pixel bits, without the 14-byte BITMAPFILEHEADER.

// The most pixels a DIB embedded in an icon or metafile may decode to (64 MiB as 32-bit pixels).
constexpr std::uint64_t kMaxDibPixels = std::uint64_t{16} << 20;
// Side lengths beyond this are refused before anything is decoded.
constexpr std::int32_t kMaxDibSidePixels = 32768;

// What the information header says, after checking that the header and its colour table lie
// inside the block they were read from.
struct DibLayout {
    std::uint32_t headerSize = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;  // as stored: negative for top-down rows
    std::uint16_t bitsPerPixel = 0;
    std::uint32_t compression = 0;
    // Bytes of header, mask words and colour table: where the pixel bits start in a packed DIB.
    std::size_t bitsOffset = 0;
    // Bytes of one row of uncompressed bits, padded to 4 bytes.
    std::uint64_t rowStrideBytes = 0;
};

// Reads the header at the start of info (a BITMAPINFO, possibly followed by more bytes). Raises
// MalformedFileError for a header that does not fit or lies about its colour table, and
// UnsupportedFormatError for a header size that no BMP writer uses.
DibLayout ReadDibLayout(std::span<const std::uint8_t> info);

// A BMP file image: a BITMAPFILEHEADER, the first layout.bitsOffset bytes of info, then bits.
std::vector<std::uint8_t> MakeBmpFileImage(std::span<const std::uint8_t> info,
                                           const DibLayout& layout,
                                           std::span<const std::uint8_t> bits);

// Decoded pixels, 0xAARRGGBB, not premultiplied, top row first.
struct DibPixels {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool hasAlpha = false;
    std::vector<std::uint32_t> argb;
};

// Decodes a whole BMP file image with the bitmap code. Raises as the bitmap decoder does, and
// UnsupportedFormatError for a picture larger than kMaxDibPixels.
DibPixels DecodeBmpFileImage(std::span<const std::uint8_t> bmpFileImage);

// The usual case: info is a BITMAPINFO, bits the pixel data.
DibPixels DecodeDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits);

// A packed DIB: BITMAPINFO directly followed by its bits, as metafile records carry it.
DibPixels DecodePackedDib(std::span<const std::uint8_t> packed);

}  // namespace bmpdpi::dib

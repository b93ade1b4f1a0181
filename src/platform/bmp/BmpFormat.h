#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bmpdpi::bmp {

// BITMAPFILEHEADER: "BM" (2), bfSize (4), two reserved words (4), bfOffBits (4).
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSizeOffset = 14;

// What a parsed file says about itself, after every field has been checked against the file.
struct BmpInfo {
    std::uint32_t infoHeaderSize = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;  // always positive; see topDown
    bool topDown = false;
    std::uint16_t bitsPerPixel = 0;
    std::uint32_t compression = 0;
    std::uint32_t pixelDataOffset = 0;
    bool hasResolution = false;  // headers of 40 bytes or more, and OS/2 2.x headers that reach it
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
};

// Enough leading bytes of any file for ParseHeaders: file header, the largest information header
// and the three mask words that may follow a 40-byte header.
constexpr std::size_t kMaxHeaderPrefixBytes = kFileHeaderSize + 124 + 12;

// Reads and checks what the file header and information header say, from the first bytes of a
// file (up to kMaxHeaderPrefixBytes; fewer when the file is shorter) and the file's whole size,
// without touching the pixel data. Raises as BmpDecoder does for headers that are wrong.
BmpInfo ParseHeaders(std::span<const std::uint8_t> prefix, std::uint64_t fileSize);

// The name of an information header by its size, such as "BITMAPINFOHEADER" for 40.
const char* HeaderName(std::uint32_t infoHeaderSize);

// A rectangle of pixels, in picture coordinates with (0, 0) at the top-left corner.
struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Validates a whole BMP file image and decodes parts of it. The decoder borrows the bytes: they
// must outlive it and stay unchanged. The constructor raises MalformedFileError for a file that
// breaks the format and UnsupportedFormatError for a valid one this program cannot show.
class BmpDecoder {
  public:
    explicit BmpDecoder(std::span<const std::uint8_t> file);

    const BmpInfo& Info() const { return info_; }

    // True when the picture carries meaningful alpha (drawn as ARGB rather than RGB).
    bool HasAlpha() const { return hasAlpha_; }

    // Writes the pixels of region, which must lie inside the picture, as 0xAARRGGBB values
    // (not premultiplied) into out, row after row, strideInPixels apart.
    void DecodeRegion(PixelRect region, std::uint32_t* out, std::size_t strideInPixels) const;

  private:
    std::span<const std::uint8_t> file_;
    BmpInfo info_;
    bool hasAlpha_ = false;
};

}  // namespace bmpdpi::bmp

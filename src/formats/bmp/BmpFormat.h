#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bmpdpi::bmp {

// BITMAPFILEHEADER: bfType "BM" (2), bfSize (4), two reserved words (4), bfOffBits (4); the
// information header's biSize follows it.
inline constexpr std::uint8_t kBmpSignature[] = {'B', 'M'};
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSizeOffset = 14;
constexpr std::size_t kPixelDataOffsetOffset = 10;

// Information header sizes. Windows: BITMAPINFOHEADER 40, with the three mask words 52, with
// the alpha mask 56, BITMAPV4HEADER 108, BITMAPV5HEADER 124. OS/2: the 12-byte core header and
// the 2.x header of 64 bytes, which writers may cut after any field from 16 bytes on (an even
// size; the fields left out read as zero).
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kMinOs2HeaderSize = 16;
constexpr std::uint32_t kMaxOs2HeaderSize = 64;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV2HeaderSize = 52;
constexpr std::uint32_t kV3HeaderSize = 56;
constexpr std::uint32_t kV4HeaderSize = 108;
constexpr std::uint32_t kV5HeaderSize = 124;
// The largest information header this program knows; larger sizes are refused.
constexpr std::uint32_t kMaxInfoHeaderSize = kV5HeaderSize;

// The OS/2 2.x sizes: 16 to 64, even, other than the Windows sizes 40, 52 and 56.
constexpr bool IsOs2V2HeaderSize(std::uint32_t size) {
    return size >= kMinOs2HeaderSize && size <= kMaxOs2HeaderSize && size % 2 == 0 &&
           size != kInfoHeaderSize && size != kV2HeaderSize && size != kV3HeaderSize;
}
constexpr bool IsWindowsHeaderSize(std::uint32_t size) {
    return size == kInfoHeaderSize || size == kV2HeaderSize || size == kV3HeaderSize ||
           size == kV4HeaderSize || size == kV5HeaderSize;
}
constexpr bool IsKnownHeaderSize(std::uint32_t size) {
    return size == kCoreHeaderSize || IsOs2V2HeaderSize(size) || IsWindowsHeaderSize(size);
}

// The resolution: biXPelsPerMeter and biYPelsPerMeter, 32-bit signed little-endian values at 24
// and 28 in the information header, 38 and 42 in the file. Only headers of 40 bytes or more
// record one: the core header has no such fields, and this program has never read or written
// them in the OS/2 2.x headers cut shorter than the Windows header (although those of 32 to 38
// bytes reach the bytes).
constexpr std::size_t kXPelsPerMeterOffset = kFileHeaderSize + 24;
constexpr std::size_t kYPelsPerMeterOffset = kFileHeaderSize + 28;
constexpr std::size_t kResolutionFieldSize = 4;
// A file must hold at least this many bytes for both fields to be there.
constexpr std::size_t kResolutionHeaderBytes = kYPelsPerMeterOffset + kResolutionFieldSize;
constexpr std::uint32_t kSmallestHeaderWithResolution = kInfoHeaderSize;
constexpr bool HeaderHasResolutionFields(std::uint32_t infoHeaderSize) {
    return infoHeaderSize >= kSmallestHeaderWithResolution;
}

// Limits on what a file may ask for. A picture's pixel data must also fit inside the file, so an
// uncompressed picture never costs more memory than its file; compressed pictures are decoded
// one drawn region at a time, and embedded JPEG/PNG images (which are decoded whole) are held
// to kMaxDecodedPixels.
constexpr std::int32_t kMaxWidthPixels = 1 << 18;
constexpr std::int32_t kMaxHeightPixels = 1 << 18;
constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 26;  // 256 MiB as 32-bit pixels
constexpr std::uint32_t kMaxPaletteEntries = 256;

// The images that compression BI_JPEG (4) and BI_PNG (5) embed start with jpeg::kJpegSignature
// and png::kPngSignature (src/formats/jpeg, src/formats/png).

// Colour profiles. bV4CSType (4 bytes at 56 in the information header of 108 bytes or more)
// names the colour space; in a BITMAPV5HEADER the value PROFILE_EMBEDDED ('MBED') says that an
// ICC profile of bV5ProfileSize bytes (4 bytes at 116) lies bV5ProfileData bytes (4 bytes at 112)
// from the information header's first byte. A profile that is not wholly inside the file, that
// overlaps the headers, or that is larger than kMaxEmbeddedProfileBytes is ignored: the picture
// then shows without colour management, as any picture without a profile does.
constexpr std::size_t kColorSpaceTypeField = 56;
constexpr std::size_t kProfileDataField = 112;
constexpr std::size_t kProfileSizeField = 116;
constexpr std::uint32_t kColorSpaceProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr std::uint32_t kMaxEmbeddedProfileBytes = std::uint32_t{4} << 20;

// biCompression values. 3 and 4 mean other things in OS/2 2.x headers (1-bit Huffman, RLE24).
constexpr std::uint32_t kCompressionRgb = 0;
constexpr std::uint32_t kCompressionRle8 = 1;
constexpr std::uint32_t kCompressionRle4 = 2;
constexpr std::uint32_t kCompressionBitFields = 3;
constexpr std::uint32_t kCompressionJpeg = 4;
constexpr std::uint32_t kCompressionPng = 5;
constexpr std::uint32_t kCompressionAlphaBitFields = 6;
constexpr std::uint32_t kCompressionOs2Huffman = 3;
constexpr std::uint32_t kCompressionOs2Rle24 = 4;
// Windows' CMYK compressions (BI_CMYK, BI_CMYKRLE8, BI_CMYKRLE4), valid but not shown.
constexpr std::uint32_t kCompressionCmyk = 11;
constexpr std::uint32_t kCompressionCmykRle8 = 12;
constexpr std::uint32_t kCompressionCmykRle4 = 13;

enum class HeaderKind { Os2Core, Os2V2, Windows };

// How the pixel data is stored, after the header kind and compression have been read together.
enum class PixelEncoding {
    Indexed,    // 1, 2, 4 or 8 bits of palette index per pixel
    BitFields,  // 16 or 32 bits per pixel, channels under masks (also the BI_RGB defaults)
    Rgb24,      // blue, green, red bytes
    Rgb64,      // four 16-bit s2.13 fixed-point linear channels: blue, green, red, alpha
    Rle8,
    Rle4,
    Rle24,
    Jpeg,  // a whole JPEG file is the pixel data
    Png,   // a whole PNG file is the pixel data
};

// What a parsed file says about itself, after every field has been checked against the file.
struct BmpInfo {
    std::uint32_t infoHeaderSize = 0;
    HeaderKind headerKind = HeaderKind::Windows;
    std::int32_t width = 0;
    std::int32_t height = 0;  // always positive; see topDown
    bool topDown = false;
    std::uint16_t planes = 0;
    std::uint16_t bitsPerPixel = 0;
    std::uint32_t compression = 0;
    PixelEncoding encoding = PixelEncoding::Indexed;
    std::uint32_t pixelDataOffset = 0;
    // Bytes of pixel data the decoder reads from pixelDataOffset: the rows of an uncompressed
    // picture, or everything up to the end of the file for compressed and embedded data.
    std::uint64_t pixelDataSize = 0;
    std::uint64_t rowStrideBytes = 0;  // uncompressed pictures only
    bool hasResolution = false;        // HeaderHasResolutionFields(infoHeaderSize)
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
    std::uint32_t colorsUsed = 0;  // biClrUsed as written
    std::uint32_t imageSize = 0;   // biSizeImage as written; not trusted for anything
    // Palette: where it starts, bytes per entry (3 for the core header, else 4), how many entries
    // the header asks for and how many fit before the pixel data.
    std::uint64_t paletteOffset = 0;
    std::uint32_t paletteEntrySize = 4;
    std::uint32_t paletteEntriesDeclared = 0;
    std::uint32_t paletteEntries = 0;
    // Channel masks for BitFields pictures (the defaults for BI_RGB at 16 and 32 bits).
    std::uint32_t redMask = 0;
    std::uint32_t greenMask = 0;
    std::uint32_t blueMask = 0;
    std::uint32_t alphaMask = 0;
    // The embedded ICC profile's place in the file; size 0 when there is none or it is ignored.
    std::uint64_t embeddedProfileOffset = 0;
    std::uint32_t embeddedProfileSize = 0;
};

// Enough leading bytes of any file for ParseHeaders: file header, the largest information header
// and the four mask words that may follow a 40-byte header.
constexpr std::size_t kMaxHeaderPrefixBytes = kFileHeaderSize + kMaxInfoHeaderSize + 16;

// Reads and checks what the file header and information header say, from the first bytes of a
// file (up to kMaxHeaderPrefixBytes; fewer when the file is shorter) and the file's whole size,
// without touching the palette or pixel data. Accepts exactly the files whose headers
// BmpDecoder accepts, and raises the same errors for the others.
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

    // True when the decoded pixels may be other than opaque: an alpha mask that some pixel uses
    // (a mask whose values are all 0 is ignored), a 64-bit alpha channel, or run-length data,
    // whose pixels that no run writes are transparent.
    bool HasAlpha() const { return hasAlpha_; }

    // True for JPEG and PNG pixel data, which an image reader outside this library decodes.
    bool IsEmbeddedImage() const {
        return info_.encoding == PixelEncoding::Jpeg || info_.encoding == PixelEncoding::Png;
    }
    // The embedded JPEG or PNG file; empty for other pictures.
    std::span<const std::uint8_t> EmbeddedImage() const;
    // The embedded ICC profile's bytes, unchecked; empty when the file has none that can be used.
    std::span<const std::uint8_t> EmbeddedProfile() const;

    // The palette as 0xFFRRGGBB, 2^bitsPerPixel entries for indexed and RLE4/RLE8 pictures
    // (indexes past the file's palette are opaque black); empty for the others.
    const std::vector<std::uint32_t>& Palette() const { return palette_; }

    // Writes the pixels of region, which must lie inside the picture, as 0xAARRGGBB values
    // (not premultiplied) into out, row after row, strideInPixels apart. Raises
    // UnsupportedFormatError for embedded images.
    void DecodeRegion(PixelRect region, std::uint32_t* out, std::size_t strideInPixels) const;

  private:
    void DecodeUncompressed(PixelRect region, std::uint32_t* out, std::size_t strideInPixels) const;
    void DecodeRunLength(PixelRect region, std::uint32_t* out, std::size_t strideInPixels) const;
    bool AnyAlpha() const;

    std::span<const std::uint8_t> file_;
    BmpInfo info_;
    bool hasAlpha_ = false;
    bool alphaUsed_ = false;  // the alpha mask is honoured
    std::vector<std::uint32_t> palette_;
};

}  // namespace bmpdpi::bmp

/*
 * Checks a BMP file's headers and turns its pixel rows into 32-bit colours. The BmpDecoder
 * constructor accepts 24-bit uncompressed pictures with a 40-byte information header and makes
 * sure that their rows lie inside the file; DecodeRegion relies on that and does no checks of its
 * own. ParseHeaders works from a file's first bytes and total size instead, and also reports on
 * formats that the decoder refuses.
 */
#include "platform/bmp/BmpFormat.h"

#include <string>

#include "platform/core/Errors.h"

namespace bmpdpi::bmp {

namespace {

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

constexpr std::size_t kMinimalInfoHeaderSize = 40;

}  // namespace

BmpDecoder::BmpDecoder(std::span<const std::uint8_t> file) : file_(file) {
    // Fourteen bytes of file header and 40 of information header make 54, which covers the fixed
    // offsets read below; the last field, at 42, ends at 46.
    if (file.size() < kFileHeaderSize + kMinimalInfoHeaderSize || file[0] != 'B' ||
        file[1] != 'M') {
        throw MalformedFileError("This is not a BMP file: it does not start with a BMP header.");
    }
    info_.infoHeaderSize = ReadU32(file, kInfoHeaderSizeOffset);
    if (info_.infoHeaderSize != 40) {
        throw UnsupportedFormatError("BMP header size " + std::to_string(info_.infoHeaderSize) +
                                     " is not supported.");
    }
    const auto width = static_cast<std::int32_t>(ReadU32(file, 18));
    const auto height = static_cast<std::int32_t>(ReadU32(file, 22));
    info_.bitsPerPixel = ReadU16(file, 28);
    info_.compression = ReadU32(file, 30);
    info_.pixelDataOffset = ReadU32(file, 10);
    info_.xPelsPerMeter = static_cast<std::int32_t>(ReadU32(file, 38));
    info_.yPelsPerMeter = static_cast<std::int32_t>(ReadU32(file, 42));
    info_.hasResolution = true;
    // These limits also keep the negation of height and the row arithmetic below within range.
    if (width <= 0 || width > 65535 || height == 0 || height < -65535 || height > 65535) {
        throw MalformedFileError("The BMP file has invalid dimensions.");
    }
    info_.width = width;
    // A negative height marks rows stored from the top down: -200 becomes height 200 with topDown
    // set.
    info_.topDown = height < 0;
    info_.height = height < 0 ? -height : height;
    if (info_.bitsPerPixel != 24 || info_.compression != 0) {
        throw UnsupportedFormatError("Only 24-bit uncompressed BMP files are supported so far.");
    }
    // Rows are padded to a multiple of four bytes: 5 pixels take 120 bits, (120 + 31) / 32 gives 4
    // words, so 16 bytes hold 15 bytes of colour.
    const std::uint64_t stride = (static_cast<std::uint64_t>(info_.width) * 24 + 31) / 32 * 4;
    // The sum is made in 64 bits, so a large offset cannot wrap round and pass the test.
    if (info_.pixelDataOffset + stride * static_cast<std::uint64_t>(info_.height) > file.size()) {
        throw MalformedFileError("The BMP file's pixel data runs past the end of the file.");
    }
}

void BmpDecoder::DecodeRegion(PixelRect region, std::uint32_t* out,
                              std::size_t strideInPixels) const {
    const std::size_t stride = (static_cast<std::size_t>(info_.width) * 24 + 31) / 32 * 4;
    for (std::int32_t row = 0; row < region.height; ++row) {
        const std::int32_t y = region.y + row;
        // Bottom-up files store the lowest row first: in a picture 10 rows high, row 0 is file row
        // 9.
        const std::int32_t fileRow = info_.topDown ? y : info_.height - 1 - y;
        const std::uint8_t* source =
            file_.data() + info_.pixelDataOffset + static_cast<std::size_t>(fileRow) * stride;
        std::uint32_t* target = out + static_cast<std::size_t>(row) * strideInPixels;
        for (std::int32_t column = 0; column < region.width; ++column) {
            const std::uint8_t* pixel = source + static_cast<std::size_t>(region.x + column) * 3;
            // The stored order is blue, green, red; alpha is set to opaque.
            target[column] = 0xFF000000u | static_cast<std::uint32_t>(pixel[2]) << 16 |
                             static_cast<std::uint32_t>(pixel[1]) << 8 | pixel[0];
        }
    }
}

BmpInfo ParseHeaders(std::span<const std::uint8_t> prefix, std::uint64_t fileSize) {
    if (prefix.size() < kFileHeaderSize + kMinimalInfoHeaderSize || prefix[0] != 'B' ||
        prefix[1] != 'M') {
        throw MalformedFileError("This is not a BMP file: it does not start with a BMP header.");
    }
    BmpInfo info;
    info.infoHeaderSize = ReadU32(prefix, kInfoHeaderSizeOffset);
    info.width = static_cast<std::int32_t>(ReadU32(prefix, 18));
    info.height = static_cast<std::int32_t>(ReadU32(prefix, 22));
    info.bitsPerPixel = ReadU16(prefix, 28);
    info.compression = ReadU32(prefix, 30);
    info.pixelDataOffset = ReadU32(prefix, 10);
    info.hasResolution = info.infoHeaderSize >= 40;
    info.xPelsPerMeter = static_cast<std::int32_t>(ReadU32(prefix, 38));
    info.yPelsPerMeter = static_cast<std::int32_t>(ReadU32(prefix, 42));
    // An offset equal to the file size passes here, as the rows themselves are not measured.
    if (info.pixelDataOffset > fileSize) {
        throw MalformedFileError("The BMP file's pixel data starts past the end of the file.");
    }
    return info;
}

// The names are string literals, so the caller has nothing to free.
const char* HeaderName(std::uint32_t infoHeaderSize) {
    switch (infoHeaderSize) {
        case 12: return "BITMAPCOREHEADER";
        case 40: return "BITMAPINFOHEADER";
        case 52: return "BITMAPV2INFOHEADER";
        case 56: return "BITMAPV3INFOHEADER";
        case 64: return "OS/2 BITMAPINFOHEADER2";
        case 108: return "BITMAPV4HEADER";
        case 124: return "BITMAPV5HEADER";
        default: return "unknown header";
    }
}

}  // namespace bmpdpi::bmp

#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace bmpdpi::test {

inline void PutU16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

inline void PutU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t index = 0; index < 4; ++index) {
        bytes.at(offset + index) = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

inline std::uint32_t GetU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes.at(offset)) |
           static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
           static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

// A BMP with a 40-byte header whose pixel data is data, a whole JPEG (compression 4) or PNG (5)
// file, of width x height pixels by its header.
inline std::vector<std::uint8_t> MakeEmbeddedBmp(const std::vector<std::uint8_t>& data,
                                                 std::uint32_t compression, std::int32_t width,
                                                 std::int32_t height) {
    // Sized once and copied into: GCC 12 at -O3 misreads a vector's insert at its end as a write
    // past the end (-Warray-bounds, GCC bug 107852).
    constexpr std::size_t kHeadersSize = 14 + 40;
    std::vector<std::uint8_t> bytes(kHeadersSize + data.size(), 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutU32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    PutU32(bytes, 10, static_cast<std::uint32_t>(kHeadersSize));
    PutU32(bytes, 14, 40);
    PutU32(bytes, 18, static_cast<std::uint32_t>(width));
    PutU32(bytes, 22, static_cast<std::uint32_t>(height));
    bytes[26] = 1;  // planes; the bit count stays 0, as it is for embedded images
    PutU32(bytes, 30, compression);
    PutU32(bytes, 34, static_cast<std::uint32_t>(data.size()));
    PutU32(bytes, 38, 2835);
    PutU32(bytes, 42, 2835);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kHeadersSize));
    return bytes;
}

// A valid uncompressed 24-bit BMP with a 40-byte header, width x height pixels, each pixel's
// blue, green and red taken from its position so that a decoder's mistakes show.
inline std::vector<std::uint8_t> MakeBmp24(std::int32_t width, std::int32_t height,
                                           std::int32_t xPelsPerMeter, std::int32_t yPelsPerMeter) {
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
    const std::uint32_t pixelBytes =
        stride * static_cast<std::uint32_t>(height < 0 ? -height : height);
    std::vector<std::uint8_t> bytes(14 + 40 + pixelBytes, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutU32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    PutU32(bytes, 10, 54);
    PutU32(bytes, 14, 40);
    PutU32(bytes, 18, static_cast<std::uint32_t>(width));
    PutU32(bytes, 22, static_cast<std::uint32_t>(height));
    PutU16(bytes, 26, 1);
    PutU16(bytes, 28, 24);
    PutU32(bytes, 34, pixelBytes);
    PutU32(bytes, 38, static_cast<std::uint32_t>(xPelsPerMeter));
    PutU32(bytes, 42, static_cast<std::uint32_t>(yPelsPerMeter));
    const std::int32_t rows = height < 0 ? -height : height;
    for (std::int32_t row = 0; row < rows; ++row) {
        for (std::int32_t column = 0; column < width; ++column) {
            const std::size_t at =
                54 + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(column) * 3;
            bytes[at] = static_cast<std::uint8_t>(column * 7);
            bytes[at + 1] = static_cast<std::uint8_t>(row * 13);
            bytes[at + 2] = static_cast<std::uint8_t>(column + row);
        }
    }
    return bytes;
}

// The parts of a BMP file for MakeBmp, each written as given so that tests can make any field
// lie. Header fields that a short header (OS/2 2.x cut below 40 bytes) has no room for are left
// out; the 12-byte core header takes 16-bit width and height.
struct BmpParts {
    std::uint32_t headerSize = 40;
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::uint16_t planes = 1;
    std::uint16_t bitsPerPixel = 24;
    std::uint32_t compression = 0;
    std::uint32_t imageSize = 0;
    std::int32_t xPelsPerMeter = 2835;
    std::int32_t yPelsPerMeter = 2835;
    std::uint32_t colorsUsed = 0;
    // Written inside the header where it is 52 bytes or longer (as many as fit), else after it.
    std::vector<std::uint32_t> masks;
    std::vector<std::uint8_t> palette;  // raw entries, 3 or 4 bytes each
    std::uint32_t gapBeforePixels = 0;  // zero bytes between the palette and the pixels
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> trailing;  // bytes after the pixels
    bool overridePixelDataOffset = false;
    std::uint32_t pixelDataOffset = 0;
};

inline std::vector<std::uint8_t> MakeBmp(const BmpParts& parts) {
    std::vector<std::uint8_t> bytes(14 + parts.headerSize, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutU32(bytes, 14, parts.headerSize);
    auto field32 = [&](std::size_t offset, std::uint32_t value) {
        if (offset + 4 <= parts.headerSize) {
            PutU32(bytes, 14 + offset, value);
        }
    };
    if (parts.headerSize == 12) {
        PutU16(bytes, 18, static_cast<std::uint16_t>(parts.width));
        PutU16(bytes, 20, static_cast<std::uint16_t>(parts.height));
        PutU16(bytes, 22, parts.planes);
        PutU16(bytes, 24, parts.bitsPerPixel);
    } else {
        field32(4, static_cast<std::uint32_t>(parts.width));
        field32(8, static_cast<std::uint32_t>(parts.height));
        if (parts.headerSize >= 16) {
            PutU16(bytes, 26, parts.planes);
            PutU16(bytes, 28, parts.bitsPerPixel);
        }
        field32(16, parts.compression);
        field32(20, parts.imageSize);
        field32(24, static_cast<std::uint32_t>(parts.xPelsPerMeter));
        field32(28, static_cast<std::uint32_t>(parts.yPelsPerMeter));
        field32(32, parts.colorsUsed);
    }
    std::size_t maskIndex = 0;
    if (parts.headerSize >= 52) {
        for (; maskIndex < parts.masks.size() && 40 + maskIndex * 4 + 4 <= parts.headerSize &&
               maskIndex < 4;
             ++maskIndex) {
            PutU32(bytes, 14 + 40 + maskIndex * 4, parts.masks[maskIndex]);
        }
    }
    for (; maskIndex < parts.masks.size(); ++maskIndex) {
        bytes.resize(bytes.size() + 4);
        PutU32(bytes, bytes.size() - 4, parts.masks[maskIndex]);
    }
    bytes.insert(bytes.end(), parts.palette.begin(), parts.palette.end());
    bytes.resize(bytes.size() + parts.gapBeforePixels, 0);
    PutU32(bytes, 10,
           parts.overridePixelDataOffset ? parts.pixelDataOffset
                                         : static_cast<std::uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), parts.pixels.begin(), parts.pixels.end());
    bytes.insert(bytes.end(), parts.trailing.begin(), parts.trailing.end());
    PutU32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

// Uncompressed pixel rows in file order (the first row given is the first stored), each padded
// to four bytes; valueAt(x, storedRow) gives a pixel's index or packed value, bitsPerPixel wide.
template <typename ValueAt>
std::vector<std::uint8_t> PackRows(std::int32_t width, std::int32_t rows,
                                   std::uint16_t bitsPerPixel, ValueAt valueAt) {
    const std::size_t stride = (static_cast<std::size_t>(width) * bitsPerPixel + 31) / 32 * 4;
    std::vector<std::uint8_t> bytes(stride * static_cast<std::size_t>(rows), 0);
    for (std::int32_t row = 0; row < rows; ++row) {
        for (std::int32_t x = 0; x < width; ++x) {
            // The value is stored as its low bitsPerPixel bits.
            const auto value = static_cast<std::uint64_t>(valueAt(x, row));
            const std::size_t bit = static_cast<std::size_t>(x) * bitsPerPixel;
            std::uint8_t* at = bytes.data() + static_cast<std::size_t>(row) * stride + bit / 8;
            if (bitsPerPixel < 8) {
                const unsigned shift = 8 - bitsPerPixel - static_cast<unsigned>(bit % 8);
                *at = static_cast<std::uint8_t>(*at | (value << shift));
            } else {
                for (std::size_t index = 0; index < bitsPerPixel / 8u; ++index) {
                    at[index] = static_cast<std::uint8_t>(value >> (8 * index));
                }
            }
        }
    }
    return bytes;
}

// Palette entries (blue, green, red and, unless rgbTriples, a reserved byte) from 0xRRGGBB.
inline std::vector<std::uint8_t> PaletteBytes(const std::vector<std::uint32_t>& colours,
                                              bool rgbTriples = false) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t colour : colours) {
        bytes.push_back(static_cast<std::uint8_t>(colour));
        bytes.push_back(static_cast<std::uint8_t>(colour >> 8));
        bytes.push_back(static_cast<std::uint8_t>(colour >> 16));
        if (!rgbTriples) {
            bytes.push_back(0);
        }
    }
    return bytes;
}

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("test data missing: " + path);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write test file: " + path);
    }
}

inline std::string TestDataPath(const std::string& relative) {
    return std::string(BMPDPI_TEST_DATA_DIR) + "/" + relative;
}

}  // namespace bmpdpi::test

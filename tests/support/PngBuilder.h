#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// PNG files built in code, the one builder of the tests: chunks with their CRC, a small picture
// around real compressed data, and a real PNG whose header chunk is made to claim another size.
namespace bmpdpi::test {

// value as width big-endian bytes.
inline std::vector<std::uint8_t> PngBigEndian(std::uint64_t value, std::size_t width) {
    std::vector<std::uint8_t> bytes(width);
    for (std::size_t index = 0; index < width; ++index) {
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - index)));
    }
    return bytes;
}

// The CRC a chunk stores: over its type and data.
inline std::uint32_t PngChunkCrc(const std::uint8_t* typeAndData, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0L, typeAndData, static_cast<uInt>(size)));
}

// A whole chunk: length, type, data, CRC. Sized once and copied into: GCC 12 at -O2 misreads a
// vector's insert at its end as a write past the end (-Warray-bounds, GCC bug 107852).
inline std::vector<std::uint8_t> PngChunk(const std::string& type,
                                          const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk(4 + type.size() + data.size() + 4);
    const auto put = [&chunk](std::size_t offset, std::uint64_t value) {
        const std::vector<std::uint8_t> bytes = PngBigEndian(value, 4);
        std::copy(bytes.begin(), bytes.end(), chunk.begin() + static_cast<long>(offset));
    };
    put(0, data.size());
    std::copy(type.begin(), type.end(), chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 4 + static_cast<long>(type.size()));
    put(chunk.size() - 4, PngChunkCrc(chunk.data() + 4, chunk.size() - 8));
    return chunk;
}

// A pHYs chunk: x and y pixels per unit, and the unit (1: metre).
inline std::vector<std::uint8_t> PhysChunk(std::uint32_t x, std::uint32_t y, std::uint8_t unit) {
    std::vector<std::uint8_t> data = PngBigEndian(x, 4);
    const std::vector<std::uint8_t> yBytes = PngBigEndian(y, 4);
    data.insert(data.end(), yBytes.begin(), yBytes.end());
    data.push_back(unit);
    return PngChunk("pHYs", data);
}

constexpr std::uint32_t kPngWidth = 6;
constexpr std::uint32_t kPngHeight = 4;

// A 6 x 4 RGB picture: IHDR, the chunks beforeIdat, the compressed data split into idatChunks
// IDATs, the chunks afterIdat and IEND.
inline std::vector<std::uint8_t> BuildPng(
    const std::vector<std::vector<std::uint8_t>>& beforeIdat = {}, std::size_t idatChunks = 1,
    const std::vector<std::vector<std::uint8_t>>& afterIdat = {}) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto append = [&png](const std::vector<std::uint8_t>& bytes) {
        png.insert(png.end(), bytes.begin(), bytes.end());
    };
    std::vector<std::uint8_t> ihdr = PngBigEndian(kPngWidth, 4);
    const std::vector<std::uint8_t> height = PngBigEndian(kPngHeight, 4);
    ihdr.insert(ihdr.end(), height.begin(), height.end());
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    append(PngChunk("IHDR", ihdr));
    for (const std::vector<std::uint8_t>& chunk : beforeIdat) {
        append(chunk);
    }
    std::vector<std::uint8_t> raw;
    for (std::uint32_t row = 0; row < kPngHeight; ++row) {
        raw.push_back(0);  // filter type None
        for (std::uint32_t column = 0; column < kPngWidth * 3; ++column) {
            raw.push_back(static_cast<std::uint8_t>(row * 40 + column * 13));
        }
    }
    uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> compressed(compressedSize);
    compress(compressed.data(), &compressedSize, raw.data(), static_cast<uLong>(raw.size()));
    compressed.resize(compressedSize);
    const std::size_t piece = (compressed.size() + idatChunks - 1) / idatChunks;
    for (std::size_t i = 0; i < idatChunks; ++i) {
        const std::size_t begin = std::min(compressed.size(), i * piece);
        const std::size_t end = std::min(compressed.size(), begin + piece);
        append(PngChunk("IDAT",
                        std::vector<std::uint8_t>(compressed.begin() + static_cast<long>(begin),
                                                  compressed.begin() + static_cast<long>(end))));
    }
    for (const std::vector<std::uint8_t>& chunk : afterIdat) {
        append(chunk);
    }
    append(PngChunk("IEND", {}));
    return png;
}

// The data of every IDAT chunk, joined.
inline std::vector<std::uint8_t> PngImageData(const std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> data;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                                   (std::size_t{png[at + 2]} << 8) | png[at + 3];
        if (std::string(png.begin() + static_cast<long>(at) + 4,
                        png.begin() + static_cast<long>(at) + 8) == "IDAT") {
            data.insert(data.end(), png.begin() + static_cast<long>(at) + 8,
                        png.begin() + static_cast<long>(at + 8 + length));
        }
        at += 12 + length;
    }
    return data;
}

// A PNG file whose header chunk claims width x height: png's own bytes with IHDR's big-endian
// width and height (at 16 and 20) and the chunk's CRC (over its type and data, at 29) written anew.
inline std::vector<std::uint8_t> PngClaiming(std::vector<std::uint8_t> png, std::uint32_t width,
                                             std::uint32_t height) {
    constexpr std::size_t kWidthOffset = 16;
    constexpr std::size_t kHeightOffset = 20;
    constexpr std::size_t kIhdrTypeOffset = 12;
    constexpr std::size_t kIhdrTypeAndDataBytes = 17;
    constexpr std::size_t kIhdrCrcOffset = 29;
    if (png.size() < kIhdrCrcOffset + 4) {
        throw std::invalid_argument("PngClaiming: no PNG header chunk");
    }
    const auto put = [&png](std::size_t offset, std::uint32_t value) {
        const std::vector<std::uint8_t> bytes = PngBigEndian(value, 4);
        std::copy(bytes.begin(), bytes.end(), png.begin() + static_cast<long>(offset));
    };
    put(kWidthOffset, width);
    put(kHeightOffset, height);
    put(kIhdrCrcOffset, PngChunkCrc(png.data() + kIhdrTypeOffset, kIhdrTypeAndDataBytes));
    return png;
}

}  // namespace bmpdpi::test

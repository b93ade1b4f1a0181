#pragma once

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

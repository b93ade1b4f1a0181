#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace bmpdpi::test {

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
    const auto putBigEndian = [&png](std::size_t offset, std::uint32_t value) {
        for (std::size_t index = 0; index < 4; ++index) {
            png[offset + index] = static_cast<std::uint8_t>(value >> (24 - 8 * index));
        }
    };
    putBigEndian(kWidthOffset, width);
    putBigEndian(kHeightOffset, height);
    putBigEndian(kIhdrCrcOffset,
                 static_cast<std::uint32_t>(crc32(0L, png.data() + kIhdrTypeOffset,
                                                  static_cast<uInt>(kIhdrTypeAndDataBytes))));
    return png;
}

}  // namespace bmpdpi::test

#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "BmpBuilder.h"
#include "formats/bmp/BmpFormat.h"

namespace bmpdpi::test {

// The whole picture, top row first, as 0xAARRGGBB.
inline std::vector<std::uint32_t> DecodeAll(const std::vector<std::uint8_t>& bytes) {
    const bmp::BmpDecoder decoder(bytes);
    const auto& info = decoder.Info();
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(info.width) *
                                      static_cast<std::size_t>(info.height));
    decoder.DecodeRegion({0, 0, info.width, info.height}, pixels.data(),
                         static_cast<std::size_t>(info.width));
    return pixels;
}

constexpr std::uint32_t Opaque(std::uint32_t rgb) {
    return 0xFF000000u | rgb;
}

// A channel value of `bits` bits scaled to 0..255, rounded to nearest.
inline std::uint32_t Widen(std::uint32_t value, int bits) {
    const double maximum = std::ldexp(1.0, bits) - 1.0;
    return static_cast<std::uint32_t>(std::lround(value * 255.0 / maximum));
}

}  // namespace bmpdpi::test

/*
 * Puts 16-bit and 32-bit numbers together from bytes stored lowest first, whatever the machine's
 * own byte order: the bytes 36 00 00 00 (hexadecimal) read as 54.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Little-endian field access shared by the BMP format code; callers check bounds first.
namespace bmpdpi::bmp::detail {

inline std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

inline std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Widening each byte to 32 unsigned bits first keeps a top byte of 0x80 or more from being
    // shifted into an int's sign bit.
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

inline std::int32_t ReadI32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::int32_t>(ReadU32(bytes, offset));
}

}  // namespace bmpdpi::bmp::detail

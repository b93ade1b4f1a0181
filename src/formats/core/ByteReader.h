/*
 * Assembles and stores 16- and 32-bit integers at byte offsets in a span, in either byte order,
 * and tests whether a range lies inside a block. Values are built by shifting single bytes, so
 * results don't depend on the machine's own byte order and offsets need no alignment. The
 * functions keep no state; Fits can make the bounds test that the readers and writers leave to
 * their callers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bmpdpi::bytes {

// Little-endian field access for the Windows picture formats (BMP, ICO, WMF, EMF) and the
// resolution fields; big-endian for PNG and JPEG. Callers check offset + width <= size before
// calling: these only assemble the bytes.
inline std::uint16_t U16(std::span<const std::uint8_t> data, std::size_t offset) {
    // Bytes 34 12 (hex) give 0x1234.
    return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
}
inline std::int16_t S16(std::span<const std::uint8_t> data, std::size_t offset) {
    // Reinterprets the same 16 bits as two's complement: FE FF (hex) reads as 0xFFFE and becomes
    // -2.
    return static_cast<std::int16_t>(U16(data, offset));
}
inline std::uint32_t U32(std::span<const std::uint8_t> data, std::size_t offset) {
    // Each byte is widened before its shift: left as a promoted int, a top byte of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return static_cast<std::uint32_t>(data[offset]) |
           static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data[offset + 3]) << 24;
}
inline std::int32_t S32(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::int32_t>(U32(data, offset));
}
inline std::uint16_t U16BigEndian(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}
inline std::uint32_t U32BigEndian(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) << 24 |
           static_cast<std::uint32_t>(data[offset + 1]) << 16 |
           static_cast<std::uint32_t>(data[offset + 2]) << 8 |
           static_cast<std::uint32_t>(data[offset + 3]);
}

inline void WriteU32(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t value) {
    // The casts keep only the low 8 bits, so each shift picks out one byte, lowest first.
    data[offset] = static_cast<std::uint8_t>(value);
    data[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    data[offset + 2] = static_cast<std::uint8_t>(value >> 16);
    data[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

inline void WriteU16BigEndian(std::span<std::uint8_t> data, std::size_t offset,
                              std::uint16_t value) {
    // High byte first: 0x1234 is stored as 12 34 (hex).
    data[offset] = static_cast<std::uint8_t>(value >> 8);
    data[offset + 1] = static_cast<std::uint8_t>(value);
}
inline void WriteU32BigEndian(std::span<std::uint8_t> data, std::size_t offset,
                              std::uint32_t value) {
    data[offset] = static_cast<std::uint8_t>(value >> 24);
    data[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    data[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    data[offset + 3] = static_cast<std::uint8_t>(value);
}

// True when [offset, offset + length) lies inside a block of size bytes, without overflow.
inline bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The first test ensures that size - offset cannot wrap. With offset 8, length 2^64 - 4 and
    // size 16, a sum would wrap to 4 and seem to fit; here the length is compared with 8 and
    // refused. An empty range at the very end fits.
    return offset <= size && length <= size - offset;
}

}  // namespace bmpdpi::bytes

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "formats/bmp/BmpFormat.h"

namespace bmpdpi {

// Pixels per metre in one dot per inch, as the program has always used it: 39.370079, not the
// exact 39.3700787... (1 m / 0.0254 m), so that the numbers it shows stay as they were.
constexpr long double PelsPerMeterPerInch = 39.370079L;

// Where the resolution lives in a BMP file image, as the BMP format states it.
using bmp::kResolutionFieldSize;
using bmp::kResolutionHeaderBytes;
using bmp::kXPelsPerMeterOffset;
using bmp::kYPelsPerMeterOffset;

struct ResolutionFields {
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
};

// True when the image starts with "BM", declares an information header with resolution fields
// (bmp::HeaderHasResolutionFields: 40 bytes or more) and is long enough to hold both fields. Only
// the first kResolutionHeaderBytes bytes are looked at.
bool HasResolutionFields(std::span<const std::uint8_t> image);

// Both fields at full width, or nothing for an image without them.
std::optional<ResolutionFields> ReadResolutionFields(std::span<const std::uint8_t> image);

// Writes both fields (all four bytes of each) and no other byte. Raises RangeError when the
// image has no resolution fields.
void WriteResolutionFields(std::span<std::uint8_t> image, ResolutionFields fields);

// Whole dots per inch for a field value: divided by PelsPerMeterPerInch in extended precision
// and rounded to nearest, an exact half going to the even neighbour.
std::int32_t DpiFromPelsPerMeter(std::int32_t pelsPerMeter);

// The field value for a resolution in dots per inch, rounded the same way. Raises RangeError for
// a resolution below 0 or one whose pixels per metre do not fit the 32-bit signed field.
std::int32_t PelsPerMeterFromDpi(std::int32_t dpi);

// The same for a resolution with a fraction (72.5 dpi), rounded the same way; also refuses a
// value that is not a number.
std::int32_t PelsPerMeterFromFractionalDpi(long double dpi);

// The same check for a value given directly in pixels per metre: below 0 is refused.
std::int32_t CheckedPelsPerMeter(std::int64_t pelsPerMeter);

}  // namespace bmpdpi

/*
 * Reads and writes the two resolution fields of a BMP held in memory and converts between pixels
 * per metre and dots per inch. Reading and writing both pass through HasResolutionFields first, so
 * the offsets are not touched in an image too short for them. The conversions share
 * RoundHalfToEven, and whole dpi values take the fractional path, so both kinds get the same
 * rounding and upper limit.
 */
#include "formats/fields/ResolutionFields.h"

#include <array>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi {

namespace {

// Rounds to nearest with halves to even, whatever rounding mode the caller left behind.
long double RoundHalfToEven(long double value) {
    const int previousMode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const long double rounded = std::nearbyintl(value);
    std::fesetround(previousMode);
    return rounded;
}

// A resolution as the user wrote it: "72", "72.5", without trailing zeros.
std::string DpiText(long double dpi) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.10Lg", dpi);
    return text.data();
}

}  // namespace

bool HasResolutionFields(std::span<const std::uint8_t> image) {
    // The length is tested first, as the byte reads after it rely on it.
    return image.size() >= kResolutionHeaderBytes && image[0] == bmp::kBmpSignature[0] &&
           image[1] == bmp::kBmpSignature[1] &&
           bmp::HeaderHasResolutionFields(bytes::U32(image, bmp::kInfoHeaderSizeOffset));
}

std::optional<ResolutionFields> ReadResolutionFields(std::span<const std::uint8_t> image) {
    if (!HasResolutionFields(image)) {
        return std::nullopt;
    }
    // The stored bits are taken as signed: 0xFFFFFFFF comes back as -1 and is not refused here.
    return ResolutionFields{static_cast<std::int32_t>(bytes::U32(image, kXPelsPerMeterOffset)),
                            static_cast<std::int32_t>(bytes::U32(image, kYPelsPerMeterOffset))};
}

void WriteResolutionFields(std::span<std::uint8_t> image, ResolutionFields fields) {
    if (!HasResolutionFields(image)) {
        throw RangeError("The picture has no resolution fields to write.");
    }
    bytes::WriteU32(image, kXPelsPerMeterOffset, static_cast<std::uint32_t>(fields.xPelsPerMeter));
    bytes::WriteU32(image, kYPelsPerMeterOffset, static_cast<std::uint32_t>(fields.yPelsPerMeter));
}

std::int32_t DpiFromPelsPerMeter(std::int32_t pelsPerMeter) {
    // |pelsPerMeter| / 39.37 is below 2^31, so the result always fits.
    return static_cast<std::int32_t>(
        RoundHalfToEven(static_cast<long double>(pelsPerMeter) / PelsPerMeterPerInch));
}

std::int32_t PelsPerMeterFromDpi(std::int32_t dpi) {
    if (dpi < 0) {
        throw RangeError("A resolution cannot be negative (" + std::to_string(dpi) + " dpi).");
    }
    return PelsPerMeterFromFractionalDpi(dpi);
}

std::int32_t PelsPerMeterFromFractionalDpi(long double dpi) {
    // NaN needs its own test: it compares false with both 0 and the maximum, and would reach the
    // integer cast.
    if (std::isnan(dpi) || dpi < 0) {
        throw RangeError("A resolution cannot be negative (" + DpiText(dpi) + " dpi).");
    }
    const long double pelsPerMeter = RoundHalfToEven(dpi * PelsPerMeterPerInch);
    // Checked before the cast, which is undefined for a value out of range; infinity is caught
    // here too. 72 dpi gives 2834.65, stored as 2835; 54546084 is the largest whole dpi that fits.
    if (pelsPerMeter > static_cast<long double>(std::numeric_limits<std::int32_t>::max())) {
        throw RangeError("A resolution of " + DpiText(dpi) +
                         " dpi is too large: it does not fit the picture's resolution field.");
    }
    return static_cast<std::int32_t>(pelsPerMeter);
}

std::int32_t CheckedPelsPerMeter(std::int64_t pelsPerMeter) {
    if (pelsPerMeter < 0) {
        throw RangeError("A resolution cannot be negative (" + std::to_string(pelsPerMeter) +
                         " pixels per metre).");
    }
    if (pelsPerMeter > std::numeric_limits<std::int32_t>::max()) {
        throw RangeError("A resolution of " + std::to_string(pelsPerMeter) +
                         " pixels per metre does not fit the picture's resolution field.");
    }
    return static_cast<std::int32_t>(pelsPerMeter);
}

}  // namespace bmpdpi

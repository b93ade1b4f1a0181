/*
 * Turns a target resolution into the rationals and bytes a TIFF directory stores, and turns stored
 * ones into report text. ValuesForTarget picks the unit and sends both axes through
 * RationalForValue, which raises RangeError for what it cannot hold; RationalBytes then lays a
 * result out in the file's byte order. For reports, DescribeResolution makes the text at once,
 * while RawNumbersOf keeps five integers from which WriteRawResolution makes it later. Both end in
 * WriteResolution, so the two texts agree.
 */
#include "stores/tiff/ResolutionValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"

namespace bmpdpi::stores::tiff {

namespace {

// The largest 32-bit unsigned value, which a double holds exactly. Values are compared with it
// before they are cast, because casting a double that does not fit the integer type is undefined.
constexpr double kLargestRationalPart = 4294967295.0;

// std::to_string gives six decimals, so 72.500000 becomes "72.5" and 300.000000 becomes "300". The
// point stops the loop, which keeps the zeros of a whole number.
std::string Format(double value) {
    std::string text = std::to_string(value);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

}  // namespace

Rational RationalForValue(double valuePerUnit) {
    // NaN compares false with everything, so the test against 0 alone would let it through.
    if (!std::isfinite(valuePerUnit) || valuePerUnit <= 0) {
        throw RangeError("A resolution of " + Format(valuePerUnit) +
                         " cannot be written: it must be a number above 0.");
    }
    // Whole values skip the thousandths and so keep the full 32-bit range: 5000000 is written
    // 5000000/1, though its thousandths, 5000000000, would not fit.
    if (valuePerUnit == std::floor(valuePerUnit)) {
        if (valuePerUnit > kLargestRationalPart) {
            throw RangeError("A resolution of " + Format(valuePerUnit) +
                             " does not fit a TIFF rational.");
        }
        return Rational{static_cast<std::uint32_t>(valuePerUnit), 1};
    }
    if (valuePerUnit < kMinRationalValue) {
        throw RangeError("A resolution of " + Format(valuePerUnit) +
                         " is too small for a TIFF rational as this program writes it (in "
                         "thousandths, from 0.05 on, which they hold within 1 %).");
    }
    // Rounding can land on a whole number: 299.9996 gives 300000, whose divisor with 1000 is 1000,
    // so 300/1 is returned. The smallest value accepted, 0.05, gives 50 and so 1/20. Fractional
    // values fit up to about 4294967.295.
    const double thousandths = std::round(valuePerUnit * kRationalFractionDenominator);
    if (thousandths < 1 || thousandths > kLargestRationalPart) {
        throw RangeError("A resolution of " + Format(valuePerUnit) +
                         " cannot be written as a TIFF rational in thousandths.");
    }
    const auto numerator = static_cast<std::uint32_t>(thousandths);
    const std::uint32_t divisor = std::gcd(numerator, kRationalFractionDenominator);
    return Rational{numerator / divisor, kRationalFractionDenominator / divisor};
}

ResolutionValues ValuesForTarget(const TargetResolution& target, bool inCentimetres) {
    if (!inCentimetres) {
        return ResolutionValues{kUnitInch, RationalForValue(target.xDpi),
                                RationalForValue(target.yDpi)};
    }
    // 300 dpi becomes about 118.110 pixels per centimetre and is written 11811/100. The limits of
    // RationalForValue apply after this conversion: 0.1 dpi can be written in inches as 1/10, but
    // is about 0.039 per centimetre and is refused.
    const auto perCentimetre = [](double dpi) {
        return static_cast<double>(static_cast<long double>(dpi) * PelsPerMeterPerInch / 100.0L);
    };
    return ResolutionValues{kUnitCentimetre, RationalForValue(perCentimetre(target.xDpi)),
                            RationalForValue(perCentimetre(target.yDpi))};
}

// Each half is ordered on its own and the numerator comes first in either order: big-endian 300/1
// is 00 00 01 2C 00 00 00 01.
std::array<std::uint8_t, 8> RationalBytes(Rational value, ByteOrder order) {
    std::array<std::uint8_t, 8> bytes{};
    Store32(bytes, value.numerator, order);
    Store32(std::span(bytes).subspan(4), value.denominator, order);
    return bytes;
}

ResolutionUnit StoreUnitOf(std::uint16_t resolutionUnit) {
    switch (resolutionUnit) {
        case kUnitInch:
            return ResolutionUnit::kInch;
        case kUnitCentimetre:
            return ResolutionUnit::kCentimetre;
        default:
            return ResolutionUnit::kNone;
    }
}

namespace {

// rawNumbers[4] of a directory without ResolutionUnit: the tag's values stop at 65535.
constexpr std::uint32_t kUnitAbsent = UINT32_MAX;

// "300/1 x 300/1, ResolutionUnit 2", "absent" for each part missing, written into room. The
// longest text, with every number at 4294967295, takes 67 bytes.
std::string_view WriteResolution(const std::optional<Rational>& x, const std::optional<Rational>& y,
                                 std::optional<std::uint16_t> unit, RawTextRoom& room) {
    // at marks the end of the text so far and never passes end: put copies only what fits, and
    // std::to_chars returns end when a number does not fit.
    char* at = room.data();
    char* const end = room.data() + room.size();
    const auto put = [&](std::string_view part) {
        const std::size_t length = std::min(part.size(), static_cast<std::size_t>(end - at));
        std::memcpy(at, part.data(), length);
        at += length;
    };
    const auto number = [&](std::uint32_t value) { at = std::to_chars(at, end, value).ptr; };
    const auto rational = [&](const std::optional<Rational>& value) {
        if (!value) {
            put("absent");
            return;
        }
        number(value->numerator);
        put("/");
        number(value->denominator);
    };
    rational(x);
    put(" x ");
    rational(y);
    put(", ResolutionUnit ");
    if (unit) {
        number(*unit);
    } else {
        put("absent");
    }
    return std::string_view(room.data(), static_cast<std::size_t>(at - room.data()));
}

}  // namespace

std::string DescribeResolution(const DirectoryResolution& resolution) {
    const auto value = [](const std::optional<RationalField>& field) {
        return field ? std::optional<Rational>(field->value) : std::nullopt;
    };
    // The text is a view into room, so it is copied into the string before room goes out of scope.
    RawTextRoom room;
    return std::string(WriteResolution(
        value(resolution.x), value(resolution.y),
        resolution.unit ? std::optional<std::uint16_t>(resolution.unit->value) : std::nullopt,
        room));
}

RawNumbers RawNumbersOf(Rational x, Rational y, std::optional<std::uint16_t> unit) {
    return RawNumbers{x.numerator, x.denominator, y.numerator, y.denominator,
                      unit ? *unit : kUnitAbsent};
}

// The result points into the caller's room and is valid only while that lives unchanged. The cast
// back to 16 bits loses nothing, since RawNumbersOf stores either a 16-bit unit or kUnitAbsent.
std::string_view WriteRawResolution(const RawNumbers& numbers, RawTextRoom& room) {
    return WriteResolution(Rational{numbers[0], numbers[1]}, Rational{numbers[2], numbers[3]},
                           numbers[4] == kUnitAbsent
                               ? std::nullopt
                               : std::optional(static_cast<std::uint16_t>(numbers[4])),
                           room);
}

}  // namespace bmpdpi::stores::tiff

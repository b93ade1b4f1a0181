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

constexpr double kLargestRationalPart = 4294967295.0;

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
    if (!std::isfinite(valuePerUnit) || valuePerUnit <= 0) {
        throw RangeError("A resolution of " + Format(valuePerUnit) +
                         " cannot be written: it must be a number above 0.");
    }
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
    const auto perCentimetre = [](double dpi) {
        return static_cast<double>(static_cast<long double>(dpi) * PelsPerMeterPerInch / 100.0L);
    };
    return ResolutionValues{kUnitCentimetre, RationalForValue(perCentimetre(target.xDpi)),
                            RationalForValue(perCentimetre(target.yDpi))};
}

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

std::string DescribeResolution(const DirectoryResolution& resolution) {
    // Written into a buffer, then into a string of its length: a listing of 65,536 pages calls
    // this for each. The longest text, with every number at 4294967295, takes 67 bytes.
    std::array<char, 80> text{};
    char* at = text.data();
    char* const end = text.data() + text.size();
    const auto put = [&](std::string_view part) {
        const std::size_t length = std::min(part.size(), static_cast<std::size_t>(end - at));
        std::memcpy(at, part.data(), length);
        at += length;
    };
    const auto number = [&](std::uint32_t value) { at = std::to_chars(at, end, value).ptr; };
    const auto rational = [&](const std::optional<RationalField>& field) {
        if (!field) {
            put("absent");
            return;
        }
        number(field->value.numerator);
        put("/");
        number(field->value.denominator);
    };
    rational(resolution.x);
    put(" x ");
    rational(resolution.y);
    put(", ResolutionUnit ");
    if (resolution.unit) {
        number(resolution.unit->value);
    } else {
        put("absent");
    }
    return std::string(text.data(), at);
}

}  // namespace bmpdpi::stores::tiff

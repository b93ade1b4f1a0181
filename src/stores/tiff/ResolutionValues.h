#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stores/core/Store.h"
#include "stores/tiff/TiffStructure.h"

// How this program writes a resolution into TIFF tags (TIFF pages, EXIF IFD0):
// - ResolutionUnit 2 (inch) with XResolution/YResolution in dots per inch, or, when the target
//   prefers centimetres, ResolutionUnit 3 with the values in pixels per centimetre, converted
//   with PelsPerMeterPerInch (the one dpi <-> metre constant of the program).
// - A whole value is written as value/1; any other as round(value * 1000) / 1000 reduced by
//   their greatest common divisor (72.5 -> 145/2; 72 dpi in px/cm, 28.3464569 -> 14173/500).
namespace bmpdpi::stores::tiff {

// The denominator of a value that is not whole: three decimal places.
constexpr std::uint32_t kRationalFractionDenominator = 1000;
// The smallest value per unit written: thousandths hold it within 1 %, and a report in
// hundredths never shows it as 0 (0.0006 would be written 1/1000, 67 % off, and shown as 0).
constexpr double kMinRationalValue = 0.05;

// The rational for a value per unit. Raises RangeError for a value that is not finite, not above
// 0, below kMinRationalValue or does not fit 32 bits.
Rational RationalForValue(double valuePerUnit);

struct ResolutionValues {
    std::uint16_t unit = kUnitInch;
    Rational x;
    Rational y;
};

// The values for target in inches, or in centimetres when inCentimetres.
ResolutionValues ValuesForTarget(const TargetResolution& target, bool inCentimetres);

// The 8 bytes of a RATIONAL in the given byte order.
std::array<std::uint8_t, 8> RationalBytes(Rational value, ByteOrder order);

// The store's unit for a ResolutionUnit value; values other than 1, 2, 3 give only an aspect
// ratio, as libtiff ignores them.
ResolutionUnit StoreUnitOf(std::uint16_t resolutionUnit);

// "300/1 x 300/1, ResolutionUnit 2" for reports; "ResolutionUnit absent" when it is.
std::string DescribeResolution(const DirectoryResolution& resolution);
// The same text made when a report prints it (ResolutionStore::rawTextWriter) from the numbers
// RawNumbersOf keeps of a directory with both rationals.
RawNumbers RawNumbersOf(Rational x, Rational y, std::optional<std::uint16_t> unit);
std::string_view WriteRawResolution(const RawNumbers& numbers, RawTextRoom& room);

}  // namespace bmpdpi::stores::tiff

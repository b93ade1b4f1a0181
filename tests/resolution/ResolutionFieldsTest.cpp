/*
 * Pins down the arithmetic between dots per inch and the pixels-per-metre fields of a BMP, and the
 * rule for which images have those fields. Conversions use the factor 39.370079 and round to whole
 * numbers. Towards the field, a result outside 0 to 2147483647 raises RangeError, while negative
 * fields can still be read. Reading and writing work on bytes 38 to 45, and reading gives no value
 * where the fields are absent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "BmpBuilder.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"

namespace bmpdpi {
namespace {

TEST(DpiFromPelsPerMeter, WorkedValues) {
    struct Case {
        std::int32_t pelsPerMeter;
        std::int32_t dpi;
    };
    // 19 / 39.370079 is about 0.48 and gives 0, while 20 gives about 0.51 and so 1. Both 3779 and
    // 3780 read as 96, so different fields can share one dpi value.
    for (const Case& c : {
             Case{0, 0},
             Case{19, 0},
             Case{20, 1},
             Case{2835, 72},
             Case{3779, 96},
             Case{3780, 96},
             Case{11811, 300},
             Case{23622, 600},
             Case{65535, 1665},
             // Full-width fields: values past 16 bits keep their high half.
             Case{68371, 1737},
             Case{94488, 2400},
             Case{INT32_MAX, 54546084},
             // Negative fields (seen in broken files) read as negative resolutions.
             Case{-2835, -72},
         }) {
        EXPECT_EQ(DpiFromPelsPerMeter(c.pelsPerMeter), c.dpi) << c.pelsPerMeter << " px/m";
    }
}

TEST(PelsPerMeterFromDpi, WorkedValues) {
    EXPECT_EQ(PelsPerMeterFromDpi(0), 0);
    EXPECT_EQ(PelsPerMeterFromDpi(72), 2835);
    EXPECT_EQ(PelsPerMeterFromDpi(96), 3780);
    EXPECT_EQ(PelsPerMeterFromDpi(300), 11811);
    // A round trip need not return the same field: 65535 px/m reads as 1665 dpi, which is written
    // as 65551.
    EXPECT_EQ(PelsPerMeterFromDpi(1665), 65551);
    EXPECT_EQ(PelsPerMeterFromDpi(2400), 94488);
}

TEST(PelsPerMeterFromDpi, AnExactHalfGoesToTheEvenNeighbour) {
    // 3500000 x 39.370079 is exactly 137795276.5 in extended precision; rounding half away from
    // zero would give 137795277.
    EXPECT_EQ(PelsPerMeterFromDpi(3500000), 137795276);
}

TEST(PelsPerMeterFromDpi, RefusesWhatTheFieldCannotHold) {
    EXPECT_THROW(PelsPerMeterFromDpi(-1), RangeError);
    EXPECT_THROW(PelsPerMeterFromDpi(54546085), RangeError);
    EXPECT_THROW(PelsPerMeterFromDpi(INT32_MAX), RangeError);
    // The largest whole dpi that fits: one more adds about 39 px/m and passes 2147483647.
    EXPECT_EQ(PelsPerMeterFromDpi(54546084), 2147483636);
    EXPECT_THROW(CheckedPelsPerMeter(-1), RangeError);
    // Widened before the addition, because INT32_MAX + 1 would overflow in 32 bits before the
    // check could see it.
    EXPECT_THROW(CheckedPelsPerMeter(std::int64_t{INT32_MAX} + 1), RangeError);
    EXPECT_EQ(CheckedPelsPerMeter(INT32_MAX), INT32_MAX);
}

TEST(PelsPerMeterFromFractionalDpi, RoundsLikeWholeDpiAndRefusesWhatTheFieldCannotHold) {
    struct Case {
        long double dpi;
        std::int32_t pelsPerMeter;
    };
    // The fraction must survive until the product is rounded: 72.5 x 39.370079 is 2854.33 and
    // gives 2854, whereas rounding the dpi first would give 2835 for 72 or 2874 for 73.
    for (const Case& c :
         {Case{72.0L, 2835}, Case{72.5L, 2854}, Case{0.5L, 20}, Case{0.0L, 0}, Case{299.99L, 11811},
          Case{3500000.0L, 137795276}, Case{54546084.0L, 2147483636}}) {
        EXPECT_EQ(PelsPerMeterFromFractionalDpi(c.dpi), c.pelsPerMeter) << c.dpi << " dpi";
    }
    EXPECT_THROW(PelsPerMeterFromFractionalDpi(-0.25L), RangeError);
    // The extra half dpi adds about 20 px/m to 2147483636 and so passes the limit.
    EXPECT_THROW(PelsPerMeterFromFractionalDpi(54546084.5L), RangeError);
    // NaN compares false with any bound, so a check for below zero or above the limit would let it
    // through.
    EXPECT_THROW(PelsPerMeterFromFractionalDpi(std::numeric_limits<long double>::quiet_NaN()),
                 RangeError);
    EXPECT_THROW(PelsPerMeterFromFractionalDpi(std::numeric_limits<long double>::infinity()),
                 RangeError);
}

TEST(HasResolutionFields, OnlyBmpImagesWithAWindowsSizedHeader) {
    const std::vector<std::uint8_t> bmp = test::MakeBmp24(1, 1, 2835, 2835);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        bool expected;
    };
    // Changes the declared size at byte 14 and leaves the length and the field bytes alone, so
    // these cases test the size rule by itself.
    auto withHeaderSize = [&](std::uint32_t size) {
        std::vector<std::uint8_t> image = bmp;
        test::PutU32(image, 14, size);
        return image;
    };
    auto truncated = [&](std::size_t size) {
        return std::vector<std::uint8_t>(bmp.begin(), bmp.begin() + static_cast<long>(size));
    };
    std::vector<std::uint8_t> notBm = bmp;
    notBm[0] = 'X';
    // An image needs the BM signature, a declared header size of at least 40 and at least 46 bytes
    // of data. A 32-byte header ends at 14 + 32 = 46, exactly after the fields, and is refused all
    // the same.
    const Case cases[] = {
        {"40-byte header", bmp, true},
        {"V5 header", withHeaderSize(124), true},
        {"OS/2 2.x 64-byte header", withHeaderSize(64), true},
        {"OS/2 core header", withHeaderSize(12), false},
        {"OS/2 2.x short header", withHeaderSize(16), false},
        // These reach the fields' bytes, but are shorter than the Windows header.
        {"OS/2 2.x header of 32 bytes", withHeaderSize(32), false},
        {"OS/2 2.x header of 38 bytes", withHeaderSize(38), false},
        {"OS/2 2.x header of 42 bytes", withHeaderSize(42), true},
        {"header size 39", withHeaderSize(39), false},
        {"not BM", notBm, false},
        {"empty", {}, false},
        {"ends inside the vertical field", truncated(45), false},
        {"ends right after the vertical field", truncated(46), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasResolutionFields(c.image), c.expected) << c.name;
        // Reading must give a value in exactly the cases where HasResolutionFields says yes.
        EXPECT_EQ(ReadResolutionFields(c.image).has_value(), c.expected) << c.name;
    }
}

TEST(WriteResolutionFields, WritesAllEightBytesAndNothingElse) {
    // The old values reach past 16 bits, and -1 is FF in all four bytes, so writing just the low
    // half of a field would show.
    std::vector<std::uint8_t> image = test::MakeBmp24(3, 2, 0x00010EC4, -1);
    const std::vector<std::uint8_t> before = image;
    WriteResolutionFields(image, {2835, 1417});
    EXPECT_EQ(test::GetU32(image, 38), 2835u);
    EXPECT_EQ(test::GetU32(image, 42), 1417u);
    for (std::size_t index = 0; index < image.size(); ++index) {
        if (index < 38 || index >= 46) {
            ASSERT_EQ(image[index], before[index]) << "byte " << index;
        }
    }
    // 40 bytes end inside the horizontal field, which takes 38 to 41.
    std::vector<std::uint8_t> tooShort(image.begin(), image.begin() + 40);
    EXPECT_THROW(WriteResolutionFields(tooShort, {1, 1}), RangeError);
}

}  // namespace
}  // namespace bmpdpi

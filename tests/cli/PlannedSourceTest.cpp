/*
 * Compares what PlannedSource reads through a plan with the bytes that ApplyPlan builds in memory
 * from the same source and plan. Five small plans are read at each offset and length that fits, so
 * reads start and end on both sides of each change, and a plan that reaches past its source must
 * throw in the constructor.
 */
#include "cli/PlannedSource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"

namespace bmpdpi::cli {
namespace {

// Every read of the planned bytes, at every offset and length, is what the plan applied in memory
// holds: replacements, insertions, removals, at the start, in the middle and at the end.
TEST(PlannedSourceTest, ReadsWhatThePlanAppliedInMemoryHolds) {
    std::vector<std::uint8_t> bytes(40);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    const stores::MemorySource source(bytes, "forty");
    std::vector<stores::Plan> plans(5);
    plans[1].Replace(0, {0xA0, 0xA1});
    plans[2].Insert(0, {0xB0});
    plans[2].Replace(10, {0xB1, 0xB2, 0xB3});
    plans[2].Insert(40, {0xB4, 0xB5});
    plans[3].Add({.offset = 5, .removedLength = 10, .bytes = {0xC0}});
    // Ten bytes become one and thirty more come in, so 40 - 10 + 1 + 30 = 61 bytes are expected,
    // more than the source holds.
    plans[3].Add({.offset = 20, .removedLength = 0, .bytes = std::vector<std::uint8_t>(30, 0xC1)});
    // Nothing is left of the source, so the loops below make a single read, of length 0 at offset
    // 0, which must not fail.
    plans[4].Add({.offset = 0, .removedLength = 40, .bytes = {}});
    for (std::size_t index = 0; index < plans.size(); ++index) {
        const std::vector<std::uint8_t> expected = stores::ApplyPlan(bytes, plans[index]);
        const PlannedSource planned(source, plans[index]);
        ASSERT_EQ(planned.Size(), expected.size()) << index;
        for (std::size_t offset = 0; offset <= expected.size(); ++offset) {
            for (std::size_t length = 0; offset + length <= expected.size(); ++length) {
                std::vector<std::uint8_t> read(length);
                planned.ReadExact(offset, read);
                ASSERT_EQ(read,
                          std::vector<std::uint8_t>(
                              expected.begin() + static_cast<std::ptrdiff_t>(offset),
                              expected.begin() + static_cast<std::ptrdiff_t>(offset + length)))
                    << index << " " << offset << " " << length;
            }
        }
    }
}

TEST(PlannedSourceTest, APlanPastTheEndOfTheSourceIsRefused) {
    const std::vector<std::uint8_t> bytes(8);
    const stores::MemorySource source(bytes, "eight");
    stores::Plan plan;
    // Three bytes from offset 6 end at 9, one past the 8 that the source has.
    plan.Replace(6, {1, 2, 3});
    EXPECT_THROW(PlannedSource(source, plan), std::logic_error);
}

}  // namespace
}  // namespace bmpdpi::cli

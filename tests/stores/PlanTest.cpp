/*
 * Checks the pieces that format-specific code builds on: a plan of byte edits and its application
 * to a source, conversion of units to dots per inch, bounds-checked reads from memory, and the
 * text form of a resolution. Edits may be added to a Plan in a mixed order; ApplyPlan then weaves
 * them into the source bytes by offset. The cases share no state.
 */
#include "stores/core/Plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PlanTest, EditsApplyInOffsetOrderWhateverOrderTheyWereAdded) {
    const Bytes source{'a', 'b', 'c', 'd', 'e', 'f'};
    Plan plan;
    plan.Insert(6, {'!'});
    plan.Replace(1, {'B', 'C'});
    plan.Insert(0, {'<'});
    plan.Insert(4, {'-', '-'});
    // Six source bytes plus 1 + 1 + 2 inserted ones; replacing two bytes by two adds nothing.
    EXPECT_EQ(plan.OutputSize(source.size()), 10u);
    EXPECT_EQ(ApplyPlan(source, plan), (Bytes{'<', 'a', 'B', 'C', 'd', '-', '-', 'e', 'f', '!'}));
}

TEST(PlanTest, OverlappingEditsAreAPlannersBug) {
    Plan plan;
    // This covers offsets 4 to 7, so an insertion at 4 already collides with it, while one at 8,
    // just behind, is accepted.
    plan.Replace(4, {1, 2, 3, 4});
    EXPECT_THROW(plan.Replace(6, {1}), std::logic_error);
    EXPECT_THROW(plan.Insert(4, {1}), std::logic_error);
    EXPECT_THROW(plan.Insert(5, {1}), std::logic_error);
    EXPECT_NO_THROW(plan.Insert(8, {1}));
    // The replacement ends at offset 8, which a source of 7 bytes does not reach.
    EXPECT_THROW(ApplyPlan(Bytes(7), plan), std::logic_error);
}

TEST(StoreTest, ValuesInEachUnitComeOutInDotsPerInch) {
    EXPECT_DOUBLE_EQ(*ToDotsPerInch(300, ResolutionUnit::kInch), 300);
    // 118 px/cm is 11800 px/m, 299.72 dpi; 2835 px/m is 72.01 dpi.
    EXPECT_NEAR(*ToDotsPerInch(118, ResolutionUnit::kCentimetre), 299.720, 0.001);
    EXPECT_NEAR(*ToDotsPerInch(2835, ResolutionUnit::kMetre), 72.008, 0.001);
    EXPECT_FALSE(ToDotsPerInch(1, ResolutionUnit::kNone).has_value());
}

TEST(ByteSourceTest, ReadsPastTheEndAreMalformedFilesAndNameTheFile) {
    const Bytes bytes{1, 2, 3, 4};
    const MemorySource source(bytes, "short.png");
    EXPECT_EQ(source.ReadVector(1, 3), (Bytes{2, 3, 4}));
    EXPECT_TRUE(source.Contains(4, 0));
    // 1 + UINT64_MAX wraps to 0 in 64 bits, so a check that simply added offset and length would
    // accept this range.
    EXPECT_FALSE(source.Contains(1, UINT64_MAX));
    try {
        source.ReadVector(2, 3);
        FAIL();
    } catch (const MalformedFileError& error) {
        EXPECT_NE(std::string(error.what()).find("short.png"), std::string::npos);
    }
}

}  // namespace
}  // namespace bmpdpi::stores

namespace bmpdpi::stores {
namespace {

TEST(StoreTest, ResolutionsInMessagesHaveNoTrailingZeros) {
    const std::pair<double, const char*> cases[] = {{70000, "70000"},
                                                    {72.5, "72.5"},
                                                    {299.9994, "299.9994"},
                                                    {0.00001, "0"},
                                                    {1e12, "1000000000000"}};
    for (const auto& [dpi, text] : cases) {
        EXPECT_EQ(DpiForMessage(dpi), text);
    }
}

}  // namespace
}  // namespace bmpdpi::stores

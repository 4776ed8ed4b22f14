/*
 * Checks saturating_sub on unsigned, mixed and signed operands, including in a constant
 * expression, and checks that coin_flip gives both results.
 */
#include "cli/arith.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

using namespace qel::cli;

// Counts clamp at zero, whatever the type of the amount taken off; signed differences are exact
// until they would overflow, then clamp at the end they ran past.
TEST(SaturatingSub, ClampsToTheRangeOfTheFirstOperand) {
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturating_sub(std::size_t{5}, std::size_t{3}), 2U);
    EXPECT_EQ(saturating_sub(std::size_t{3}, std::size_t{5}), 0U);
    EXPECT_EQ(saturating_sub(std::size_t{3}, std::size_t{3}), 0U);
    // A plain int amount on a uint16_t: 2 - 3 clamps to 0 instead of wrapping.
    EXPECT_EQ(saturating_sub(std::uint16_t{2}, 3), 0U);
    EXPECT_EQ(saturating_sub(std::uint16_t{40}, 3), 37U);
    // A negative amount adds: 3 - (-2) is 5, and max - (-1) stays at max.
    EXPECT_EQ(saturating_sub(std::size_t{3}, -2), 5U);
    EXPECT_EQ(saturating_sub(std::numeric_limits<std::size_t>::max(), -1), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(saturating_sub(std::int64_t{-5}, std::int64_t{3}), -8);
    EXPECT_EQ(saturating_sub(i64_min, std::int64_t{1}), i64_min);
    EXPECT_EQ(saturating_sub(i64_max, std::int64_t{-1}), i64_max);
    // Negating i64_min does not fit, so 0 - min clamps to max, while -1 - max is exactly min with
    // no clamp needed.
    EXPECT_EQ(saturating_sub(std::int64_t{0}, i64_min), i64_max);
    EXPECT_EQ(saturating_sub(std::int64_t{-1}, i64_max), i64_min);
    static_assert(saturating_sub(std::size_t{1}, std::size_t{2}) == 0);
}

TEST(CoinFlip, LandsOnBothSides) {
    bool seen[2] = {false, false};
    // The loop stops once both sides have shown; if each side is equally likely, missing one in
    // 200 flips has odds of 2^-199.
    for (int i = 0; i < 200 && !(seen[0] && seen[1]); ++i) seen[coin_flip() ? 1 : 0] = true;
    EXPECT_TRUE(seen[0]);
    EXPECT_TRUE(seen[1]);
}

/*
 * Checks the layout helpers with tables of cases. solve_lengths turns a list of constraints into
 * segment sizes. split_vertical and split_horizontal place those sizes as rectangles one after
 * another. centered_rect cuts a percentage-sized rectangle from the middle of an area. Sizes round
 * down, and when filling is on, any cells left over go to the last segment.
 */
#include "tui/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::tui {
namespace {

using C = Constraint;

// One row of the solve_lengths table. With fill_last false, cells left over stay unassigned: in
// "lengths only, rest unused", 10 rows give 2 and 3 and the other 5 go nowhere.
struct SolveCase {
    const char* name;
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::uint16_t spacing;
    bool fill_last;
    std::vector<std::uint16_t> expected;
};

TEST(Layout, SolveLengthsRounding) {
    // Worked example for popup thirds on 37 rows: 10% of 37 is 3.7 and 80% is 29.6, floored to 3
    // and 29, so the last gets 37 − 3 − 29 = 5. With spacing 1 on 20 rows, the two gaps take 2 and
    // the lengths take 11, so the min segment gets 7.
    const std::vector<SolveCase> cases = {
        {"tab bar, body, status on 36 rows", 36, {C::length(3), C::min(1), C::length(1)}, 0, true, {3, 32, 1}},
        {"fleet frame on 40 rows", 40, {C::length(4), C::min(3), C::length(3)}, 0, true, {4, 33, 3}},
        {"popup thirds on 32 rows: floor, rest to the last", 32, {C::percentage(10), C::percentage(80), C::percentage(10)},
         0, true, {3, 25, 4}},
        {"popup thirds on 37 rows", 37, {C::percentage(10), C::percentage(80), C::percentage(10)}, 0, true, {3, 29, 5}},
        {"percentages without filling", 37, {C::percentage(15), C::percentage(70)}, 0, false, {5, 25}},
        {"lengths only, rest to the last", 10, {C::length(2), C::length(3)}, 0, true, {2, 8}},
        {"lengths only, rest unused", 10, {C::length(2), C::length(3)}, 0, false, {2, 3}},
        {"two mins share evenly, first gets the odd cell", 12, {C::min(1), C::length(2), C::min(2)}, 0, true, {5, 2, 5}},
        {"too small: last shrinks first", 8, {C::length(4), C::min(3), C::length(3)}, 0, true, {4, 3, 1}},
        {"far too small", 2, {C::length(4), C::min(3), C::length(3)}, 0, true, {2, 0, 0}},
        {"spacing taken before sharing", 20, {C::length(8), C::min(4), C::length(3)}, 1, false, {8, 7, 3}},
        {"nothing to split", 0, {C::min(1), C::length(1)}, 0, true, {0, 0}},
        {"percentage over 100 counts as 100", 10, {C::percentage(250)}, 0, true, {10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(solve_lengths(c.total, c.constraints, c.spacing, c.fill_last), c.expected) << c.name;
}

TEST(Layout, SplitPlacesSegmentsInOrder) {
    const Rect area{2, 1, 120, 36};
    // Rects read as x, y, width, height. Segments keep the area's x and width and stack down from
    // y = 1, so the body starts at 4 and the status line at 36.
    auto rows = split_vertical(area, {C::length(3), C::min(1), C::length(1)});
    EXPECT_EQ(rows, (std::vector<Rect>{{2, 1, 120, 3}, {2, 4, 120, 32}, {2, 36, 120, 1}}));

    // Spacing 2 puts two gaps into 20 columns, leaving 16. The two lengths take 10, so the min
    // column gets 6 and starts at 5 + 2 = 7.
    auto cols = split_horizontal(Rect{0, 0, 20, 2}, {C::length(5), C::min(2), C::length(5)}, 2);
    EXPECT_EQ(cols, (std::vector<Rect>{{0, 0, 5, 2}, {7, 0, 6, 2}, {15, 0, 5, 2}}));

    // When the area is too short, the later segment gets zero height and sits at the bottom edge.
    auto squeezed = split_vertical(Rect{0, 0, 10, 2}, {C::length(3), C::length(3)});
    EXPECT_EQ(squeezed, (std::vector<Rect>{{0, 0, 10, 2}, {0, 2, 10, 0}}));
}

TEST(Layout, CenteredRectRoundsDown) {
    struct Case {
        Rect area;
        std::uint16_t px, py;
        Rect expected;
    };
    // 82% of 120 is 98.4, floored to 98 and centred at (120 − 98) / 2 = 11. 72% of 36 is 25.92,
    // floored to 25, so y = (36 − 25) / 2 = 5 with the half rounded down. The offset is added to
    // the area's origin, so the tab-bar case gets y = 3 + 3.
    const std::vector<Case> cases = {
        {{0, 0, 120, 36}, 82, 72, {11, 5, 98, 25}},  // 98.4 x 25.92
        {{0, 0, 120, 36}, 90, 86, {6, 3, 108, 30}},  // 108 x 30.96
        {{0, 0, 120, 36}, 60, 70, {24, 5, 72, 25}},  // 72 x 25.2
        {{0, 3, 120, 32}, 70, 80, {18, 6, 84, 25}},  // a body below a 3-line tab bar
        {{5, 5, 3, 3}, 50, 50, {6, 6, 1, 1}},
        {{0, 0, 0, 0}, 82, 72, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(centered_rect(c.area, c.px, c.py), c.expected);
}

}  // namespace
}  // namespace qel::tui

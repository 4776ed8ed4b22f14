#pragma once
// Splitting a rectangle into rows or columns, and centred overlay rectangles.
//
// Rounding of a split, fixed so that frames are reproducible cell for cell:
//   1. Each segment first gets its base size: Length(n) n, Min(n) n, Percentage(p)
//      floor(total * p / 100), where total is the length being split minus the spacing.
//   2. When the bases fit, the space left over goes to the Min segments, shared evenly and
//      the remainder one cell each to the first ones; without a Min segment it goes to the
//      last segment, so a split always covers the whole area.
//   3. When the bases do not fit, segments are served in order, each capped at what is
//      left: the last segments shrink first, down to zero.
// Segments are placed left to right (top to bottom) with `spacing` cells between them.

#include "tui/buffer.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace qel::tui {

class Constraint {
public:
    enum class Kind : std::uint8_t { Length, Min, Percentage };

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint16_t value() const { return value_; }
    friend constexpr bool operator==(const Constraint&, const Constraint&) = default;

private:
    constexpr Constraint(Kind k, std::uint16_t v) : kind_(k), value_(v) {}
    Kind kind_;
    std::uint16_t value_;
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Sizes of the segments along a length of `total` cells (rules above). With
// `fill_last` false, space left over with no Min segment stays unused (table columns).
std::vector<std::uint16_t> solve_lengths(std::uint16_t total, std::span<const Constraint> constraints,
                                         std::uint16_t spacing = 0, bool fill_last = true);

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints,
                        std::uint16_t spacing = 0);

inline std::vector<Rect> split_vertical(Rect area, std::initializer_list<Constraint> constraints) {
    return split(area, Direction::Vertical, std::span(constraints.begin(), constraints.size()));
}
inline std::vector<Rect> split_horizontal(Rect area, std::initializer_list<Constraint> constraints,
                                          std::uint16_t spacing = 0) {
    return split(area, Direction::Horizontal, std::span(constraints.begin(), constraints.size()), spacing);
}

// A rectangle of floor(width * percent_x / 100) by floor(height * percent_y / 100) cells,
// centred in `area`; the odd cell of the margins, when there is one, goes right and below.
Rect centered_rect(Rect area, std::uint16_t percent_x, std::uint16_t percent_y);

}  // namespace qel::tui

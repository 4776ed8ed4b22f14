/*
 * Divides a length or a rectangle among constraints. solve_lengths turns Length, Min and
 * Percentage constraints into sizes within the space left after the gaps. split lays those sizes
 * out along one axis of a Rect, and centered_rect cuts out a centred sub-rectangle.
 */
#include "tui/layout.hpp"

#include <algorithm>
#include <cstddef>

namespace qel::tui {

// Example: total 20, spacing 1, and Length 5, Min 3, Percentage 50. That gives gaps 2 and avail
// 18, and the bases 5, 3 and 9 sum to 17. The extra 1 goes to the Min, which gives 5, 4 and 9.
std::vector<std::uint16_t> solve_lengths(std::uint16_t total, std::span<const Constraint> constraints,
                                         std::uint16_t spacing, bool fill_last) {
    std::vector<std::uint16_t> sizes(constraints.size(), 0);
    if (constraints.empty()) return sizes;
    std::size_t gaps = std::size_t{spacing} * (constraints.size() - 1);
    std::size_t avail = total > gaps ? total - gaps : 0;

    std::vector<std::size_t> base(constraints.size());
    std::size_t sum = 0;
    std::size_t mins = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const auto& c = constraints[i];
        switch (c.kind()) {
        case Constraint::Kind::Length:
            base[i] = c.value();
            break;
        case Constraint::Kind::Min:
            base[i] = c.value();
            ++mins;
            break;
        case Constraint::Kind::Percentage:
            // The percentage is of the space after the gaps, capped at 100.
            base[i] = avail * std::min<std::size_t>(c.value(), 100) / 100;
            break;
        }
        sum += base[i];
    }

    if (sum <= avail) {
        std::size_t extra = avail - sum;
        if (mins > 0) {
            std::size_t share = extra / mins;
            std::size_t rest = extra % mins;
            for (std::size_t i = 0; i < constraints.size(); ++i) {
                if (constraints[i].kind() != Constraint::Kind::Min) continue;
                // The remainder goes one cell each to the earliest Min constraints. For example,
                // an extra of 5 over 2 Mins gives 3 and 2.
                base[i] += share + (rest > 0 ? 1 : 0);
                if (rest > 0) --rest;
            }
        } else if (fill_last) {
            base.back() += extra;
        }
        for (std::size_t i = 0; i < base.size(); ++i) sizes[i] = static_cast<std::uint16_t>(base[i]);
        return sizes;
    }

    // Over budget, earlier constraints are served first, and later ones shrink down to 0.
    std::size_t left = avail;
    for (std::size_t i = 0; i < base.size(); ++i) {
        std::size_t s = std::min(base[i], left);
        sizes[i] = static_cast<std::uint16_t>(s);
        left -= s;
    }
    return sizes;
}

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints,
                        std::uint16_t spacing) {
    const bool vertical = direction == Direction::Vertical;
    const std::uint16_t total = vertical ? area.height : area.width;
    auto sizes = solve_lengths(total, constraints, spacing, true);
    std::vector<Rect> out;
    out.reserve(sizes.size());
    int pos = vertical ? area.y : area.x;
    const int end = pos + total;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Starting points are clamped to the area's end, so spacing can never push a rect outside
        // the area.
        int start = std::min(pos, end);
        auto size = static_cast<std::uint16_t>(std::min<int>(sizes[i], end - start));
        if (vertical)
            out.push_back(Rect{area.x, static_cast<std::uint16_t>(start), area.width, size});
        else
            out.push_back(Rect{static_cast<std::uint16_t>(start), area.y, size, area.height});
        pos = start + size + spacing;
    }
    return out;
}

// Odd leftovers round toward the top left. For example, width 81 at 50% gives w 40 with an offset
// of 20.
Rect centered_rect(Rect area, std::uint16_t percent_x, std::uint16_t percent_y) {
    auto w = static_cast<std::uint16_t>(std::size_t{area.width} * std::min<std::uint16_t>(percent_x, 100) / 100);
    auto h = static_cast<std::uint16_t>(std::size_t{area.height} * std::min<std::uint16_t>(percent_y, 100) / 100);
    return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

}  // namespace qel::tui

/*
 * Draws a Block into a Buffer and works out the room its borders leave. render clips to the
 * buffer, patches the block style over the area and draws each enabled side in the glyphs of the
 * border type. It then lays the corners over the ends of the sides and writes the title on the
 * first row. render_widget_frame chains the widget style, the block and inner for a widget.
 */
#include "tui/block.hpp"

namespace qel::tui {
namespace {

struct BorderSet {
    const char* horizontal;
    const char* vertical;
    const char* top_left;
    const char* top_right;
    const char* bottom_left;
    const char* bottom_right;
};

constexpr BorderSet kPlain{"─", "│", "┌", "┐", "└", "┘"};
constexpr BorderSet kRounded{"─", "│", "╭", "╮", "╰", "╯"};
constexpr BorderSet kDouble{"═", "║", "╔", "╗", "╚", "╝"};
constexpr BorderSet kThick{"━", "┃", "┏", "┓", "┗", "┛"};

// Plain and any value not listed fall back to kPlain.
const BorderSet& border_set(BorderType t) {
    switch (t) {
    case BorderType::Rounded:
        return kRounded;
    case BorderType::Double:
        return kDouble;
    case BorderType::Thick:
        return kThick;
    case BorderType::Plain:
        break;
    }
    return kPlain;
}

}  // namespace

Rect Block::inner(Rect area) const {
    int l = area.left() + (has(borders_, Borders::Left) ? 1 : 0);
    int t = area.top() + (has(borders_, Borders::Top) ? 1 : 0);
    int r = area.right() - (has(borders_, Borders::Right) ? 1 : 0);
    int b = area.bottom() - (has(borders_, Borders::Bottom) ? 1 : 0);
    // Each present side takes one column or row. Capping left and top and clamping the size at
    // zero means a 1x1 area with all borders gives an empty rect rather than a wrapped width.
    l = std::min(l, area.right());
    t = std::min(t, area.bottom());
    return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t),
                static_cast<std::uint16_t>(std::max(r - l, 0)), static_cast<std::uint16_t>(std::max(b - t, 0))};
}

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    // Clipping first keeps x1 and y1 inside the buffer, and an empty area returns before right() -
    // 1 could drop below the area.
    if (area.empty()) return;
    buf.set_style(area, style_);
    const BorderSet& set = border_set(type_);
    const Style bs = border_style_;
    const auto x0 = area.x;
    const auto y0 = area.y;
    const auto x1 = static_cast<std::uint16_t>(area.right() - 1);
    const auto y1 = static_cast<std::uint16_t>(area.bottom() - 1);
    if (has(borders_, Borders::Left))
        for (auto y = y0; y <= y1; ++y) buf.set_string(x0, y, set.vertical, bs);
    if (has(borders_, Borders::Right))
        for (auto y = y0; y <= y1; ++y) buf.set_string(x1, y, set.vertical, bs);
    if (has(borders_, Borders::Top))
        for (auto x = x0; x <= x1; ++x) buf.set_string(x, y0, set.horizontal, bs);
    if (has(borders_, Borders::Bottom))
        for (auto x = x0; x <= x1; ++x) buf.set_string(x, y1, set.horizontal, bs);
    // Corners come after the sides so they replace the side glyphs at the ends.
    if (has(borders_, Borders::Top) && has(borders_, Borders::Left)) buf.set_string(x0, y0, set.top_left, bs);
    if (has(borders_, Borders::Top) && has(borders_, Borders::Right)) buf.set_string(x1, y0, set.top_right, bs);
    if (has(borders_, Borders::Bottom) && has(borders_, Borders::Left)) buf.set_string(x0, y1, set.bottom_left, bs);
    if (has(borders_, Borders::Bottom) && has(borders_, Borders::Right))
        buf.set_string(x1, y1, set.bottom_right, bs);

    if (title_.spans.empty()) return;
    // The title sits on the top row between the corners; without a top border it takes the
    // first row of the area all the same.
    int left = area.left() + (has(borders_, Borders::Left) ? 1 : 0);
    // The title gets the columns between the side borders. For example, an area 10 wide with both
    // sides gives left x + 1, right x + 9 and at most 8 title columns.
    int right = area.right() - (has(borders_, Borders::Right) ? 1 : 0);
    if (right <= left) return;
    Line title = title_;
    title.style = title_style_.patch(title.style);
    buf.set_line(static_cast<std::uint16_t>(left), y0, title, static_cast<std::size_t>(right - left));
}

Rect render_widget_frame(Rect area, Buffer& buf, Style style, const std::optional<Block>& block) {
    area = area.intersection(buf.area());
    if (area.empty()) return area;
    buf.set_style(area, style);
    if (block) {
        block->render(area, buf);
        area = block->inner(area);
    }
    return area;
}

}  // namespace qel::tui

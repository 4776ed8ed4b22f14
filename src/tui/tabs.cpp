/*
 * Draws the tabs left to right along the first row of the inner area. Each set_* call returns the
 * x after what it drew, so the next piece starts right behind it.
 */
#include "tui/tabs.hpp"

namespace qel::tui {

void Tabs::render(Rect area, Buffer& buf) const {
    area = render_widget_frame(area, buf, style_, block_);
    if (area.empty()) return;
    const std::uint16_t y = area.y;
    const int right = area.right();
    std::uint16_t x = area.x;
    // The remaining columns, floored at zero once x reaches the right edge.
    auto room = [&] { return static_cast<std::size_t>(std::max(right - x, 0)); };
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        if (i > 0) x = buf.set_span(x, y, divider_, room());
        if (room() == 0) break;
        x = buf.set_span(x, y, pad_left_, room());
        const std::uint16_t start = x;
        x = buf.set_line(x, y, titles_[i], room());
        if (selected_ && *selected_ == i)
            buf.set_style(Rect{start, y, static_cast<std::uint16_t>(x - start), 1}, highlight_);
        x = buf.set_span(x, y, pad_right_, room());
        if (room() == 0) break;
    }
}

}  // namespace qel::tui

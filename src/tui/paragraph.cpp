/*
 * Draws the text from the scroll offset down, one line per row, and stops at whichever comes
 * first: the area's bottom or the text's end.
 */
#include "tui/paragraph.hpp"

namespace qel::tui {

void Paragraph::render(Rect area, Buffer& buf) const {
    area = render_widget_frame(area, buf, style_, block_);
    if (area.empty()) return;
    for (std::uint16_t row = 0; row < area.height; ++row) {
        std::size_t i = scroll_ + row;
        if (i >= text_.lines.size()) break;
        const Line& line = text_.lines[i];
        const auto y = static_cast<std::uint16_t>(area.y + row);
        // The row style goes down before set_line, so the line's spans are drawn over it.
        buf.set_style(area.row(row), line.style);
        buf.set_line(area.x, y, line, area.width);
    }
}

}  // namespace qel::tui

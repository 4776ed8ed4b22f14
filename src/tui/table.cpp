/*
 * Draws a Table in three steps. First it reserves a left column for the highlight symbol when the
 * spacing mode asks for it. It then splits the remaining width among the column constraints.
 * Finally it draws the header and the rows from the offset until the area's bottom is reached.
 */
#include "tui/table.hpp"

#include "tui/unicode.hpp"

namespace qel::tui {

void Table::render(Rect area, Buffer& buf) const {
    area = render_widget_frame(area, buf, style_, block_);
    if (area.empty()) return;

    const bool symbol_column = highlight_spacing_ == HighlightSpacing::Always ||
                               (highlight_spacing_ == HighlightSpacing::WhenSelected && selected_.has_value());
    const auto symbol_width =
        symbol_column ? static_cast<std::uint16_t>(std::min<std::size_t>(display_width(highlight_symbol_), area.width))
                      : std::uint16_t{0};
    const auto columns_width = static_cast<std::uint16_t>(area.width - symbol_width);
    const auto widths = solve_lengths(columns_width, widths_, spacing_, false);
    std::vector<std::uint16_t> xs(widths.size());
    {
        int x = area.x + symbol_width;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // A column whose start falls past the right edge is placed at right() instead.
            xs[i] = static_cast<std::uint16_t>(std::min(x, area.right()));
            x += widths[i] + spacing_;
        }
    }

    auto draw_cells = [&](const Row& row, std::uint16_t y) {
        for (std::size_t i = 0; i < row.cells.size() && i < widths.size(); ++i) {
            // Zero-width columns are skipped, so a cell squeezed out by the layout draws nothing.
            if (widths[i] == 0) continue;
            buf.set_line(xs[i], y, row.cells[i], widths[i]);
        }
    };

    std::uint16_t y = area.y;
    const int bottom = area.bottom();
    if (header_ && y < bottom) {
        buf.set_style(Rect{area.x, y, area.width, 1}, header_->style);
        draw_cells(*header_, y);
        ++y;
    }
    for (std::size_t i = offset_; i < rows_.size() && y < bottom; ++i, ++y) {
        const Row& row = rows_[i];
        const Rect line{area.x, y, area.width, 1};
        buf.set_style(line, row.style);
        draw_cells(row, y);
        if (selected_ && *selected_ == i) {
            // The symbol is drawn only on the selected row; other rows leave its column in the row
            // style.
            if (symbol_width > 0) buf.set_string(area.x, y, highlight_symbol_, row.style, symbol_width);
            // The highlight is applied last, so it lies over the row style, the symbol and the
            // cells.
            buf.set_style(line, highlight_style_);
        }
    }
}

}  // namespace qel::tui

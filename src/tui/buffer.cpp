/*
 * Implements the cell grid: writes of text, styles and blanks, the frame diff and the text
 * capture. Cells sit row by row in one vector at y * width + x. Writes that may land on half of a
 * wide cluster call detach first.
 */
#include "tui/buffer.hpp"

#include "tui/unicode.hpp"

namespace qel::tui {

void Buffer::resize(std::uint16_t width, std::uint16_t height) {
    area_ = Rect{0, 0, width, height};
    // Every cell is replaced, so nothing drawn before survives a resize.
    cells_.assign(area_.area(), Cell{});
}

namespace {
// (clear + push_back: assigning a literal trips a false -Wrestrict in g++ 12 at -O3)
void blank(Cell& c) {
    c.symbol.clear();
    c.symbol.push_back(' ');
}
// A cleared cell equals a default Cell: one space, Reset colours and no modifier.
void clear_cell(Cell& c) {
    blank(c);
    c.fg = Color::Reset;
    c.bg = Color::Reset;
    c.modifier = Modifier::None;
}
}  // namespace

void Buffer::reset() {
    for (auto& c : cells_) clear_cell(c);
}

void Buffer::reset(Rect area) {
    Rect r = area.intersection(area_);
    // Clipping first keeps r.right() - 1 and the cleared cells in range; detach may still reach
    // one column past either edge.
    if (r.empty()) return;
    for (int y = r.top(); y < r.bottom(); ++y) {
        auto yy = static_cast<std::uint16_t>(y);
        // Wide clusters crossing the edges lose their outer half too.
        detach(r.x, yy);
        detach(static_cast<std::uint16_t>(r.right() - 1), yy);
        for (int x = r.left(); x < r.right(); ++x) clear_cell(at(static_cast<std::uint16_t>(x), yy));
    }
}

void Buffer::detach(std::uint16_t x, std::uint16_t y) {
    Cell& c = at(x, y);
    // A continuation blanks its head to the left and becomes a space; a head blanks its
    // continuation to the right. No lone half is left behind.
    if (c.is_continuation()) {
        if (x > 0) blank(at(static_cast<std::uint16_t>(x - 1), y));
        blank(c);
    } else if (x + 1 < area_.width && at(static_cast<std::uint16_t>(x + 1), y).is_continuation()) {
        blank(at(static_cast<std::uint16_t>(x + 1), y));
    }
}

void Buffer::put_grapheme(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                          const Style& style) {
    detach(x, y);
    Cell& c = at(x, y);
    c.symbol.assign(symbol);
    c.apply(style);
    // The tail copies the head's colours and modifier with an empty symbol. detach at x + 1 first
    // repairs a cluster the tail would cut.
    if (width == 2) {
        auto x2 = static_cast<std::uint16_t>(x + 1);
        detach(x2, y);
        Cell& tail = at(x2, y);
        tail.symbol.clear();
        tail.fg = c.fg;
        tail.bg = c.bg;
        tail.modifier = c.modifier;
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::size_t max_width) {
    // A start outside the buffer writes nothing and returns x.
    if (y >= area_.height || x >= area_.width) return x;
    // room is what both the caller and the right edge allow. For example, x = 70 in an 80-wide
    // buffer with max_width 20 gives room 10 and limit 80.
    std::size_t room = std::min<std::size_t>(max_width, area_.width - x);
    std::size_t limit = x + room;
    std::size_t col = x;
    // Fast path: a run of printable ASCII is one cell per byte. Only the cells at either
    // end of the run can cut a wide cluster; the ones inside are overwritten whole.
    std::size_t run = 0;
    while (run < text.size() && run < room) {
        auto c = static_cast<unsigned char>(text[run]);
        if (c < 0x20 || c >= 0x7f) break;
        ++run;
    }
    // The last byte of the run may carry a combining mark that follows it.
    if (run > 0 && run < text.size() && static_cast<unsigned char>(text[run]) >= 0x80) --run;
    if (run > 0) {
        detach(x, y);
        detach(static_cast<std::uint16_t>(x + run - 1), y);
        Cell* cell = &at(x, y);
        for (std::size_t i = 0; i < run; ++i, ++cell) {
            cell->symbol.clear();
            cell->symbol.push_back(text[i]);
            cell->apply(style);
        }
        col += run;
        text.remove_prefix(run);
    }
    // The rest goes cluster by cluster. Zero-width clusters are skipped, and the first cluster
    // that would pass limit ends the write, so a wide cluster is never split at the edge.
    GraphemeCursor cursor(text);
    std::string_view symbol;
    int width = 0;
    while (cursor.next(symbol, width)) {
        if (width == 0) continue;
        if (col + static_cast<std::size_t>(width) > limit) break;
        put_grapheme(static_cast<std::uint16_t>(col), y, symbol, width, style);
        col += static_cast<std::size_t>(width);
    }
    return static_cast<std::uint16_t>(col);
}

std::uint16_t Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width) {
    return set_string(x, y, span.content, span.style, max_width);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width) {
    std::uint16_t col = x;
    std::size_t left = max_width;
    for (const auto& span : line.spans) {
        if (left == 0) break;
        std::uint16_t end = set_string(col, y, span.content, line.style.patch(span.style), left);
        // Each span gets only the columns still left. For example, max_width 10 and a first span
        // of 4 columns leave 6 for the next span.
        left -= std::min<std::size_t>(left, end - col);
        col = end;
        if (col >= area_.width) break;
    }
    return col;
}

void Buffer::set_style(Rect area, const Style& style) {
    if (style == Style{}) return;
    Rect r = area.intersection(area_);
    for (int y = r.top(); y < r.bottom(); ++y)
        for (int x = r.left(); x < r.right(); ++x) at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).apply(style);
}

std::vector<CellUpdate> Buffer::diff(const Buffer& next) const {
    std::vector<CellUpdate> out;
    // Buffers of different areas yield an empty list, the same as identical frames.
    if (next.area_ != area_) return out;
    const std::uint16_t w = area_.width;
    for (std::uint16_t y = 0; y < area_.height; ++y) {
        for (std::uint16_t x = 0; x < w; ++x) {
            const Cell& n = next.cells_[index(x, y)];
            if (n == cells_[index(x, y)]) continue;
            // The width is read from next, so a head whose continuation is unchanged is still sent
            // as 2 columns.
            std::uint8_t width = 1;
            if (n.is_continuation())
                width = 0;
            else if (x + 1 < w && next.cells_[index(static_cast<std::uint16_t>(x + 1), y)].is_continuation())
                width = 2;
            // The update points into next, so the list is valid only while next stays alive and
            // unchanged.
            out.push_back(CellUpdate{x, y, width, &n});
        }
    }
    return out;
}

std::string Buffer::line_text(std::uint16_t y) const {
    std::string s;
    for (std::uint16_t x = 0; x < area_.width; ++x) s += cells_[index(x, y)].symbol;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string Buffer::to_text() const {
    std::string out;
    out.reserve(area_.area() + area_.height);
    for (std::uint16_t y = 0; y < area_.height; ++y) {
        out += line_text(y);
        out += '\n';
    }
    return out;
}

}  // namespace qel::tui

#include "tui/buffer.hpp"

#include "tui/unicode.hpp"

namespace qel::tui {

void Buffer::resize(std::uint16_t width, std::uint16_t height) {
    area_ = Rect{0, 0, width, height};
    cells_.assign(area_.area(), Cell{});
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::reset(Rect area) {
    Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (int y = r.top(); y < r.bottom(); ++y) {
        auto yy = static_cast<std::uint16_t>(y);
        // Wide clusters crossing the edges lose their outer half too.
        detach(r.x, yy);
        detach(static_cast<std::uint16_t>(r.right() - 1), yy);
        for (int x = r.left(); x < r.right(); ++x) at(static_cast<std::uint16_t>(x), yy) = Cell{};
    }
}

void Buffer::detach(std::uint16_t x, std::uint16_t y) {
    Cell& c = at(x, y);
    if (c.is_continuation()) {
        if (x > 0) at(static_cast<std::uint16_t>(x - 1), y).symbol = " ";
        c.symbol = " ";
    } else if (x + 1 < area_.width && at(static_cast<std::uint16_t>(x + 1), y).is_continuation()) {
        at(static_cast<std::uint16_t>(x + 1), y).symbol = " ";
    }
}

void Buffer::put_grapheme(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                          const Style& style) {
    detach(x, y);
    Cell& c = at(x, y);
    c.symbol.assign(symbol);
    c.apply(style);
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
    if (y >= area_.height || x >= area_.width) return x;
    std::size_t room = std::min<std::size_t>(max_width, area_.width - x);
    std::size_t limit = x + room;
    std::size_t col = x;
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
        left -= std::min<std::size_t>(left, end - col);
        col = end;
        if (col >= area_.width) break;
    }
    return col;
}

void Buffer::set_style(Rect area, const Style& style) {
    Rect r = area.intersection(area_);
    for (int y = r.top(); y < r.bottom(); ++y)
        for (int x = r.left(); x < r.right(); ++x) at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).apply(style);
}

std::vector<CellUpdate> Buffer::diff(const Buffer& next) const {
    std::vector<CellUpdate> out;
    if (next.area_ != area_) return out;
    const std::uint16_t w = area_.width;
    for (std::uint16_t y = 0; y < area_.height; ++y) {
        for (std::uint16_t x = 0; x < w; ++x) {
            const Cell& n = next.cells_[index(x, y)];
            if (n == cells_[index(x, y)]) continue;
            std::uint8_t width = 1;
            if (n.is_continuation())
                width = 0;
            else if (x + 1 < w && next.cells_[index(static_cast<std::uint16_t>(x + 1), y)].is_continuation())
                width = 2;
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

#pragma once
// The cell buffer every widget draws into, and the rectangle type of the layout.
//
// A cell holds one grapheme cluster and its colours and modifiers. A wide cluster takes its
// cell and the next one; that second cell is a continuation whose symbol is empty, so a
// row's symbols joined read exactly as the terminal shows them. Writes keep this invariant:
// overwriting either half of a wide cluster blanks the other half. All text enters through
// the GraphemeCursor rules (control characters become blanks), and every write is clipped
// to the buffer and to the width it is given.

#include "tui/style.hpp"
#include "tui/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace qel::tui {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr int left() const { return x; }
    constexpr int top() const { return y; }
    constexpr int right() const { return x + width; }    // one past the last column
    constexpr int bottom() const { return y + height; }  // one past the last row
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr std::size_t area() const { return std::size_t{width} * height; }

    constexpr Rect intersection(const Rect& o) const {
        int l = std::max(left(), o.left());
        int t = std::max(top(), o.top());
        int r = std::min(right(), o.right());
        int b = std::min(bottom(), o.bottom());
        if (r <= l || b <= t) return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), 0, 0};
        return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(r - l),
                    static_cast<std::uint16_t>(b - t)};
    }
    // The row `dy` lines below the top, one line high (empty when outside).
    constexpr Rect row(std::uint16_t dy) const {
        if (dy >= height) return Rect{x, y, width, 0};
        return Rect{x, static_cast<std::uint16_t>(y + dy), width, 1};
    }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
    std::string symbol = " ";  // empty: the second half of a wide cluster on the left
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    Modifier modifier = Modifier::None;

    bool is_continuation() const { return symbol.empty(); }
    void apply(const Style& s) {
        if (auto c = s.foreground()) fg = *c;
        if (auto c = s.background()) bg = *c;
        modifier = (modifier & ~s.removed()) | s.added();
    }
    // Cheapest fields first: frames are compared cell by cell on every draw.
    friend bool operator==(const Cell& a, const Cell& b) {
        return a.modifier == b.modifier && a.fg == b.fg && a.bg == b.bg && a.symbol.size() == b.symbol.size() &&
               (a.symbol.size() == 1 ? a.symbol[0] == b.symbol[0] : a.symbol == b.symbol);
    }
};

// One cell that differs between two frames. `width` is 2 for a wide cluster (whose
// continuation cell follows), 0 for a continuation cell, else 1.
struct CellUpdate {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t width = 1;
    const Cell* cell = nullptr;
};

class Buffer {
public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    Buffer() = default;
    Buffer(std::uint16_t width, std::uint16_t height) { resize(width, height); }

    Rect area() const { return area_; }
    std::uint16_t width() const { return area_.width; }
    std::uint16_t height() const { return area_.height; }
    const Cell& cell(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

    // Blank cells in the default style everywhere, at the new size.
    void resize(std::uint16_t width, std::uint16_t height);
    void reset();
    // Blank cells in the default style inside `area` (clipped).
    void reset(Rect area);

    // Writes `text` from (x, y) rightwards in `style`, taking at most `max_width` columns
    // and stopping at the right edge; a wide cluster that does not fit whole is not drawn.
    // Returns the column after the last cluster written.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::size_t max_width = kUnbounded);
    std::uint16_t set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width = kUnbounded);
    // Spans in the line's style patched by their own; the line style covers only the spans.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width = kUnbounded);
    // Patches the style of every cell in `area` (clipped).
    void set_style(Rect area, const Style& style);

    // Cells of `next` that differ from this buffer, row by row (sizes must match).
    std::vector<CellUpdate> diff(const Buffer& next) const;
    // Copies one cell as it is; used by backends replaying updates.
    void put_cell(std::uint16_t x, std::uint16_t y, const Cell& c) { cells_[index(x, y)] = c; }

    // Row y's symbols joined, trailing blanks removed.
    std::string line_text(std::uint16_t y) const;
    // Every row's text followed by "\n": the form of a headless capture.
    std::string to_text() const;

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const { return std::size_t{y} * area_.width + x; }
    Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
    // Writes one cluster of width 1 or 2 at (x, y), repairing any wide cluster it cuts.
    void put_grapheme(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width, const Style& style);
    // Before (x, y) changes: blanks the other half of a wide cluster that covers it.
    void detach(std::uint16_t x, std::uint16_t y);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace qel::tui

#pragma once
// Rows of cells under an optional header, in columns laid out by constraints (the split
// rules of layout.hpp, with space left over unused unless a column is Min). Each row is one
// line high; a cell is cut at its column's width. The selected row gets the highlight
// style over its whole width and the highlight symbol in a column of its own at the left.

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/layout.hpp"
#include "tui/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::tui {

struct Row {
    std::vector<Line> cells;
    Style style;

    Row() = default;
    Row(std::vector<Line> c, Style s = {}) : cells(std::move(c)), style(s) {}  // NOLINT
    Row(std::initializer_list<Line> c, Style s = {}) : cells(c), style(s) {}
};

// When the column of the highlight symbol is there: always, only while a row is selected
// (the default), or never.
enum class HighlightSpacing : std::uint8_t { Always, WhenSelected, Never };

class Table {
public:
    Table(std::vector<Row> rows, std::vector<Constraint> widths)
        : rows_(std::move(rows)), widths_(std::move(widths)) {}

    Table& header(Row r) { header_ = std::move(r); return *this; }
    Table& block(Block b) { block_ = std::move(b); return *this; }
    Table& style(Style s) { style_ = s; return *this; }
    Table& column_spacing(std::uint16_t n) { spacing_ = n; return *this; }
    Table& highlight_style(Style s) { highlight_style_ = s; return *this; }
    Table& highlight_symbol(std::string s) { highlight_symbol_ = std::move(s); return *this; }
    Table& highlight_spacing(HighlightSpacing h) { highlight_spacing_ = h; return *this; }
    // Index into the rows given; it is highlighted when it is drawn.
    Table& select(std::optional<std::size_t> index) { selected_ = index; return *this; }
    // First row drawn; the caller keeps the selection in view.
    Table& offset(std::size_t first) { offset_ = first; return *this; }

    void render(Rect area, Buffer& buf) const;

private:
    std::vector<Row> rows_;
    std::vector<Constraint> widths_;
    std::optional<Row> header_;
    std::optional<Block> block_;
    Style style_;
    std::uint16_t spacing_ = 1;
    Style highlight_style_;
    std::string highlight_symbol_;
    HighlightSpacing highlight_spacing_ = HighlightSpacing::WhenSelected;
    std::optional<std::size_t> selected_;
    std::size_t offset_ = 0;
};

}  // namespace qel::tui

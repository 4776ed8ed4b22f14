/*
 * Checks the cell grid used for drawing: how set_string, set_line, reset and set_style lay text
 * and styles into cells, and how line_text, to_text and diff read the grid back. A wide cluster
 * takes a head cell holding its text, followed by a continuation cell whose symbol is empty, and
 * each write or reset keeps that pairing intact. Each test builds a fresh Buffer, writes into it,
 * and compares the whole row through the cells helper or the end column that the write returns.
 * display_width is checked against widths matching what the writes produce.
 */
#include "tui/buffer.hpp"
#include "tui/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::tui {
namespace {

// Symbols of row 0, one entry per cell, so continuation cells show as "".
std::vector<std::string> cells(const Buffer& b, std::uint16_t y = 0) {
    std::vector<std::string> out;
    // Reading every column, continuation cells included, makes a misplaced or leftover half of a
    // wide cluster show up in the comparison.
    for (std::uint16_t x = 0; x < b.width(); ++x) out.push_back(b.cell(x, y).symbol);
    return out;
}

// width is the buffer's width, x is the start column, max_width is the limit passed to set_string,
// and end is the column it returns. That column is one past the last cell written, or x itself
// when nothing fits; e.g. "ab中" under max 3 stops at 2.
struct WriteCase {
    const char* name;
    std::uint16_t width;
    std::uint16_t x;
    std::string text;
    std::size_t max_width;
    std::vector<std::string> expected;
    std::uint16_t end;
};

TEST(BufferWrite, GraphemesWidthsControlsAndClipping) {
    // Tracing "tab, esc, del": a, a blank for the tab, b, a blank for Esc, "[", c and a blank for
    // Del fill columns 0 to 6, so end is 7 and columns 7 and 8 stay untouched blanks.
    const std::vector<WriteCase> cases = {
        {"ascii", 5, 0, "abc", Buffer::kUnbounded, {"a", "b", "c", " ", " "}, 3},
        {"wide takes two cells", 5, 0, "a中b", Buffer::kUnbounded, {"a", "中", "", "b", " "}, 4},
        {"max width cuts", 6, 0, "abcdef", 3, {"a", "b", "c", " ", " ", " "}, 3},
        {"wide that does not fit is dropped", 5, 0, "abcd中", Buffer::kUnbounded, {"a", "b", "c", "d", " "}, 4},
        {"wide cut by max width", 6, 0, "ab中", 3, {"a", "b", " ", " ", " ", " "}, 2},
        {"right edge", 5, 3, "中", Buffer::kUnbounded, {" ", " ", " ", "中", ""}, 5},
        {"start past the edge", 3, 3, "x", Buffer::kUnbounded, {" ", " ", " "}, 3},
        {"tab, esc, del become blanks", 9, 0, "a\tb\x1b[c\x7f", Buffer::kUnbounded,
         {"a", " ", "b", " ", "[", "c", " ", " ", " "}, 7},
        {"C1 CSI becomes a blank", 4, 0, "a\u009bb", Buffer::kUnbounded, {"a", " ", "b", " "}, 3},
        {"CR LF are two blanks", 4, 0, "a\r\nb", Buffer::kUnbounded, {"a", " ", " ", "b"}, 4},
        {"malformed byte reads as U+FFFD", 4, 0, "a\xff" "b", Buffer::kUnbounded, {"a", "\uFFFD", "b", " "}, 3},
        {"combining mark joins its base", 3, 0, "e\u0301x", Buffer::kUnbounded, {"e\u0301", "x", " "}, 2},
        {"combining mark after an ascii run", 4, 0, "abe\u0301", Buffer::kUnbounded, {"a", "b", "e\u0301", " "}, 3},
        {"combining mark on the last cell that fits", 2, 0, "xe\u0301z", Buffer::kUnbounded, {"x", "e\u0301"}, 2},
        {"zero-width space takes no cell", 3, 0, "a\u200bb", Buffer::kUnbounded, {"a", "b", " "}, 2},
        {"emoji is wide", 3, 0, "\U0001F600!", Buffer::kUnbounded, {"\U0001F600", "", "!"}, 3},
    };
    // Each case gets its own one-row buffer, so no case sees cells left over from another.
    for (const auto& c : cases) {
        Buffer b(c.width, 1);
        auto end = b.set_string(c.x, 0, c.text, Style{}, c.max_width);
        EXPECT_EQ(cells(b), c.expected) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

// Starting from 中,"",中,"",中,"", each write below replaces one half of a pair, and the half it
// leaves behind is turned into a plain blank.
TEST(BufferWrite, OverwritingHalfAWideClusterBlanksTheOtherHalf) {
    Buffer b(6, 1);
    b.set_string(0, 0, "中中中", Style{});
    b.set_string(1, 0, "x", Style{});  // second half of the first
    EXPECT_EQ(cells(b), (std::vector<std::string>{" ", "x", "中", "", "中", ""}));
    b.set_string(2, 0, "y", Style{});  // first half of the second
    EXPECT_EQ(cells(b), (std::vector<std::string>{" ", "x", "y", " ", "中", ""}));
    // 日 covers column 3 (a blank) and column 4 (the third head), so the third continuation at
    // column 5 is blanked.
    b.set_string(3, 0, "日", Style{});  // straddles a narrow cell and the next wide one
    EXPECT_EQ(cells(b), (std::vector<std::string>{" ", "x", "y", "日", "", " "}));
    // line_text skips continuation cells and drops trailing blanks, so six cells read as four
    // glyphs.
    EXPECT_EQ(b.line_text(0), " xy日");

    Buffer run(6, 1);
    run.set_string(0, 0, "中中中", Style{});
    // Column 1 was the first continuation, so column 0 is blanked; column 3 lost its head at
    // column 2; column 4 is left alone.
    run.set_string(1, 0, "abc", Style{});  // a run cutting wide clusters at both ends
    EXPECT_EQ(cells(run), (std::vector<std::string>{" ", "a", "b", "c", "中", ""}));
}

TEST(BufferWrite, ResetCutsWideClustersAtItsEdges) {
    Buffer b(6, 1);
    b.set_string(0, 0, "中中中", Style().fg(Color::Red));
    // Columns 1 and 2 are cleared; column 1 was a continuation, so its head at 0 is blanked too,
    // and column 2 was a head, so its continuation at 3 is blanked as well.
    b.reset(Rect{1, 0, 2, 1});
    EXPECT_EQ(cells(b), (std::vector<std::string>{" ", " ", " ", " ", "中", ""}));
    // Cleared cells return to the default style, while the untouched third cluster keeps its red
    // foreground.
    EXPECT_EQ(b.cell(1, 0).fg, Color::Reset);
    EXPECT_EQ(b.cell(4, 0).fg, Color::Red);
}

TEST(BufferStyle, PatchesStack) {
    Buffer b(3, 1);
    b.set_string(0, 0, "abc", Style().fg(Color::Red).bg(Color::Blue).bold());
    // A patch changes only what it sets, so column 1 keeps the blue background and bold from the
    // write while gaining the new foreground and reversed.
    b.set_style(Rect{1, 0, 1, 1}, Style().fg(Color::rgb(1, 2, 3)).reversed());
    // The rectangle extends past the 3x1 buffer and is clipped, so only column 2 is affected.
    b.set_style(Rect{2, 0, 5, 3}, Style().remove_modifier(Modifier::Bold));  // clipped
    EXPECT_EQ(b.cell(0, 0).fg, Color::Red);
    EXPECT_EQ(b.cell(0, 0).modifier, Modifier::Bold);
    EXPECT_EQ(b.cell(1, 0).fg, Color::rgb(1, 2, 3));
    EXPECT_EQ(b.cell(1, 0).bg, Color::Blue);
    EXPECT_EQ(b.cell(1, 0).modifier, Modifier::Bold | Modifier::Reversed);
    EXPECT_EQ(b.cell(2, 0).modifier, Modifier::None);

    // The patch's background and bold removal win, and the base foreground survives where the
    // patch sets none.
    const Style base = Style().fg(Color::Yellow).bold();
    EXPECT_EQ(base.patch(Style().remove_modifier(Modifier::Bold).bg(Color::Black)),
              Style().fg(Color::Yellow).bg(Color::Black).remove_modifier(Modifier::Bold));
}

TEST(BufferLine, SpansInTheLineStyleCutAtMaxWidth) {
    Buffer b(10, 1);
    Line line({Span("ab", Style().bold()), Span("中cd")}, Style().fg(Color::Green));
    // Starting at column 1 with max 5: a at 1, b at 2, 中 at 3 and 4, c at 5; d is cut, so end is
    // 6.
    auto end = b.set_line(1, 0, line, 5);
    EXPECT_EQ(end, 6);
    EXPECT_EQ(b.line_text(0), " ab中c");
    // A cell carries its span's style layered on the line's style: bold from the first span, green
    // from the line.
    EXPECT_EQ(b.cell(1, 0).modifier, Modifier::Bold);
    EXPECT_EQ(b.cell(1, 0).fg, Color::Green);
    EXPECT_EQ(b.cell(3, 0).modifier, Modifier::None);
    EXPECT_EQ(b.cell(6, 0).fg, Color::Reset);
}

TEST(BufferText, RowsTrimmedAndJoined) {
    Buffer b(6, 3);
    b.set_string(0, 0, "a中 ", Style{});
    b.set_string(2, 2, "x", Style{});
    // Each row loses its trailing blanks (and row 0 its written space), rows are joined by
    // newlines with one after the last, and the empty middle row becomes an empty line.
    EXPECT_EQ(b.to_text(), "a中\n\n  x\n");
}

TEST(BufferDiff, ReportsChangedCellsWithWidths) {
    Buffer prev(4, 2);
    Buffer next(4, 2);
    next.set_string(0, 0, "a中", Style{});
    next.set_string(3, 1, "z", Style().bold());
    // Updates come in row-major order, one per changed cell: a at width 1, 中 at width 2, its
    // continuation at x 2 with width 0, then z at (3,1).
    auto updates = prev.diff(next);
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ((std::vector<int>{updates[0].x, updates[0].width, updates[1].x, updates[1].width, updates[2].x,
                                updates[2].width, updates[3].x, updates[3].y, updates[3].width}),
              (std::vector<int>{0, 1, 1, 2, 2, 0, 3, 1, 1}));
    EXPECT_EQ(updates[1].cell->symbol, "中");
    // Comparing a buffer with itself reports nothing.
    EXPECT_TRUE(next.diff(next).empty());
}

TEST(DisplayWidth, CountsCellsUnderTheBufferRules) {
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("中文"), 4u);
    // The combining mark adds no width, and the tab counts as the single blank it is written as.
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("a\tb"), 3u);
    // Arrows, the ellipsis and box-drawing characters each count as one cell.
    EXPECT_EQ(display_width("▶ …│─█"), 6u);
}

}  // namespace
}  // namespace qel::tui

/*
 * Tests widget rendering by drawing each widget into a fresh Buffer and comparing to_text, which
 * gives one line per row with trailing blanks dropped, and by checking the style of chosen cells.
 * The widgets covered are Block titles and borders, Paragraph clipping and scrolling, Table
 * columns, highlight and offset, and Tabs padding and dividers. Tiny, empty and out-of-range areas
 * must render without breaking the buffer's shape. The last test builds a full frame with a popup
 * over a table through render_to_text.
 */
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/table.hpp"
#include "tui/tabs.hpp"
#include "tui/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace qel::tui {
namespace {

// Ends every row with '\n', including the last, to match to_text.
std::string lines(std::initializer_list<const char*> rows) {
    std::string out;
    for (const char* r : rows) {
        out += r;
        out += '\n';
    }
    return out;
}

// Renders over the whole buffer. Any type with a const render(Rect, Buffer&) works.
template <class W>
Buffer draw(std::uint16_t w, std::uint16_t h, const W& widget) {
    Buffer b(w, h);
    widget.render(b.area(), b);
    return b;
}

TEST(BlockWidget, TitleInTheTopBorderCutBeforeTheCorner) {
    // Width 12 minus two corners leaves 10 columns, so the title is cut to "backtest m".
    EXPECT_EQ(draw(12, 3, Block::bordered("backtest monitor long title")).to_text(),
              lines({"┌backtest m┐", "│          │", "└──────────┘"}));
    // The wide character would straddle the corner: it is left out, the border shows.
    EXPECT_EQ(draw(6, 3, Block::bordered("abc中")).to_text(), lines({"┌abc─┐", "│    │", "└────┘"}));
    // Without side borders there are no corners, so the title starts at column 0. The blank middle
    // row comes out as an empty line.
    EXPECT_EQ(draw(5, 3, Block().borders(Borders::Top | Borders::Bottom).title("T")).to_text(),
              lines({"T────", "", "─────"}));
    // Height 2 leaves no inner row, just the two rounded edges.
    EXPECT_EQ(draw(4, 2, Block::bordered().border_type(BorderType::Rounded)).to_text(), lines({"╭──╮", "╰──╯"}));
}

TEST(BlockWidget, InnerAndStyles) {
    Block b = Block::bordered("t").border_style(Style().fg(Color::Gray)).title_style(Style().bold());
    // The inner area shrinks by one cell on each side: {2,3,10,5} becomes {3,4,8,3}.
    EXPECT_EQ(b.inner(Rect{2, 3, 10, 5}), (Rect{3, 4, 8, 3}));
    // A 1x1 area gives a zero-size inner area at (1,1), without underflowing.
    EXPECT_EQ(b.inner(Rect{0, 0, 1, 1}), (Rect{1, 1, 0, 0}));
    Buffer buf = draw(5, 3, b);
    // The border takes the gray border style. The bold title style covers only the cells of the
    // title text, so the border cell after "t" stays unmodified.
    EXPECT_EQ(buf.cell(0, 0).fg, Color::Gray);
    EXPECT_EQ(buf.cell(1, 0).symbol, "t");
    EXPECT_EQ(buf.cell(1, 0).modifier, Modifier::Bold);
    EXPECT_EQ(buf.cell(2, 0).modifier, Modifier::None);
}

TEST(ParagraphWidget, ClippedStyledLinesWithWideCharacters) {
    Paragraph p(Text{
        Line("hello world, clipped"),
        Line({Span("a"), Span("中文", Style().fg(Color::Yellow)), Span("xyz")}),
        Line("\tq"),
    });
    p.block(Block::bordered());
    // The inner width is 8. The second line fits exactly: 1 column for "a", 4 for "中文" and 3 for
    // "xyz".
    EXPECT_EQ(draw(10, 4, p).to_text(), lines({"┌────────┐", "│hello wo│", "│a中文xyz│", "└────────┘"}));

    // scroll(1) skips the first line, and the tab in "\tq" shows as a single blank column.
    p.scroll(1);
    Buffer b = draw(10, 4, p);
    EXPECT_EQ(b.to_text(), lines({"┌────────┐", "│a中文xyz│", "│ q      │", "└────────┘"}));
    // Column 2 is the first half of "中", which carries the span's yellow. Column 6 is "x" in the
    // default colour.
    EXPECT_EQ(b.cell(2, 1).fg, Color::Yellow);
    EXPECT_EQ(b.cell(6, 1).fg, Color::Reset);
}

TEST(ParagraphWidget, RawTextOneLinePerNewline) {
    // Text::raw splits only on newlines. `  "a": 1` is 8 columns wide and is cut to 6; the fourth
    // row is blank.
    EXPECT_EQ(draw(6, 4, Paragraph(Text::raw("{\n  \"a\": 1\n}"))).to_text(), lines({"{", "  \"a\":", "}", ""}));
}

// A line's style and the paragraph style cover the whole row width, past the end of the text. A
// span's style covers only its own cells. Row 2 has no line but still gets the paragraph's green.
TEST(ParagraphWidget, LineStyleCoversTheWholeRow) {
    Paragraph p(Text{Line("ab", Style().reversed()), Line({Span("x", Style().bold())})});
    p.style(Style().fg(Color::Green));
    Buffer b = draw(5, 3, p);
    EXPECT_EQ(b.cell(4, 0).modifier, Modifier::Reversed);
    EXPECT_EQ(b.cell(4, 0).fg, Color::Green);
    EXPECT_EQ(b.cell(0, 1).modifier, Modifier::Bold);
    EXPECT_EQ(b.cell(1, 1).modifier, Modifier::None);
    EXPECT_EQ(b.cell(4, 2).fg, Color::Green);
}

// Inner width 28 holds the 2-column symbol, the 4-column and 5-column fixed columns, and two
// single spaces, leaving 15 for the min(6) column. "βeta中文long" is 12 columns and fits; "FAILED"
// is cut to 5.
TEST(TableWidget, HeaderColumnsHighlightAndClipping) {
    Table t(
        {
            Row{"1", "alpha", "RUN"},
            Row{"22", "βeta中文long", "FIN"},
            Row{"333", "g", "FAILED"},
        },
        {Constraint::length(4), Constraint::min(6), Constraint::length(5)});
    t.header(Row({"id", "name", "state"}, Style().bold()))
        .block(Block::bordered("backtests (3)"))
        .highlight_symbol("▶ ")
        .highlight_style(Style().reversed())
        .select(1);
    Buffer b = draw(30, 6, t);
    EXPECT_EQ(b.to_text(), lines({
                               "┌backtests (3)───────────────┐",
                               "│  id   name            state│",
                               "│  1    alpha           RUN  │",
                               "│▶ 22   βeta中文long    FIN  │",
                               "│  333  g               FAILE│",
                               "└────────────────────────────┘",
                           }));
    // The header style covers the row out to column 28, past the last title.
    EXPECT_EQ(b.cell(3, 1).modifier, Modifier::Bold);
    EXPECT_EQ(b.cell(28, 1).modifier, Modifier::Bold);  // the header style spans the row
    // The highlight style covers both the symbol column and the full row; the unselected row at 2
    // stays plain.
    EXPECT_EQ(b.cell(1, 3).modifier, Modifier::Reversed);
    EXPECT_EQ(b.cell(28, 3).modifier, Modifier::Reversed);
    EXPECT_EQ(b.cell(28, 2).modifier, Modifier::None);
}

// Six two-column rows with column spacing 1, which makes "4" + spacing + "r4" read "4  r4".
TEST(TableWidget, OffsetAndSymbolColumnSpacing) {
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(Row{std::to_string(i), "r" + std::to_string(i)});
    const std::vector<Constraint> widths = {Constraint::length(2), Constraint::length(3)};

    // No selection: no symbol column, columns start at the left edge.
    EXPECT_EQ(draw(8, 2, Table(rows, widths).highlight_symbol(">>").offset(4)).to_text(), lines({"4  r4", "5  r5"}));
    // Always: the column is kept blank even without a selection.
    EXPECT_EQ(draw(8, 2, Table(rows, widths).highlight_symbol(">>").highlight_spacing(HighlightSpacing::Always)).to_text(),
              lines({"  0  r0", "  1  r1"}));
    // A selection outside the drawn rows marks nothing.
    EXPECT_EQ(draw(8, 2, Table(rows, widths).highlight_symbol(">>").select(0).offset(2)).to_text(),
              lines({"  2  r2", "  3  r3"}));
    // Spacing of three.
    EXPECT_EQ(draw(9, 1, Table(rows, widths).column_spacing(3)).to_text(), lines({"0    r0"}));
}

// Each title has one blank of padding on each side and a "│" between tabs. The selected title is
// reversed but its padding is not: "SV grid" spans columns 8–14, with plain blanks at 7 and 15.
TEST(TabsWidget, PaddedTitlesDividerAndSelection) {
    Tabs tabs({"Log", "SV grid"});
    tabs.select(1).block(Block::bordered("bm"));
    Buffer b = draw(20, 3, tabs);
    EXPECT_EQ(b.to_text(), lines({"┌bm────────────────┐", "│ Log │ SV grid    │", "└──────────────────┘"}));
    EXPECT_EQ(b.cell(2, 1).modifier, Modifier::None);   // "Log"
    EXPECT_EQ(b.cell(7, 1).modifier, Modifier::None);   // padding before "SV grid"
    EXPECT_EQ(b.cell(8, 1).modifier, Modifier::Reversed);
    EXPECT_EQ(b.cell(14, 1).modifier, Modifier::Reversed);
    EXPECT_EQ(b.cell(15, 1).modifier, Modifier::None);  // padding after

    // Without a block the row is simply clipped at width 8.
    EXPECT_EQ(draw(8, 1, Tabs({"Log", "SV grid"})).to_text(), lines({" Log │ S"}));
    // With empty padding and a "|" divider, the titles touch the divider.
    EXPECT_EQ(draw(12, 1, Tabs({"a", "b", "c"}).divider(Span("|")).padding(Span(""), Span(""))).to_text(),
              lines({"a|b|c"}));
}

// For each buffer from 0x0 to 3x3, every widget is rendered into the full area, into an area right
// of the buffer, and into one far larger than it. Nothing may write outside the buffer or change
// its shape. Out-of-range selections, such as tab 5 and scroll 9, are included.
TEST(Widgets, TinyAndEmptyAreasAreSafe) {
    for (std::uint16_t w = 0; w < 4; ++w) {
        for (std::uint16_t h = 0; h < 4; ++h) {
            Buffer b(w, h);
            const Rect outside{static_cast<std::uint16_t>(w + 2), 1, 5, 5};
            for (Rect r : {b.area(), outside, Rect{1, 1, 60000, 60000}}) {
                Block::bordered("title").render(r, b);
                Paragraph(Text{"中文", "x"}).block(Block::bordered("t")).scroll(9).render(r, b);
                Table({Row{"中", "b"}}, {Constraint::length(1), Constraint::min(3)})
                    .header(Row{"h"})
                    .highlight_symbol("▶ ")
                    .select(0)
                    .block(Block::bordered())
                    .render(r, b);
                Tabs({"中", "b"}).select(5).block(Block::bordered()).render(r, b);
                Clear{}.render(centered_rect(r, 100, 100), b);
            }
            const std::string text = b.to_text();
            // to_text must still give exactly h lines.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), h);
        }
    }
    // The padding fits, the wide title does not.
    EXPECT_EQ(render_to_text(2, 1, [](Frame& f) { f.render(Tabs({"中"}), f.area()); }), "\n");
    EXPECT_EQ(render_to_text(3, 1, [](Frame& f) { f.render(Tabs({"中"}), f.area()); }), " 中\n");
}

// The 40x12 frame splits into rows of 3, 8 and 1. The popup drawn over the table covers columns
// 5–32, so table text shows only at its edges: "cod", "600", "中" on the left and the "00" ending
// the datetime column on the right. Its long title stops before the corner.
TEST(ComposedFrame, PopupOverTableWithWideCharactersAndLongTitle) {
    auto text = render_to_text(40, 12, [](Frame& f) {
        auto rows = split_vertical(f.area(), {Constraint::length(3), Constraint::min(1), Constraint::length(1)});
        f.render(Tabs({"Log", "SV grid"}).select(1).block(Block::bordered("backtest monitor")), rows[0]);
        Table grid(
            {
                Row{"600000", "SH", "2024-01-02 09:30:00"},
                Row{"000001", "SZ", "2024-01-02 09:31:00"},
                Row{"中文代码", "HK", "live"},
                Row{"x", "y", "z"},
            },
            {Constraint::length(6), Constraint::length(6), Constraint::length(19)});
        grid.header(Row({"code", "market", "datetime"}, Style().bold()))
            .block(Block::bordered("SV grid (4 rows)"))
            .highlight_symbol("▶ ")
            .highlight_style(Style().reversed())
            .select(0);
        f.render(grid, rows[1]);
        f.render(Paragraph(Line("q quit  Tab switch  ↑/↓ select", Style().reversed())), rows[2]);

        Rect popup = centered_rect(rows[1], 70, 80);
        f.render(Clear{}, popup);
        f.render(Paragraph(Text{
                               Line("timetag: live"),
                               Line("name: 平安银行 bank"),
                               Line("note: a very long value that is clipped"),
                           })
                     .block(Block::bordered("600000 @ live  (↑/↓ scroll, Esc/Space close)")),
                 popup);
    });
    EXPECT_EQ(text, lines({
                        "┌backtest monitor──────────────────────┐",
                        "│ Log │ SV grid                        │",
                        "└──────────────────────────────────────┘",
                        "┌SV grid (4 rows)──────────────────────┐",
                        "│  cod┌600000 @ live  (↑/↓ scroll┐     │",
                        "│▶ 600│timetag: live             │00   │",
                        "│  000│name: 平安银行 bank       │00   │",
                        "│  中 │note: a very long value th│     │",
                        "│  x  │                          │     │",
                        "│     └──────────────────────────┘     │",
                        "└──────────────────────────────────────┘",
                        "q quit  Tab switch  ↑/↓ select",
                    }));
}

}  // namespace
}  // namespace qel::tui

/*
 * Draws the monitor view with the tui widgets: a tab bar, the log pane or SV grid, optional detail
 * and criteria popups, and a status line. Drawing also writes the visible heights and the detail
 * line count back into the view, and the scroll and paging code in MonitorView depends on those
 * values. Popups are drawn after the body, each over a Clear, so they hide what is underneath.
 * fit_cell, sv_column_width and detail_pair_lines are exposed helpers that shape cell and detail
 * text to a display width.
 */
#include "cli/cmd/backtest_monitor/monitor_view_draw.hpp"

#include "text/control_chars.hpp"
#include "text/trim.hpp"
#include "cli/arith.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/table.hpp"
#include "tui/tabs.hpp"
#include "tui/unicode.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

namespace qel::cli {

namespace {

using tui::Block;
using tui::Color;
using tui::Constraint;
using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

// Code points of UTF-8 text, a byte that does not decode counting as one.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // A byte that does not decode becomes its own one-byte slice, so the loop always moves
        // forward.
        const std::size_t len = n <= 0 ? 1 : static_cast<std::size_t>(n);
        out.push_back(text.substr(i, len));
        i += len;
    }
    return out;
}

std::vector<std::string> value_tokens(std::string_view value) {
    std::vector<std::string> tokens;
    const std::string_view v = text::trim_ascii_space(value);
    // A value counts as a list when it is in brackets or contains ", ". For example, "[1, 2]"
    // splits at each comma into "[1," and "2]". Every piece except the last keeps its comma, and
    // empty pieces are dropped.
    const bool list = (v.size() >= 2 && v.front() == '[' && v.back() == ']') || v.find(", ") != std::string_view::npos;
    if (list) {
        std::vector<std::string_view> pieces;
        std::string_view rest = v;
        while (true) {
            const auto comma = rest.find(',');
            pieces.push_back(text::trim_ascii_space(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string t(pieces[i]);
            if (i + 1 < pieces.size()) t += ',';
            if (!t.empty()) tokens.push_back(std::move(t));
        }
    } else {
        std::size_t i = 0;
        while (i < v.size()) {
            while (i < v.size() && text::is_ascii_space(v[i])) ++i;
            const std::size_t start = i;
            while (i < v.size() && !text::is_ascii_space(v[i])) ++i;
            if (i > start) tokens.emplace_back(v.substr(start, i - start));
        }
    }
    return tokens;
}

const Style kReversed = Style().reversed();
const Style kHighlight = Style().fg(Color::Black).bg(Color::Yellow).bold();
const Style kFocused = Style().fg(Color::Yellow).bold();
const Style kError = Style().fg(Color::Red).bold();
const Style kHint = Style().fg(Color::Gray);

Line log_line(const std::string& text, std::string_view needle, bool current) {
    Line line;
    if (current) line.style = kReversed;
    if (needle.empty()) {
        line.spans.emplace_back(std::string_view(text));
        return line;
    }
    std::size_t at = 0;
    for (auto [b, e] : search_occurrences(text, needle)) {
        if (b > at) line.spans.emplace_back(std::string_view(text).substr(at, b - at));
        line.spans.emplace_back(std::string_view(text).substr(b, e - b), kHighlight);
        at = e;
    }
    // Text after the last match is added here, and so is a single empty span when the line has no
    // text at all.
    if (at < text.size() || line.spans.empty()) line.spans.emplace_back(std::string_view(text).substr(at));
    return line;
}

void draw_log(tui::Frame& frame, Rect body, MonitorView& view) {
    Rect pane = body;
    Rect search_line{};
    if (view.search) {
        auto parts = tui::split_vertical(body, {Constraint::min(1), Constraint::length(1)});
        pane = parts[0];
        search_line = parts[1];
    }
    // The height subtracts two border rows, plus one row for the search line when a search exists.
    // Key handling reads the stored value for scrolling and paging.
    view.log_height = std::max<std::size_t>(saturating_sub(body.height, 2 + (view.search ? 1 : 0)), 1);
    const std::size_t count = view.log_lines.size();
    // The start is clamped so the last page is always full, even when log_scroll is past the
    // bottom.
    const std::size_t first = std::min(saturating_sub(count, view.log_height), view.log_scroll);
    const std::size_t last = std::min(count, first + view.log_height);

    // The needle is refolded from the current text on every frame, so highlights follow each
    // keystroke while the match count stays at the last committed search.
    const std::string needle = view.search ? search_fold(*view.search) : std::string();
    std::optional<std::size_t> current;
    if (view.match_count() > 0) current = view.match_line(std::min(view.current_match, view.match_count() - 1));

    std::vector<Line> lines;
    lines.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) lines.push_back(log_line(view.log_lines[i], needle, current == i));

    std::string title = fmt::format("Log ({} lines)", count);
    if (view.search && !view.search->empty()) title += fmt::format(" — {} match(es)", view.match_count());
    frame.render(tui::Paragraph(tui::Text(std::move(lines))).block(Block::bordered(Line(title))), pane);

    if (view.search) {
        const std::string text = view.search_editing ? fmt::format("/{}█", *view.search)
                                                     : fmt::format("/{} (n/N next/prev, Esc clear)", *view.search);
        frame.render(tui::Paragraph(tui::Text(Line(text))).style(Style().fg(Color::Yellow)), search_line);
    }
}

void draw_grid(tui::Frame& frame, Rect body, MonitorView& view) {
    std::vector<std::string> names = {"code", "market", "timetag", "datetime"};
    names.insert(names.end(), view.columns.begin(), view.columns.end());
    std::vector<Constraint> widths;
    std::vector<std::size_t> w;
    std::vector<Line> header;
    for (const auto& n : names) {
        w.push_back(sv_column_width(n));
        // Widths are clamped to 0xffff so the cast to uint16_t cannot truncate.
        widths.push_back(Constraint::length(static_cast<std::uint16_t>(std::min<std::size_t>(w.back(), 0xffff))));
        header.emplace_back(fit_cell(n, w.back()));
    }

    // The height subtracts two border rows and one header row.
    view.sv_height = std::max<std::size_t>(saturating_sub(body.height, 3), 1);
    const std::size_t count = view.rows.size();
    const std::size_t first = std::min(saturating_sub(count, view.sv_height), view.sv_scroll);
    const std::size_t last = std::min(count, first + view.sv_height);

    std::vector<tui::Row> rows;
    rows.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        const SvGridRow& r = view.rows[i];
        std::vector<Line> cells;
        cells.reserve(names.size());
        auto add = [&](std::string_view text) {
            // Each cell takes the width of its position. A cell past the known columns gets 12.
            const std::size_t width = cells.size() < w.size() ? w[cells.size()] : 12;
            cells.emplace_back(fit_cell(text, width));
        };
        add(r.code);
        add(r.market);
        add(r.time_text);
        add(format_datetime_ms(r.time_tag));
        for (const auto& c : r.cells) add(c);
        rows.emplace_back(std::move(cells));
    }

    tui::Table table(std::move(rows), std::move(widths));
    table.header(tui::Row(std::move(header), Style().bold()))
        .block(Block::bordered(Line(fmt::format("SV grid ({} rows)", count))))
        .highlight_style(kReversed)
        .highlight_symbol("▶ ");
    if (view.selected) {
        // A selection out of view keeps the marker column without marking a row.
        table.select(*view.selected >= first && *view.selected < last ? *view.selected - first : last - first);
    }
    frame.render(table, body);
}

void draw_detail(tui::Frame& frame, Rect body, MonitorView& view) {
    const SvGridRow& row = view.rows[*view.detail];
    const Rect area = centered_popup(body);
    const std::size_t inner = std::max<std::size_t>(saturating_sub(area.width, 2), 8);
    std::vector<std::string> lines;
    auto add = [&](std::string_view name, std::string_view value) {
        for (auto& l : detail_pair_lines(name, value, inner)) lines.push_back(std::move(l));
    };
    add("timetag", row.time_text);
    add("datetime", format_datetime_ms(row.time_tag));
    for (const auto& [name, value] : row.fields) {
        // "time" is skipped because the lines above already show it as timetag and datetime.
        if (name != "time") add(name, value);
    }
    view.detail_line_count = lines.size();
    view.detail_height = std::max<std::size_t>(saturating_sub(area.height, 2), 1);
    // The scroll is clamped here because only drawing knows the wrapped line count. For example,
    // with 30 lines, height 10 and scroll 5, the title shows " [6-15/30]".
    view.detail_scroll = std::min(view.detail_scroll, saturating_sub(lines.size(), view.detail_height));
    const std::size_t first = view.detail_scroll;
    const std::size_t last = std::min(lines.size(), first + view.detail_height);

    std::string position;
    if (lines.size() > view.detail_height) position = fmt::format(" [{}-{}/{}]", first + 1, last, lines.size());
    std::vector<Line> shown;
    for (std::size_t i = first; i < last; ++i) shown.emplace_back(std::move(lines[i]));
    frame.render(tui::Clear{}, area);
    frame.render(tui::Paragraph(tui::Text(std::move(shown)))
                     .block(Block::bordered(Line(fmt::format("{} @ {}{}  (↑/↓ scroll, Esc/Space close)", row.code,
                                                             row.time_text, position)))),
                 area);
}

void draw_editor(tui::Frame& frame, Rect body, const CriteriaEditor& editor) {
    const Rect area = centered_popup(body);
    std::vector<Line> lines;
    for (std::size_t i = 0; i < CRITERIA_FIELD_COUNT; ++i) {
        const bool focused = editor.focus == i;
        std::string text = fmt::format("{}{:>14}: {}{}", focused ? "> " : "  ", CRITERIA_FIELD_LABELS[i],
                                       editor.value(i), focused && i != 0 ? "█" : "");
        lines.emplace_back(std::move(text), focused ? kFocused : Style());
    }
    lines.emplace_back("");
    if (editor.error) {
        lines.emplace_back(fmt::format("  error: {}", *editor.error), kError);
    } else {
        lines.emplace_back("  Enter applies (re-issues the SV stream); Esc cancels", kHint);
    }
    frame.render(tui::Clear{}, area);
    frame.render(tui::Paragraph(tui::Text(std::move(lines))).block(Block::bordered("criteria (edit + Enter to re-issue)")),
                 area);
}

std::string status_text(const MonitorView& view) {
    const bool log = view.tab == MonitorTab::Log;
    std::string follow;
    if (log) follow = view.log_follow ? " FOLLOW" : " PAUSED";
    std::string progress;
    if (view.progress) {
        progress = fmt::format(" reached={}", view.progress->reached);
        // The fraction is shown as a whole percentage, so 0.456 prints as 46%.
        if (view.progress->fraction) progress += fmt::format(" {:.0f}%", *view.progress->fraction * 100.0);
    }
    const std::string status = fmt::format("#{} {} | {} [{}]{} | {}{}", view.session_id, view.backtest_name, view.title,
                                           view.state_name, follow, log ? "Log" : "SV grid", progress);
    std::string_view hints;
    if (view.editor) {
        hints = "Tab/Sh-Tab field  ←/→ mode  Enter apply  Esc cancel";
    } else if (view.detail) {
        hints = "field detail — ↑/↓ scroll  Esc/Space/q close";
    } else if (!log) {
        hints = "q quit  Tab switch  ↑/↓ select  Space detail  G newest  e criteria";
    } else {
        hints = "q quit  Tab switch  e criteria  / search";
    }
    return fmt::format("{} | {}", status, hints);
}

}  // namespace

std::string fit_cell(std::string_view text, std::size_t width) {
    if (width == 0) return {};
    std::string clean;
    clean.reserve(text.size());
    const auto chars = characters(text);
    for (auto c : chars) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(c.data()),
                                  static_cast<utf8proc_ssize_t>(c.size()), &cp);
        // Control characters become spaces, so a cell stays on one row.
        if (n > 0 && text::is_control(static_cast<char32_t>(cp))) {
            clean += ' ';
        } else {
            clean.append(c);
        }
    }
    if (tui::display_width(clean) <= width) return clean;
    std::string out;
    std::size_t taken = 0;
    for (auto c : characters(clean)) {
        // The cut counts code points, not display width. It keeps width-1 of them and leaves room
        // for the ellipsis, so "abcdefg" at width 5 becomes "abcd…".
        if (taken + 1 >= width) break;
        out.append(c);
        ++taken;
    }
    return out + "…";
}

std::string format_datetime_ms(std::uint64_t time_tag) {
    if (time_tag == SV_LIVE_TIME_TAG) return "live";
    // The tag is divided by 1000, remainder dropped, and the result is passed to
    // utc_datetime_text. The live tag never reaches this division.
    return utc_datetime_text(static_cast<std::int64_t>(time_tag / 1000));
}

std::size_t sv_column_width(std::string_view name) {
    std::size_t w = 12;
    if (name == "datetime" || name == "time") {
        w = 19;
    } else if (name == "timetag") {
        w = 13;
    } else if (name == "code") {
        w = 10;
    } else if (name == "market") {
        w = 8;
    }
    // A column is never narrower than its header, so "market" gets 8, while a 20-column name gets
    // 20.
    return std::max(w, tui::display_width(name));
}

std::vector<std::string> detail_pair_lines(std::string_view name, std::string_view value, std::size_t width) {
    const std::string prefix = fmt::format("{}: ", name);
    // The indent is capped at half the width so long names still leave room for the value. room is
    // at least 1, so chopping always moves forward.
    const std::size_t indent = std::min(tui::display_width(prefix), width / 2);
    const std::size_t room = std::max<std::size_t>(saturating_sub(width, indent), 1);

    std::vector<std::string> tokens;
    for (auto& t : value_tokens(value)) {
        if (tui::display_width(t) <= room) {
            tokens.push_back(std::move(t));
            continue;
        }
        const auto chars = characters(t);
        for (std::size_t i = 0; i < chars.size(); i += room) {
            std::string piece;
            for (std::size_t k = i; k < std::min(chars.size(), i + room); ++k) piece.append(chars[k]);
            tokens.push_back(std::move(piece));
        }
    }
    // An empty value gives just "name:", without the trailing space.
    if (tokens.empty()) return {prefix.substr(0, prefix.size() - 1)};

    std::vector<std::string> lines;
    std::string line = prefix;
    std::size_t line_width = tui::display_width(prefix);
    const std::string blanks(indent, ' ');
    for (const auto& t : tokens) {
        const std::size_t tw = tui::display_width(t);
        const bool ends_blank = !line.empty() && line.back() == ' ';
        // A line wraps only when it already holds a token past the indent. For example, "px" with
        // value "aaa bbb" at width 10 gives "px: aaa" and then "    bbb".
        if (line_width > indent && line_width + tw + (ends_blank ? 0 : 1) > width) {
            lines.push_back(std::move(line));
            line = blanks;
            line_width = indent;
        }
        const bool only_indent = line_width == indent && line == blanks;
        if (!(line.back() == ' ' || only_indent || line.empty())) {
            line += ' ';
            ++line_width;
        }
        line += t;
        line_width += tw;
    }
    lines.push_back(std::move(line));
    return lines;
}

Rect centered_popup(Rect area) {
    // The popup takes the middle 80% of the height and 70% of the width.
    auto rows = tui::split_vertical(area, {Constraint::percentage(10), Constraint::percentage(80), Constraint::percentage(10)});
    auto cols = tui::split_horizontal(rows[1], {Constraint::percentage(15), Constraint::percentage(70), Constraint::percentage(15)});
    return cols[1];
}

void draw_monitor_view(tui::Frame& frame, MonitorView& view) {
    auto parts = tui::split_vertical(frame.area(), {Constraint::length(3), Constraint::min(1), Constraint::length(1)});
    const Rect body = parts[1];
    frame.render(tui::Tabs({"Log", "SV grid"})
                     .select(view.tab == MonitorTab::Log ? 0 : 1)
                     .block(Block::bordered("backtest monitor")),
                 parts[0]);
    if (view.tab == MonitorTab::Log) {
        draw_log(frame, body, view);
    } else {
        draw_grid(frame, body, view);
        // The detail popup is drawn only on the grid tab, and only while its index is inside the
        // grid.
        if (view.detail && *view.detail < view.rows.size()) draw_detail(frame, body, view);
    }
    if (view.editor) draw_editor(frame, body, *view.editor);
    frame.render(tui::Paragraph(tui::Text(Line(status_text(view)))).style(kReversed), parts[2]);
}

std::string capture_frame_text(MonitorView& view, std::uint16_t width, std::uint16_t height) {
    // This draws into an off-screen buffer. Like an on-screen draw, it updates the view's stored
    // heights.
    return tui::render_to_text(width, height, [&](tui::Frame& f) { draw_monitor_view(f, view); });
}

}  // namespace qel::cli

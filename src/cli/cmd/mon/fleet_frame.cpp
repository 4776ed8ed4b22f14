/*
 * Draws the fleet monitor's terminal frame in three stacked parts: a bordered header with cluster,
 * market time and a count for each health, a body chosen by the current screen kind, and a
 * key-help footer. The summary and topology bodies are built here from the view's rows. The other
 * screens supply plain text lines, which styled_detail_line colours by their headings and log
 * markers. Render order matters: the body is drawn first, then each overlay clears its own box and
 * draws over it. The anchor dialog comes last so it sits above the config pane.
 */
#include "cli/cmd/mon/fleet_frame.hpp"

#include "cli/cmd/mon/account_screens.hpp"
#include "cli/cmd/mon/anchor_dialog.hpp"
#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/node_detail_screen.hpp"
#include "cli/cmd/mon/summary_screen.hpp"
#include "cli/cmd/mon/topology_screen.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace {

using tui::Color;
using tui::Line;
using tui::Span;
using tui::Style;
using Kind = FleetScreen::Kind;

// The header shows the health badges in this order, with the abnormal states first.
constexpr Health kHealths[] = {Health::Aborted, Health::Stuck,   Health::Lagging,
                               Health::Unknown, Health::Idle,    Health::Healthy};

// Aborted, Stuck and Lagging share the filled dot; only their colour and the legend's letter tell
// them apart. The "?" fallback covers values outside the listed enumerators.
std::string_view glyph_of(Health h) {
    switch (h) {
        case Health::Aborted:
        case Health::Stuck:
        case Health::Lagging: return "●";
        case Health::Unknown: return "◐";
        case Health::Idle: return "·";
        case Health::Healthy: return "○";
    }
    return "?";
}

std::string_view display_name_of(Health h) {
    switch (h) {
        case Health::Aborted: return "Aborted";
        case Health::Stuck: return "Stuck";
        case Health::Lagging: return "Lagging";
        case Health::Unknown: return "Unknown";
        case Health::Idle: return "Idle";
        case Health::Healthy: return "Healthy";
    }
    return "?";
}

Style fg(Color c) { return Style().fg(c); }

// The column widths in the header line match the row spans below, where each text field is
// truncated to one less than its pad width. For example, Name is cut to 25 characters and padded
// to 26, so columns always keep at least one space between them.
std::vector<Line> summary_body(const FleetView& view, std::size_t height) {
    std::vector<Line> lines;
    lines.emplace_back(pad_chars("", 2) + pad_chars("St", 4) + pad_chars("Name", 26) + pad_chars("Cat", 6) +
                           pad_chars("Author", 11) + pad_chars("Tier", 5) + pad_chars("Market/Anchor", 16) +
                           pad_chars("Expected→Actual", 18) + pad_chars("Age", 6) + pad_chars("Worker", 9) + "Note",
                       fg(Color::DarkGray));
    const auto rows = view.visible_rows();
    // Rows visible under the header, the status and the legend; the selection stays in view.
    const std::size_t room = height > 3 ? height - 3 : 1;
    std::size_t first = 0;
    if (view.selected >= room) first = view.selected - room + 1;
    for (std::size_t i = first; i < rows.size() && i < first + room; ++i) {
        const FleetNode& n = *rows[i];
        const auto c = summary_cells(view, n);
        const Style row = fg(health_color(n.health));
        std::string note;
        // A root-cause note replaces any other note. Peer text is cut to 42 characters, while
        // other notes are shown whole.
        if (c.root_cause_note)
            note = "▲ root-cause: " + truncate_chars(c.root_cause_name, 24);
        else
            note = c.note_is_peer_text ? truncate_chars(c.note, 42) : c.note;
        std::vector<Span> spans;
        spans.emplace_back(i == view.selected ? "> " : "  ", row);
        spans.emplace_back(pad_chars(c.badge, 4), row.bold());
        spans.emplace_back(pad_chars(truncate_chars(c.name, 25), 26) + pad_chars(c.category, 6) +
                               pad_chars(truncate_chars(c.author, 10), 11) + pad_chars(c.tier, 5) +
                               pad_chars(truncate_chars(c.market, 15), 16) + pad_chars(c.expected_actual, 18) +
                               pad_chars(c.age, 6) + pad_chars(truncate_chars(c.worker, 8), 9) + note,
                           row);
        lines.emplace_back(std::move(spans));
    }
    // The empty-filter message appears under the column header, and the status and legend follow
    // in either case.
    if (rows.empty()) lines.emplace_back("  (no rows match the current filter)");
    lines.emplace_back("  " + view.status);
    lines.push_back(styled_legend());
    return lines;
}

std::vector<Line> topology_body(const FleetView& view) {
    std::vector<Line> lines;
    lines.emplace_back(std::vector<Span>{Span("   lens ▸ "),
                                         lens_tab("[i]ndicator", view.lens, TopologyLens::Indicator), Span(" "),
                                         lens_tab("[s]trategy/account", view.lens, TopologyLens::StrategyAccount),
                                         Span("   focus: " + view.focus_label())});
    lines.emplace_back(
        "layered DAG · roots top / leaves bottom · focus chain highlit, siblings dimmed · broken path traced to "
        "first-broken-ancestor",
        fg(Color::DarkGray));
    const auto rows = topology_rows(view);
    // With no rows, the body is just the lens tabs, the explanation line, this message and the
    // legend.
    if (rows.empty()) {
        lines.emplace_back(fmt::format("  (no nodes in the {} lens — the live fleet may be 100% cat=1)",
                                       lens_label(view.lens)));
        lines.push_back(styled_legend());
        return lines;
    }
    for (const auto& r : rows) {
        // Band rows are grey and other non-node rows use the default style; only node rows get
        // health colour, the broken-ancestor marker and the focus suffix.
        if (r.kind != TopologyRow::Kind::Node) {
            lines.emplace_back(r.text, r.kind == TopologyRow::Kind::Band ? fg(Color::DarkGray) : Style());
            continue;
        }
        const Style base = fg(r.dim ? Color::DarkGray : health_color(r.health));
        std::vector<Span> spans{Span(r.text, base)};
        if (r.first_broken) spans.emplace_back("  ◀ first broken ancestor", fg(Color::LightRed).bold());
        if (!r.focus_suffix.empty()) spans.emplace_back(r.focus_suffix, base.bold());
        lines.emplace_back(std::move(spans));
    }
    lines.push_back(styled_legend());
    return lines;
}

Line styled_detail_line(const std::string& text) {
    // `head` drops leading spaces and a "▶ " focus marker, so an indented or focused section
    // heading is still coloured. The first group of headings is tested on the raw text and so
    // matches only at column zero.
    std::string_view t = text;
    std::string_view head = t;
    while (head.starts_with(" ")) head.remove_prefix(1);
    if (head.starts_with("▶ ")) head.remove_prefix(std::string_view("▶ ").size());
    for (std::string_view h : {"SIGNAL EVENT", "LOG SEGMENTS", "SVs at T"})
        if (t.starts_with(h)) return Line(text, fg(Color::Cyan).bold());
    if (t.starts_with("WHAT HAPPENED")) return Line(text, fg(Color::LightBlue).bold());
    for (std::string_view h : {"RECORD", "OUTPUT FRESHNESS", "WORKER", "LINKAGE", "LOG", "STRATEGY", "ACCOUNTS",
                               "SIGNAL"})
        if (head.starts_with(h)) return Line(text, fg(Color::Cyan).bold());
    // Error markers are checked before "[WARN]", so a line that carries both is shown red.
    if (t.find("[ERROR]") != std::string_view::npos || t.find("[ERR]") != std::string_view::npos ||
        t.find("FATAL") != std::string_view::npos)
        return Line(text, fg(Color::Red));
    if (t.find("[WARN]") != std::string_view::npos) return Line(text, fg(Color::Yellow));
    return Line(text);
}

std::vector<Line> styled(const std::vector<std::string>& texts) {
    std::vector<Line> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(styled_detail_line(t));
    return out;
}

// The box is cleared before the bordered paragraph is drawn, so the body underneath does not show
// through blank cells. The returned rect is the same one centered_rect gives for these
// percentages.
tui::Rect overlay(tui::Frame& frame, tui::Rect area, std::uint16_t px, std::uint16_t py, const char* title,
                  const std::vector<std::string>& lines) {
    const tui::Rect box = tui::centered_rect(area, px, py);
    frame.render(tui::Clear{}, box);
    frame.render(tui::Paragraph(tui::Text(styled(lines))).block(tui::Block::bordered(Line(title))), box);
    return box;
}

// The pane's lines fitted to `rows`: the shown document gives up its last lines first, so the
// anchor set and the launch footer stay in view on a small terminal.
std::vector<std::string> fitted_pane_lines(std::vector<std::string> lines, std::size_t rows) {
    // Only pane text that has a "── REGION 2 · " heading is trimmed; otherwise, or when the lines
    // already fit, they come back unchanged.
    const auto anchors = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("── REGION 2 · ");
    });
    if (lines.size() <= rows || anchors == lines.end()) return lines;
    const auto doc_first = static_cast<std::ptrdiff_t>(3);
    const auto doc_end = anchors - lines.begin();
    const auto excess = static_cast<std::ptrdiff_t>(lines.size() - rows);
    const auto removable = std::max<std::ptrdiff_t>(doc_end - doc_first - 1, 0);
    const auto cut = std::min(excess, removable);
    lines.erase(lines.begin() + (doc_end - cut), lines.begin() + doc_end);
    return lines;
}

// First line to show so that the focused region's head ("▶ …") and a few lines under it fit.
std::size_t detail_scroll(const std::vector<std::string>& lines, std::size_t rows) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("▶ ")) continue;
        const std::size_t want = i + 8;
        return want > rows ? std::min(want - rows, i) : 0;
    }
    return 0;
}

}  // namespace

// The summary rows, topology nodes and badges take their colour from here; the legend repeats the
// same colours by hand.
Color health_color(Health h) {
    switch (h) {
        case Health::Aborted: return Color::LightRed;
        case Health::Stuck: return Color::Magenta;
        case Health::Lagging: return Color::Yellow;
        case Health::Unknown: return Color::Gray;
        case Health::Idle: return Color::Blue;
        case Health::Healthy: return Color::Green;
    }
    return Color::Gray;
}

Span health_badge_span(const FleetView& view, Health h) {
    // The counts are indexed by the enum's numeric value. The label reads glyph, count and name,
    // for example "● 3 Stuck".
    const auto counts = view.health_counts();
    return Span(fmt::format("{} {} {}  ", glyph_of(h), counts[static_cast<std::size_t>(h)], display_name_of(h)),
                fg(health_color(h)));
}

Span lens_tab(std::string_view label, TopologyLens current, TopologyLens tab) {
    return Span(label, current == tab ? fg(Color::Cyan).bold() : fg(Color::DarkGray));
}

// The namespace swatches use fixed RGB colours outside the health palette.
Line styled_legend() {
    return Line(std::vector<Span>{
        Span("legend: ", fg(Color::DarkGray)), Span("●A aborted  ", fg(Color::LightRed)),
        Span("●S stuck  ", fg(Color::Magenta)), Span("●L lagging  ", fg(Color::Yellow)),
        Span("◐U unknown  ", fg(Color::Gray)), Span("·I idle  ", fg(Color::Blue)),
        Span("○H healthy   ", fg(Color::Green)), Span("ns0 global", fg(Color::rgb(224, 138, 61))), Span(" / "),
        Span("ns1 private", fg(Color::rgb(79, 147, 224)))});
}

// The help text is chosen by priority: an open anchor dialog first, then the config pane, then the
// screen kind. For three kinds, an open modal replaces the screen's own keys. An empty string is
// returned only for a kind not listed in the switch.
std::string_view key_help(const FleetView& view) {
    if (view.config_pane && view.config_pane->dialog)
        return "[←→]market  [↑↓]code  [tab]field  [space]toggle  [enter]add  [a]dd-all  [esc]cancel";
    if (view.config_pane)
        return "[tab/←→]doc  [↑↓]anchor  [ [ ] ]scroll  [y]ank  [w]rite  [+/-]anchor  [z]reset  [x]export  [s]ave  "
               "[L]aunch-local  [esc]close";
    const bool modal = view.modal != FleetModal::None;
    switch (view.screen.kind) {
        case Kind::FleetSummary:
            return "[↑↓]move  [enter]detail  [a]bnormal  [s]ort  [f]ilter  [g]raph  [C]onfig  [r]efresh  [q]uit";
        case Kind::Topology: return "[↑↓←→/hjkl]move  [enter]detail  [i/s]lens  [r]efresh  [esc]back  [q]uit";
        case Kind::NodeDetail:
            return modal ? "[1/2/3]stream  [enter]open  [l]og  [esc]close modal  [q]uit"
                         : "[tab/⇧tab]region  [↑↓]select/scroll  [enter]open dep  [u]→root  [l]og  [o]utput  "
                           "[1/2/3]stream  [g]raph  [C]onfig  [esc]back  [q]uit";
        case Kind::StrategyAccount:
            return modal ? "[esc]close modal  [q]uit"
                         : "[↑↓]move  [↹]accounts↔timeline  [enter]signal→event  [m]MTM  [g]raph  [esc]back  [q]uit";
        case Kind::SignalEvent:
            return modal ? "[1/2/3]stream  [esc]close modal  [q]uit"
                         : "[←/→]prev/next signal  [L]og  [S]V fields  [esc]back  [q]uit";
    }
    return "";
}

void draw_fleet_frame(tui::Frame& frame, const FleetView& view) {
    const tui::Rect area = frame.area();
    // The header is four rows (two lines plus borders), the body is at least three, and the footer
    // is three (one line plus borders).
    const auto parts = tui::split_vertical(area, {tui::Constraint::length(4), tui::Constraint::min(3),
                                                  tui::Constraint::length(3)});

    std::vector<Line> header;
    header.emplace_back(std::vector<Span>{
        Span("qel-mon", fg(Color::Cyan).bold()), Span("   cluster: "), Span(view.cluster_label, fg(Color::LightYellow)),
        Span("   market-time: "), Span(view.market_time.empty() ? "—" : view.market_time, fg(Color::White))});
    std::vector<Span> counts{Span("FLEET  ", fg(Color::DarkGray))};
    for (Health h : kHealths) counts.push_back(health_badge_span(view, h));
    header.emplace_back(std::move(counts));
    frame.render(tui::Paragraph(tui::Text(std::move(header))).block(tui::Block::bordered()), parts[0]);

    const tui::Rect body = parts[1];
    // This is the body's height minus its top and bottom borders; it sets the summary's visible
    // rows and the detail screen's scroll.
    const std::size_t inner_height = body.height > 2 ? body.height - 2u : 0u;
    switch (view.screen.kind) {
        case Kind::FleetSummary: {
            const std::string title =
                fmt::format("FLEET SUMMARY  — severity-ranked, abnormal first  [{}]  sort:{}  filter:{}",
                            view.abnormal_only ? "abnormal-only" : "all", sort_label(view.sort),
                            filter_label(view.filter));
            frame.render(tui::Paragraph(tui::Text(summary_body(view, inner_height)))
                             .block(tui::Block::bordered(Line(title))),
                         body);
            break;
        }
        case Kind::Topology:
            frame.render(tui::Paragraph(tui::Text(topology_body(view))).block(tui::Block::bordered(Line("TOPOLOGY"))),
                         body);
            break;
        case Kind::NodeDetail: {
            const auto lines = node_detail_lines(view, view.screen.node);
            frame.render(tui::Paragraph(tui::Text(styled(lines)))
                             .scroll(detail_scroll(lines, inner_height))
                             .block(tui::Block::bordered(Line(" node detail "))),
                         body);
            break;
        }
        case Kind::StrategyAccount:
            frame.render(tui::Paragraph(tui::Text(styled(strategy_account_lines(view, view.screen.node))))
                             .block(tui::Block::bordered(Line(" strategy / account "))),
                         body);
            break;
        case Kind::SignalEvent:
            frame.render(
                tui::Paragraph(tui::Text(styled(signal_event_lines(view, view.screen.node, view.screen.signal))))
                    .block(tui::Block::bordered(Line(" signal event "))),
                body);
            break;
    }

    // The modal overlay is drawn before the config pane, so an open pane covers it where the two
    // boxes overlap.
    if (view.modal != FleetModal::None) overlay(frame, area, 82, 72, " modal ", modal_lines(view));
    if (view.config_pane) {
        // The box is computed with the same percentages that overlay uses, so its inner height
        // (minus the two border rows) is exactly the room the pane's lines get.
        const tui::Rect box = tui::centered_rect(area, 90, 86);
        overlay(frame, area, 90, 86, " node config ",
                fitted_pane_lines(config_pane_lines(view), box.height > 2 ? box.height - 2u : 0u));
        // The dialog is drawn after the pane so it appears on top of it.
        if (view.config_pane->dialog) overlay(frame, area, 60, 70, " add anchor ", dialog_lines(view));
    }

    // The footer shows the help text as a single line, with no colouring.
    frame.render(tui::Paragraph(tui::Text(Line(std::string(key_help(view))))).block(tui::Block::bordered()), parts[2]);
}

}  // namespace qel::cli

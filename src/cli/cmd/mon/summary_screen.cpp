/*
 * Turns a FleetView into plain text lines for the terminal. screen_lines picks the builder for the
 * open screen, then appends the modal's lines and, only while the configuration pane is open, the
 * pane's and the anchor dialog's. fleet_summary_lines writes a header, the six health counts,
 * column titles and one row per visible node; summary_cells computes each row's uncut cell texts,
 * and the table pads and cuts them to fixed widths. modal_lines draws the log, output-stream grid
 * or MTM aggregate box and ends every box with a shared bottom border.
 */
#include "cli/cmd/mon/summary_screen.hpp"

#include "cli/cmd/mon/account_screens.hpp"
#include "cli/cmd/mon/anchor_dialog.hpp"
#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/node_detail_screen.hpp"
#include "cli/cmd/mon/topology_screen.hpp"
#include "text/trim.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace {

// Bottom border of a modal box: one corner followed by 56 horizontal bars.
std::string modal_close() {
    std::string line = "╚";
    for (int i = 0; i < 56; ++i) line += "═";
    return line;
}

void last_lines(std::vector<std::string>& out, const std::vector<std::string>& lines) {
    const std::size_t first = lines.size() > 20 ? lines.size() - 20 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) out.push_back("║ " + lines[i]);
}

}  // namespace

// The note takes the first case that matches: nonblank failure text, a root cause upstream of this
// node, the node as its own broken root cause, a healthy node with no freshness, else the health
// reason. Only the first and last cases carry peer text, so only they are marked for cutting.
SummaryCells summary_cells(const FleetView& view, const FleetNode& n) {
    SummaryCells c;
    c.badge = std::string(health_badge(n.health));
    c.name = n.label;
    c.category = category_label(n);
    c.author = view.author_text(n.author_id);
    c.tier = tier_label(n);
    // Both parts of market_code are shown with a space between them, or the dash when the node has
    // none.
    c.market = n.market_code ? fmt::format("{} {}", n.market_code->first, n.market_code->second) : std::string(kDash);
    if (n.freshness) {
        c.expected_actual = fmt::format("{} → {}", time_of_day_label(n.freshness->expected_ms),
                                        time_of_day_label(n.freshness->newest_ms));
        // Age is buckets_behind_neg with a b suffix: 3 gives 3b.
        c.age = fmt::format("{}b", n.freshness->buckets_behind_neg);
    } else {
        c.expected_actual = std::string(kDash);
        c.age = std::string(kDash);
    }
    // The worker cell is filled only for nodes with telemetry.
    c.worker = n.telemetry ? worker_label(n) : std::string(kDash);
    if (n.failure_text && !text::is_blank(*n.failure_text)) {
        c.note = *n.failure_text;
        c.note_is_peer_text = true;
    } else if (n.root_cause && *n.root_cause != n.id) {
        c.root_cause_note = true;
        c.root_cause_name = *n.root_cause;
        c.note = "▲ root-cause: " + *n.root_cause;
    } else if (n.root_cause && *n.root_cause == n.id && is_broken(n.health)) {
        c.note = "◀ root cause (SELF)";
    } else if (!n.freshness && n.health == Health::Healthy) {
        c.note = "control-plane ok · freshness n/a";
    } else {
        c.note = n.reason;
        c.note_is_peer_text = true;
    }
    return c;
}

std::vector<std::string> fleet_summary_lines(const FleetView& view) {
    std::vector<std::string> out;
    // An empty market_time shows as the dash.
    out.push_back(fmt::format("qel-mon   cluster: {}   market-time: {}", view.cluster_label,
                              view.market_time.empty() ? kDash : std::string_view(view.market_time)));
    const auto counts = view.health_counts();
    // The six counts are printed in index order under fixed badge labels.
    out.push_back(fmt::format("FLEET  ●A {} · ●S {} · ●L {} · ◐U {} · ·I {} · ○H {}", counts[0], counts[1], counts[2],
                              counts[3], counts[4], counts[5]));
    out.push_back(fmt::format("FLEET SUMMARY — severity-ranked, abnormal first   [{}]   sort:{}  filter:{}",
                              view.abnormal_only ? "abnormal-only" : "all deployments", sort_label(view.sort),
                              filter_label(view.filter)));
    // These widths match the pads of each row below; a row's one-character selection marker plus
    // its 3-wide badge fill the 4-wide St column.
    out.push_back(pad_chars("St", 4) + pad_chars("Name", 26) + pad_chars("Cat", 6) + pad_chars("Author", 11) +
                  pad_chars("Tier", 5) + pad_chars("Market/Anchor", 16) + pad_chars("Expected→Actual", 18) +
                  pad_chars("Age", 6) + pad_chars("Worker", 9) + "Note");
    const auto rows = view.visible_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto c = summary_cells(view, *rows[i]);
        // Text cells are cut one character short of their column width so a space always separates
        // columns; only peer-text notes are cut to 40, and notes built here are shown whole.
        out.push_back(std::string(i == view.selected ? ">" : " ") + pad_chars(c.badge, 3) +
                      pad_chars(truncate_chars(c.name, 25), 26) + pad_chars(c.category, 6) +
                      pad_chars(truncate_chars(c.author, 10), 11) + pad_chars(c.tier, 5) +
                      pad_chars(truncate_chars(c.market, 15), 16) + pad_chars(c.expected_actual, 18) +
                      pad_chars(c.age, 6) + pad_chars(truncate_chars(c.worker, 8), 9) +
                      (c.note_is_peer_text ? truncate_chars(c.note, 40) : c.note));
    }
    // An empty table still gets a placeholder row before the status line.
    if (rows.empty()) out.emplace_back("  (no rows match the current filter)");
    out.push_back("  " + view.status);
    out.emplace_back("[↑↓]move [enter]detail [a]bnormal-only [s]ort [f]ilter [r]efresh [c]luster [q]uit");
    return out;
}

std::vector<std::string> modal_lines(const FleetView& view) {
    std::vector<std::string> out;
    switch (view.modal) {
        // Returning here skips the closing border, so no modal adds no lines at all.
        case FleetModal::None: return out;
        case FleetModal::Log:
            // Outside the Signal Event screen the log box shows the stream chips and the line
            // count; on that screen it shows the strategy worker's full context instead, or a
            // fixed notice when no lines are loaded.
            if (view.screen.kind != FleetScreen::Kind::SignalEvent) {
                out.push_back(fmt::format(
                    "╔ MODAL · LOG (maximized) · stream: {} · {} lines · press 1/2/3 to switch stream · [esc] close",
                    stream_chips(view.modal_stream), view.log_lines.size()));
                if (view.log_lines.empty())
                    out.emplace_back("║ (no log fetched yet)");
                else
                    last_lines(out, view.log_lines);
            } else if (!view.log_lines.empty()) {
                out.push_back(fmt::format("╔ MODAL · LOG (full context) · strategy worker · {} lines · [esc] close",
                                          view.log_lines.size()));
                last_lines(out, view.log_lines);
            } else {
                out.emplace_back("╔ MODAL · LOG (full context) · [esc] close");
                out.emplace_back("║ (no worker logs captured — 100% cat=1 fleet / none fetched)");
            }
            break;
        case FleetModal::OutputGrid: {
            out.emplace_back("╔ MODAL · OUTPUT-SV GRID · [esc] close");
            // The grid reads a node only on the Node Detail screen; on any other screen it shows
            // the empty notice.
            const FleetNode* n =
                view.screen.kind == FleetScreen::Kind::NodeDetail ? view.node(view.screen.node) : nullptr;
            if (n != nullptr && !n->freshness_streams.empty()) {
                for (const auto& f : n->freshness_streams)
                    out.push_back(fmt::format("║ {} {} g{} → {} ({}b) {}", f.market, f.code, f.period_s,
                                              time_of_day_label(f.newest_ms), f.buckets_behind_neg,
                                              health_badge(stream_state(f))));
            } else {
                out.emplace_back("║ (no readable output streams)");
            }
            break;
        }
        case FleetModal::MtmAggregate: {
            const auto account = view.selected_account();
            out.push_back(fmt::format("╔ MODAL · MTM AGGREGATE · {} · [esc] close", account ? account->name : "—"));
            if (!account) {
                out.emplace_back("║ (no account selected)");
                break;
            }
            if (const auto& m = account->mtm) {
                // g prints an optional amount with thousands groups or a dash when missing;
                // float_pnl and draw_down use their own signed and drawdown formats.
                auto g = [](const std::optional<double>& v) { return v ? group_thousands(*v) : std::string("—"); };
                out.push_back(fmt::format("║ net_value {}  float_pnl {}  market_value {}", g(m->net_value),
                                          m->float_pnl ? signed_thousands(*m->float_pnl) : "—", g(m->market_value)));
                out.push_back(fmt::format("║ margin {}  cash {}  draw_down {}", g(m->margin), g(m->cash),
                                          m->draw_down ? drawdown_text(*m->draw_down) : "—"));
            } else {
                out.emplace_back("║ (no MTMProfitAndLoss readable for this account)");
            }
            // A flat account gets this one line, and the loop below adds nothing.
            if (account->positions.empty()) out.emplace_back("║ positions: (flat)");
            for (const auto& p : account->positions)
                out.push_back(fmt::format("║ pos {} {} {}{} cost {} pnl {}", p.market, p.symbol,
                                          p.direction ? direction_text(*p.direction) : "—",
                                          p.volume ? std::to_string(*p.volume) : "—",
                                          p.cost ? number_text(*p.cost) : "—",
                                          p.pnl ? signed_thousands(*p.pnl) : "—"));
            break;
        }
    }
    // Every modal case except None breaks to here, including the path with no account selected.
    out.push_back(modal_close());
    return out;
}

std::vector<std::string> screen_lines(const FleetView& view) {
    std::vector<std::string> out;
    switch (view.screen.kind) {
        case FleetScreen::Kind::FleetSummary: out = fleet_summary_lines(view); break;
        case FleetScreen::Kind::Topology: out = topology_lines(view); break;
        case FleetScreen::Kind::NodeDetail: out = node_detail_lines(view, view.screen.node); break;
        case FleetScreen::Kind::StrategyAccount: out = strategy_account_lines(view, view.screen.node); break;
        case FleetScreen::Kind::SignalEvent:
            out = signal_event_lines(view, view.screen.node, view.screen.signal);
            break;
    }
    auto modal = modal_lines(view);
    out.insert(out.end(), std::make_move_iterator(modal.begin()), std::make_move_iterator(modal.end()));
    // The anchor dialog's lines are built and appended only together with the pane.
    if (view.config_pane) {
        auto pane = config_pane_lines(view);
        out.insert(out.end(), std::make_move_iterator(pane.begin()), std::make_move_iterator(pane.end()));
        auto dialog = dialog_lines(view);
        out.insert(out.end(), std::make_move_iterator(dialog.begin()), std::make_move_iterator(dialog.end()));
    }
    return out;
}

}  // namespace qel::cli

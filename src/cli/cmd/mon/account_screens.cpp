/*
 * Renders two text screens from a fleet view's fetched account plane: the strategy/account screen,
 * with an account table and a signal timeline, and the signal event screen, with a story line,
 * nearby log lines and a grid of joined values. Each screen first checks that the plane was
 * fetched for the strategy it shows and falls back to a short placeholder screen otherwise. The
 * ordered list that signal_rows gives for the selected account's uuid drives the prev/next
 * stepping and the "i/N" counter. Every screen is returned as a vector of lines whose columns are
 * built by padding and truncating each cell to a fixed width.
 */
#include "cli/cmd/mon/account_screens.hpp"

#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace qel::cli {

namespace {

// These helpers render an absent optional as kDash, so every table cell always has some text.
std::string num(const std::optional<double>& v) { return v ? number_text(*v) : std::string(kDash); }
std::string integer(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(kDash); }
std::string buy_sell(const std::optional<std::int64_t>& v) { return v ? buy_sell_text(*v) : std::string(kDash); }
std::string open_close(const std::optional<std::int64_t>& v) { return v ? open_close_text(*v) : std::string(kDash); }
std::string direction(const std::optional<std::int64_t>& v) { return v ? direction_text(*v) : std::string(kDash); }
// An absent state is passed on as code -1, so order_state_name decides how a missing state reads.
std::string order_state(const std::optional<std::int64_t>& v) {
    return v ? order_state_name(*v) : order_state_name(-1);
}
// The timeline's state names give the code itself for unknown states.
std::string timeline_state(const std::optional<std::int64_t>& v) {
    if (v && *v >= 0 && *v <= 4) return order_state_name(*v);
    return v ? fmt::format("state{}", *v) : std::string("state?");
}

// A plane is usable only when one is held and it was fetched for this strategy id, so a plane left
// over from another strategy is never shown under the wrong heading.
bool plane_loaded_for(const FleetView& view, const std::string& id) {
    return view.account_plane.has_value() && view.account_owner == id;
}

// No selected account yields an empty uuid, which signal_rows treats as "no account filter", so
// the whole plane's signals are listed.
std::string account_uuid_of(const std::optional<AccountView>& account) {
    return account ? account->account_uuid : std::string();
}

// Prefers the account's own status row. Otherwise it scans the plane's statuses for rows whose
// uuid equals the account uuid and keeps the latest, with ties going to the later row. The caller
// must ensure account_plane holds a value, since it is dereferenced unchecked.
std::optional<StatusRow> status_for(const FleetView& view, const AccountView& account) {
    if (account.status) return account.status;
    std::optional<StatusRow> found;
    for (const auto& s : view.account_plane->statuses)
        if (s.uuid == account.account_uuid && (!found || s.time_ms >= found->time_ms)) found = s;
    return found;
}

}  // namespace

// An absent code gives "?"; an unlisted code shows itself, e.g. 5 gives "?5".
std::string signal_type_name(std::optional<std::int64_t> code) {
    if (!code) return "?";
    switch (*code) {
        case 0: return "TRADE";
        case 1: return "ADJUST";
        case 2: return "SYNC";
        default: return fmt::format("?{}", *code);
    }
}

// Shows "(flat)" when there are no rows or the net volume is zero. Otherwise the symbol is that of
// the first row with a nonzero volume, and the side is "L" for a net long and the short letter for
// any other side. Example: one row on X with direction 0 and volume 3 nets to Long 3, giving "X
// L3".
std::string positions_label(const std::vector<PositionRow>& positions) {
    const auto held = position_summary(positions);
    if (positions.empty() || held.volume == 0) return "(flat)";
    std::string code;
    for (const auto& p : positions) {
        if (p.volume && *p.volume != 0) {
            code = p.symbol;
            break;
        }
    }
    return fmt::format("{} {}{}", code, direction_text(held.side == PositionSide::Long ? 0 : 1), held.volume);
}

// Acts only on the signal event screen, and only when the plane was fetched for that screen's
// strategy. Both the cursor and the screen are updated so that the timeline cursor follows the
// event being shown.
void step_signal(FleetView& view, int delta) {
    if (view.screen.kind != FleetScreen::Kind::SignalEvent || !plane_loaded_for(view, view.screen.node)) return;
    const auto rows = signal_rows(*view.account_plane, account_uuid_of(view.selected_account()));
    // Without this return the clamp below would get an upper bound of -1.
    if (rows.empty()) return;
    // A signal missing from the list starts the step from index 0.
    std::int32_t i = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (rows[k].signal.uuid == view.screen.signal) {
            i = static_cast<std::int32_t>(k);
            break;
        }
    }
    // Stepping stops at the ends: with 5 rows, at index 4 and delta +1, the index stays 4.
    i = std::clamp<std::int32_t>(i + delta, 0, static_cast<std::int32_t>(rows.size()) - 1);
    view.signal_cursor = static_cast<std::size_t>(i);
    view.screen = FleetScreen::signal_event(view.screen.node, rows[static_cast<std::size_t>(i)].signal.uuid);
}

// Builds the strategy/account screen. An unknown node id yields only a header, a not-found line
// and the back/quit keys.
std::vector<std::string> strategy_account_lines(const FleetView& view, const std::string& id) {
    std::vector<std::string> out;
    out.push_back(fmt::format("qel-mon   cluster: {}   ▸ STRATEGY / ACCOUNT", view.cluster_label));
    const FleetNode* n = view.node(id);
    if (n == nullptr) {
        out.emplace_back("  (strategy node not found)");
        out.emplace_back("[esc]back [q]uit");
        return out;
    }
    out.push_back(fmt::format("STRATEGY  {}  {}  — cat={} ns={} sess={} author={}", health_badge(n->health), n->label,
                              category_label(*n), n->namespace_no == 0 ? "global" : "private", n->session_id,
                              view.author_text(n->author_id)));
    // The latest signal is found the same way latest_row does it: on equal times the later row in
    // the list wins.
    const bool loaded = plane_loaded_for(view, id);
    const SignalRow* latest = nullptr;
    if (loaded)
        for (const auto& s : view.account_plane->signals)
            if (latest == nullptr || s.time_ms >= latest->time_ms) latest = &s;
    const std::string last = latest != nullptr
                                 ? fmt::format("last: {} {} {} {}", signal_type_name(latest->signal_type),
                                               latest->market, latest->symbol, buy_sell(latest->buy_sell))
                                 : std::string("last: —");
    const auto accounts = view.accounts();
    out.push_back(fmt::format("HEALTH  {} {}   feeds {} account(s) · {} ({})", health_badge(n->health),
                              health_name(n->health), accounts.size(),
                              latest != nullptr ? "emits Signal" : "no Signal yet", last));
    out.emplace_back("ACCOUNTS (leaves)");
    out.push_back("  " + pad_chars("St", 3) + pad_chars("Account", 22) + pad_chars("Broker", 12) +
                  pad_chars("Capital", 12) + pad_chars("FloatPnL", 11) + pad_chars("DrawDn", 8) +
                  pad_chars("Positions", 12) + "Intent≟Exec");
    // Three cases are kept apart: plane not fetched yet, fetched but no accounts, and the account
    // table itself.
    if (!loaded) {
        out.emplace_back("  (account plane not fetched yet)");
    } else if (accounts.empty()) {
        out.emplace_back("  (no bound accounts readable — author-scoped / none bound)");
    } else {
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            const auto& a = accounts[i];
            const bool mismatch = a.intent.kind == IntentCheck::Kind::Mismatch;
            // Capital is shown only when both a capital row and its capital field are present.
            const std::string capital = a.capital && a.capital->capital ? group_thousands(*a.capital->capital)
                                                                        : std::string(kDash);
            // Float PnL and drawdown prefer the mark-to-market row and fall back to the capital
            // row, so an account with only capital figures still shows them.
            std::optional<double> pnl = a.mtm && a.mtm->float_pnl ? a.mtm->float_pnl
                                                                  : (a.capital ? a.capital->float_pnl : std::nullopt);
            std::optional<double> dd = a.mtm && a.mtm->draw_down ? a.mtm->draw_down
                                                                 : (a.capital ? a.capital->draw_down : std::nullopt);
            std::string intent;
            switch (a.intent.kind) {
                case IntentCheck::Kind::Aligned: intent = "✓ aligned"; break;
                case IntentCheck::Kind::NoStatus: intent = "— (no intent)"; break;
                case IntentCheck::Kind::Mismatch: intent = "✗ " + a.intent.text; break;
            }
            // The cursor marker shows only while focus 0 (the account table) is active; the
            // timeline uses focus 1. Each cell is truncated to one character less than its padded
            // width, so at least one space always separates the columns.
            out.push_back(
                std::string(i == view.account_cursor && view.account_focus == 0 ? "> " : "  ") +
                pad_chars(mismatch ? "●W" : "○H", 3) +
                pad_chars(truncate_chars(fmt::format("{} {}", a.name, a.simulated ? "(sim)" : "(real)"), 21), 22) +
                pad_chars(truncate_chars(a.broker, 11), 12) + pad_chars(truncate_chars(capital, 11), 12) +
                pad_chars(truncate_chars(pnl ? signed_thousands(*pnl) : std::string(kDash), 10), 11) +
                pad_chars(truncate_chars(dd ? drawdown_text(*dd) : std::string(kDash), 7), 8) +
                pad_chars(truncate_chars(positions_label(a.positions), 11), 12) + intent);
        }
    }
    const auto selected = view.selected_account();
    out.push_back(fmt::format("SIGNAL / ORDER / TRANSACTION TIMELINE ({})", selected ? selected->name : "—"));
    out.push_back("  " + pad_chars("time", 10) + pad_chars("Signal(type/dir/lev)", 26) +
                  pad_chars("Order(state/px/vol)", 24) + "Transaction(fill px/vol)");
    // The timeline rows come from account_signals, and the event screen's counter counts over
    // signal_rows for the selected account, so the i-th row here is expected to be the i-th signal
    // there.
    const auto rows = account_signals(view);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const std::string sig = fmt::format("{} {}/{} lev{}", signal_type_name(r.signal.signal_type),
                                            buy_sell(r.signal.buy_sell), open_close(r.signal.open_close),
                                            num(r.signal.basket_leverage));
        const std::string ord = r.order ? fmt::format("{} {} / {}", timeline_state(r.order->state),
                                                      num(r.order->price), integer(r.order->volume))
                                        : std::string("— (no order)");
        const std::string txn =
            r.txn ? fmt::format("fill {} / {}", num(r.txn->price), integer(r.txn->volume)) : std::string("— (unfilled)");
        out.push_back(std::string(i == view.signal_cursor && view.account_focus == 1 ? "> " : "  ") +
                      pad_chars(time_of_day_label(static_cast<std::int64_t>(r.time_ms)), 10) + pad_chars(sig, 26) +
                      pad_chars(ord, 24) + txn);
    }
    // An empty timeline still gets a line, so the section never shows as a bare header.
    if (rows.empty()) out.emplace_back("  (no signals for this account)");
    out.emplace_back("[↑↓]move [↹]accounts↔timeline [enter]signal→event [m]MTM [g]raph [esc]back [q]uit");
    return out;
}

// Builds the signal event screen for one signal of the given strategy. The selected account
// decides the status, position, capital and mark-to-market rows and the filter behind the counter.
std::vector<std::string> signal_event_lines(const FleetView& view, const std::string& strategy,
                                            const std::string& signal_id) {
    std::vector<std::string> out;
    out.push_back(fmt::format("qel-mon   cluster: {}   ▸ SIGNAL EVENT", view.cluster_label));
    // Without a plane fetched for this strategy nothing can be joined, so only a header, a hint
    // and the back/quit keys are shown.
    if (!plane_loaded_for(view, strategy)) {
        out.push_back(fmt::format("SIGNAL EVENT — strategy {}", view.display_name(strategy)));
        out.emplace_back("  (account plane not available — return to Screen D and re-enter)");
        out.emplace_back("[esc]back [q]uit");
        return out;
    }
    const AccountPlane& plane = *view.account_plane;
    const auto account = view.selected_account();
    std::vector<LogSegment> segments;
    // Captured log lines are used only when they were fetched for this strategy; otherwise the log
    // section gets no segments.
    if (view.log_node == strategy && !view.log_lines.empty()) segments.push_back({"ombrel", view.log_lines});

    // The first signal with this uuid is used.
    const SignalRow* sig = nullptr;
    for (const auto& s : plane.signals)
        if (s.uuid == signal_id) {
            sig = &s;
            break;
        }

    std::vector<LabelValue> grid;
    std::vector<std::string> story;
    // When the signal is not found, T stays 0, and the story holds only the not-found line.
    std::int64_t centre = 0;
    if (sig == nullptr) {
        story.push_back(fmt::format("signal {} not found in this plane", short_text(signal_id)));
    } else {
        centre = static_cast<std::int64_t>(sig->time_ms);
        // Only the first order for the signal and the first transaction for that order are joined,
        // so any further orders or fills are not shown.
        const OrderRow* order = nullptr;
        for (const auto& o : plane.orders)
            if (o.signal_uuid == sig->uuid) {
                order = &o;
                break;
            }
        const TxnRow* txn = nullptr;
        if (order != nullptr)
            for (const auto& t : plane.transactions)
                if (t.order_uuid == order->uuid) {
                    txn = &t;
                    break;
                }
        // The detail flag adds the extra grid rows (ratios, prices, uuids, cash, margin and
        // per-position lines) and leaves the story line unchanged.
        const bool detail = view.signal_detail;
        grid.push_back(label_value("indicator SVs", "(none fetched — 100% cat=1 fleet)"));
        grid.push_back(label_value("signal.type", signal_type_name(sig->signal_type)));
        grid.push_back(label_value("signal.dir", fmt::format("{}/{}", buy_sell(sig->buy_sell), open_close(sig->open_close))));
        grid.push_back(label_value("signal.leverage", num(sig->basket_leverage)));
        grid.push_back(label_value("signal.market", fmt::format("{} {}", sig->market, sig->symbol)));
        if (detail) {
            grid.push_back(label_value("signal.capital_ratio", num(sig->basket_capital_ratio)));
            grid.push_back(label_value("signal.ref_price", num(sig->reference_price)));
            std::string type;
            // Order type 0 or '0' reads LIMIT, 1 or '1' reads MARKET; anything else shows its
            // code, e.g. "?3", or "?" when absent.
            switch (order_type_state(sig->order_type)) {
                case OrderTypeState::First: type = "LIMIT"; break;
                case OrderTypeState::Second: type = "MARKET"; break;
                case OrderTypeState::Other:
                    type = sig->order_type ? fmt::format("?{}", *sig->order_type) : std::string("?");
                    break;
            }
            grid.push_back(label_value("signal.order_type", type));
            grid.push_back(label_value("signal.uuid", short_text(sig->uuid)));
            grid.push_back(label_value("signal.basket", short_text(sig->basket_uuid)));
        }
        // The status intent row needs both a selected account and a status, taken from the account
        // itself or found by uuid in the plane.
        if (account) {
            if (auto status = status_for(view, *account)) {
                grid.push_back(label_value("status.intent", fmt::format("{} lev{}", direction(status->direction),
                                                                        num(status->leverage))));
                if (detail) grid.push_back(label_value("status.capital_ratio", num(status->capital_ratio)));
            }
        }
        grid.push_back(label_value(
            "order", order != nullptr ? fmt::format("{} {}@{} vol{}", order_state(order->state),
                                                    buy_sell(order->buy_sell), num(order->price), integer(order->volume))
                                      : std::string("— (no order)")));
        if (detail && order != nullptr) {
            grid.push_back(label_value("order.uuid", short_text(order->uuid)));
            grid.push_back(label_value("order.frozen_margin", num(order->frozen_margin)));
        }
        grid.push_back(label_value("txn.fill", txn != nullptr
                                                   ? fmt::format("{}@{} (ord {}@{})", integer(txn->volume),
                                                                 num(txn->price), integer(txn->order_volume),
                                                                 num(txn->order_price))
                                                   : std::string("— (unfilled)")));
        if (detail && txn != nullptr) grid.push_back(label_value("txn.uuid", short_text(txn->uuid)));
        if (account) {
            grid.push_back(label_value("position", positions_label(account->positions)));
            if (const auto& c = account->capital) {
                grid.push_back(label_value("capital.capital", c->capital ? group_thousands(*c->capital) : "—"));
                grid.push_back(label_value("capital.float_pnl", c->float_pnl ? signed_thousands(*c->float_pnl) : "—"));
                if (detail) {
                    grid.push_back(label_value("capital.cash", c->cash ? group_thousands(*c->cash) : "—"));
                    grid.push_back(label_value("capital.margin", c->margin ? group_thousands(*c->margin) : "—"));
                    grid.push_back(label_value("capital.draw_down", c->draw_down ? drawdown_text(*c->draw_down) : "—"));
                }
            }
            if (const auto& m = account->mtm) {
                grid.push_back(label_value("mtm.net_value", num(m->net_value)));
                grid.push_back(label_value("mtm.float_pnl", num(m->float_pnl)));
                if (detail) {
                    grid.push_back(label_value("mtm.market_value", num(m->market_value)));
                    grid.push_back(label_value("mtm.draw_down", num(m->draw_down)));
                }
            }
            if (detail)
                for (const auto& p : account->positions)
                    grid.push_back(label_value(fmt::format("pos {} {}", p.market, p.symbol),
                                               fmt::format("{}{} cost {} pnl {}", direction(p.direction),
                                                           integer(p.volume), num(p.cost),
                                                           p.pnl ? signed_thousands(*p.pnl) : "—")));
        }
        story.push_back(fmt::format("tier3 emitted {} {}/{} lev{}", signal_type_name(sig->signal_type),
                                    buy_sell(sig->buy_sell), open_close(sig->open_close), num(sig->basket_leverage)));
        story.push_back(order != nullptr ? fmt::format("ombrel sized {}@{} ({})", integer(order->volume),
                                                       num(order->price), order_state(order->state))
                                         : std::string("no order placed"));
        story.push_back(txn != nullptr ? fmt::format("filled {}@{}", integer(txn->volume), num(txn->price))
                                       : std::string("unfilled"));
        if (account) {
            // Uses the same fallback as the account table: mark-to-market float PnL first, then
            // the capital row's. With neither, the story leaves out the PnL step.
            std::optional<double> pnl = account->mtm && account->mtm->float_pnl
                                            ? account->mtm->float_pnl
                                            : (account->capital ? account->capital->float_pnl : std::nullopt);
            if (pnl) story.push_back(fmt::format("float_pnl {}", signed_thousands(*pnl)));
            story.push_back(fmt::format("held {}", positions_label(account->positions)));
        }
    }
    // The story steps are joined with arrows, with no arrow before the first step.
    std::string joined;
    for (std::size_t i = 0; i < story.size(); ++i) joined += (i > 0 ? " → " : "") + story[i];

    out.push_back(fmt::format("SIGNAL EVENT   strategy {}   basket {}   T={}   {}", view.display_name(strategy),
                              sig != nullptr ? short_text(sig->basket_uuid) : std::string(kDash),
                              time_of_day_label(centre), account ? account->name : std::string(kDash)));
    out.push_back("WHAT HAPPENED: " + joined);
    out.emplace_back("LOG SEGMENTS around T");
    const auto window = log_window(segments, centre, view.signal_window_ms);
    for (const auto& line : window) {
        // Level 0 is tagged ERROR, level 1 WARN, and every other level gets no tag.
        const std::string_view level = line.level == 0 ? "[ERROR] " : (line.level == 1 ? "[WARN] " : "");
        // Lines without a time show kDash, and text is cut to 96 characters to keep each line on
        // one row.
        out.push_back("  " + pad_chars(line.segment, 9) +
                      pad_chars(line.time_ms ? time_of_day_label(*line.time_ms) : std::string(kDash), 7) +
                      std::string(level) + truncate_chars(line.text, 96));
    }
    if (window.empty())
        out.emplace_back("  (no tier2/tier3/ombrel log lines in the window — none captured / 100% cat=1 fleet)");
    out.emplace_back("SVs at T ─ joined by uuid");
    for (const auto& row : grid) out.push_back("  " + pad_chars(truncate_chars(row.label, 23), 24) + row.value);
    // The grid is empty only when the signal was not found, because a found signal always adds
    // rows.
    if (grid.empty()) out.emplace_back("  (no SVs — signal not found in this plane)");
    // The counter is the signal's 1-based place in the account-filtered list, e.g. "3/12". It
    // reads "—/N" when the signal is absent from that list, such as when its order belongs to
    // another account.
    const auto rows = signal_rows(plane, account_uuid_of(account));
    std::string position = fmt::format("—/{}", rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].signal.uuid == signal_id) position = fmt::format("{}/{}", i + 1, rows.size());
    out.push_back(fmt::format(
        "[←] prev signal    next signal [→]    signal {}    [L]og [S]V-fields [esc]back [q]uit", position));
    return out;
}

}  // namespace qel::cli

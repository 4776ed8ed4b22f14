/*
 * Turns one key press into changes on the FleetView. handle_key checks Ctrl-C first, then sends
 * the key to the anchor dialog or the configuration pane when one is open. Otherwise it dispatches
 * by key code to on_move, on_enter, on_tab or on_char, and each of these switches on the current
 * screen kind. Navigation calls the view's cursor and open methods directly. Commands mostly set
 * flags and pending fields (refresh generation, modal, pending log) that the loop carries out
 * after the key is handled.
 */
#include "cli/cmd/mon/fleet_keys.hpp"

#include "cli/cmd/mon/account_screens.hpp"
#include "cli/cmd/mon/anchor_dialog.hpp"
#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/launch.hpp"
#include "cli/cmd/mon/topology.hpp"
#include "tui/keys.hpp"

namespace qel::cli {

namespace {

using Kind = FleetScreen::Kind;
using tui::KeyCode;

// Arrow keys and their letters, as one action.
enum class Move { None, Up, Down, Left, Right };

// Arrow keys always map to a Move; with letters set, k and j also map to Up and Down. h and l are
// not mapped here because they mean movement only on the topology screen.
Move move_of(const tui::KeyEvent& key, bool letters) {
    switch (key.code) {
        case KeyCode::Up: return Move::Up;
        case KeyCode::Down: return Move::Down;
        case KeyCode::Left: return Move::Left;
        case KeyCode::Right: return Move::Right;
        case KeyCode::Char:
            if (!letters) return Move::None;
            switch (key.ch) {
                case 'k': return Move::Up;
                case 'j': return Move::Down;
                default: return Move::None;
            }
        default: return Move::None;
    }
}

void on_move(FleetView& view, const tui::KeyEvent& key) {
    const Kind screen = view.screen.kind;
    // h and l move within a layer on the topology screen only.
    Move m = move_of(key, true);
    // Overriding after move_of makes h and l Left and Right only on topology; on other screens
    // they reach on_char as commands instead (l opens the log on node detail).
    if (screen == Kind::Topology && key.code == KeyCode::Char) {
        if (key.ch == 'h') m = Move::Left;
        if (key.ch == 'l') m = Move::Right;
    }
    switch (screen) {
        case Kind::FleetSummary: {
            // Selection stays within the visible rows: with 3 rows it runs 0..2 and Down at 2 does
            // nothing, and with no rows Down never moves.
            const auto rows = view.visible_rows().size();
            if (m == Move::Up && view.selected > 0) --view.selected;
            if (m == Move::Down && view.selected + 1 < rows) ++view.selected;
            break;
        }
        case Kind::Topology:
            if (m == Move::Up) view.move_topology_cursor(-1, 0);
            if (m == Move::Down) view.move_topology_cursor(1, 0);
            if (m == Move::Left) view.move_topology_cursor(0, -1);
            if (m == Move::Right) view.move_topology_cursor(0, 1);
            break;
        case Kind::NodeDetail:
            if (m == Move::Up) view.move_detail_cursor(view.screen.node, -1);
            if (m == Move::Down) view.move_detail_cursor(view.screen.node, 1);
            break;
        case Kind::StrategyAccount:
            if (m == Move::Up) view.move_account_cursor(-1);
            if (m == Move::Down) view.move_account_cursor(1);
            break;
        // This screen tests the raw arrow codes, not the mapped Move, so j and k do nothing here.
        case Kind::SignalEvent:
            if (key.code == KeyCode::Left) step_signal(view, -1);
            if (key.code == KeyCode::Right) step_signal(view, 1);
            break;
    }
}

void on_enter(FleetView& view) {
    switch (view.screen.kind) {
        case Kind::FleetSummary:
            if (auto key = view.selected_row_key()) view.open_node(*key);
            break;
        case Kind::Topology:
            if (view.focus) view.open_node(*view.focus);
            break;
        case Kind::NodeDetail: {
            // Enter follows a linkage neighbour only when the linkage region has focus and no
            // modal is open. The cursor is checked against the freshly fetched neighbour list, so
            // a cursor past its end does nothing.
            if (view.detail_region != DetailRegion::Linkage || view.modal != FleetModal::None) break;
            const auto nbrs = view.neighbors(view.screen.node);
            if (view.linkage_cursor < nbrs.size()) view.open_node_detail(nbrs[view.linkage_cursor].first);
            break;
        }
        case Kind::StrategyAccount: {
            const auto rows = account_signals(view);
            // The first Enter moves focus from the account (0) into the signal list (1) at its
            // first row, and only if there are signals. An Enter on a row pushes the current
            // screen onto history before replacing it with that signal's event screen.
            if (view.account_focus == 0) {
                if (!rows.empty()) {
                    view.account_focus = 1;
                    view.signal_cursor = 0;
                }
                break;
            }
            if (view.signal_cursor < rows.size()) {
                view.history.push_back(view.screen);
                view.screen = FleetScreen::signal_event(view.screen.node, rows[view.signal_cursor].signal.uuid);
            }
            break;
        }
        case Kind::SignalEvent: break;
    }
}

void on_tab(FleetView& view, bool back) {
    if (view.screen.kind == Kind::NodeDetail) {
        // Cycles through five detail regions: forward adds 1 and back adds 4, which is -1 modulo
        // 5. For example, region 0 going back gives (0+4)%5 = 4.
        const auto r = static_cast<int>(view.detail_region);
        view.detail_region = static_cast<DetailRegion>((r + (back ? 4 : 1)) % 5);
    } else if (view.screen.kind == Kind::StrategyAccount) {
        // Tab toggles between the account and the signal list; entering the list resets its cursor
        // and is skipped when there are no signals.
        if (view.account_focus == 1) {
            view.account_focus = 0;
        } else if (!account_signals(view).empty()) {
            view.account_focus = 1;
            view.signal_cursor = 0;
        }
    }
}

void go_to_root(FleetView& view) {
    // Only a root that differs from this node opens a detail screen; no root, or the node itself,
    // only sets the status line.
    const auto trace = trace_root_cause(view.snapshot, view.screen.node);
    if (!trace.root) {
        view.status = "no broken ancestor — this node is not abnormal";
    } else if (*trace.root == view.screen.node) {
        view.status = "already at the first broken ancestor (root-cause: SELF)";
    } else {
        view.open_node_detail(*trace.root);
    }
}

void select_stream(FleetView& view, std::uint8_t stream) {
    view.detail_stream = stream;
    // Changing stream while the log modal shows another stream retargets the modal and queues a
    // log fetch. The fetch is queued only for a known node with a nonzero session id; otherwise
    // just the stream choice changes.
    if (view.modal == FleetModal::Log && view.modal_stream != stream) {
        view.modal_stream = stream;
        if (const FleetNode* n = view.node(view.screen.node); n != nullptr && n->session_id != 0)
            view.pending_log = PendingLog{n->id, n->session_id, stream};
    }
}

void on_char(FleetView& view, char32_t c) {
    const Kind screen = view.screen.kind;
    // q, r and c act on every screen before the per-screen switch. r only bumps
    // refresh_generation; the loop sends the refresh when the generation differs from the one it
    // last sent.
    switch (c) {
        case 'q': view.quit = true; return;
        case 'r':
            ++view.refresh_generation;
            view.refreshing = true;
            view.status = "refreshing…";
            return;
        case 'c': view.status = "cluster switch: run `qel-cli login`/`session use` (profile UI is a later run)"; return;
        default: break;
    }
    switch (screen) {
        case Kind::FleetSummary:
            if (c == 'a') {
                view.abnormal_only = !view.abnormal_only;
                view.selected = 0;
            } else if (c == 's') {
                // s and f each cycle through four values with wraparound (3 becomes 0). Selection
                // resets to 0 because the visible rows change.
                view.sort = static_cast<FleetSort>((static_cast<int>(view.sort) + 1) % 4);
                view.selected = 0;
            } else if (c == 'f') {
                view.filter = static_cast<FleetFilter>((static_cast<int>(view.filter) + 1) % 4);
                view.selected = 0;
            } else if (c == 'g') {
                // The selected key may be empty; it is passed to open_topology as it is.
                view.open_topology(view.selected_row_key());
            } else if (c == 'C') {
                if (auto id = view.selected_row_key()) open_config_pane(view, *id);
            }
            return;
        case Kind::Topology:
            if (c == 'i') view.set_lens(TopologyLens::Indicator);
            if (c == 's') view.set_lens(TopologyLens::StrategyAccount);
            if (c == 'C' && view.focus) open_config_pane(view, *view.focus);
            return;
        case Kind::NodeDetail:
            switch (c) {
                case 'g': view.open_topology(view.screen.node); return;
                case 'C': open_config_pane(view, view.screen.node); return;
                // l opens the log modal on the stream already chosen for detail; keys 1 to 3
                // choose streams 0 to 2.
                case 'l':
                    view.modal = FleetModal::Log;
                    view.modal_stream = view.detail_stream;
                    return;
                case 'o': view.modal = FleetModal::OutputGrid; return;
                case '1': select_stream(view, 0); return;
                case '2': select_stream(view, 1); return;
                case '3': select_stream(view, 2); return;
                case 'u': go_to_root(view); return;
                default: return;
            }
        case Kind::StrategyAccount:
            if (c == 'g') view.open_topology(view.screen.node);
            // The aggregate modal opens only when an account is selected.
            if (c == 'm' && view.selected_account()) view.modal = FleetModal::MtmAggregate;
            return;
        case Kind::SignalEvent:
            if (c == 'g') view.open_topology(view.screen.node);
            if (c == 'L' || c == 'l') view.modal = FleetModal::Log;
            if (c == 's' || c == 'S') view.signal_detail = !view.signal_detail;
            return;
    }
}

}  // namespace

void handle_key(FleetView& view, const tui::KeyEvent& key) {
    // Ctrl-C always lets the user out, pane and dialog included, as in the other full-screen
    // views; any other Ctrl letter acts as its letter.
    if (key.is_ctrl(U'c')) {
        view.quit = true;
        return;
    }
    // The dialog is checked before the pane because it is part of the pane. While either is open,
    // Esc, Enter and letters never reach the screen handlers.
    if (view.config_pane && view.config_pane->dialog) {
        dialog_key(view, key);
        return;
    }
    if (view.config_pane) {
        config_pane_key(view, key);
        return;
    }
    switch (key.code) {
        case KeyCode::Esc: view.go_back(); return;
        case KeyCode::Enter: on_enter(view); return;
        case KeyCode::Tab: on_tab(view, false); return;
        case KeyCode::BackTab: on_tab(view, true); return;
        // Paging moves the detail cursor by 5 rows and is ignored on other screens.
        case KeyCode::PageUp:
            if (view.screen.kind == Kind::NodeDetail) view.move_detail_cursor(view.screen.node, -5);
            return;
        case KeyCode::PageDown:
            if (view.screen.kind == Kind::NodeDetail) view.move_detail_cursor(view.screen.node, 5);
            return;
        case KeyCode::Up:
        case KeyCode::Down:
        case KeyCode::Left:
        case KeyCode::Right: on_move(view, key); return;
        case KeyCode::Char: break;
        default: return;
    }
    const char32_t c = key.ch;
    // Letters that mean movement go to on_move. h and l count only on topology, so elsewhere they
    // fall through to on_char.
    const bool moves = c == 'k' || c == 'j' || (view.screen.kind == Kind::Topology && (c == 'h' || c == 'l'));
    if (moves) {
        on_move(view, key);
        return;
    }
    on_char(view, c);
}

}  // namespace qel::cli

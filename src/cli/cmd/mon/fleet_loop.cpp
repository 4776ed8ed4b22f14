/*
 * Runs the live fleet monitor as a coroutine. Each turn waits for the first of a terminal event, a
 * refresh-task update or the timer, applies the update, and gives a key press to handle_key. It
 * then turns the view's pending fields into queue requests and file or terminal writes, and
 * redraws. The view is the state shared by all steps: handlers record intent in it, and
 * run_side_effects takes each pending field with std::exchange so it acts once. It also
 * base64-encodes text for the clipboard sequence.
 */
#include "cli/cmd/mon/fleet_loop.hpp"

#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fleet_frame.hpp"
#include "cli/cmd/mon/fleet_keys.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/launch.hpp"
#include "cli/cmd/mon/node_config.hpp"
#include "tui/event_source.hpp"
#include "tui/terminal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

// What one wait of the loop brought; every source that completed is applied.
struct Turn {
    std::optional<tui::Event> event;
    bool events_ended = false;
    std::optional<FleetUpdate> update;
    bool updates_closed = false;
    bool ticked = false;
};

// The parallel group cancels the waits that lost, and they report operation_aborted; that is
// ignored, while any other error marks the event stream as ended.
void take_event(Turn& t, boost::system::error_code ec, tui::Event ev) {
    if (!ec)
        t.event = std::move(ev);
    else if (ec != asio::error::operation_aborted)
        t.events_ended = true;
}

// Only a closed queue stops the loop waiting on updates; any other queue error leaves the turn
// without an update and the queue still open.
void take_update(Turn& t, std::expected<FleetUpdate, runtime::QueueError> u) {
    if (u)
        t.update = std::move(*u);
    else if (u.error() == runtime::QueueError::closed)
        t.updates_closed = true;
}

// Waits on the sources still open: an ended event stream or a closed queue is not waited on
// again, so neither can make the loop spin.
asio::awaitable<Turn> next_turn(tui::TerminalEvents& events, bool events_open, FleetUpdateQueue::Receiver& updates,
                                bool updates_open, asio::steady_timer& tick) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    Turn t;
    // Each branch waits on the still-open sources plus the tick. wait_for_one cancels the rest
    // once one completes, and order is unused because every result is inspected.
    if (events_open && updates_open) {
        auto [order, ec, ev, upd, tick_ec] =
            co_await make_parallel_group(events.async_next(asio::deferred), updates.async_recv(asio::deferred),
                                         tick.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        take_event(t, ec, std::move(ev));
        take_update(t, std::move(upd));
        // A cancelled tick wait is not counted, so the timer keeps its expiry and the next turn
        // waits for the same deadline.
        t.ticked = !tick_ec;
    } else if (events_open) {
        auto [order, ec, ev, tick_ec] =
            co_await make_parallel_group(events.async_next(asio::deferred), tick.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        take_event(t, ec, std::move(ev));
        t.ticked = !tick_ec;
    } else if (updates_open) {
        auto [order, upd, tick_ec] =
            co_await make_parallel_group(updates.async_recv(asio::deferred), tick.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        take_update(t, std::move(upd));
        t.ticked = !tick_ec;
    } else {
        // With both sources gone the loop still wakes on the tick; as_tuple turns an error into
        // tick_ec instead of an exception.
        auto [tick_ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        t.ticked = !tick_ec;
    }
    co_return t;
}

// The try_send result is discarded on purpose, so a full queue never blocks the loop.
void offer(FleetRequestQueue::Sender& requests, FleetRequest request) {
    // A full queue drops the request; the user can repeat the key.
    (void)requests.try_send(std::move(request));
}

}  // namespace

// Each 3 bytes pack into 24 bits, which split into four 6-bit indices into the alphabet. The
// reserve covers 4 characters per started group: 4 bytes reserve (4+2)/3*4 = 8.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A 1-byte tail gives two characters plus "==", and a 2-byte tail gives three plus "=". For
    // example, "M" (0x4D) gives indices 19 and 16, which is "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string osc52(std::string_view text) { return "\x1b]52;c;" + base64(text) + "\x07"; }

void apply_update(FleetView& view, FleetUpdate update, const FleetLoopIo& io) {
    std::visit(
        [&](auto&& u) {
            using T = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<T, FleetSnapshotUpdate>) {
                // status_line is copied before the snapshot is moved into the view, then replaces
                // the view's status.
                std::string status = u.snapshot.status_line;
                // io.clock is consulted only while the view has no market time, so the first
                // snapshot fixes it and later snapshots keep it.
                std::string market_time = view.market_time.empty() && io.clock ? io.clock() : view.market_time;
                view.apply_snapshot(std::move(u.snapshot), std::move(market_time));
                view.status = std::move(status);
            } else if constexpr (std::is_same_v<T, FleetWorkerLogUpdate>) {
                view.apply_worker_log(std::move(u.node_id), std::move(u.lines));
            } else if constexpr (std::is_same_v<T, FleetAccountPlaneUpdate>) {
                // The note is read before the plane is moved into the view.
                view.status = "account plane: " + u.plane.note;
                view.apply_account_plane(std::move(u.node_id), std::move(u.plane));
            } else {
                // The remaining alternative is the error update, which also ends the refreshing
                // state.
                view.status = "fetch error: " + u.text;
                view.refreshing = false;
            }
        },
        std::move(update));
}

void run_side_effects(FleetView& view, FleetRequestQueue::Sender& requests, std::uint64_t& sent_generation,
                      const FleetLoopIo& io) {
    // Comparing generations turns several r presses before one turn's side effects into a single
    // refresh request.
    if (view.refresh_generation != sent_generation) {
        sent_generation = view.refresh_generation;
        offer(requests, FleetRefreshRequest{});
    }
    if (auto log = std::exchange(view.pending_log, std::nullopt))
        offer(requests, FleetWorkerLogRequest{std::move(log->node_id), log->session_id, log->stream});
    if (auto account = std::exchange(view.pending_account, std::nullopt))
        offer(requests, FleetAccountPlaneRequest{std::move(account->node_id), std::move(account->strategy_uuid)});
    if (auto key = std::exchange(view.pending_anchor_load, std::nullopt)) {
        // An unreadable store counts as empty.
        if (auto store = NodeConfigStore::load(io.config_path)) apply_stored_config(view, *key, *store);
    }
    if (auto save = std::exchange(view.pending_config_save, std::nullopt)) {
        if (auto saved = save_node_config_at(io.config_path, save->key, save->config); !saved) {
            view.status = "config save failed: " + saved.error();
            // The pane's line may already announce the edit ("removed anchor …"): it must not be
            // left saying so when nothing was written. A launch entry was never listed.
            if (view.config_pane) view.config_pane->status = view.status;
        } else if (save->entry) {
            // The launch entry is listed only after the save succeeded.
            add_saved_launch_entry(view, save->key, std::move(*save->entry));
        }
    }
    if (auto yank = std::exchange(view.pending_yank, std::nullopt)) {
        // Without a terminal writer the yanked text is dropped.
        if (io.write_terminal) io.write_terminal(osc52(*yank));
    }
    if (auto write = std::exchange(view.pending_write, std::nullopt)) {
        // The path is joined onto work_dir. The outcome is reported only in the pane's status line
        // and is not shown if the pane has closed.
        auto written = write_working_file(io.work_dir / write->path, write->contents);
        if (view.config_pane)
            view.config_pane->status = written ? fmt::format("wrote {} ({} bytes)", write->path, *written)
                                               : fmt::format("write '{}' failed: {}", write->path, written.error());
    }
    if (auto launch = std::exchange(view.pending_launch, std::nullopt))
        stage_launch(view, *launch, io.pid, io.local_ws, io.work_dir);
}

asio::awaitable<void> run_fleet_loop(FleetView& view, tui::Terminal& terminal, tui::TerminalEvents& events,
                                     FleetRequestQueue::Sender requests, FleetUpdateQueue::Receiver updates,
                                     FleetLoopIo io) {
    auto draw = [&] { (void)terminal.draw([&](tui::Frame& frame) { draw_fleet_frame(frame, view); }); };
    // Starting from the view's current generation means no refresh is requested until the
    // generation changes.
    std::uint64_t sent_generation = view.refresh_generation;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    tick.expires_after(io.tick);
    bool events_open = true;
    bool updates_open = true;
    // One draw before the first wait keeps the screen from staying blank until something arrives.
    draw();
    while (!view.quit) {
        Turn t = co_await next_turn(events, events_open, updates, updates_open, tick);
        if (t.events_ended) events_open = false;
        if (t.updates_closed) updates_open = false;
        // The timer is rearmed only after it fires, so events arriving in between do not push the
        // tick back.
        if (t.ticked) tick.expires_after(io.tick);
        if (t.update) apply_update(view, std::move(*t.update), io);
        // Key presses only: resizes need nothing beyond the next full frame, and mouse
        // reports, releases and pastes are not acted on.
        if (t.event)
            if (const auto* key = std::get_if<tui::KeyEvent>(&*t.event)) handle_key(view, *key);
        // Side effects run after both the update and the key, so a key's request goes out in the
        // same turn, and the draw shows its immediate effect on the view.
        run_side_effects(view, requests, sent_generation, io);
        draw();
    }
}

}  // namespace qel::cli

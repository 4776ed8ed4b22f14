/*
 * Joins the monitor's producers to the full-screen view through one inbox of wakes. ViewProducers
 * runs the worker-log tail and state refresh on one queue tagged generation 0, and each series
 * follower on its own queue tagged with a new generation. Forwarder tasks move queue items and
 * terminal input into the inbox. next records which sources have ended and drops events from
 * superseded followers. run_view_loop applies wakes, passes pending criteria re-issues to the
 * producers and redraws after every wake or tick. run_monitor_view picks either the headless
 * capture or a real terminal, and restores the terminal before stopping the producers.
 */
#include "cli/cmd/backtest_monitor/view_loop.hpp"

#include "cli/cmd/backtest_monitor/monitor_view_draw.hpp"
#include "cli/cmd/backtest_monitor/producer_args.hpp"
#include "cli/cmd/backtest_monitor/view_capture.hpp"
#include "cli/context.hpp"
#include "cli/session/require.hpp"
#include "protocol/rails.hpp"
#include "tui/event_source.hpp"
#include "tui/terminal_backend.hpp"
#include "tui/terminal_guard.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Wakes are made by plain functions, not aggregate initialisation inside coroutines (see docs/coroutines.md).
ViewWake event_wake(std::uint32_t generation, MonitorEvent event) {
    ViewWake w;
    w.kind = ViewWake::Kind::Event;
    w.generation = generation;
    w.event = std::move(event);
    return w;
}

ViewWake ended_wake(std::uint32_t generation) {
    ViewWake w;
    w.kind = ViewWake::Kind::SourceEnded;
    w.generation = generation;
    return w;
}

ViewWake key_wake(tui::Event key) {
    ViewWake w;
    w.kind = ViewWake::Kind::Key;
    w.key = key;
    return w;
}

ViewWake keys_ended_wake() {
    ViewWake w;
    w.kind = ViewWake::Kind::KeysEnded;
    return w;
}

// Moves one producer queue's events into the inbox, tagged; says when the queue has closed.
asio::awaitable<void> forward_events(MonitorEventReceiver events, ViewInbox::Sender inbox, std::uint32_t generation) {
    while (true) {
        auto event = co_await events.recv();
        if (!event) {
            // A cancelled receive ends the forwarder without reporting an end, as when reissue
            // cancels it. Any other failure means the queue closed and is reported as SourceEnded
            // for this generation.
            if (event.error() == runtime::QueueError::cancelled) co_return;
            break;
        }
        auto sent = co_await inbox.send(event_wake(generation, std::move(*event)));
        // A failed inbox send means the view side is gone; stop without reporting an end.
        if (!sent) co_return;
    }
    (void)co_await inbox.send(ended_wake(generation));
}

asio::awaitable<void> forward_terminal(tui::TerminalEvents events, ViewInbox::Sender inbox) {
    while (true) {
        auto event = co_await events.next();
        // After end of input or a read error every later read fails alike: stop reading.
        if (!event) break;
        auto sent = co_await inbox.send(key_wake(*event));
        if (!sent) co_return;
    }
    (void)co_await inbox.send(keys_ended_wake());
}

}  // namespace

ViewProducers::ViewProducers(asio::any_io_executor ex, const MonitorArgs& args, const Session& session,
                             const MonitorPlan& plan, const std::optional<ViewCriteria>& criteria,
                             const protocol::ProxySettings& proxies, MonitorDuration second)
    : ViewProducers(ex, ViewInbox::make(ex, MONITOR_EVENT_QUEUE_CAPACITY), session, args.interval, second) {
    auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
    // The log tail and the state refresh share one queue, so generation 0 ends only after both
    // have ended.
    if (!args.no_log) {
        auto a = log_tail_args(session, plan, args, tx);
        a.second = second;
        tasks_.spawn(tail_worker_log(std::move(a)));
    }
    // The state refresh runs only for a nonzero session id, keyed by its decimal text.
    if (plan.session_id != 0) {
        auto a = state_refresh_args(session, std::to_string(plan.session_id), args, proxies, tx);
        a.second = second;
        tasks_.spawn(refresh_backtest_state(std::move(a)));
    }
    {
        // The queue closes once the log tail and the state refresh have ended.
        auto own = std::move(tx);
    }
    // Generation 0 belongs to this shared queue. Series generations start at 1 because
    // start_series increments before tagging.
    tasks_.spawn(forward_events(std::move(rx), sender_, 0));

    if (!args.no_sv) {
        // Only query criteria that carry a window bound the series and force polling; otherwise
        // polling is forced only by args.force_poll.
        const bool bounded = criteria && criteria->query && criteria->window;
        start_series(plan, args.field, bounded ? criteria->window : std::nullopt, bounded || args.force_poll);
    }
}

ViewProducers::ViewProducers(asio::any_io_executor ex, std::pair<ViewInbox::Sender, ViewInbox::Receiver> inbox,
                             const Session& session, std::uint64_t interval, MonitorDuration second)
    : ex_(ex),
      tasks_(ex),
      sender_(std::move(inbox.first)),
      receiver_(std::move(inbox.second)),
      session_(session),
      interval_secs_(std::max<std::uint64_t>(interval, 1)),
      second_(second) {}

void ViewProducers::start_series(const MonitorPlan& plan, std::vector<std::string> fields,
                                 std::optional<QueryWindow> window, bool force_poll) {
    auto [tx, rx] = MonitorEventQueue::make(ex_, MONITOR_EVENT_QUEUE_CAPACITY);
    SeriesFollowerArgs a(std::move(tx));
    a.session = session_;
    a.plan = plan;
    a.field_override = std::move(fields);
    a.window = window;
    a.force_poll = force_poll;
    a.interval_secs = interval_secs_;
    a.second = second_;
    // Bumped before spawning, so next treats events still queued from any earlier follower as
    // stale.
    ++generation_;
    follower_ = tasks_.spawn(follow_series(std::move(a)));
    follower_forward_ = tasks_.spawn(forward_events(std::move(rx), sender_, generation_));
    series_alive_ = true;
}

void ViewProducers::reissue(const ValidatedCriteria& criteria) {
    // The old follower ends with its queue; what it queued and was not yet shown is dropped.
    if (follower_) tasks_.cancel(*follower_);
    if (follower_forward_) tasks_.cancel(*follower_forward_);
    // Polling is forced exactly when the accepted criteria ask for a query, and only then does the
    // window go along.
    start_series(criteria.target, criteria.fields, criteria.query ? criteria.window : std::nullopt, criteria.query);
}

void ViewProducers::forward_keys(tui::TerminalEvents events) { tasks_.spawn(forward_terminal(std::move(events), sender_)); }

asio::awaitable<std::optional<ViewWake>> ViewProducers::next(Clock::time_point deadline) {
    while (true) {
        auto wake = co_await receiver_.recv_until(deadline);
        if (!wake) co_return std::nullopt;
        if (wake->kind == ViewWake::Kind::SourceEnded) {
            // Ended wakes only update liveness and are never returned. One from a superseded
            // generation changes nothing.
            if (wake->generation == 0) {
                main_alive_ = false;
            } else if (wake->generation == generation_) {
                series_alive_ = false;
            }
            continue;
        }
        // Generation-0 events always pass, and key wakes pass whatever their generation.
        if (wake->kind == ViewWake::Kind::Event && wake->generation != 0 && wake->generation != generation_) continue;
        co_return std::move(*wake);
    }
}

asio::awaitable<void> ViewProducers::stop() { co_await tasks_.stop(kProducerStopLimit); }

asio::awaitable<void> run_view_loop(MonitorView& view, ViewProducers& producers,
                                    const std::function<void(MonitorView&)>& draw, std::chrono::milliseconds tick) {
    auto next_tick = Clock::now() + tick;
    draw(view);
    while (!view.quit) {
        auto wake = co_await producers.next(next_tick);
        if (!wake) {
            // The tick: nothing to apply, only a redraw.
            next_tick = std::max(next_tick + tick, Clock::now());
        } else if (wake->kind == ViewWake::Kind::Event) {
            view.apply_event(*wake->event);
        } else if (wake->kind == ViewWake::Kind::Key) {
            if (const auto* key = std::get_if<tui::KeyEvent>(&wake->key)) view.handle_key(*key);
        }
        // Checked after every wake, ticks included, so a re-issue asked for by a key takes effect
        // before the redraw.
        if (view.pending_reissue) {
            auto criteria = std::move(*view.pending_reissue);
            view.pending_reissue.reset();
            producers.reissue(criteria);
        }
        draw(view);
    }
}

asio::awaitable<ExitStatus> run_monitor_view(MonitorArgs args, Session session, MonitorPlan plan,
                                             std::optional<ViewCriteria> criteria, CommandContext& ctx) {
    // Capture mode returns before any terminal setup.
    if (auto window = ctx.env.get("QEL_MONITOR_TUI_CAPTURE")) {
        co_return co_await run_view_capture(args, session, plan, criteria, *window, ctx);
    }

    auto ex = co_await asio::this_coro::executor;
    tui::TerminalSetup setup;
    setup.mouse_capture = true;
    auto guard = tui::TerminalGuard::acquire(setup);
    if (!guard) {
        ctx.err.write(fmt::format("backtest monitor --tui: terminal init failed: {}\n", guard.error().message()));
        co_return ExitStatus::Failure;
    }
    auto events = tui::TerminalEvents::open(ex, guard->tty_fd());
    if (!events) {
        // From here each failure restores the terminal state acquired above before reporting.
        guard->restore();
        ctx.err.write(fmt::format("backtest monitor --tui: terminal init failed: {}\n", events.error().message()));
        co_return ExitStatus::Failure;
    }
    auto terminal = tui::Terminal::create(std::make_unique<tui::TerminalBackend>(1, guard->tty_fd()));
    if (!terminal) {
        guard->restore();
        ctx.err.write(fmt::format("backtest monitor --tui: terminal build failed: {}\n", terminal.error().message()));
        co_return ExitStatus::Failure;
    }

    const protocol::ProxySettings proxies = rails_proxies(ctx.env);
    ViewProducers producers(ex, args, session, plan, criteria, proxies);
    // Terminal input is forwarded only in this interactive path.
    producers.forward_keys(std::move(*events));
    MonitorView view(plan, criteria ? std::optional<bool>(criteria->query) : std::nullopt);
    // A failed draw is left for the next one, which repaints the whole screen.
    const std::function<void(MonitorView&)> draw = [&](MonitorView& v) {
        (void)terminal->draw([&](tui::Frame& f) { draw_monitor_view(f, v); });
    };
    co_await run_view_loop(view, producers, draw);
    // The terminal first: stopping the producers may wait for a connection attempt to give up.
    guard->restore();
    co_await producers.stop();
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

/*
 * Watches the monitored backtest's catalogue record and turns worker-log times into progress
 * events. refresh_backtest_state builds one catalogue client and loops: it waits a period, spawns
 * a detached read that hands its records back through a one-slot queue, then matches the target.
 * It ends after sending a terminal event. make_progress derives the reached time and phase, and
 * for some phases an elapsed time, fraction and estimate, from a per-attempt baseline.
 * emit_progress computes that at the current wall clock and sends it.
 */
#include "cli/cmd/backtest_monitor/state_refresh.hpp"

#include "cli/clock.hpp"
#include "cli/session/hosts.hpp"
#include "protocol/rails.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <limits>
#include <memory>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

// Page size passed to both by-name catalogue searches.
constexpr std::uint32_t kNamePageSize = 200;

using Records = std::vector<Json>;
using RecordsQueue = runtime::BoundedQueue<Records>;

// The catalogue records for a key, deployed first; a failed answer contributes nothing.
asio::awaitable<Records> read_catalogue(const protocol::RailsClient& rails, std::string key) {
    Records records;
    // A failed answer adds nothing, so a read whose calls all fail yields an empty list rather
    // than an error.
    auto take = [&records](std::expected<std::vector<Json>, protocol::RailsError>& got) {
        if (got) records.insert(records.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    };
    auto sweep_take = [&records](std::expected<protocol::BacktestSweep, protocol::RailsError>& got) {
        if (got) {
            records.insert(records.end(), std::make_move_iterator(got->records.begin()),
                           std::make_move_iterator(got->records.end()));
        }
    };
    // A key that parses as a session id is looked up by id, and any other key is searched as a
    // name. In both cases the deployed lookup runs first, so its records come before the regular
    // ones.
    if (auto id = parse_session_id(key)) {
        auto deployed = co_await rails.query_deployed_backtest_by_id(*id);
        take(deployed);
        auto regular = co_await rails.query_backtest_by_id(*id);
        take(regular);
    } else {
        auto deployed = co_await rails.query_deployed_backtests_all(kNamePageSize, key);
        sweep_take(deployed);
        auto regular = co_await rails.query_backtests_all(kNamePageSize, key);
        sweep_take(regular);
    }
    co_return records;
}

// Runs one catalogue read as a task of its own and hands its records over: HTTP requests run on
// the blocking pool, which cannot be interrupted, so a cancelled refresh stops waiting at once and
// the read finishes unobserved.
asio::awaitable<void> deliver_catalogue(std::shared_ptr<const protocol::RailsClient> rails, std::string key,
                                        RecordsQueue::Sender out) {
    Records records = co_await read_catalogue(*rails, std::move(key));
    // The send's outcome is not examined: if the refresh has stopped waiting, the task simply ends
    // here.
    co_await out.send(std::move(records));
}

// Turns a rounded estimate into an int64 without an out-of-range cast. NaN gives 0, and values at
// or beyond ±2^63 clamp to the limits; for example 1e30 gives INT64_MAX.
std::int64_t saturate_to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace

asio::awaitable<void> refresh_backtest_state(StateRefreshArgs args) {
    auto built = protocol::RailsClient::create(rails_base_url(args.session.rails_host), args.session.token,
                                               args.session.insecure, args.proxies);
    if (!built) co_return;
    // Shared so that a detached read still running after the refresh is cancelled keeps the client
    // alive.
    auto rails = std::make_shared<const protocol::RailsClient>(std::move(*built));
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (co_await wait_or_closed(monitor_seconds(args.period_secs, args.second), args.sender) ==
            WaitOutcome::Closed) {
            co_return;
        }
        // A fresh one-slot queue each round, so a read abandoned earlier cannot deliver into a
        // later round.
        auto [tx, rx] = RecordsQueue::make(ex, 1);
        asio::co_spawn(ex, deliver_catalogue(rails, args.backtest_key, std::move(tx)),
                       asio::detached);
        auto records = co_await rx.recv();
        // A failed receive skips the round; the next period retries.
        if (!records) continue;
        auto entry = match_backtest_target(*records, args.backtest_key);
        if (entry && is_terminal_state(entry->back_test_state)) {
            co_await send_event(args.sender, terminal_event(entry->back_test_state));
            co_return;
        }
    }
}

std::optional<MonitorEvent> make_progress(bool has_time, std::int64_t line_ms, const MonitorPlan& plan,
                                          ProgressBaseline& baseline, std::int64_t now_secs) {
    if (!has_time) return std::nullopt;
    MonitorEvent::Progress p;
    // Floors milliseconds to whole seconds, negatives included. -1 ms gives -1 s, and -1001 ms
    // gives -2 s, where plain division would give 0 and -1.
    p.reached = utc_datetime_text(line_ms >= 0 ? line_ms / 1000 : -((-(line_ms + 1)) / 1000) - 1);
    p.phase = progress_phase(plan.status, plan.back_test_state);
    p.back_test_state = plan.back_test_state;
    if (p.phase == ProgressPhase::Terminal) {
        if (auto finish = parse_datetime_secs(plan.updated_at)) {
            // For a finished run the estimate holds the seconds since the record's update time,
            // never below 0; an unparsable time leaves it unset.
            p.eta_secs = std::max<std::int64_t>(saturating_sub(now_secs, *finish), 0);
        }
    } else if (p.phase == ProgressPhase::Backfill) {
        // The first Backfill report fixes the baseline, so its elapsed time and advance are both 0
        // and it carries no estimate.
        if (!baseline.set) baseline = ProgressBaseline{true, now_secs, line_ms};
        const std::int64_t elapsed = saturating_sub(now_secs, baseline.wall_secs);
        p.consumed_secs = std::max<std::int64_t>(elapsed, 0);
        if (plan.end_time > plan.begin_time) {
            const auto span = static_cast<double>(saturating_sub(plan.end_time, plan.begin_time));
            const auto done = static_cast<double>(std::max<std::int64_t>(saturating_sub(line_ms, plan.begin_time), 0));
            const double fraction = std::clamp(done / span, 0.0, 1.0);
            p.fraction = fraction;
            const std::int64_t advance = saturating_sub(line_ms, baseline.line_ms);
            if (fraction < 1.0 && elapsed > 0 && advance > 0) {
                const double rate = static_cast<double>(advance) / static_cast<double>(elapsed);
                const auto left = static_cast<double>(std::max<std::int64_t>(saturating_sub(plan.end_time, line_ms), 0));
                p.eta_secs = saturate_to_i64(std::round(left / rate));
            }
        }
    }
    return MonitorEvent{std::move(p)};
}

asio::awaitable<void> emit_progress(bool has_time, std::int64_t line_ms, const MonitorPlan& plan,
                                    ProgressBaseline& baseline, MonitorEventSender& sender) {
    auto event = make_progress(has_time, line_ms, plan, baseline, static_cast<std::int64_t>(now_unix_seconds()));
    if (event) co_await send_event(sender, std::move(*event));
}

}  // namespace qel::cli

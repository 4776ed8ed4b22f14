#pragma once
// How far the monitored backtest has come: a producer that re-reads its catalogue record until it
// reaches a terminal state, and the progress computed from the newest worker-log time.

#include "cli/cmd/backtest_monitor/producer_support.hpp"
#include "protocol/rails.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::cli {

struct StateRefreshArgs {
    explicit StateRefreshArgs(MonitorEventSender events) : sender(std::move(events)) {}

    Session session;
    protocol::ProxySettings proxies;  // the command's, for the catalogue reads
    // Line mode: the target as typed; the view: the plan's session id in decimal.
    std::string backtest_key;
    MonitorEventSender sender;
    std::uint64_t period_secs = 5;  // callers pass max(--interval, 5)
    MonitorDuration second = MONITOR_SECOND;
};

// Reads the record one period after the start and every period after; sends one Terminal when it
// reaches a terminal state, then ends. Reports nothing else; failed reads are retried next period.
boost::asio::awaitable<void> refresh_backtest_state(StateRefreshArgs args);

// Kept per worker-log attempt: the first report's wall clock and log time.
struct ProgressBaseline {
    bool set = false;
    std::int64_t wall_secs = 0;
    std::int64_t line_ms = 0;
};

// The Progress event for a batch whose newest timed line is at `line_ms`, at wall time `now_secs`;
// none without a time. Sets the baseline on the first Backfill report. Arithmetic saturates.
std::optional<MonitorEvent> make_progress(bool has_time, std::int64_t line_ms, const MonitorPlan& plan,
                                          ProgressBaseline& baseline, std::int64_t now_secs);
// make_progress at the current wall clock, sent; a departed consumer is noticed by the caller's next send.
boost::asio::awaitable<void> emit_progress(bool has_time, std::int64_t line_ms, const MonitorPlan& plan,
                                           ProgressBaseline& baseline, MonitorEventSender& sender);

}  // namespace qel::cli

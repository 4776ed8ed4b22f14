#pragma once
// The series follower: settles which instrument code the monitored backtest's output series is
// read with, fills the consumer with recent history, then follows new rows through a live
// subscription, with a periodic by-code query (poll) as the fallback or as the chosen source.

#include "cli/cmd/backtest_monitor/criteria.hpp"
#include "cli/cmd/backtest_monitor/producer_support.hpp"
#include "protocol/index_serializer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::cli {

// Most rows the history prime sends (the newest ones).
inline constexpr std::size_t SV_HISTORY_PRIME_CAP = 5000;
// Pushes set aside while the subscription acknowledgement is awaited.
inline constexpr std::uint32_t SV_SUBSCRIBE_PUSH_BUDGET = 64;
// A row time with every bit set: a row without time, never sent.
inline constexpr std::uint64_t SV_NO_TIME = ~std::uint64_t{0};

struct SeriesFollowerArgs {
    explicit SeriesFollowerArgs(MonitorEventSender events) : sender(std::move(events)) {}

    std::optional<QueryWindow> window;  // a bounded query from the view's criteria; never in line mode
    Session session;
    MonitorPlan plan;  // its code is replaced by the resolved one
    std::vector<std::string> field_override;  // --field
    MonitorEventSender sender;
    std::uint64_t interval_secs = 3;  // callers pass max(--interval, 1)
    bool force_poll = false;
    MonitorDuration second = MONITOR_SECOND;
};

// Runs until its source ends or the consumer is gone. The background poll it starts is its own:
// cancelling the follower cancels it too, and the follower does not end before it.
boost::asio::awaitable<void> follow_series(SeriesFollowerArgs args);

struct PollSeriesArgs {
    explicit PollSeriesArgs(MonitorEventSender events) : sender(std::move(events)) {}

    Session session;
    MonitorPlan plan;
    std::vector<std::string> field_override;
    MonitorEventSender sender;
    std::uint64_t interval_secs = 3;
    std::uint64_t from_ms = 0;
    std::uint64_t to_ms = SV_OPEN_END_MS;
    std::uint64_t last_time_ms = 0;  // only rows after this time are sent
    MonitorDuration second = MONITOR_SECOND;
};

// Re-reads the window every interval on one connection and sends the rows newer than any sent
// before. Ends on a connection or read failure, or when the consumer is gone.
boost::asio::awaitable<void> poll_series(PollSeriesArgs args);

// The rows of the series for `code` over the open window with a time (0 on any failure).
boost::asio::awaitable<std::size_t> probe_series_rows(client::WsClient& client, const MonitorPlan& plan,
                                                      const std::vector<std::string>& field_override, std::string code);

// The indices of the `cap` newest timed rows (times above 0, the no-time value excluded), newest
// first, equal times in their given order. Selects without sorting all the times.
std::vector<std::size_t> newest_first(std::span<const std::uint64_t> times, std::size_t cap);

struct SeriesRow {
    std::string text;  // time, market, code, then one cell per shown name, tab-separated
    Json row;          // "time", "market", "code", then one key per shown name
};
// Shows the given names (or, when none are given, every field of the row's schema). Without a
// catalogue the n-th name shows the n-th value.
SeriesRow format_series_row(const protocol::IndexRow& row, const std::vector<std::string>& names,
                            const protocol::IndexSchemaCatalog* catalog);

}  // namespace qel::cli

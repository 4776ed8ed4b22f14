#pragma once
// The worker-log tail: follows one log file of the monitored backtest's worker through the
// vantrel service's worker-log request (0x502C), first as a server stream, then by re-polling the
// log's last lines with the repeats removed here, reconnecting with a bounded exponential delay.
// Each new line becomes a Log event; each batch is followed by a progress report.

#include "cli/cmd/backtest_monitor/producer_support.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::cli {

struct LogTailArgs {
    explicit LogTailArgs(MonitorEventSender events) : sender(std::move(events)) {}

    Session session;
    MonitorPlan plan;  // session_id, worker_no and host_id of the requests; state and times for progress
    std::string log_name = "stdout";
    MonitorEventSender sender;
    std::uint64_t interval_secs = 3;  // callers pass max(--interval, 1)
    std::uint64_t lines = 200;
    bool no_stream = false;
    bool once = false;
    MonitorDuration second = MONITOR_SECOND;
};

// Runs until the consumer is gone, or after one snapshot with `once`.
boost::asio::awaitable<void> tail_worker_log(LogTailArgs args);

// Seconds: the wait for a stream's first continuation, clamp(interval, 2, 10).
std::uint64_t log_first_frame_window_secs(std::uint64_t interval);
// Seconds: the longest silence of a confirmed stream and the time-out of a poll, max(max(interval, 1) × 20, 120).
std::uint64_t log_idle_window_secs(std::uint64_t interval);
// Seconds before the next attempt after `failures` attempts in a row that sent no line.
std::uint64_t log_reconnect_delay_secs(std::uint64_t interval, std::uint32_t failures);

// Split at '\n', one trailing '\r' removed from each piece; without a final '\n' the last piece is
// the unfinished line (none when empty).
std::pair<std::vector<std::string>, std::optional<std::string>> split_log_lines(std::string_view text);
// Appends a chunk to the carry and returns the lines it completes; the unfinished rest stays in the carry.
std::vector<std::string> append_log_chunk(std::string_view chunk, std::string& carry);
// The last n lines of `prev` equal the first n of `next` (n at most both lengths).
bool lines_overlap(const std::vector<std::string>& prev, const std::vector<std::string>& next, std::size_t n);
// The largest n for which lines_overlap holds (0 when none does).
std::size_t longest_overlap(const std::vector<std::string>& prev, const std::vector<std::string>& next);

// Removes from successive snapshots of a log's tail the lines an earlier one showed. The anchor is
// the tail last seen (up to `keep` lines); a snapshot is matched against it line for line, ending
// as late as possible, where at the snapshot's start only the part of the anchor that fits is
// compared. Repeated lines in the log therefore neither lose nor repeat lines as long as the anchor
// is longer than the repetition.
class LogSnapshotDedup {
public:
    LogSnapshotDedup(std::deque<std::string> anchor, std::size_t keep);

    struct Fresh {
        std::vector<std::string> lines;  // to send, in order
        bool skipped = false;            // the anchor was not found: lines may have been missed
    };
    Fresh take(const std::vector<std::string>& snapshot);

    const std::deque<std::string>& anchor() const { return anchor_; }

private:
    std::deque<std::string> anchor_;
    std::size_t keep_;
    bool first_done_;
};

}  // namespace qel::cli

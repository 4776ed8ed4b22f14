/*
 * Tails one worker's log into the monitor's event queue as Log events, each batch followed by a
 * progress report. tail_worker_log runs attempts in a loop. The first attempt tries a streaming
 * request and falls back to polling on the same connection's attempt state, later attempts only
 * poll, and a growing delay separates attempts. Streamed chunks are joined into whole lines
 * through a carry string. Polled snapshots overlap each other, so LogSnapshotDedup matches them
 * against an anchor of the lines last seen, comparing lines as integer ids with prefix-function
 * searches. Each attempt hands its anchor to the next, and every send checks whether the consumer
 * has gone, which ends the whole tail.
 */
#include "cli/cmd/backtest_monitor/log_tail.hpp"

#include "cli/cmd/backtest_monitor/state_refresh.hpp"
#include "protocol/backtest_messages.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

// Line ids are handed out from 0 upwards, so this value matches no line while there are fewer
// distinct lines than it. The prefix function therefore cannot extend a match across the
// separator.
constexpr std::uint32_t kSeparator = std::numeric_limits<std::uint32_t>::max();

// Lines as small numbers, equal lines equal numbers, so sequences compare in linear time.
class LineIds {
public:
    // try_emplace keeps an existing id, and a new line gets the count so far, so "a","b","a" gives
    // 0,1,0. The keys are views into the callers' strings, which must outlive this object.
    std::uint32_t of(std::string_view line) {
        auto [it, inserted] = ids_.try_emplace(line, static_cast<std::uint32_t>(ids_.size()));
        return it->second;
    }
    template <class Range>
    std::vector<std::uint32_t> of_all(const Range& lines, std::size_t from, std::size_t to) {
        std::vector<std::uint32_t> out;
        out.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) out.push_back(of(lines[i]));
        return out;
    }

private:
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// pi[i]: the length of the longest proper prefix of s[0..i] that is also its suffix.
std::vector<std::size_t> prefix_function(const std::vector<std::uint32_t>& s) {
    std::vector<std::size_t> pi(s.size(), 0);
    for (std::size_t i = 1; i < s.size(); ++i) {
        std::size_t k = pi[i - 1];
        while (k > 0 && s[i] != s[k]) k = pi[k - 1];
        if (s[i] == s[k]) ++k;
        pi[i] = k;
    }
    return pi;
}

// Longest n with the last n of `tail_of` equal to the first n of `head_of` (ids), n ≤ both sizes.
std::size_t overlap_ids(const std::vector<std::uint32_t>& tail_of, const std::vector<std::uint32_t>& head_of) {
    // The last prefix-function value of head + separator + tail is the longest suffix of tail_of
    // that is also a prefix of head_of. The separator keeps it at most m. For tail_of [5,6,7] and
    // head_of [6,7,8], s is [6,7,8,SEP,5,6,7] and the result is 2.
    const std::size_t m = std::min(tail_of.size(), head_of.size());
    if (m == 0) return 0;
    std::vector<std::uint32_t> s(head_of.begin(), head_of.begin() + static_cast<std::ptrdiff_t>(m));
    s.push_back(kSeparator);
    s.insert(s.end(), tail_of.begin(), tail_of.end());
    return prefix_function(s).back();
}

// The index in the snapshot of the anchor's last line, matched as late as possible.
std::optional<std::size_t> find_anchor_end(const std::deque<std::string>& anchor, const std::vector<std::string>& lines) {
    if (anchor.empty() || lines.empty()) return std::nullopt;
    LineIds ids;
    const auto a = ids.of_all(anchor, 0, anchor.size());
    const auto l = ids.of_all(lines, 0, lines.size());
    // The whole anchor inside the snapshot: the last occurrence (Knuth-Morris-Pratt).
    if (l.size() >= a.size()) {
        const auto pi = prefix_function(a);
        std::optional<std::size_t> last;
        std::size_t k = 0;
        for (std::size_t i = 0; i < l.size(); ++i) {
            while (k > 0 && l[i] != a[k]) k = pi[k - 1];
            if (l[i] == a[k]) ++k;
            if (k == a.size()) {
                last = i;
                k = pi[k - 1];
            }
        }
        if (last) return last;
    }
    // Otherwise the anchor's tail at the snapshot's start, as long as it fits.
    std::vector<std::uint32_t> head(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(std::min(l.size(), a.size() - 1)));
    const std::size_t n = overlap_ids(a, head);
    // No overlap at all: the caller marks the snapshot as having skipped lines.
    if (n == 0) return std::nullopt;
    return n - 1;
}

// Scans from the newest line backwards and takes the first line that log_line_time_ms can read a
// time from.
std::optional<std::int64_t> newest_time(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (auto t = log_line_time_ms(*it)) return t;
    }
    return std::nullopt;
}

// Keeps a zero interval from giving zero windows or delays.
std::uint64_t at_least_one(std::uint64_t v) { return std::max<std::uint64_t>(v, 1); }

// What an attempt keeps while it runs.
struct Attempt {
    std::deque<std::string> anchor;  // the log's tail as last seen, up to keep lines
    std::size_t keep = 1;
    bool polled_line = false;  // the polling part sent a line
    ProgressBaseline baseline;

    // Holds only the last keep lines.
    void saw(const std::string& line) {
        anchor.push_back(line);
        while (anchor.size() > keep) anchor.pop_front();
    }
};

// stop means the consumer is gone and the whole tail ends. Otherwise reason goes into the
// reconnect note.
struct AttemptEnd {
    bool stop = false;
    std::string reason;
};

AttemptEnd stop_attempt() { return {true, {}}; }
AttemptEnd reason(std::string text) { return {false, std::move(text)}; }

// forever is 0 for a single poll and 1 to ask for a stream.
protocol::WsQueryBackTestProcLogRequest log_request(const LogTailArgs& args, std::uint8_t forever) {
    protocol::WsQueryBackTestProcLogRequest request;
    request.session_id = args.plan.session_id;
    request.worker_no = args.plan.worker_no;
    request.host_id = args.plan.host_id;
    request.log_name = args.log_name;
    request.lines = args.lines;
    request.forever = forever;
    return request;
}

std::string not_registered_note(const MonitorPlan& plan) {
    return fmt::format(
        "no worker log resolved yet for session {} worker {} (deployed proc-log \"Can not find instance\": the live "
        "calculator instance is not registered right now — its stdout.log exists and keeps growing, so the tail will "
        "resume automatically once it re-registers; retrying quietly). If lines never appear, the worker log may be "
        "under a different worker/host — try --worker-no 0.",
        plan.session_id, plan.worker_no);
}

// Sends lines as Log events and reports progress after them; false when the consumer is gone.
asio::awaitable<bool> send_lines(LogTailArgs& args, Attempt& attempt, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        attempt.saw(line);
        if (!co_await send_event(args.sender, log_event(line))) co_return false;
    }
    const auto time = newest_time(lines);
    co_await emit_progress(time.has_value(), time.value_or(0), args.plan, attempt.baseline, args.sender);
    co_return true;
}

// Each round asks for the last args.lines lines and sends only what the dedup finds new. A connect
// failure ends the attempt with a reason whether or not its notice could be sent.
asio::awaitable<AttemptEnd> poll_worker_log(LogTailArgs& args, Attempt& attempt, bool one_shot) {
    auto client = co_await connect_producer(args.session);
    if (!client) {
        const std::string error = client.error().message();
        co_await send_event(args.sender, notice_event(fmt::format("log source connect failed: {}", error)));
        co_return reason(fmt::format("connect failed: {}", error));
    }
    LogSnapshotDedup dedup(attempt.anchor, attempt.keep);
    // Each query gets the idle window (at least 120 s) before it counts as timed out.
    const auto poll_limit = monitor_seconds(log_idle_window_secs(args.interval_secs), args.second);
    bool warned_not_registered = false;
    for (;;) {
        auto request = log_request(args, 0);
        auto reply = co_await within(poll_limit, client->query_back_test_proc_log(std::move(request)));
        // The outer layer is empty on timeout, and the inner expected carries a request failure.
        if (!reply) co_return reason("poll timed out — reconnecting");
        if (!*reply) co_return reason(fmt::format("poll failed: {}", reply->error().message()));
        const auto& header = (*reply)->header;
        if (!header.is_success()) {
            // With plan status 1 this reply is expected while the instance is not registered. It
            // is noted once per attempt and then retried silently.
            if (header.msg.find("Can not find instance") != std::string::npos && args.plan.status == 1) {
                if (!warned_not_registered) {
                    warned_not_registered = true;
                    if (!co_await send_event(args.sender, notice_event(not_registered_note(args.plan)))) {
                        co_return stop_attempt();
                    }
                }
            } else {
                auto note = fmt::format("log tail server error (retrying): status={} msg={}", header.status, header.msg);
                if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return stop_attempt();
            }
        } else {
            auto lines = split_log_lines((*reply)->log).first;
            auto fresh = dedup.take(lines);
            // The anchor was not found, so the whole snapshot was sent and lines between the two
            // polls may be missing.
            if (fresh.skipped) {
                auto note = fmt::format("log advanced >{} lines since last poll; some lines skipped — raise --lines",
                                        args.lines);
                if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return stop_attempt();
            }
            for (const auto& line : fresh.lines) {
                if (!co_await send_event(args.sender, log_event(line))) co_return stop_attempt();
                // Only polled lines reset the reconnect failure count in tail_worker_log.
                attempt.polled_line = true;
            }
            // The attempt keeps the dedup's anchor so the next attempt continues from it.
            attempt.anchor = dedup.anchor();
            const auto time = newest_time(lines);
            co_await emit_progress(time.has_value(), time.value_or(0), args.plan, attempt.baseline, args.sender);
        }
        // With one_shot the attempt ends after the first round, whether that round succeeded or
        // failed.
        if (one_shot) co_return reason("once");
        if (co_await wait_or_closed(monitor_seconds(args.interval_secs, args.second), args.sender) ==
            WaitOutcome::Closed) {
            co_return stop_attempt();
        }
    }
}

// The next chunk of a confirmed stream, or the consumer leaving, whichever comes first.
struct StreamWait {
    bool closed = false;
    std::expected<std::optional<protocol::WsQueryBackTestProcLogReply>, client::ClientError> chunk;
};

asio::awaitable<StreamWait> next_chunk_or_closed(client::WsClient& client, MonitorDuration idle,
                                                 MonitorEventSender& sender) {
    // Races the next chunk against the queue closing. An exception from the chunk coroutine is
    // rethrown here.
    auto ex = co_await asio::this_coro::executor;
    auto [order, failure, chunk, closed] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, client.next_back_test_proc_log_chunk(idle), asio::deferred),
            sender.async_wait_closed(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    const bool was_closed = closed.has_value();
    // A chunk counts as received when its operation finished first or its result holds a chunk. A
    // close with no chunk ends the wait, and a close together with a chunk is settled by a coin
    // flip.
    const bool got_chunk = order[0] == 0 || (chunk.has_value() && chunk->has_value());
    StreamWait out;
    if (was_closed && (!got_chunk || coin_flip())) {
        out.closed = true;
    } else {
        out.chunk = std::move(chunk);
    }
    co_return out;
}

// The stream on one connection, up to the reason that ends it.
asio::awaitable<AttemptEnd> follow_stream(LogTailArgs& args, Attempt& attempt, client::WsClient& client) {
    // The first reply is a snapshot of the log's end, and it is sent at once. A continuation has
    // to arrive within 2 to 10 seconds to confirm the stream. After that, chunks are read until
    // the stream stays idle for the idle window.
    auto request = log_request(args, 1);
    auto first = co_await client.open_back_test_proc_log_stream(std::move(request));
    if (!first) co_return reason(fmt::format("stream start failed: {}", first.error().message()));
    if (!first->header.is_success()) {
        co_return reason(fmt::format("stream rejected: status={} msg={}", first->header.status, first->header.msg));
    }
    // Holds the unfinished last line between chunks.
    std::string carry;
    auto snapshot = append_log_chunk(first->log, carry);
    if (!co_await send_lines(args, attempt, snapshot)) co_return stop_attempt();

    const auto first_window = monitor_seconds(log_first_frame_window_secs(args.interval_secs), args.second);
    auto chunk = co_await client.next_back_test_proc_log_chunk(first_window);
    if (!chunk) co_return reason(fmt::format("stream connection ended: {}", chunk.error().message()));
    if (!*chunk) co_return reason("no follow-up frame within window");
    if (!(*chunk)->header.is_success()) {
        co_return reason(fmt::format("stream error: status={} msg={}", (*chunk)->header.status, (*chunk)->header.msg));
    }
    if (!co_await send_event(args.sender, notice_event("streaming tail"))) co_return stop_attempt();
    // The first continuation may repeat the end of the snapshot.
    auto lines = append_log_chunk((*chunk)->log, carry);
    // With snapshot [a,b,c] and continuation [b,c,d] the overlap is 2, so only [d] is sent. Later
    // chunks are not compared.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(longest_overlap(snapshot, lines)));
    snapshot.clear();
    if (!co_await send_lines(args, attempt, lines)) co_return stop_attempt();

    const auto idle = monitor_seconds(log_idle_window_secs(args.interval_secs), args.second);
    for (;;) {
        auto next = co_await next_chunk_or_closed(client, idle, args.sender);
        if (next.closed) co_return stop_attempt();
        if (!next.chunk) co_return reason(fmt::format("stream connection ended: {}", next.chunk.error().message()));
        // No chunk arrived within the idle window.
        if (!*next.chunk) co_return reason("stream idle — reconnecting");
        const auto& header = (*next.chunk)->header;
        if (!header.is_success()) co_return reason(fmt::format("stream error: status={} msg={}", header.status, header.msg));
        auto more = append_log_chunk((*next.chunk)->log, carry);
        if (!co_await send_lines(args, attempt, more)) co_return stop_attempt();
    }
}

// One streaming attempt; when the stream ends, the same attempt goes on polling from where it was.
asio::awaitable<AttemptEnd> stream_worker_log(LogTailArgs& args, Attempt& attempt) {
    std::string why;
    auto client = co_await connect_producer(args.session);
    if (!client) {
        why = fmt::format("stream connect failed: {}", client.error().message());
    } else {
        AttemptEnd streamed = co_await follow_stream(args, attempt, *client);
        if (streamed.stop) co_return streamed;
        why = std::move(streamed.reason);
        co_await client->close();  // the unfinished line in the carry goes with it
    }
    if (!co_await send_event(args.sender, notice_event(fmt::format("polling tail ({})", why)))) {
        co_return stop_attempt();
    }
    // Polling here runs until it fails or the consumer leaves.
    co_return co_await poll_worker_log(args, attempt, false);
}

}  // namespace

// Clamps to [2, 10]: an interval of 1 gives 2, and 30 gives 10.
std::uint64_t log_first_frame_window_secs(std::uint64_t interval) { return std::clamp<std::uint64_t>(interval, 2, 10); }

// Twenty intervals, but at least 120 s: 0 gives 120 and 10 gives 200.
std::uint64_t log_idle_window_secs(std::uint64_t interval) {
    return std::max<std::uint64_t>(saturating_mul(at_least_one(interval), 20), 120);
}

// Doubles with each failure up to a shift of 6, capped at ten intervals. With an interval of 3,
// failures 0 to 4 give 3, 6, 12, 24 and 30.
std::uint64_t log_reconnect_delay_secs(std::uint64_t interval, std::uint32_t failures) {
    const std::uint64_t base = at_least_one(interval);
    const std::uint64_t cap = saturating_mul(base, 10);
    const std::uint64_t grown = saturating_mul(base, std::uint64_t{1} << std::min<std::uint32_t>(failures, 6));
    return std::min(cap, grown);
}

// Splits on '\n' and drops one trailing '\r' from each line. Text after the last '\n' is returned
// as unfinished. "a\r\nb\nc" gives {a,b} with "c", and "a\n" gives {a} with nullopt.
std::pair<std::vector<std::string>, std::optional<std::string>> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        std::string_view piece = text.substr(start, nl - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        lines.emplace_back(piece);
        start = nl + 1;
    }
    std::optional<std::string> unfinished;
    if (start < text.size()) {
        std::string_view piece = text.substr(start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        unfinished.emplace(piece);
    }
    return {std::move(lines), std::move(unfinished)};
}

// The carry is put in front of the chunk and ends up holding the new unfinished tail. With carry
// "ab" and chunk "c\nd" the result is {"abc"} and carry becomes "d". An empty chunk leaves the
// carry as it was.
std::vector<std::string> append_log_chunk(std::string_view chunk, std::string& carry) {
    if (chunk.empty()) return {};
    carry.append(chunk);
    auto [lines, rest] = split_log_lines(carry);
    carry = rest.value_or(std::string());
    return std::move(lines);
}

// True when the last n lines of prev equal the first n of next. For n = 0 it is true.
bool lines_overlap(const std::vector<std::string>& prev, const std::vector<std::string>& next, std::size_t n) {
    if (n > prev.size() || n > next.size()) return false;
    return std::equal(prev.end() - static_cast<std::ptrdiff_t>(n), prev.end(), next.begin());
}

std::size_t longest_overlap(const std::vector<std::string>& prev, const std::vector<std::string>& next) {
    LineIds ids;
    return overlap_ids(ids.of_all(prev, 0, prev.size()), ids.of_all(next, 0, next.size()));
}

// keep is at least 1. A non-empty anchor marks the first snapshot as already seen, so a resumed
// dedup filters that snapshot instead of passing it whole.
LogSnapshotDedup::LogSnapshotDedup(std::deque<std::string> anchor, std::size_t keep)
    : anchor_(std::move(anchor)), keep_(std::max<std::size_t>(keep, 1)), first_done_(!anchor_.empty()) {}

// An empty snapshot leaves the anchor as it was. Otherwise the anchor becomes the snapshot's last
// keep lines. With keep 3, anchor [c,d,e] and snapshot [c,d,e,f,g], the fresh lines are [f,g] and
// the anchor becomes [e,f,g].
LogSnapshotDedup::Fresh LogSnapshotDedup::take(const std::vector<std::string>& snapshot) {
    Fresh out;
    if (snapshot.empty()) {
        first_done_ = true;
        return out;
    }
    if (!first_done_ || anchor_.empty()) {
        out.lines = snapshot;
    } else if (auto end = find_anchor_end(anchor_, snapshot)) {
        out.lines.assign(snapshot.begin() + static_cast<std::ptrdiff_t>(*end + 1), snapshot.end());
    } else {
        out.skipped = true;
        out.lines = snapshot;
    }
    first_done_ = true;
    const std::size_t from = snapshot.size() > keep_ ? snapshot.size() - keep_ : 0;
    anchor_.assign(snapshot.begin() + static_cast<std::ptrdiff_t>(from), snapshot.end());
    return out;
}

asio::awaitable<void> tail_worker_log(LogTailArgs args) {
    // keep is args.lines, at least 1 and bounded to fit size_t.
    const auto keep = static_cast<std::size_t>(
        std::min<std::uint64_t>(at_least_one(args.lines), std::numeric_limits<std::size_t>::max()));
    // --once polls a single time and then reports the plan's backtest state as terminal, whatever
    // the poll gave.
    if (args.once) {
        auto note = fmt::format("--once: tailing the final {} lines of the worker log once (not following)", args.lines);
        if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
        Attempt attempt;
        attempt.keep = keep;
        co_await poll_worker_log(args, attempt, true);
        co_await send_event(args.sender, terminal_event(args.plan.back_test_state));
        co_return;
    }
    if (args.no_stream && !co_await send_event(args.sender, notice_event("polling tail (--no-stream)"))) co_return;

    std::deque<std::string> resume_anchor;
    std::uint32_t failures = 0;
    bool streamed = false;
    for (;;) {
        Attempt attempt;
        attempt.keep = keep;
        attempt.anchor = resume_anchor;
        AttemptEnd end;
        // Only the first attempt streams. streamed is set even when streaming failed, so every
        // later attempt polls.
        if (!streamed && !args.no_stream) {
            end = co_await stream_worker_log(args, attempt);
        } else {
            end = co_await poll_worker_log(args, attempt, false);
        }
        streamed = true;
        if (end.stop) co_return;
        // An attempt that saw no lines keeps the previous anchor.
        if (!attempt.anchor.empty()) resume_anchor = attempt.anchor;
        // Only attempts that sent polled lines reset the back-off. Streamed lines do not, and the
        // counter stops at its maximum.
        if (attempt.polled_line) {
            failures = 0;
        } else if (failures < std::numeric_limits<std::uint32_t>::max()) {
            ++failures;
        }
        const std::uint64_t delay = log_reconnect_delay_secs(args.interval_secs, failures);
        auto note = fmt::format("log tail reconnecting in {}s ({})", delay, end.reason);
        if (!co_await send_event(args.sender, notice_event(std::move(note)))) co_return;
        if (co_await wait_or_closed(monitor_seconds(delay, args.second), args.sender) == WaitOutcome::Closed) co_return;
    }
}

}  // namespace qel::cli

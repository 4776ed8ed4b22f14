/*
 * Fetches the last lines of one worker log stream for a backtest session. fetch_worker_log first
 * opens a connection to list the session's processes and pick a worker and its host. It then makes
 * up to WORKER_LOG_ATTEMPTS attempts, each on a new connection: the worker route first, then the
 * batch route, but only for a resolved worker with a host. fetch_log_route sends one request and
 * splits its text with worker_log_lines, or yields nothing so that the next route or attempt is
 * tried.
 */
#include "cli/cmd/mon/worker_log.hpp"

#include "cli/backtests/rules.hpp"
#include "cli/cmd/mon/fleet_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace qel::cli {

namespace asio = boost::asio;

// Any stream number other than 1 or 2 names stdout, not only 0.
std::string_view log_stream_name(std::uint8_t stream) {
    switch (stream) {
        case 1: return "stderr";
        case 2: return "log";
        default: return "stdout";
    }
}

std::vector<std::string> worker_log_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The loop stops once start reaches the end. So "a\n" gives ["a"] with no empty last line,
    // "a\n\nb" gives ["a", "", "b"], and empty text gives no lines.
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // The last piece has no line end, so a "\r" at its end is kept; only a "\r" right
            // before "\n" is removed.
            out.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        start = nl + 1;
    }
    return out;
}

asio::awaitable<std::optional<std::vector<std::string>>> fetch_log_route(client::WsClient& client,
                                                                         std::uint32_t session_id,
                                                                         std::uint32_t worker_no, std::uint64_t host_id,
                                                                         std::string_view stream_name,
                                                                         std::chrono::milliseconds read_timeout) {
    protocol::WsQueryBackTestProcLogRequest request;
    request.session_id = session_id;
    request.worker_no = worker_no;
    request.host_id = host_id;
    request.log_name = std::string(stream_name);
    request.lines = WORKER_LOG_LINES;
    request.forever = 0;
    auto reply = co_await within(read_timeout, client.query_back_test_proc_log(std::move(request)));
    // A failed or timed-out call yields nothing, as does a reply with a non-zero status or code or
    // all-blank text. The caller then moves on to its next route rather than showing an empty log.
    if (!reply || !*reply) co_return std::nullopt;
    const auto& r = **reply;
    if (r.header.status != 0 || r.header.code != 0) co_return std::nullopt;
    if (r.log.find_first_not_of(" \t\n\r\v\f") == std::string::npos) co_return std::nullopt;
    co_return worker_log_lines(r.log);
}

asio::awaitable<std::vector<std::string>> fetch_worker_log(const Session& session, std::uint32_t session_id,
                                                           std::uint8_t stream, const FleetContext& context) {
    const auto read_timeout = context.read_timeout();
    const std::string_view name = log_stream_name(stream);

    // Unless the lookup below succeeds, the defaults stand: worker_no 1 and host_id 0. The header
    // line then reports the worker as unresolved, and the batch route is skipped.
    WorkerIdentity worker;
    auto resolver = co_await connect_fleet(session, context);
    if (resolver) {
        auto& client = resolver;
        auto procs = co_await within(
            read_timeout, client->query_back_test_procs(session_id, std::numeric_limits<std::uint64_t>::max()));
        if (procs && *procs && (*procs)->header.status == 0 && (*procs)->header.code == 0 && !(*procs)->procs.empty()) {
            const auto& records = (*procs)->procs;
            std::vector<std::uint32_t> numbers;
            numbers.reserve(records.size());
            // The numbers keep the records' order, so the index pick_worker_index returns also
            // selects the matching record's host_id.
            for (const auto& p : records) numbers.push_back(static_cast<std::uint32_t>(p.work_no));
            if (auto pick = pick_worker_index(numbers, std::nullopt)) {
                worker.worker_no = numbers[*pick];
                worker.host_id = records[*pick].host_id;
                worker.resolved = true;
            }
        }
        // The lookup connection is closed before the attempts, each of which opens its own.
        co_await client->close();
    }

    // The fallback is built after resolution so that it names the chosen worker. A failed connect
    // replaces it with the connect message, which then stays for the remaining attempts.
    std::string fallback = fmt::format("(log unavailable for w{} · {} — routes empty/timed out)", worker.worker_no, name);
    for (int attempt = 0; attempt < WORKER_LOG_ATTEMPTS; ++attempt) {
        auto client = co_await connect_fleet(session, context);
        if (!client) {
            fallback = "(log: WS connect failed — degraded handshake)";
            continue;
        }
        // The worker route is tried first, with host 0.
        auto lines = co_await fetch_log_route(*client, session_id, worker.worker_no, 0, name, read_timeout);
        if (lines) {
            std::vector<std::string> out;
            out.reserve(lines->size() + 1);
            out.push_back(fmt::format("(worker w{} · {} · worker route{})", worker.worker_no, name,
                                      worker.resolved ? "" : " · unresolved, legacy worker_no=1"));
            for (auto& l : *lines) out.push_back(std::move(l));
            co_return out;
        }
        // The batch route needs a host, so it is tried only for a worker resolved with a non-zero
        // host_id.
        if (worker.resolved && worker.host_id != 0) {
            auto batch =
                co_await fetch_log_route(*client, session_id, worker.worker_no, worker.host_id, name, read_timeout);
            if (batch) {
                std::vector<std::string> out;
                out.reserve(batch->size() + 1);
                out.push_back(fmt::format("(worker w{} · {} · host {} · batch route)", worker.worker_no, name,
                                          worker.host_id));
                for (auto& l : *batch) out.push_back(std::move(l));
                co_return out;
            }
        }
    }
    // Every path returns at least one line: the source header followed by the log, or this single
    // reason.
    co_return std::vector<std::string>{fallback};
}

}  // namespace qel::cli

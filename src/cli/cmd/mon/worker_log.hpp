#pragma once
// A worker's log for the node detail screen: resolve which worker runs the backtest session, then
// ask for the last lines of one stream through the worker route and the batch route, at most
// three attempts. The result always has a first line saying where the text came from or why there
// is none; failures never escape.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/session/store.hpp"
#include "client/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

inline constexpr std::uint64_t WORKER_LOG_LINES = 200;
inline constexpr int WORKER_LOG_ATTEMPTS = 3;

// 0 "stdout", 1 "stderr", 2 "log"; other indexes give "stdout".
std::string_view log_stream_name(std::uint8_t stream);

// The text split at "\n" (a "\r" before it removed), blank lines kept; a final line end adds no
// empty line.
std::vector<std::string> worker_log_lines(std::string_view text);

struct WorkerIdentity {
    std::uint32_t worker_no = 1;
    std::uint64_t host_id = 0;
    bool resolved = false;
};

// One log request (200 lines, one reply) under the time-out: its lines, or none when the call
// fails or times out, the reply's status or code is not 0, or the text is empty or all blank.
boost::asio::awaitable<std::optional<std::vector<std::string>>> fetch_log_route(
    client::WsClient& client, std::uint32_t session_id, std::uint32_t worker_no, std::uint64_t host_id,
    std::string_view stream_name, std::chrono::milliseconds read_timeout);

boost::asio::awaitable<std::vector<std::string>> fetch_worker_log(const Session& session, std::uint32_t session_id,
                                                                 std::uint8_t stream,
                                                                 const FleetContext& context = {});

}  // namespace qel::cli

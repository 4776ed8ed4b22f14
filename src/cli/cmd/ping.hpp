#pragma once
// `ping`: a bare TCP connect to the Rails and vantrel hosts under a time-out, timed in
// milliseconds. No login, no HTTP, no WebSocket: only whether the port opens.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

struct CommandContext;

struct PingArgs {
    bool rails = false;
    bool ws = false;
    std::optional<std::string> rails_host;
    std::optional<std::string> ws_host;
    std::uint64_t timeout_secs = 5;

    static void define_options(CommandDef& cmd);
    static std::expected<PingArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct PingProbe {
    std::string target;  // "rails" or "ws"
    std::string host;    // the normalised host:port
    bool reachable = false;
    std::optional<std::uint64_t> latency_ms;  // only when reachable
    std::optional<std::string> error;         // only when not reachable
};

// Probes the chosen hosts one after the other, Rails first; 1 when any is unreachable.
boost::asio::awaitable<ExitStatus> run_ping(PingArgs args, CommandContext& ctx);

// Drops a "https://", "http://", "wss://" or "ws://" prefix, anything from the first '/' and a
// "user:password@", and appends the scheme's default port when no port is written.
std::string normalise_ping_target(std::string_view host);

struct PingEndpoint {
    std::string host;  // for the resolver: an IPv6 literal without its brackets
    std::uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port"; nullopt unless the port is a decimal number from 1 to 65535.
std::optional<PingEndpoint> parse_ping_endpoint(std::string_view host_port);

// One TCP connect, name resolution included, bounded by `timeout`; the connection is closed at
// once and nothing is sent. A host whose port does not parse is never dialled.
boost::asio::awaitable<PingProbe> probe_tcp(std::string target, std::string host_port, std::chrono::seconds timeout);

}  // namespace qel::cli

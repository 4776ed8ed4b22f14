#pragma once
// Reads of the fleet data layer over one vantrel connection: every read is bounded by a time-out,
// and the connection matches replies by their sequence number, so a reply that arrives after its
// read timed out is skipped by the next read instead of answering or failing it.

#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"
#include "client/ws_client.hpp"
#include "protocol/rails.hpp"
#include "runtime/time_limit.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

namespace qel::cli {

struct FleetContext;

// connect_ws under the fleet context's command, replies matched by sequence number.
boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_fleet(const Session& session,
                                                                                 const FleetContext& context);
// The session's Rails client; a failure to build it is reported as build_rails_client does.
std::expected<protocol::RailsClient, ExitStatus> fleet_rails_client(const Session& session, const FleetContext& context);
// Reports `message` under the fleet context's command; status 1.
ExitStatus report_fleet_failure(const FleetContext& context, std::string_view message);

// Each fleet read is bounded by the read time-out.
using runtime::within;

}  // namespace qel::cli

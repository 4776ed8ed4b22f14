#pragma once
// Reads of the fleet data layer over one vantrel connection: every read is bounded by a time-out,
// and the connection matches replies by their sequence number, so a reply that arrives after its
// read timed out is skipped by the next read instead of answering or failing it.

#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"
#include "client/ws_client.hpp"
#include "runtime/time_limit.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>

namespace qel::cli {

// connect_ws with the label "mon" in text mode, replies matched by sequence number.
boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_fleet(const Session& session);

// Each fleet read is bounded by the read time-out.
using runtime::within;

}  // namespace qel::cli

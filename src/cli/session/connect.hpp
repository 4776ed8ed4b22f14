#pragma once
// Connecting the session's WebSocket client; kept apart from require.hpp so that only the commands
// that talk to the vantrel service pull in the client.

#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"
#include "client/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace qel::cli {

struct CommandContext;

// Connects and authenticates for the session (insecure sessions skip certificate checks); a failure
// is reported under the command's reporter as "ws connect+handshake failed: {}" with status 1.
boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_ws(const CommandContext& ctx,
                                                                              const Session& session,
                                                                              client::ClientOptions options = {});

// The stored session, checked and reported as require_session does, then connect_ws.
boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_session_ws(
    const CommandContext& ctx, client::ClientOptions options = {});

}  // namespace qel::cli

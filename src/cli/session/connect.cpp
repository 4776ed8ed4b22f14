/*
 * Opens the session's WebSocket client as a coroutine and turns a failure into an exit status.
 * connect_session_ws first loads and checks the stored session through require_session, returning
 * that status unchanged if it fails. It then calls connect_ws with the session's host, token and
 * insecure flag.
 */
#include "cli/session/connect.hpp"

#include "cli/context.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"

#include <boost/asio/this_coro.hpp>

namespace qel::cli {

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_ws(const CommandContext& ctx,
                                                                              const Session& session,
                                                                              client::ClientOptions options) {
    // ws_url builds the address from the stored host; the options are passed through as given.
    auto connected = co_await client::WsClient::connect(ws_url(session.ws_host), session.token, session.insecure,
                                                        std::move(options));
    if (!connected) {
        // A command cancelled while it connects (a console job killed) has nothing left to tell.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            co_return std::unexpected(ExitStatus::Failure);
        }
        co_return std::unexpected(
            ctx.report.error(ExitStatus::Failure, "ws connect+handshake failed: " + connected.error().message()));
    }
    // The client is moved out of the expected, so the caller takes over the connection.
    co_return std::move(*connected);
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_session_ws(
    const CommandContext& ctx, client::ClientOptions options) {
    auto session = require_session(ctx);
    if (!session) co_return std::unexpected(session.error());
    co_return co_await connect_ws(ctx, *session, std::move(options));
}

}  // namespace qel::cli

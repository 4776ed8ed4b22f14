#include "cli/session/connect.hpp"

#include "cli/context.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"


namespace qel::cli {

namespace {

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_reporting(const Reporter& report,
                                                                                     const Session& session,
                                                                                     client::ClientOptions options) {
    auto connected = co_await client::WsClient::connect(ws_url(session.ws_host), session.token, session.insecure,
                                                        std::move(options));
    if (!connected) {
        co_return std::unexpected(
            report.error(ExitStatus::Failure, "ws connect+handshake failed: " + connected.error().message()));
    }
    co_return std::move(*connected);
}

}  // namespace

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_ws(std::string_view label,
                                                                              const Session& session, bool json,
                                                                              client::ClientOptions options) {
    const Reporter report(Sink::process_stdout(), Sink::process_stderr(), std::string(label), json);
    co_return co_await connect_reporting(report, session, std::move(options));
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_session_ws(std::string_view label,
                                                                                      bool json,
                                                                                      client::ClientOptions options) {
    auto session = require_session(label, json);
    if (!session) co_return std::unexpected(session.error());
    co_return co_await connect_ws(label, *session, json, std::move(options));
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_ws(const CommandContext& ctx,
                                                                              const Session& session,
                                                                              client::ClientOptions options) {
    co_return co_await connect_reporting(ctx.report, session, std::move(options));
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_session_ws(
    const CommandContext& ctx, client::ClientOptions options) {
    auto session = require_session(ctx);
    if (!session) co_return std::unexpected(session.error());
    co_return co_await connect_reporting(ctx.report, *session, std::move(options));
}

}  // namespace qel::cli

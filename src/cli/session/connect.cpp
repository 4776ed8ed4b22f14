#include "cli/session/connect.hpp"

#include "cli/context.hpp"

#include "cli/util.hpp"
#include "cli/json_envelope.hpp"


namespace qel::cli {

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_ws(std::string_view label,
                                                                              const Session& session, bool json,
                                                                              client::ClientOptions options) {
    auto connected = co_await client::WsClient::connect(ws_url(session.ws_host), session.token, session.insecure,
                                                        std::move(options));
    if (!connected) {
        co_return std::unexpected(report_error(json, label, ExitStatus::Failure,
                                               "ws connect+handshake failed: " + connected.error().message()));
    }
    co_return std::move(*connected);
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_session_ws(std::string_view label,
                                                                                      bool json,
                                                                                      client::ClientOptions options) {
    auto session = require_session(label, json);
    if (!session) co_return std::unexpected(session.error());
    co_return co_await connect_ws(label, *session, json, options);
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_ws(const CommandContext& ctx,
                                                                              const Session& session,
                                                                              client::ClientOptions options) {
    co_return co_await connect_ws(ctx.report.label(), session, ctx.report.json(), std::move(options));
}

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_session_ws(
    const CommandContext& ctx, client::ClientOptions options) {
    co_return co_await connect_session_ws(ctx.report.label(), ctx.report.json(), std::move(options));
}

}  // namespace qel::cli

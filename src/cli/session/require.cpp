/*
 * Loads the stored session a command needs, lets two environment variables replace its hosts, and
 * builds the Rails client from it. Each failure is reported through ctx.report and its status
 * handed back, so a handler can return it as it is.
 */
#include "cli/session/require.hpp"

#include "cli/context.hpp"
#include "cli/session/hosts.hpp"
#include "protocol/rails.hpp"

#include <string>
#include <utility>

namespace qel::cli {

namespace {

constexpr std::string_view kRailsOverride = "QEL_RAILS_HOST_OVERRIDE";
constexpr std::string_view kWsOverride = "QEL_WS_HOST_OVERRIDE";

}  // namespace

std::expected<Session, ExitStatus> require_session(const CommandContext& ctx) {
    auto path = SessionStore::session_path(ctx.env);
    // A path that cannot be resolved, or a file that cannot be read or parsed, is Failure; only a
    // missing file gives AuthRequired.
    if (!path) return std::unexpected(ctx.report.error(ExitStatus::Failure, path.error().message()));
    auto loaded = SessionStore::load(*path);
    if (!loaded) return std::unexpected(ctx.report.error(ExitStatus::Failure, loaded.error().message()));
    if (!*loaded) {
        return std::unexpected(ctx.report.error(ExitStatus::AuthRequired, "no session — run `qel-cli login` first"));
    }
    Session session = std::move(**loaded);
    // An override is read as the host options are, and refused the same way before anything is dialled.
    if (auto host = ctx.env.non_empty(kRailsOverride)) {
        auto checked = check_host_option(kRailsOverride, *host, {"http", "https"});
        if (!checked) return std::unexpected(ctx.report.error(ExitStatus::Usage, checked.error()));
        // The stored host takes the checked value, whose scheme is now lower case.
        session.rails_host = std::move(*checked);
    }
    if (auto host = ctx.env.non_empty(kWsOverride)) {
        auto checked = check_host_option(kWsOverride, *host, {"ws", "wss"});
        if (!checked) return std::unexpected(ctx.report.error(ExitStatus::Usage, checked.error()));
        session.ws_host = std::move(*checked);
    }
    return session;
}

std::expected<protocol::RailsClient, ExitStatus> build_rails_client(const CommandContext& ctx, const Session& session) {
    // rails_base_url adds http when no scheme is stored and drops trailing slashes before the
    // client is created.
    auto client = protocol::RailsClient::create(rails_base_url(session.rails_host), session.token, session.insecure,
                                                rails_proxies(ctx.env));
    if (!client) {
        return std::unexpected(
            ctx.report.error(ExitStatus::Failure, "rails client build failed: " + client.error().message()));
    }
    return std::move(*client);
}

protocol::ProxySettings rails_proxies(const Environment& env) {
    // Each proxy variable is looked up by name through the given Environment.
    return protocol::ProxySettings::from([&env](const char* name) { return env.get(name); });
}

}  // namespace qel::cli

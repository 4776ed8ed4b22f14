#include "cli/session/require.hpp"

#include "cli/context.hpp"
#include "cli/session/host_overrides.hpp"
#include "cli/session/hosts.hpp"
#include "protocol/rails.hpp"

#include <string>
#include <utility>

namespace qel::cli {

namespace {

constexpr std::string_view kRailsOverride = "QEL_RAILS_HOST_OVERRIDE";
constexpr std::string_view kWsOverride = "QEL_WS_HOST_OVERRIDE";

std::expected<Session, ExitStatus> load_session(const Reporter& report, const Environment& env) {
    auto path = SessionStore::session_path(env);
    if (!path) return std::unexpected(report.error(ExitStatus::Failure, path.error().message()));
    auto loaded = SessionStore::load(*path);
    if (!loaded) return std::unexpected(report.error(ExitStatus::Failure, loaded.error().message()));
    if (!*loaded) return std::unexpected(report.error(ExitStatus::AuthRequired, "no session — run `qel-cli login` first"));
    Session session = std::move(**loaded);
    if (auto host = env.non_empty(kRailsOverride)) session.rails_host = std::string(*host);
    if (auto host = env.non_empty(kWsOverride)) session.ws_host = std::string(*host);
    return session;
}

std::expected<protocol::RailsClient, ExitStatus> make_rails_client(const Reporter& report, const Session& session,
                                                                   const Environment& env) {
    auto client = protocol::RailsClient::create(rails_base_url(session.rails_host), session.token, session.insecure,
                                                rails_proxies(env));
    if (!client) {
        return std::unexpected(
            report.error(ExitStatus::Failure, "rails client build failed: " + client.error().message()));
    }
    return std::move(*client);
}

Reporter process_reporter(std::string_view label, bool json) {
    return Reporter(Sink::process_stdout(), Sink::process_stderr(), std::string(label), json);
}

}  // namespace

std::expected<Session, ExitStatus> require_session(const CommandContext& ctx) {
    return load_session(ctx.report, ctx.env);
}

std::expected<protocol::RailsClient, ExitStatus> build_rails_client(const CommandContext& ctx, const Session& session) {
    return make_rails_client(ctx.report, session, ctx.env);
}

protocol::ProxySettings rails_proxies(const Environment& env) {
    return protocol::ProxySettings::from([&env](const char* name) { return env.get(name); });
}

std::expected<Session, ExitStatus> require_session(std::string_view label, bool json) {
    return load_session(process_reporter(label, json), process_environment());
}

std::expected<protocol::RailsClient, ExitStatus> build_rails_client(std::string_view label, bool json,
                                                                    const Session& session) {
    return make_rails_client(process_reporter(label, json), session, process_environment());
}

Environment process_environment() {
    Environment env = Environment::from_process();
    // The console never sets an empty override, so a set one always wins over the variable.
    const HostOverrideStore& store = host_override_store();
    if (store.rails_host) env.set(kRailsOverride, *store.rails_host);
    if (store.ws_host) env.set(kWsOverride, *store.ws_host);
    return env;
}

}  // namespace qel::cli

#pragma once
// The stored session a command needs, and the Rails client for it. Failures are reported under the
// command's label and hand back the status, so a handler only has to return it.

#include "cli/exit_status.hpp"
#include "cli/session/store.hpp"

#include <expected>

namespace qel::protocol {
class RailsClient;
struct ProxySettings;
}

namespace qel::cli {

struct CommandContext;
class Environment;

// The session file named by the environment, with QEL_RAILS_HOST_OVERRIDE / QEL_WS_HOST_OVERRIDE
// applied when they are non-empty; 2 when there is no session, 3 for an override that is no host
// (checked as the host options are).
std::expected<Session, ExitStatus> require_session(const CommandContext& ctx);

// A Rails client bound to the session's API, token and TLS choice, with the proxies of the
// command's environment.
std::expected<protocol::RailsClient, ExitStatus> build_rails_client(const CommandContext& ctx, const Session& session);

// The proxies of the Rails clients, from this environment's variables.
protocol::ProxySettings rails_proxies(const Environment& env);

}  // namespace qel::cli

#pragma once
// Helpers shared by the command handlers. Those that can fail report the failure themselves under
// the caller's label and hand back the ExitStatus, so a handler only has to return it.

#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qel::protocol {
class RailsClient;
struct ProxySettings;
}

namespace qel::cli {

struct CommandContext;
class Environment;

// The help text of the `--json` flag that most commands share.
inline constexpr const char* kJsonHelp = "Emit `--json` envelope on stdout instead of human-readable text";

// The wall clock in whole seconds since the Unix epoch (0 before it).
std::uint64_t now_unix_seconds();

// A count of seconds from the command line as a duration, clamped to what the duration holds.
std::chrono::seconds clamp_seconds(std::uint64_t seconds);
// start + budget, saturating at the clock's last instant: a huge budget means no practical limit.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::seconds budget);

struct RailsHostParts {
    std::string scheme;       // "https" or "http"
    std::string authority;    // host[:port]
    std::string path_prefix;  // empty or "/…"

    // "{scheme}://{authority}{path_prefix}", what the session commands store.
    std::string normalized() const { return scheme + "://" + authority + path_prefix; }
};

// Checks a host option (or its environment fallback) before anything is resolved or stored: the
// host is not empty, the text holds no control character and is valid UTF-8, and a scheme, when
// one is written ("scheme://" before the first other '/'), is one of `schemes` compared without
// case. Gives the value with its scheme in lower case, or the message of a usage error.
std::expected<std::string, std::string> check_host_option(std::string_view option, std::string_view value,
                                                          std::initializer_list<std::string_view> schemes);

std::string ws_url(std::string_view host);
std::string rails_base_url(std::string_view host);
RailsHostParts split_rails_host(std::string_view host);

// 40 lower-case hexadecimal characters.
std::string sha1_hex(std::string_view text);

// The session with QEL_RAILS_HOST_OVERRIDE / QEL_WS_HOST_OVERRIDE applied when they are non-empty.
std::expected<Session, ExitStatus> require_session(std::string_view label, bool json);

// The proxies of the Rails clients, from this environment's variables.
protocol::ProxySettings rails_proxies(const Environment& env);

// A Rails client bound to the session's API, token and TLS choice.
std::expected<protocol::RailsClient, ExitStatus> build_rails_client(std::string_view label, bool json,
                                                                    const Session& session);

// The same under the command's reporter and environment.
std::expected<Session, ExitStatus> require_session(const CommandContext& ctx);
std::expected<protocol::RailsClient, ExitStatus> build_rails_client(const CommandContext& ctx, const Session& session);

}  // namespace qel::cli

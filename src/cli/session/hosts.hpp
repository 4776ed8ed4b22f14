#pragma once
// Host options as written on the command line or stored in a session: their checks, and the URLs
// the clients dial.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qel::cli {

// Defaults point at this machine, so a forgotten option never dials another host.
inline constexpr const char* kDefaultRailsHost = "127.0.0.1:8000";
inline constexpr const char* kDefaultWsHost = "127.0.0.1:3101";

struct RailsHostParts {
    std::string scheme;       // "https" or "http"
    std::string authority;    // host[:port]
    std::string path_prefix;  // empty or "/…"

    // "{scheme}://{authority}{path_prefix}", what the session commands store.
    std::string normalized() const { return scheme + "://" + authority + path_prefix; }
};

// Checks a host option (or its environment fallback, a link's host, an override) before anything is
// resolved or stored: the text is valid UTF-8 without a control character; a scheme, when one is
// written ("scheme://" at its start), is one of `schemes` compared without case; and the URL it
// makes (a bare host under the first of `schemes`) reads as a host (text::read_host_url): a host
// that is not empty, a port from 1 to 65535 where one is written, an optional path, nothing else.
// Gives the value with its scheme in lower case, or the message of a usage error, which quotes the
// value with its user part shown as "***@".
std::expected<std::string, std::string> check_host_option(std::string_view option, std::string_view value,
                                                          std::initializer_list<std::string_view> schemes);

// "ws://{host}/" for a bare host; a ws:// or wss:// URL as given, with "/" added when it has no path.
std::string ws_url(std::string_view host);
// "{scheme}://{rest}" without trailing slashes; http when no scheme is written.
std::string rails_base_url(std::string_view host);
RailsHostParts split_rails_host(std::string_view host);

}  // namespace qel::cli

/*
 * Checks host options before they are stored and reshapes stored host strings into the URLs the
 * Rails and WebSocket clients dial. check_host_option runs once on the raw text. ws_url,
 * rails_base_url and split_rails_host later read the stored value; the last two share
 * scheme_and_rest, which falls back to http and drops trailing slashes.
 */
#include "cli/session/hosts.hpp"

#include "text/control_chars.hpp"
#include "text/utf8.hpp"
#include "protocol/codec.hpp"
#include "text/ascii.hpp"
#include "text/host_url.hpp"
#include "text/quoted_input.hpp"
#include "text/url_userinfo.hpp"

#include <utility>

namespace qel::cli {

namespace {

using text::ascii_lower;

std::pair<std::string, std::string_view> scheme_and_rest(std::string_view host) {
    std::string scheme = "http";
    std::string_view rest = host;
    if (host.starts_with("https://")) {
        scheme = "https";
        rest = host.substr(8);
    } else if (host.starts_with("http://")) {
        rest = host.substr(7);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return {scheme, rest};
}

}  // namespace

std::expected<std::string, std::string> check_host_option(std::string_view option, std::string_view value,
                                                          std::initializer_list<std::string_view> schemes) {
    // Each refusal quotes the value only after mask_url_userinfo and cut_quoted_input, never raw.
    auto refuse = [&](std::string_view why) {
        return std::unexpected("invalid " + std::string(option) + " '" +
                               text::cut_quoted_input(text::mask_url_userinfo(value)) + "': " + std::string(why));
    };
    if (!text::is_valid_utf8(value)) return refuse("not valid UTF-8");
    if (text::first_control_char(value)) return refuse("contains a control character");
    std::string out(value);
    std::string url;
    if (const auto scheme = text::written_scheme(value)) {
        // Only the scheme is lowered in the copy that is returned; host and path keep their case.
        for (std::size_t i = 0; i < scheme->size(); ++i) out[i] = ascii_lower(out[i]);
        const std::string_view lower = std::string_view(out).substr(0, scheme->size());
        bool known = false;
        std::string names;
        for (std::string_view s : schemes) {
            // names lists every allowed scheme for the message, e.g. "http or https".
            known = known || s == lower;
            names += names.empty() ? "" : " or ";
            names += s;
        }
        if (!known) return refuse("scheme '" + text::cut_quoted_input(*scheme) + "' is not " + names);
        url = out;
    } else {
        // A bare host is read as the URL the commands make of it.
        url = std::string(*schemes.begin()) + "://" + out;
    }
    // The built URL is only checked; the value returned keeps what was written, without the added
    // scheme.
    if (auto read = text::read_host_url(url); !read) return refuse(read.error().message());
    return out;
}

std::string ws_url(std::string_view host) {
    if (host.starts_with("wss://") || host.starts_with("ws://")) {
        std::string_view after = host.substr(host.find("://") + 3);
        if (after.find('/') != std::string_view::npos) return std::string(host);
        return std::string(host) + "/";
    }
    return "ws://" + std::string(host) + "/";
}

std::string rails_base_url(std::string_view host) {
    auto [scheme, rest] = scheme_and_rest(host);
    return scheme + "://" + std::string(rest);
}

RailsHostParts split_rails_host(std::string_view host) {
    auto [scheme, rest] = scheme_and_rest(host);
    RailsHostParts parts;
    parts.scheme = scheme;
    // The authority ends at the first slash: "h:8000/api" splits into "h:8000" and "/api"; with no
    // slash the prefix stays empty.
    auto slash = rest.find('/');
    parts.authority = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) parts.path_prefix = std::string(rest.substr(slash));
    return parts;
}

}  // namespace qel::cli

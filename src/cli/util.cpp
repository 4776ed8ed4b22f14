/*
 * Shared command helpers: checking host options, turning host strings into WebSocket and HTTP base
 * URLs, clamping times, hashing, finding the user id behind a token, and loading the saved
 * session. Commands run require_session first, which applies host overrides, then
 * build_rails_client, whose proxies come from an environment. The CommandContext overloads only
 * take the label, JSON flag and environment from the context.
 */
#include "cli/util.hpp"

#include "cli/context.hpp"

#include "cli/session/host_overrides.hpp"
#include "cli/session/user_id.hpp"
#include "cli/json_envelope.hpp"
#include "cli/utf8_text.hpp"
#include "protocol/codec.hpp"
#include "protocol/rails.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace qel::cli {

std::uint64_t now_unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which is read as 0.
    return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::expected<std::string, std::string> check_host_option(std::string_view option, std::string_view value,
                                                          std::initializer_list<std::string_view> schemes) {
    auto refuse = [&](std::string_view why) {
        return std::unexpected("invalid " + std::string(option) + " '" + std::string(value) + "': " + std::string(why));
    };
    if (!protocol::is_valid_utf8(value)) return refuse("not valid UTF-8");
    if (first_control_char(value)) return refuse("contains a control character");
    std::string out(value);
    std::string_view rest = value;
    const std::size_t slash = value.find('/');
    // A scheme is recognised only when the first '/' is preceded by ':' and followed by another
    // '/'. "host:80/x" has no scheme, and its authority is "host:80".
    if (slash != std::string_view::npos && slash > 0 && value.substr(slash - 1, 3) == "://") {
        const std::size_t scheme_len = slash - 1;
        for (std::size_t i = 0; i < scheme_len; ++i) out[i] = ascii_lower(out[i]);
        const std::string_view scheme = std::string_view(out).substr(0, scheme_len);
        bool known = false;
        std::string names;
        for (std::string_view s : schemes) {
            known = known || s == scheme;
            // Joins the allowed names with " or " for the message, such as "ws or wss".
            names += names.empty() ? "" : " or ";
            names += s;
        }
        if (!known) return refuse("scheme '" + std::string(value.substr(0, scheme_len)) + "' is not " + names);
        rest = value.substr(slash + 2);
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // An authority that starts with ':' holds only a port, such as ":8080", so the host counts as
    // empty.
    if (authority.empty() || authority.front() == ':') return refuse("empty host");
    return out;
}

// Values above the signed count's maximum become that maximum instead of wrapping to a negative
// count.
std::chrono::seconds clamp_seconds(std::uint64_t seconds) {
    using Rep = std::chrono::seconds::rep;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    return std::chrono::seconds(static_cast<Rep>(std::min(seconds, kMax)));
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::seconds budget) {
    using Clock = std::chrono::steady_clock;
    // A zero or negative budget means the deadline is start itself.
    if (budget <= std::chrono::seconds::zero()) return start;
    // Compared in seconds: converting a huge budget to the clock's ticks would overflow.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
    if (budget >= room) return Clock::time_point::max();
    return start + budget;
}

std::string ws_url(std::string_view host) {
    if (host.starts_with("wss://") || host.starts_with("ws://")) {
        std::string_view after = host.substr(host.find("://") + 3);
        if (after.find('/') != std::string_view::npos) return std::string(host);
        return std::string(host) + "/";
    }
    return "ws://" + std::string(host) + "/";
}

namespace {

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

std::string rails_base_url(std::string_view host) {
    auto [scheme, rest] = scheme_and_rest(host);
    return scheme + "://" + std::string(rest);
}

// Example: "h:3000/rails" gives scheme http, authority "h:3000" and path_prefix "/rails". Without
// a path, path_prefix is not set here.
RailsHostParts split_rails_host(std::string_view host) {
    auto [scheme, rest] = scheme_and_rest(host);
    RailsHostParts parts;
    parts.scheme = scheme;
    auto slash = rest.find('/');
    parts.authority = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) parts.path_prefix = std::string(rest.substr(slash));
    return parts;
}

// Hex of the 20-byte SHA-1 digest, high nibble first, so the result is always 40 lowercase
// characters.
std::string sha1_hex(std::string_view text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::optional<std::uint64_t> user_id_from_json(const Json& value, std::string_view key) {
    auto as_id = [](const Json& obj, const char* member) -> std::optional<std::uint64_t> {
        if (!obj.is_object()) return std::nullopt;
        auto it = obj.find(member);
        if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    if (value.is_object()) {
        if (auto it = value.find(std::string(key)); it != value.end()) {
            if (auto id = as_id(*it, "id")) return id;
        }
    }
    if (auto id = as_id(value, "user_id")) return id;
    return as_id(value, "id");
}

boost::asio::awaitable<UserLookup> look_up_user(const protocol::RailsClient& client) {
    UserLookup found;
    // Only the first HTTP 401 or 403 is kept; transport errors and other statuses never mark the
    // token refused.
    auto note_refusal = [&found](const protocol::RailsError& error) {
        const auto status = error.status_code();
        if (!found.refused_status && error.kind() == protocol::RailsError::Kind::HttpStatus &&
            (status == 401 || status == 403)) {
            found.refused_status = status;
        }
    };
    auto me = co_await client.user_me();
    if (me) {
        found.user_id = user_id_from_json(*me, "user");
        // Returns as soon as the first endpoint yields an id, so the second endpoint is asked only
        // after a failure or a reply without an id.
        if (found.user_id) co_return found;
    } else {
        note_refusal(me.error());
    }
    auto ar = co_await client.cmd_ar_me();
    if (ar) {
        found.user_id = user_id_from_json(*ar, "me");
    } else {
        note_refusal(ar.error());
    }
    // A token one endpoint refused and the other accepted is not refused.
    if (found.user_id) found.refused_status.reset();
    co_return found;
}

boost::asio::awaitable<std::optional<std::uint64_t>> resolve_user_id(const protocol::RailsClient& client) {
    auto found = co_await look_up_user(client);
    co_return found.user_id;
}

HostOverrideStore& host_override_store() {
    // A function-local static, created on first use, gives one store for the process. Overrides
    // set earlier in a command are therefore seen by require_session.
    static HostOverrideStore store;
    return store;
}

// Each failure is reported through report_error before returning, so callers only pass the exit
// status on. A missing session is AuthRequired, and a path or load error is Failure. For each host
// the override store wins, then a non-empty environment variable, then the saved value.
std::expected<Session, ExitStatus> require_session(std::string_view label, bool json) {
    auto path = SessionStore::session_path();
    if (!path) return std::unexpected(report_error(json, label, ExitStatus::Failure, path.error().message()));
    auto loaded = SessionStore::load(*path);
    if (!loaded) return std::unexpected(report_error(json, label, ExitStatus::Failure, loaded.error().message()));
    if (!*loaded) {
        return std::unexpected(
            report_error(json, label, ExitStatus::AuthRequired, "no session — run `qel-cli login` first"));
    }
    Session session = std::move(**loaded);
    const HostOverrideStore& store = host_override_store();
    if (store.rails_host) {
        session.rails_host = *store.rails_host;
    } else if (const char* v = std::getenv("QEL_RAILS_HOST_OVERRIDE"); v != nullptr && *v != '\0') {
        session.rails_host = v;
    }
    if (store.ws_host) {
        session.ws_host = *store.ws_host;
    } else if (const char* v = std::getenv("QEL_WS_HOST_OVERRIDE"); v != nullptr && *v != '\0') {
        session.ws_host = v;
    }
    return session;
}

protocol::ProxySettings rails_proxies(const Environment& env) {
    // Proxy variables are looked up by name in the given Environment, so a command's context
    // decides them.
    return protocol::ProxySettings::from([&env](const char* name) { return env.get(name); });
}

namespace {

std::expected<protocol::RailsClient, ExitStatus> build_rails_client(std::string_view label, bool json,
                                                                    const Session& session, const Environment& env) {
    auto client = protocol::RailsClient::create(rails_base_url(session.rails_host), session.token, session.insecure,
                                                rails_proxies(env));
    if (!client) {
        return std::unexpected(
            report_error(json, label, ExitStatus::Failure, "rails client build failed: " + client.error().message()));
    }
    return std::move(*client);
}

}  // namespace

std::expected<protocol::RailsClient, ExitStatus> build_rails_client(std::string_view label, bool json,
                                                                    const Session& session) {
    // Without a context, proxies come from the process environment.
    return build_rails_client(label, json, session, Environment::from_process());
}

std::expected<Session, ExitStatus> require_session(const CommandContext& ctx) {
    return require_session(ctx.report.label(), ctx.report.json());
}

std::expected<protocol::RailsClient, ExitStatus> build_rails_client(const CommandContext& ctx, const Session& session) {
    return build_rails_client(ctx.report.label(), ctx.report.json(), session, ctx.env);
}

}  // namespace qel::cli

/*
 * Builds login errors and performs the login request. rails_login checks the host, posts the
 * mobile number and password as JSON, and turns the reply into a LoginReply or a LoginError. Every
 * failure after the request is built passes through one lambda that removes the password from the
 * error's detail and body before returning it. message() then renders each kind of error, cutting
 * any text that the peer supplied.
 */
#include "protocol/rails_auth.hpp"

#include "protocol/peer_text.hpp"
#include "protocol/rails.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <limits>

namespace qel::protocol {

LoginError LoginError::io(std::string text) { return LoginError(Kind::Io, std::move(text), {}); }
LoginError LoginError::http_parse(std::string text) { return LoginError(Kind::HttpParse, std::move(text), {}); }
LoginError LoginError::transport(std::string text) { return LoginError(Kind::Transport, std::move(text), {}); }

LoginError LoginError::json_parse(std::string message, std::string body) {
    // The body is stripped of secret members before it is stored, so the error never holds them,
    // even before redact() is called.
    return LoginError(Kind::JsonParse, std::move(message), redact_secret_members(std::move(body)));
}

LoginError LoginError::missing_field(std::string field) { return LoginError(Kind::MissingField, std::move(field), {}); }

LoginError LoginError::rejected(std::uint16_t http_status, std::int64_t json_status, std::string body) {
    // A rejection has no detail text: message() shows only the two statuses and the body.
    LoginError e(Kind::Rejected, {}, redact_secret_members(std::move(body)));
    e.http_status_ = http_status;
    e.json_status_ = json_status;
    return e;
}

// Covers both stored strings and returns *this, so that the fail lambda in rails_login can redact
// and wrap the error in one expression.
LoginError& LoginError::redact(std::string_view secret) {
    redact_secret(detail_, secret);
    redact_secret(body_, secret);
    return *this;
}

std::string LoginError::message() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("io: {}", cut_peer_text(detail_));
        case Kind::HttpParse: return fmt::format("http parse: {}", cut_peer_text(detail_));
        case Kind::Transport: return fmt::format("transport: {}", cut_peer_text(detail_));
        case Kind::JsonParse:
            return fmt::format("json parse: {} (body={})", cut_peer_text(detail_), cut_peer_text(body_));
        // The detail here is a field name chosen by this file, not text from the peer, so it is
        // not cut.
        case Kind::MissingField: return fmt::format("json parse: missing field '{}'", detail_);
        case Kind::Rejected:
            return fmt::format("login rejected: http_status={} json_status={} body={}", http_status_, json_status_,
                               cut_peer_text(body_));
    }
    // Reached only for a Kind value outside the enum, which yields an empty message.
    return {};
}

namespace {

// A non-negative JSON integer, if the value is one.
std::optional<std::uint64_t> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A negative signed value yields nullopt: -1 gives nothing, while 5 gives 5.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 2^63, yields nullopt instead of wrapping to a
        // negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

const Json* member(const Json& obj, std::string_view key) {
    // Returns null for an array, string or number, so callers need no type check before the
    // lookup. The returned pointer stays valid while obj does.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

boost::asio::awaitable<std::expected<LoginReply, LoginError>> rails_login(std::string host, std::string mobile,
                                                                          std::string password,
                                                                          ProxySettings proxies,
                                                                          std::chrono::milliseconds timeout) {
    // A bad host is refused before any client is built; its fault text becomes a Transport error.
    if (auto fault = base_url_fault(host)) co_return std::unexpected(LoginError::transport(std::move(*fault)));
    std::string url(trim_trailing_slashes(host));
    url += "/api/login";

    HttpClientSettings settings;
    settings.total_timeout = timeout;
    settings.user_agent = std::string(kLoginUserAgent);
    settings.insecure = false;  // whatever the session says
    settings.proxies = std::move(proxies);
    HttpClient client(std::move(settings));

    // The digest stands for the password: a server that echoes the request must not show it.
    const std::string digest = password;
    // Captures digest by reference; the lambda is only called inside this coroutine, while digest
    // is alive.
    auto fail = [&digest](LoginError e) {
        e.redact(digest);
        return std::unexpected(std::move(e));
    };

    Json request = Json::object();
    request["mobile"] = std::move(mobile);
    request["password"] = std::move(password);
    auto http = http_post_request(client, std::move(url));
    // With error_handler_t::replace, invalid UTF-8 in the mobile number or password is replaced
    // instead of making dump throw.
    http.header("Content-Type", "application/json").body(request.dump(-1, ' ', false, Json::error_handler_t::replace));

    auto reply = co_await std::move(http).send();
    if (!reply) co_return fail(LoginError::transport(reply.error().message()));

    // Lossy decoding lets a body with invalid bytes still be quoted in the error.
    std::string body = text::decode_utf8_lossy(reply->body);
    if (reply->status != 200) co_return fail(LoginError::rejected(reply->status, -1, std::move(body)));

    auto json = parse_json_bounded(body);
    if (!json) co_return fail(LoginError::json_parse(std::move(json.error()), std::move(body)));

    const Json* status = member(*json, "status");
    // A missing or non-integer status is treated as a rejection with json_status -1. A nonzero
    // status is a rejection with that code. Only 0 goes on.
    const auto code = status ? as_i64(*status) : std::nullopt;
    if (!code) co_return fail(LoginError::rejected(200, -1, std::move(body)));
    if (*code != 0) co_return fail(LoginError::rejected(200, *code, std::move(body)));

    const Json* token = member(*json, "token");
    // The token must be a JSON string; a numeric token counts as missing.
    if (token == nullptr || !token->is_string()) co_return fail(LoginError::missing_field("token"));
    const Json* user_id = member(*json, "user_id");
    const auto uid = user_id ? as_u64(*user_id) : std::nullopt;
    if (!uid) co_return fail(LoginError::missing_field("user_id"));
    const Json* expired = member(*json, "expired");
    // The expiry is optional: if it is absent, negative or not an integer, it becomes 0 in the
    // reply.
    const auto exp = expired ? as_u64(*expired) : std::nullopt;

    co_return LoginReply{token->get<std::string>(), *uid, exp.value_or(0)};
}

}  // namespace qel::protocol

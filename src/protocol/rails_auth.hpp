#pragma once
// Login against the Rails admin API: exchanges a mobile number and password digest for a
// bearer token. Uses its own HTTP client, which always verifies the server's certificate.

#include "protocol/rails.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::protocol {

struct LoginReply {
    std::string token;
    std::uint64_t user_id = 0;
    std::uint64_t expired = 0;  // 0 when the reply carries no usable expiry
};

// A quoted body shows the value of every "token" member as <redacted> (a malformed reply may
// carry a fresh token); message() cuts each quoted peer text at 1 KiB.
class LoginError {
public:
    enum class Kind { Io, HttpParse, Transport, JsonParse, MissingField, Rejected };

    static LoginError io(std::string text);
    static LoginError http_parse(std::string text);
    static LoginError transport(std::string text);
    static LoginError json_parse(std::string message, std::string body);
    static LoginError missing_field(std::string field);
    // json_status is -1 when the reply had no usable status.
    static LoginError rejected(std::uint16_t http_status, std::int64_t json_status, std::string body);

    Kind kind() const { return kind_; }
    // Io, HttpParse, Transport: the error text; JsonParse: the reader's message; MissingField: the member.
    const std::string& detail() const { return detail_; }
    const std::string& body() const { return body_; }
    std::uint16_t http_status() const { return http_status_; }
    std::int64_t json_status() const { return json_status_; }

    // Shows every occurrence of secret as <redacted>.
    LoginError& redact(std::string_view secret);

    std::string message() const;

private:
    LoginError(Kind kind, std::string detail, std::string body)
        : kind_(kind), detail_(std::move(detail)), body_(std::move(body)) {}

    Kind kind_;
    std::string detail_;
    std::string body_;
    std::uint16_t http_status_ = 0;
    std::int64_t json_status_ = -1;
};

inline constexpr std::string_view kLoginUserAgent = "qel-rs/0.0.1";
inline constexpr std::chrono::seconds kLoginTimeout{30};

// POSTs {"mobile","password"} as JSON to host (trailing '/' removed) + "/api/login" and reads
// the token, user id and expiry of an accepted login, within `timeout` for the whole request,
// through the given proxies.
boost::asio::awaitable<std::expected<LoginReply, LoginError>> rails_login(
    std::string host, std::string mobile, std::string password, ProxySettings proxies,
    std::chrono::milliseconds timeout = kLoginTimeout);

}  // namespace qel::protocol

#pragma once
// A scriptable fake of the platform's Rails admin API for tests and the standalone fake platform.
//
// The server listens on 127.0.0.1 with an ephemeral port, plain HTTP or TLS (with the process's
// self-signed localhost certificate, see tls_cert.hpp), and runs on its own thread with its own
// io_context, so tests may block while it serves. Every request is logged before it is answered.
//
// Answers are chosen in this order:
//   1. With a required token set, a GET whose query "token" or "Authorization: bearer …" differs
//      from it gets 401 {"status":401,"error_message":"invalid token"}, unless its path is exempt.
//   2. A route for (method, path): scripted replies are taken in order, the last one repeating;
//      a handler is called on the server thread with the request.
//   3. The fallback handler, if set.
//   4. 404 {"status":404,"error_message":"no route for METHOD PATH"}.
// The path of a request is its target up to '?'; an absolute-form target (as a client sends it
// to a proxy) has its scheme and authority removed first, so the fake can also stand in for a
// forward proxy in front of a Rails host. Under a prefix given to serve_under, a path without a
// route of its own is answered (token exemptions included) as the path with the prefix removed.
//
//   qel::fakes::FakeRails rails;                       // or FakeRails({.tls = true})
//   rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7}})"));
//   rails.route("GET", "/api/cmd_ar_query_backtest", {FakeReply::json("…", 500), FakeReply::json("…")});
//   … client calls rails.base_url() …
//   auto seen = rails.requests();                       // method, raw target, headers, body

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::fakes {

struct FakeReply {
    unsigned status = 200;
    std::string body;
    // Extra headers in order (Location, Set-Cookie…). Content-Type defaults to application/json.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool drop = false;                   // close the connection instead of answering

    static FakeReply json(std::string body, unsigned status = 200);
    static FakeReply redirect(unsigned status, std::string location);
    static FakeReply dropped();
};

struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target as received: path and query, or absolute form
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    std::string path() const;
    std::string query() const;  // raw text after '?', empty when none
    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // First query parameter of that key, percent-decoded.
    std::optional<std::string> query_param(std::string_view key) const;
    // First field of that key in a form body, decoded ('+' is a space).
    std::optional<std::string> form_param(std::string_view key) const;
};

class FakeRails {
public:
    struct Options {
        bool tls = false;
    };
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    FakeRails();
    explicit FakeRails(Options options);
    ~FakeRails();
    FakeRails(const FakeRails&) = delete;
    FakeRails& operator=(const FakeRails&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;

    // Replaces the route's script or handler. An empty list of replies removes the route.
    void route(std::string method, std::string path, std::vector<FakeReply> replies);
    void route(std::string method, std::string path, FakeReply reply);
    void handle(std::string method, std::string path, Handler handler);
    void fallback(Handler handler);
    // Requires this token on every GET; nullopt lifts the check.
    void require_token(std::optional<std::string> token);
    // GETs of this path are answered without the token check (a public page such as "/").
    void exempt_from_token(std::string path);
    // Serves every route also under this prefix ("/private-api"), as a deployment behind a
    // reverse proxy that mounts the application there; handlers see the request as it was sent.
    void serve_under(std::string prefix);

    std::vector<RecordedRequest> requests() const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Percent-decodes text; with plus_is_space, '+' becomes a space (form bodies).
std::string url_decode(std::string_view text, bool plus_is_space = false);

}  // namespace qel::fakes

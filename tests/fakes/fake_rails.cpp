/*
 * Runs a loopback HTTP or HTTPS server on its own thread and answers each request from a table of
 * routes keyed by method and path. Coroutines accept connections and read requests with Beast.
 * Impl::answer logs each request, strips a registered prefix, applies the optional token check and
 * picks the route's canned reply or handler, and the response is then written back. Test threads
 * edit routes, tokens and the log through the public methods, all under Impl::mu. Handlers run
 * after that lock is released.
 */
#include "fakes/fake_rails.hpp"

#include "fakes/tls_cert.hpp"
#include "protocol/any_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qel::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple, an awaited operation returns its error code instead of throwing, so each I/O
// failure is handled by checking ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Case-insensitive ASCII comparison, used for header names.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits on '&' and then at the first '='. Key and value are both decoded, so "a%62=1" answers the
// key "ab". An item without '=' has an empty value, and the first matching item wins.
std::optional<std::string> find_param(std::string_view encoded, std::string_view key, bool plus_is_space) {
    while (!encoded.empty()) {
        const auto amp = encoded.find('&');
        std::string_view item = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
        const auto eq = item.find('=');
        std::string_view k = item.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        if (url_decode(k, plus_is_space) == key) return url_decode(v, plus_is_space);
    }
    return std::nullopt;
}

// The status is repeated in the JSON body; the replace handler substitutes invalid UTF-8 in the
// message rather than throwing during dump.
FakeReply json_error(unsigned status, std::string message) {
    nlohmann::ordered_json body = {{"status", status}, {"error_message", std::move(message)}};
    return FakeReply::json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), status);
}

}  // namespace

// Only a '%' followed by two hex digits is decoded; "%zz" or a trailing "%4" is copied as is. '+'
// becomes a space only when plus_is_space is set, which form_param does and query_param does not.
std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

FakeReply FakeReply::json(std::string body, unsigned status) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::redirect(unsigned status, std::string location) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

FakeReply FakeReply::dropped() {
    FakeReply r;
    r.drop = true;
    return r;
}

std::string RecordedRequest::path() const {
    std::string_view t = target;
    if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with('/')) {
        t.remove_prefix(scheme + 3);
        const auto slash = t.find_first_of("/?");
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    return std::string(t.substr(0, t.find('?')));
}

std::string RecordedRequest::query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view key) const {
    return find_param(query(), key, false);
}

std::optional<std::string> RecordedRequest::form_param(std::string_view key) const {
    return find_param(body, key, true);
}

struct FakeRails::Impl {
    // A route holds either canned replies or a handler: handle() leaves replies empty and route()
    // leaves handler empty.
    struct Route {
        std::vector<FakeReply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    // Declared before io so that connections abandoned at shutdown still find their context.
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    bool tls = false;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, Route> routes;
    Handler fallback;
    // When set, every GET outside token_exempt must carry the token twice: as the token query
    // parameter and as an Authorization header "bearer <token>".
    std::optional<std::string> token;
    std::set<std::string> token_exempt;
    std::vector<std::string> prefixes;
    // Every request is logged, including ones rejected for a bad token or a missing route.
    std::vector<RecordedRequest> log;

    // The path a request is routed by: its own when it has a route, else the path under the first
    // prefix it lies below ("/private-api/" routes as "/").
    std::string routed_path(const std::string& method, std::string path) const {
        // An exact route wins. Otherwise, with the prefix "/private-api", a request for
        // "/private-api/x" routes as "/x"; the bare "/private-api" is not stripped.
        if (routes.contains({method, path})) return path;
        for (const auto& prefix : prefixes) {
            if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
                return path.substr(prefix.size());
            }
        }
        return path;
    }

    FakeReply answer(const RecordedRequest& req) {
        Handler handler;
        {
            std::lock_guard lock(mu);
            log.push_back(req);
            const std::string path = routed_path(req.method, req.path());
            // Exemptions are compared with the routed path, so they name the path after any prefix
            // is stripped.
            if (token && req.method == "GET" && !token_exempt.contains(path)) {
                const bool query_ok = req.query_param("token") == *token;
                // The header value must match exactly, including the lowercase "bearer " prefix.
                const bool header_ok = req.header("Authorization") == "bearer " + *token;
                if (!query_ok || !header_ok) return json_error(401, "invalid token");
            }
            auto it = routes.find({req.method, path});
            if (it != routes.end()) {
                Route& r = it->second;
                if (r.handler) {
                    handler = r.handler;
                } else {
                    // Replies are served in order and the last one repeats: with two replies,
                    // requests get 0, 1, 1 and so on. replies is never empty here, because route()
                    // erases a route given an empty list.
                    const std::size_t i = std::min(r.next, r.replies.size() - 1);
                    if (r.next < r.replies.size()) ++r.next;
                    return r.replies[i];
                }
            } else if (fallback) {
                handler = fallback;
            } else {
                return json_error(404, fmt::format("no route for {} {}", req.method, req.path()));
            }
        }
        // The handler is a copy taken under the lock and runs outside it, so it may call back into
        // this server without deadlock.
        return handler(req);
    }

    // Plain or TLS, one stream type: the HTTP operations are compiled once.
    asio::awaitable<void> serve(protocol::AnyStream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Bodies up to 64 MiB are accepted; a larger body fails the read and ends the
            // connection.
            parser.body_limit(64u << 20);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
            // Any read error, including the client closing, ends serving on this connection.
            if (ec) co_return;
            const auto& req = parser.get();
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
            rec.body = req.body();

            FakeReply reply = answer(rec);
            // The delay comes before the drop check, so a dropped reply can also wait before the
            // connection closes.
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(stream.get_executor(), reply.delay);
                co_await timer.async_wait(kTuple);
            }
            // A dropped reply closes the connection without writing any response.
            if (reply.drop) co_return;

            http::response<http::string_body> res;
            res.version(11);
            res.result(reply.status);
            bool has_type = false;
            for (const auto& [k, v] : reply.headers) {
                has_type = has_type || iequals(k, "Content-Type");
                res.insert(k, v);
            }
            // The content type defaults to JSON unless the reply's own headers name one.
            if (!has_type) res.set(http::field::content_type, "application/json");
            res.body() = std::move(reply.body);
            // Keep-alive follows the request; without it the loop ends after this response.
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        beast::tcp_stream plain(std::move(socket));
        if (!tls) {
            auto stream = protocol::AnyStream::plain(std::move(plain));
            co_await serve(stream);
            beast::error_code ignored;
            // The plain connection half-closes its sending side once serving ends.
            stream.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto secure = protocol::AnyStream::tls(std::move(plain), ssl);
        auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
        // A failed handshake ends the connection before any request is read.
        if (ec) co_return;  // e.g. the client refused our certificate
        co_await serve(secure);
        co_await secure.async_shutdown(kTuple);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) {
                // Stops when the acceptor is aborted or closed; other accept errors are retried.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            // Each connection runs as its own detached coroutine on the same io, so all
            // connections share the one server thread.
            asio::co_spawn(io, connection(std::move(socket)), asio::detached);
        }
    }
};

FakeRails::FakeRails() : FakeRails(Options{}) {}

FakeRails::FakeRails(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.tls = options.tls;
    if (s.tls) {
        const auto& cert = test_certificate();
        s.ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
        s.ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    // The thread captures Impl by reference; the destructor joins it before impl_ is freed.
    s.thread = std::thread([&s] { s.io.run(); });
}

// Stopping io abandons pending coroutines; after the join, no handler is running.
FakeRails::~FakeRails() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeRails::port() const { return impl_->port; }

std::string FakeRails::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

// An empty list removes the route; otherwise the route is replaced and restarts at its first
// reply.
void FakeRails::route(std::string method, std::string path, std::vector<FakeReply> replies) {
    std::lock_guard lock(impl_->mu);
    auto key = std::make_pair(std::move(method), std::move(path));
    if (replies.empty()) {
        impl_->routes.erase(key);
    } else {
        impl_->routes[key] = Impl::Route{std::move(replies), 0, {}};
    }
}

void FakeRails::route(std::string method, std::string path, FakeReply reply) {
    route(std::move(method), std::move(path), std::vector<FakeReply>{std::move(reply)});
}

// Replaces any canned replies for that method and path, so the handler answers every request.
void FakeRails::handle(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{{}, 0, std::move(handler)};
}

void FakeRails::fallback(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

// nullopt turns the token check off.
void FakeRails::require_token(std::optional<std::string> token) {
    std::lock_guard lock(impl_->mu);
    impl_->token = std::move(token);
}

void FakeRails::exempt_from_token(std::string path) {
    std::lock_guard lock(impl_->mu);
    impl_->token_exempt.insert(std::move(path));
}

void FakeRails::serve_under(std::string prefix) {
    std::lock_guard lock(impl_->mu);
    impl_->prefixes.push_back(std::move(prefix));
}

std::vector<RecordedRequest> FakeRails::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::size_t FakeRails::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::size_t n = 0;
    // Compares with path(), the path before prefix stripping, not the routed path.
    for (const auto& r : impl_->log) n += (r.method == method && r.path() == path) ? 1 : 0;
    return n;
}

void FakeRails::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

}  // namespace qel::fakes

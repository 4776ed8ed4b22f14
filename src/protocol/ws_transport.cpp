#include "protocol/ws_transport.hpp"

#include "protocol/any_stream.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/bounded_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <utility>

namespace qel::protocol {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Messages the reader hands over; enough to keep the socket busy while the owner works.
constexpr std::size_t kReaderQueueDepth = 16;

// One message from the reader, or the error that ended the stream.
struct Incoming {
    enum class Kind : std::uint8_t { Binary, Text, End } kind;
    std::string data;
    error_code ec;
    std::string failure;  // End without ec: what went wrong in the reader itself
};

using IncomingQueue = runtime::BoundedQueue<Incoming>;

WsTransportError error_of_end(const Incoming& end) {
    if (!end.failure.empty()) return WsTransportError::web_socket_library(end.failure);
    if (end.ec == websocket::error::closed) return WsTransportError::closed();
    return WsTransportError::web_socket_library(end.ec.message());
}

// The WebSocket as the transport uses it, over plain TCP or TLS.
class Connection {
public:
    Connection(AnyStream stream, std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(std::move(stream)) {}

    websocket::stream<AnyStream>& ws() { return ws_; }

    // Reads one whole message into `out`; the bool tells a text message.
    asio::awaitable<std::pair<error_code, bool>> read(std::string& out) {
        auto buffer = asio::dynamic_buffer(out);
        auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
        (void)n;
        co_return std::pair{ec, ws_.got_text()};
    }

    asio::awaitable<error_code> write(asio::const_buffer data, bool text) {
        ws_.text(text);
        auto [ec, n] = co_await ws_.async_write(data, use_tuple);
        (void)n;
        co_return ec;
    }

    asio::awaitable<error_code> close() {
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
        co_return ec;
    }

    // Closes the socket without a close handshake; pending operations end with an error.
    void abort() { ws_.next_layer().close(); }

    bool read_ended = false;  // the reader saw the end of the stream
    bool close_sent = false;

private:
    std::shared_ptr<ssl::context> tls_;  // outlives the stream built on it
    websocket::stream<AnyStream> ws_;
};

// Owns the read side for the connection's whole life, so that pings and closes are answered
// even while nobody waits for a frame.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn, IncomingQueue::Sender tx) {
    for (;;) {
        Incoming item{Incoming::Kind::End, {}, {}, {}};
        try {
            auto [ec, text] = co_await conn->read(item.data);
            if (ec) {
                item.ec = ec;
                item.data.clear();
            } else {
                item.kind = text ? Incoming::Kind::Text : Incoming::Kind::Binary;
            }
        } catch (const std::exception& e) {
            item.failure = e.what();
        }
        const bool end = item.kind == Incoming::Kind::End;
        if (end) conn->read_ended = true;
        auto sent = co_await tx.send(std::move(item));
        if (end || !sent) co_return;
    }
}

struct WsTarget {
    bool tls = false;
    std::string host;       // for the resolver and certificate checks, no brackets
    std::string port;
    std::string authority;  // Host header: host[:port] as written
    std::string resource;   // path and query
};

std::expected<WsTarget, std::string> parse_ws_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(fmt::format("invalid URL {:?}: {}", text, parsed.error().message()));
    const auto& u = *parsed;
    WsTarget t;
    const auto scheme = u.scheme_id();
    if (scheme == boost::urls::scheme::ws) {
        t.tls = false;
    } else if (scheme == boost::urls::scheme::wss) {
        t.tls = true;
    } else {
        return std::unexpected(fmt::format("unsupported URL scheme {:?} (expected ws or wss)", std::string(u.scheme())));
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); break;
        case boost::urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); break;
        case boost::urls::host_type::name: t.host = u.host_name(); break;
        default: break;
    }
    if (t.host.empty()) return std::unexpected(fmt::format("URL {:?} has no host", text));
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    if (u.has_port() && u.port_number() == 0) return std::unexpected(fmt::format("URL {:?} has an invalid port", text));
    t.authority = std::string(u.encoded_host_and_port());
    t.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
    return t;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(const WsConnectOptions& options) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (options.insecure) return ctx;
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(fmt::format("loading the trusted roots: {}", ec.message()));
    if (!options.extra_root_pem.empty()) {
        ctx->add_certificate_authority(asio::buffer(options.extra_root_pem), ec);
        if (ec) return std::unexpected(fmt::format("loading the extra trusted roots: {}", ec.message()));
    }
    return ctx;
}

// The TLS layer's text, with the certificate check's own reason when that is what failed.
std::string tls_failure(const error_code& ec, SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

void apply_settings(websocket::stream<AnyStream>& ws, const WsConnectOptions& options) {
    ws.read_message_max(WS_MAX_MESSAGE_BYTES);
    ws.write_buffer_bytes(WS_WRITE_BUFFER_BYTES);
    ws.auto_fragment(false);  // one message, one frame, whatever its size
    ws.binary(true);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
}

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

asio::awaitable<Resolved> resolve(std::string host, std::string port) {
    return runtime::BlockingPool::shared().run([host = std::move(host), port = std::move(port)] {
        asio::io_context local;
        tcp::resolver resolver(local);
        error_code ec;
        auto results = resolver.resolve(host, port, ec);
        return Resolved{ec, std::move(results)};
    });
}

}  // namespace

std::string WsTransportError::message() const {
    switch (kind_) {
        case Kind::Handshake: return fmt::format("ws handshake failed: {}", detail_);
        case Kind::WebSocketLibrary: return fmt::format("websocket: {}", detail_);
        case Kind::Io: return fmt::format("io: {}", detail_);
        case Kind::Snappy: return fmt::format("snappy: {}", detail_);
        case Kind::Frame: return fmt::format("frame: {}", frame_->message());
        case Kind::InnerMagicMismatch: return fmt::format("inner magic mismatch: 0x{:08x}", found_);
        case Kind::UnexpectedText: return fmt::format("server returned unexpected text frame: {}", detail_);
        case Kind::Closed: return "ws closed by peer";
    }
    return "unknown transport error";
}

struct WsTransport::Impl {
    Impl(std::shared_ptr<Connection> c, IncomingQueue::Receiver r) : conn(std::move(c)), rx(std::move(r)) {}
    ~Impl() {
        if (conn) conn->abort();
    }

    std::shared_ptr<Connection> conn;
    IncomingQueue::Receiver rx;
    FrameAssembler assembler;
    std::deque<std::string> noise;
    std::optional<WsTransportError> ended;  // the error that ended the stream, repeated afterwards
};

namespace {

using Impl = WsTransport::Impl;

asio::awaitable<std::expected<void, WsTransportError>> write_message(Impl& impl, std::string data, bool text) {
    if (impl.conn->close_sent) co_return std::unexpected(WsTransportError::web_socket_library("send after close"));
    auto ec = co_await impl.conn->write(asio::buffer(data), text);
    if (ec) {
        if (ec == websocket::error::closed) co_return std::unexpected(WsTransportError::closed());
        co_return std::unexpected(WsTransportError::web_socket_library(ec.message()));
    }
    co_return std::expected<void, WsTransportError>{};
}

asio::awaitable<std::expected<void, WsTransportError>> fail_now(WsTransportError e) {
    co_return std::unexpected(std::move(e));
}

asio::awaitable<std::expected<void, WsTransportError>> close_connection(Impl& impl) {
    // The stream already ended (the reader answered the peer's close, or the socket died):
    // there is nobody left to tell.
    if (impl.conn->read_ended || impl.conn->close_sent) co_return std::expected<void, WsTransportError>{};
    impl.conn->close_sent = true;
    auto ec = co_await impl.conn->close();
    if (ec && ec != websocket::error::closed) co_return std::unexpected(WsTransportError::web_socket_library(ec.message()));
    co_return std::expected<void, WsTransportError>{};
}

asio::awaitable<std::optional<std::string>> open_tcp(beast::tcp_stream& tcp_layer,
                                                     const tcp::resolver::results_type& endpoints,
                                                     const WsConnectOptions& options) {
    tcp_layer.expires_after(options.handshake_timeout);
    auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    (void)ep;
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> upgrade(websocket::stream<AnyStream>& ws, const WsTarget& target,
                                                    const WsConnectOptions& options) {
    ws.next_layer().tcp().expires_never();
    apply_settings(ws, options);
    auto [ec] = co_await ws.async_handshake(target.authority, target.resource, use_tuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> open_connection(const WsTarget& target,
                                                                                        const WsConnectOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    auto [resolve_ec, endpoints] = co_await resolve(target.host, target.port);
    if (resolve_ec) co_return std::unexpected(fmt::format("resolving {}: {}", target.host, resolve_ec.message()));

    if (!target.tls) {
        beast::tcp_stream tcp_layer(ex);
        if (auto err = co_await open_tcp(tcp_layer, endpoints, options)) co_return std::unexpected(*err);
        auto conn = std::make_shared<Connection>(AnyStream::plain(std::move(tcp_layer)), nullptr);
        if (auto err = co_await upgrade(conn->ws(), target, options)) co_return std::unexpected(*err);
        co_return conn;
    }

    auto ctx = make_tls_context(options);
    if (!ctx) co_return std::unexpected(ctx.error());
    beast::tcp_stream tcp_layer(ex);
    if (auto err = co_await open_tcp(tcp_layer, endpoints, options)) co_return std::unexpected(*err);
    auto conn = std::make_shared<Connection>(AnyStream::tls(std::move(tcp_layer), **ctx), *ctx);
    auto& tls = conn->ws().next_layer();
    if (options.insecure) {
        tls.set_verify(ssl::verify_peer, NoCertVerify{});
    } else {
        tls.set_verify(ssl::verify_peer, ssl::host_name_verification(target.host));
    }
    // Server name indication carries host names only, never address literals.
    if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
        co_return std::unexpected("cannot set the TLS server name");
    }
    // The connect's expiry still runs: it bounds the TLS handshake too.
    auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (hs_ec) co_return std::unexpected(tls_failure(hs_ec, tls.native_handle()));
    if (auto err = co_await upgrade(conn->ws(), target, options)) co_return std::unexpected(*err);
    co_return conn;
}

}  // namespace

WsTransport::WsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsTransport::WsTransport(WsTransport&&) noexcept = default;
WsTransport& WsTransport::operator=(WsTransport&&) noexcept = default;
WsTransport::~WsTransport() = default;

asio::awaitable<std::expected<WsTransport, WsTransportError>> WsTransport::connect(std::string url, bool insecure) {
    WsConnectOptions options;
    options.insecure = insecure;
    return connect(std::move(url), std::move(options));
}

asio::awaitable<std::expected<WsTransport, WsTransportError>> WsTransport::connect(std::string url,
                                                                                  WsConnectOptions options) {
    auto target = parse_ws_url(url);
    if (!target) co_return std::unexpected(WsTransportError::handshake(target.error()));
    std::expected<std::shared_ptr<Connection>, std::string> conn;
    try {
        conn = co_await open_connection(*target, options);
    } catch (const std::exception& e) {
        // Cancellation of the awaiting task surfaces here as an exception from Asio.
        conn = std::unexpected(std::string(e.what()));
    }
    if (!conn) co_return std::unexpected(WsTransportError::handshake(conn.error()));

    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = IncomingQueue::make(ex, kReaderQueueDepth);
    asio::co_spawn(ex, read_loop(*conn, std::move(tx)), asio::detached);
    co_return WsTransport(std::make_unique<Impl>(std::move(*conn), std::move(rx)));
}

asio::awaitable<std::expected<void, WsTransportError>> WsTransport::send_frame(const WsFrame& frame) {
    auto message = encode_frame_message(frame);
    if (!message) return fail_now(WsTransportError::snappy(message.error()));
    return write_message(*impl_, std::string(as_chars(*message)), false);
}

asio::awaitable<std::expected<void, WsTransportError>> WsTransport::send_text(std::string text) {
    return write_message(*impl_, std::move(text), true);
}

asio::awaitable<std::expected<void, WsTransportError>> WsTransport::send_close() { return close_connection(*impl_); }

asio::awaitable<std::expected<WsFrame, WsTransportError>> WsTransport::recv_frame() {
    auto r = co_await recv_next(std::nullopt);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Without a deadline the wait ends only with a frame or an error.
    co_return std::move(**r);
}

asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> WsTransport::recv_frame_until(
    std::chrono::steady_clock::time_point deadline) {
    return recv_next(deadline);
}

asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> WsTransport::recv_frame_for(
    std::chrono::steady_clock::duration timeout) {
    return recv_next(std::chrono::steady_clock::now() + timeout);
}

asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> WsTransport::recv_next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    Impl& impl = *impl_;  // stable while this transport is moved around
    for (;;) {
        auto cut = impl.assembler.next_frame();
        if (!cut) {
            const auto& e = cut.error();
            if (e.kind() == ReassemblyError::Kind::InnerMagicMismatch) {
                co_return std::unexpected(WsTransportError::inner_magic_mismatch(e.found()));
            }
            co_return std::unexpected(WsTransportError::frame(e.frame_error()));
        }
        if (*cut) co_return std::move(*cut);
        if (impl.ended) co_return std::unexpected(*impl.ended);

        // Two statements, not a conditional expression: g++ 12 miscompiles co_await inside ?:.
        std::expected<Incoming, runtime::QueueError> item = std::unexpected(runtime::QueueError::empty);
        if (deadline) {
            item = co_await impl.rx.recv_until(*deadline);
        } else {
            item = co_await impl.rx.recv();
        }
        if (!item) {
            switch (item.error()) {
                case runtime::QueueError::timed_out: co_return std::optional<WsFrame>{};
                case runtime::QueueError::cancelled:
                    co_return std::unexpected(WsTransportError::io("receive cancelled"));
                default:
                    impl.ended = WsTransportError::closed();
                    co_return std::unexpected(*impl.ended);
            }
        }
        switch (item->kind) {
            case Incoming::Kind::Binary:
                if (auto pushed = impl.assembler.push_message(as_bytes(item->data)); !pushed) {
                    co_return std::unexpected(WsTransportError::snappy(pushed.error()));
                }
                break;
            case Incoming::Kind::Text:
                if (impl.noise.size() >= WS_TEXT_NOISE_KEPT) impl.noise.pop_front();
                impl.noise.push_back(std::move(item->data));
                break;
            case Incoming::Kind::End:
                // After our own close, however the stream ended, it ended closed.
                impl.ended = impl.conn->close_sent ? WsTransportError::closed() : error_of_end(*item);
                break;
        }
    }
}

const std::deque<std::string>& WsTransport::text_noise() const { return impl_->noise; }

std::vector<std::string> WsTransport::take_text_noise() {
    std::vector<std::string> out(std::make_move_iterator(impl_->noise.begin()),
                                 std::make_move_iterator(impl_->noise.end()));
    impl_->noise.clear();
    return out;
}

}  // namespace qel::protocol

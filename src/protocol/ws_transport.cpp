#include "protocol/ws_transport.hpp"

#include "protocol/any_stream.hpp"
#include "protocol/large_buffer.hpp"

#include "runtime/batch_executor.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/bounded_queue.hpp"
#include "text/host_url.hpp"
#include "text/url_userinfo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <mutex>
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

// Received messages may be large: their memory is faulted in by the 2 MiB instead of the 4 KiB.
template <class T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_large(n, sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { detail::release_large(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

using MessageBuffer = beast::basic_flat_buffer<LargeAllocator<char>>;

// One message from the reader, or the error that ended the stream.
struct Incoming {
    enum class Kind : std::uint8_t { Binary, Text, End } kind;
    // A flat buffer grows without zeroing: a std::string would be re-zeroed from the read
    // position to the message's end after every read of a large message.
    MessageBuffer data;
    error_code ec;
    std::string failure;  // End without ec: what went wrong in the reader itself
};

ByteView message_bytes(const MessageBuffer& b) {
    const auto d = b.data();
    return {static_cast<const std::uint8_t*>(d.data()), d.size()};
}

// A message buffer up to this size is kept for the next read; a larger one goes back at once.
constexpr std::size_t kSpareBytes = std::size_t{64} << 10;

// Turns of the event loop in a row in which the reader neither ran nor had work queued, after
// which a poll takes it that the reader waits for the peer. The first turn lets the socket be
// polled, the second the completions that polling brought: the third sees their effect.
constexpr int kPollQuietTurns = 3;

// Below this a message's buffer may as well grow by doubling.
constexpr std::size_t kReserveFrom = std::size_t{1} << 20;

// A binary message is one Snappy block, whose first bytes announce its uncompressed length; a
// block for that many bytes is at most snappy_max_compressed_length of it. Reserving that bound
// (never more than a message may hold) lets a message that comes in many fragments fill one
// buffer instead of doubling and copying it. The header is only a hint: a message that turns out
// longer still grows as before, and a lying one fails to decompress later.
void reserve_for_message(MessageBuffer& b) {
    const auto declared = snappy_declared_length(message_bytes(b));
    if (!declared) return;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(snappy_max_compressed_length(*declared), WS_MAX_MESSAGE_BYTES));
    if (want >= kReserveFrom && want > b.capacity()) b.reserve(want);
}

using IncomingQueue = runtime::BoundedQueue<Incoming>;

using Clock = std::chrono::steady_clock;

// The WebSocket as the transport uses it, over plain TCP or TLS.
class Connection {
public:
    Connection(AnyStream stream, std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(std::move(stream)) {
        // A failing read ends at once, not when a peer that broke the protocol lets it.
        ws_.next_layer().close_on_teardown();
    }

    websocket::stream<AnyStream>& ws() { return ws_; }

    // Reads one whole message into `out`; the bool tells a text message. The first part of a
    // message is read alone so that a binary one can size its buffer from its first bytes. The
    // rest is read part by part, each noted as progress: the library reads control frames
    // between the parts, so only the parts show whether the message itself moves.
    asio::awaitable<std::pair<error_code, bool>> read(MessageBuffer& out) {
        auto [ec, n] = co_await ws_.async_read_some(out, 0, use_tuple);
        ++reader_turns;
        if (!ec && !ws_.is_message_done()) {
            note_progress(Clock::now(), n > 0);
            if (!ws_.got_text()) reserve_for_message(out);
            while (!ec && !ws_.is_message_done()) {
                auto [more_ec, more] = co_await ws_.async_read_some(out, 0, use_tuple);
                ++reader_turns;
                ec = more_ec;
                if (!ec && more > 0) note_progress(Clock::now(), true);
            }
        } else if (!ec && n > 0 && !ws_.got_text()) {
            binary_at = Clock::now();
        }
        message_at.reset();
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

    asio::awaitable<error_code> ping() {
        auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, use_tuple);
        co_return ec;
    }

    // Closes the socket without a close handshake; pending operations end with an error.
    void abort() { ws_.next_layer().close(); }

    // When the latest read of the socket started: right after the bytes before it came in.
    Clock::time_point last_read_start() const { return ws_.next_layer().last_read_start(); }

    // Ends the liveness check at once (the stream ended or its owner let go).
    void stop_liveness() {
        if (liveness) liveness->cancel();
    }

    // Since when the peer has sent no byte of what it began: the message being read, or the
    // frame whose start a waiting receive holds. Nothing when it began nothing.
    std::optional<Clock::time_point> stalled_since() const {
        std::optional<Clock::time_point> since = message_at;
        if (frame_wait) {
            const auto frame_since = std::max(*frame_wait, binary_at);
            since = since ? std::min(*since, frame_since) : frame_since;
        }
        return since;
    }


    // Times the reader went on after a read or a hand-over: while this moves, the reader is not
    // waiting for the peer.
    std::uint64_t reader_turns = 0;
    // A small message's buffer, emptied by the receive that used it, for the reader's next read:
    // a stream of small messages then allocates none.
    std::optional<MessageBuffer> spare;
    bool read_ended = false;           // the reader saw the end of the stream
    bool close_sent = false;
    bool reader_handing_over = false;  // the reader waits for room in its queue, reading nothing
    bool silent = false;               // the liveness check gave up on the peer and closed the socket
    std::string silence;               // how long a silent peer is given, as PeerSilent shows it
    bool stalled = false;              // the liveness check gave up on a message that stopped half-way
    std::string stall;                 // how long a message may stand still, as PeerStalled shows it
    // The latest part of the message being read, while one is partly read.
    std::optional<Clock::time_point> message_at;
    Clock::time_point binary_at = Clock::now();  // the latest payload bytes of a binary message
    // Set by a receive while it waits with part of a frame buffered: when that wait began.
    std::optional<Clock::time_point> frame_wait;
    std::shared_ptr<asio::steady_timer> liveness;  // the liveness check's timer, when it runs
    // The WebSocket layer hands a stream's first error to one operation only; the others get
    // operation_aborted. Whichever side met it keeps it here for the other.
    std::optional<WsTransportError> first_error;

private:
    void note_progress(Clock::time_point now, bool bytes) {
        if (bytes || !message_at) message_at = now;
        if (bytes && !ws_.got_text()) binary_at = now;
    }

    std::shared_ptr<ssl::context> tls_;  // outlives the stream built on it
    websocket::stream<AnyStream> ws_;
};

// The transport's error for a failure of the WebSocket layer met by a read or a write.
WsTransportError error_of(const Connection& conn, const error_code& ec) {
    if (conn.silent) return WsTransportError::peer_silent(conn.silence);
    if (conn.stalled) return WsTransportError::peer_stalled(conn.stall);
    if (ec == websocket::error::closed) return WsTransportError::closed();
    if (ec == asio::error::operation_aborted && conn.first_error) return *conn.first_error;
    // The library refuses at the frame header, before any of the message is buffered: the size
    // the peer announced is not told, only that it passes the limit.
    if (ec == websocket::error::message_too_big) {
        return WsTransportError::web_socket_library(
            fmt::format("{} ({} bytes; the peer announced more)", ec.message(), WS_MAX_MESSAGE_BYTES));
    }
    return WsTransportError::web_socket_library(ec.message());
}

WsTransportError error_of_end(const Connection& conn, const Incoming& end) {
    if (!end.failure.empty()) return WsTransportError::web_socket_library(end.failure);
    return error_of(conn, end.ec);
}

// Owns the read side for the connection's whole life, so that pings and closes are answered
// even while nobody waits for a frame.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn, IncomingQueue::Sender tx) {
    for (;;) {
        Incoming item{Incoming::Kind::End, {}, {}, {}};
        if (conn->spare) {
            item.data = std::move(*conn->spare);
            conn->spare.reset();
        }
        try {
            auto [ec, text] = co_await conn->read(item.data);
            if (ec) {
                item.ec = ec;
                item.data = MessageBuffer();
            } else {
                item.kind = text ? Incoming::Kind::Text : Incoming::Kind::Binary;
            }
        } catch (const std::exception& e) {
            item.failure = e.what();
        }
        const bool end = item.kind == Incoming::Kind::End;
        if (end) {
            conn->read_ended = true;
            conn->stop_liveness();
            if (!conn->first_error && item.ec != asio::error::operation_aborted) {
                conn->first_error = error_of_end(*conn, item);
            }
        }
        std::expected<void, runtime::QueueError> sent;
        if (tx.has_room()) {
            // Handed over without a turn of the event loop: a stream of small messages costs one
            // suspension a message, the read's.
            sent = tx.try_send(std::move(item));
        } else {
            // A full queue holds the reader here, reading nothing: that is no silence of the peer.
            conn->reader_handing_over = true;
            sent = co_await tx.send(std::move(item));
            conn->reader_handing_over = false;
            ++conn->reader_turns;
        }
        if (end || !sent) co_return;
    }
}

// Keeps the connection until its ping is out or the socket is closed.
asio::awaitable<void> send_ping(std::shared_ptr<Connection> conn) { (void)co_await conn->ping(); }

struct LivenessPeriods {
    Clock::duration ping_after{};  // zero: no silence check
    Clock::duration fail_after{};
    Clock::duration stall{};       // zero: no stall check

    bool checks_silence() const { return ping_after > Clock::duration::zero() && fail_after > Clock::duration::zero(); }
    bool checks_stall() const { return stall > Clock::duration::zero(); }
};

// The liveness check of one connection: one timer, woken about once per period, that compares
// the start of the latest read with the clock. A ping goes out after `ping_after` of silence;
// after `fail_after` more the socket is closed and the pending operations end as PeerSilent.
// In the same way a message (or frame) that stands still for `stall` ends them as PeerStalled.
asio::awaitable<void> watch_liveness(std::weak_ptr<Connection> weak, LivenessPeriods periods) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    if (auto conn = weak.lock()) {
        conn->liveness = timer;
    } else {
        co_return;
    }
    const auto ping_after = periods.ping_after;
    const auto fail_after = periods.fail_after;
    Clock::time_point pinged_for{};  // the read start a ping was sent for
    bool recheck = false;
    for (;;) {
        Clock::time_point wake = Clock::time_point::max();
        {
            auto conn = weak.lock();
            if (!conn || conn->read_ended || conn->close_sent) co_return;
            const auto now = Clock::now();
            bool silent = false, stalled = false;
            if (periods.checks_silence()) {
                const auto since = conn->last_read_start();
                if (conn->reader_handing_over) {
                    wake = now + ping_after;
                } else if (now - since >= ping_after + fail_after) {
                    silent = true;
                } else if (now - since >= ping_after) {
                    if (pinged_for != since) {
                        pinged_for = since;
                        // Detached: a write to a peer that reads nothing may never finish; closing
                        // the socket ends it.
                        asio::co_spawn(timer->get_executor(), send_ping(conn), asio::detached);
                    }
                    wake = since + ping_after + fail_after;
                } else {
                    wake = since + ping_after;
                }
            }
            if (periods.checks_stall()) {
                // Nothing begun yet: whatever begins from now on stalls no earlier than a period on.
                const auto since = conn->stalled_since();
                if (since && now - *since >= periods.stall) {
                    stalled = true;
                } else {
                    wake = std::min(wake, since ? *since + periods.stall : now + periods.stall);
                }
            }
            if ((silent || stalled) && !recheck) {
                // Bytes may have come in while the loop was busy elsewhere, their completion
                // still queued: let it run, then look again.
                recheck = true;
                conn.reset();
                auto ex = timer->get_executor();
                co_await asio::post(ex, asio::use_awaitable);
                continue;
            }
            if (silent || stalled) {
                conn->silent = silent;
                conn->stalled = !silent;
                conn->abort();
                co_return;
            }
        }
        recheck = false;
        timer->expires_at(wake);
        auto [ec] = co_await timer->async_wait(use_tuple);
        if (ec) co_return;  // stopped: the stream ended or its owner let go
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
    // Quoted back without its user part: a password there is never shown.
    const std::string shown = qel::text::mask_url_userinfo(text);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(fmt::format("invalid URL {:?}: {}", shown, parsed.error().message()));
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
    // The host and port dialled are those the host reader finds, the one the commands check; a
    // query is the server's business.
    const auto read = qel::text::read_host_url(text.substr(0, text.find('?')));
    if (t.host.empty() || (!read && read.error().kind() == qel::text::HostUrlFault::Kind::EmptyHost)) {
        return std::unexpected(fmt::format("URL {:?} has no host", shown));
    }
    if (!read && read.error().kind() != qel::text::HostUrlFault::Kind::Unreadable) {
        return std::unexpected(fmt::format("URL {:?} has an invalid port", shown));
    }
    if (!read) return std::unexpected(fmt::format("invalid URL {:?}: {}", shown, read.error().message()));
    t.port = read->port ? std::to_string(*read->port) : (t.tls ? "443" : "80");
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
    // Liveness is our own (watch_liveness): the library's idle timer also counts the time in
    // which nobody reads because the owner is busy.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
}

void set_handshake_timeout(websocket::stream<AnyStream>& ws, Clock::duration limit) {
    websocket::stream_base::timeout timeouts{};
    ws.get_option(timeouts);
    timeouts.handshake_timeout = limit;
    ws.set_option(timeouts);
}

// "60 s", or "300 ms" for a period that is not whole seconds.
std::string period_text(Clock::duration period) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

using Resolved = std::pair<error_code, tcp::resolver::results_type>;
using ResolvedQueue = runtime::BoundedQueue<Resolved>;

// Hands a lookup's answer from its pool thread to the event loop while someone still waits for
// it. The queue's sender is touched on the event loop only: the waiter drops it when it stops
// waiting, and a lookup that finishes after that is dropped on its pool thread.
class LookupHandoff {
public:
    explicit LookupHandoff(ResolvedQueue::Sender tx) : tx_(std::move(tx)) {}

    // Pool thread: posts the answer unless the wait is over.
    void deliver(const asio::any_io_executor& ex, std::shared_ptr<LookupHandoff> self, Resolved answer) {
        std::lock_guard lock(mu_);
        if (abandoned_) return;
        asio::post(ex, [self = std::move(self), answer = std::move(answer)]() mutable {
            if (self->tx_) (void)self->tx_->try_send(std::move(answer));
        });
    }
    // Event loop: the wait is over, however it ended.
    void abandon() {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        tx_.reset();
    }

private:
    std::mutex mu_;
    bool abandoned_ = false;
    std::optional<ResolvedQueue::Sender> tx_;
};

class AbandonOnExit {
public:
    explicit AbandonOnExit(std::shared_ptr<LookupHandoff> handoff) : handoff_(std::move(handoff)) {}
    ~AbandonOnExit() { handoff_->abandon(); }
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;

private:
    std::shared_ptr<LookupHandoff> handoff_;
};

// Resolves on the blocking pool and waits until the deadline at most: a lookup cannot be
// interrupted, so one that outlives the deadline finishes on its pool thread unheard.
asio::awaitable<Resolved> resolve(std::string host, std::string port, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = ResolvedQueue::make(ex, 1);
    auto handoff = std::make_shared<LookupHandoff>(std::move(tx));
    AbandonOnExit abandon_on_exit(handoff);
    runtime::BlockingPool::shared().submit([host = std::move(host), port = std::move(port), handoff, ex]() mutable {
        asio::io_context local;
        tcp::resolver resolver(local);
        error_code ec;
        auto results = resolver.resolve(host, port, ec);
        handoff->deliver(ex, handoff, Resolved{ec, std::move(results)});
    });
    auto got = co_await rx.recv_until(deadline);
    if (!got) co_return Resolved{asio::error::timed_out, {}};
    co_return std::move(*got);
}

// TCP keep-alive lets the kernel notice a peer whose host vanished even while we only write.
void enable_keep_alive(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    const int fd = socket.native_handle();
    const int idle = 30, interval = 10, count = 3;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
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
        case Kind::PeerSilent: return fmt::format("peer silent for {}", detail_);
        case Kind::PeerStalled: return fmt::format("peer stalled mid-message for {}", detail_);
    }
    return "unknown transport error";
}

struct WsTransport::Impl {
    Impl(std::shared_ptr<Connection> c, IncomingQueue::Receiver r, runtime::BatchExecutor e)
        : conn(std::move(c)), rx(std::move(r)), reader_executor(std::move(e)) {}
    ~Impl() {
        if (conn) {
            conn->abort();
            conn->stop_liveness();
        }
    }

    std::shared_ptr<Connection> conn;
    IncomingQueue::Receiver rx;
    runtime::BatchExecutor reader_executor;  // the reader runs on it
    FrameAssembler assembler;
    std::deque<std::string> noise;
    std::size_t noise_bytes = 0;
    std::optional<WsTransportError> ended;  // the error that ended the stream, repeated afterwards
};

namespace {

using Impl = WsTransport::Impl;

// The ring of recent texts, bounded in count and in bytes; a text too long for the ring keeps
// its beginning, cut at a character boundary.
void keep_noise(Impl& impl, std::string text) {
    if (text.size() > WS_TEXT_NOISE_BYTES) {
        std::size_t cut = WS_TEXT_NOISE_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text.shrink_to_fit();
    }
    while (!impl.noise.empty() &&
           (impl.noise.size() >= WS_TEXT_NOISE_KEPT || impl.noise_bytes + text.size() > WS_TEXT_NOISE_BYTES)) {
        impl.noise_bytes -= impl.noise.front().size();
        impl.noise.pop_front();
    }
    impl.noise_bytes += text.size();
    impl.noise.push_back(std::move(text));
}

asio::awaitable<std::expected<void, WsTransportError>> write_message(Impl& impl, std::string data, bool text) {
    if (impl.conn->close_sent) co_return std::unexpected(WsTransportError::web_socket_library("send after close"));
    auto ec = co_await impl.conn->write(asio::buffer(data), text);
    if (ec) {
        if (ec == asio::error::operation_aborted && !impl.conn->first_error) {
            // The reader may hold the stream's real error and not have run since: let it.
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
        }
        auto error = error_of(*impl.conn, ec);
        if (!impl.conn->first_error && ec != asio::error::operation_aborted) impl.conn->first_error = error;
        co_return std::unexpected(std::move(error));
    }
    co_return std::expected<void, WsTransportError>{};
}

// Marks the connection as awaited with part of a frame buffered, for as long as it lives.
class FrameWait {
public:
    explicit FrameWait(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) { conn_->frame_wait = Clock::now(); }
    ~FrameWait() { conn_->frame_wait.reset(); }
    FrameWait(const FrameWait&) = delete;
    FrameWait& operator=(const FrameWait&) = delete;

private:
    std::shared_ptr<Connection> conn_;
};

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
                                                     Clock::time_point deadline) {
    tcp_layer.expires_at(deadline);
    auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    (void)ep;
    if (ec) co_return ec.message();
    enable_keep_alive(tcp_layer.socket());
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> upgrade(websocket::stream<AnyStream>& ws, const WsTarget& target,
                                                    const WsConnectOptions& options) {
    ws.next_layer().tcp().expires_never();
    apply_settings(ws, options);
    const bool cut = options.deadline && *options.deadline - Clock::now() < options.handshake_timeout;
    if (cut) set_handshake_timeout(ws, std::max<Clock::duration>(*options.deadline - Clock::now(), std::chrono::milliseconds(1)));
    auto [ec] = co_await ws.async_handshake(target.authority, target.resource, use_tuple);
    // The library's close also runs on this time-out: it gets its usual one back.
    if (cut) set_handshake_timeout(ws, options.handshake_timeout);
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> open_connection(const WsTarget& target,
                                                                                        const WsConnectOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    // One deadline for name resolution, TCP connect and the TLS handshake.
    const auto now = Clock::now();
    auto deadline = options.handshake_timeout >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                                                : now + options.handshake_timeout;
    if (options.deadline) deadline = std::min(deadline, *options.deadline);
    auto [resolve_ec, endpoints] = co_await resolve(target.host, target.port, deadline);
    if (resolve_ec) co_return std::unexpected(fmt::format("resolving {}: {}", target.host, resolve_ec.message()));

    if (!target.tls) {
        beast::tcp_stream tcp_layer(ex);
        if (auto err = co_await open_tcp(tcp_layer, endpoints, deadline)) co_return std::unexpected(*err);
        auto conn = std::make_shared<Connection>(AnyStream::plain(std::move(tcp_layer)), nullptr);
        if (auto err = co_await upgrade(conn->ws(), target, options)) co_return std::unexpected(*err);
        co_return conn;
    }

    auto ctx = make_tls_context(options);
    if (!ctx) co_return std::unexpected(ctx.error());
    beast::tcp_stream tcp_layer(ex);
    if (auto err = co_await open_tcp(tcp_layer, endpoints, deadline)) co_return std::unexpected(*err);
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
    (*conn)->silence = period_text(options.ping_after_silence + options.fail_after_ping);
    (*conn)->stall = period_text(options.mid_message_stall);

    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = IncomingQueue::make(ex, kReaderQueueDepth);
    // The reader's steps that complete at once (messages already buffered) run in batches: a
    // stream of small messages takes one turn of the event loop for many messages, not one each.
    auto reader_executor = runtime::BatchExecutor::on(ex);
    asio::co_spawn(reader_executor, read_loop(*conn, std::move(tx)), asio::detached);
    const LivenessPeriods periods{options.ping_after_silence, options.fail_after_ping, options.mid_message_stall};
    if (periods.checks_silence() || periods.checks_stall()) {
        asio::co_spawn(ex, watch_liveness(*conn, periods), asio::detached);
    }
    co_return WsTransport(std::make_unique<Impl>(std::move(*conn), std::move(rx), std::move(reader_executor)));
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

asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> WsTransport::poll_frame() {
    return recv_next(std::nullopt, true);
}

asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> WsTransport::recv_next(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool poll) {
    Impl& impl = *impl_;  // stable while this transport is moved around
    bool polled = false;  // poll: a turn was given since the last message was taken
    std::uint64_t turns_seen = 0;
    int quiet_turns = 0;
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

        // What the reader handed over already is taken without a wait (and without a timer).
        std::expected<Incoming, runtime::QueueError> item = impl.rx.try_recv();
        if (!item && item.error() == runtime::QueueError::empty) {
            if (poll) {
                // Reads that complete at once (bytes buffered already, or in the socket for the
                // event loop's next look) reach the reader behind us: give it turns while it
                // moves or has work queued. Only quiet turns in a row mean it waits for the peer.
                if (impl.conn->reader_turns != turns_seen || impl.reader_executor.queued() != 0) {
                    quiet_turns = 0;
                } else if (polled && ++quiet_turns >= kPollQuietTurns) {
                    co_return std::optional<WsFrame>{};
                }
                polled = true;
                turns_seen = impl.conn->reader_turns;
                auto ex = co_await asio::this_coro::executor;
                co_await asio::post(ex, asio::use_awaitable);
                continue;
            }
            // Part of a frame is buffered: its rest must keep coming while this receive waits.
            std::optional<FrameWait> frame_wait;
            if (impl.assembler.buffered() > 0) frame_wait.emplace(impl.conn);
            // Two statements, not ?: (see docs/coroutines.md).
            if (deadline) {
                item = co_await impl.rx.recv_until(*deadline);
            } else {
                item = co_await impl.rx.recv();
            }
        }
        polled = false;
        quiet_turns = 0;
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
                if (auto pushed = impl.assembler.push_message(message_bytes(item->data)); !pushed) {
                    co_return std::unexpected(WsTransportError::snappy(pushed.error()));
                }
                break;
            case Incoming::Kind::Text:
                keep_noise(impl, std::string(as_chars(message_bytes(item->data))));
                break;
            case Incoming::Kind::End:
                // After our own close, however the stream ended, it ended closed.
                impl.ended = impl.conn->close_sent ? WsTransportError::closed() : error_of_end(*impl.conn, *item);
                break;
        }
        if (!impl.conn->spare && item->data.capacity() <= kSpareBytes) {
            item->data.clear();
            impl.conn->spare.emplace(std::move(item->data));
        }
    }
}

const std::deque<std::string>& WsTransport::text_noise() const { return impl_->noise; }

std::vector<std::string> WsTransport::take_text_noise() {
    std::vector<std::string> out(std::make_move_iterator(impl_->noise.begin()),
                                 std::make_move_iterator(impl_->noise.end()));
    impl_->noise.clear();
    impl_->noise_bytes = 0;
    return out;
}

}  // namespace qel::protocol

#include "fakes/fake_vantrel.hpp"

#include "fakes/tls_cert.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/any_stream.hpp"
#include "protocol/ws_transport.hpp"
#include "runtime/bounded_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <snappy.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qel::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using protocol::WsFrame;
// Plain or TLS, one stream type: the WebSocket operations are compiled once.
using Ws = websocket::stream<protocol::AnyStream>;
// Yields the error code alongside any result instead of throwing, so each coroutine checks
// failures as values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Command of the default reply sent after authentication when no auth handler is set.
constexpr std::uint16_t kCmdDatadef = 0x6668;
// Envelope magic that decode_client_message requires; any other value makes it discard the
// buffered bytes.
constexpr std::uint32_t kMagic = 0x75F4C465;

// Reads four bytes big-endian; the caller must ensure at + 4 <= s.size(). For example, bytes 00 00
// 01 02 give 258.
std::uint32_t get_be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Builds the uncompressed envelope bytes of a frame with frame_bytes; snappy is applied later by
// plain.
std::string encode_plain_frame(const WsFrame& frame) {
    return to_string(frame_bytes(frame.cmd, frame.seq, frame.body, frame.tag, frame.flags));
}

FakeAction FakeAction::frame(const WsFrame& frame) { return plain(encode_plain_frame(frame)); }

// Concatenates all frames into one buffer, so they leave as a single WebSocket message compressed
// as one block.
FakeAction FakeAction::frames(const std::vector<WsFrame>& frames) {
    std::string all;
    for (const auto& f : frames) all += encode_plain_frame(f);
    return plain(std::move(all));
}

// plain compresses the whole buffer as one snappy block and sends it as binary; binary sends its
// bytes unchanged.
FakeAction FakeAction::plain(std::string bytes) { return binary(to_string(snappy_block(view(bytes)))); }
// Only Close reads the code; the other kinds carry 1000 without using it.
FakeAction FakeAction::binary(std::string raw) { return {Kind::Binary, std::move(raw), 1000, {}}; }
FakeAction FakeAction::text(std::string text) { return {Kind::Text, std::move(text), 1000, {}}; }
FakeAction FakeAction::ping(std::string payload) { return {Kind::Ping, std::move(payload), 1000, {}}; }
FakeAction FakeAction::close(std::uint16_t code) { return {Kind::Close, {}, code, {}}; }
FakeAction FakeAction::drop() { return {Kind::Drop, {}, 1000, {}}; }
FakeAction FakeAction::pause(std::chrono::milliseconds delay) { return {Kind::Delay, {}, 1000, delay}; }
// perform calls next again and again until it returns an empty script or an action stops the
// connection.
FakeAction FakeAction::stream(std::function<std::vector<FakeAction>()> next) {
    return {Kind::Stream, {}, 1000, {}, std::move(next)};
}
// Raw bytes bypass WebSocket framing and are written straight to the underlying stream.
FakeAction FakeAction::raw(std::string bytes) { return {Kind::Raw, std::move(bytes), 1000, {}}; }
FakeAction FakeAction::stall() { return {Kind::Stall, {}, 1000, {}}; }

// Cuts are byte offsets into the encoded frame, and each piece becomes its own compressed message.
// Cuts that do not advance, or that fall at or past the end, are skipped. For a 40-byte frame with
// cuts {10, 5, 30, 50}, the pieces are [0,10), [10,30) and [30,40).
FakeScript split_frame(const WsFrame& frame, const std::vector<std::size_t>& cuts) {
    const std::string bytes = encode_plain_frame(frame);
    FakeScript script;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut <= from || cut >= bytes.size()) continue;
        script.push_back(FakeAction::plain(bytes.substr(from, cut - from)));
        from = cut;
    }
    script.push_back(FakeAction::plain(bytes.substr(from)));
    return script;
}

FakeScript frame_messages(const WsFrame& frame) {
    const std::string plain = encode_plain_frame(frame);
    FakeAction whole = FakeAction::plain(plain);
    // The compressed size is what is compared against the message limit.
    if (whole.data.size() <= protocol::WS_MAX_MESSAGE_BYTES) return {std::move(whole)};
    // Snappy grows bytes that do not compress by a sixth and 32 bytes at most: a piece of three
    // quarters of the limit always fits.
    constexpr std::size_t kPiece = protocol::WS_MAX_MESSAGE_BYTES / 4 * 3;
    FakeScript script;
    // Pieces are cut from the plain bytes, not the compressed ones, so the receiver must join the
    // decompressed pieces. With a limit of 1000, kPiece is 750 and a 2000-byte frame goes out as
    // 750, 750 and 500 bytes.
    for (std::size_t at = 0; at < plain.size(); at += kPiece) {
        script.push_back(FakeAction::plain(plain.substr(at, kPiece)));
    }
    return script;
}

namespace {

using ScriptQueue = runtime::BoundedQueue<FakeScript>;

// What the server thread keeps of one connection besides its stream.
struct ServerConn {
    // Position of the connection in both records and conns; accept_loop assigns it in accept
    // order.
    std::size_t index = 0;
    // Reset when the connection finishes or an action stops it. After that, replies are dropped
    // and push returns false.
    std::optional<ScriptQueue::Sender> scripts;
    std::function<void()> abort;  // closes the socket
    // Cleared by finish; push refuses connections that are no longer open.
    bool open = true;
    bool stalled = false;  // reads nothing more
};

}  // namespace

// State is split in two: the members under mu are shared with the test thread, and conns is
// touched only on the server thread.
struct FakeVantrel::Impl {
    explicit Impl(Options o) : options(o), acceptor(io) {}

    Options options;
    // Emplaced by the constructor only when options.tls is set, which is also the only case in
    // which accept_loop dereferences it.
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;

    // Shared with the test thread.
    mutable std::mutex mu;
    // Notified after every change to records, requests or pongs; wait_until sleeps on it.
    mutable std::condition_variable changed;
    protocol::Bytes catalog_body;
    std::optional<AuthHandler> auth_handler;
    // Keyed by frame cmd. A cmd without an entry uses fallback, and an empty fallback means the
    // request gets no reply.
    std::map<std::uint16_t, RequestHandler> handlers;
    RequestHandler fallback;
    std::vector<FakeConnectionRecord> records;
    std::vector<FakeRequest> all_requests;
    std::vector<std::string> all_pongs;

    // Server thread only.
    std::vector<std::shared_ptr<ServerConn>> conns;

    std::thread thread;
    // Last members: destroyed first, with the coroutines still suspended on them.
    asio::io_context io;
    tcp::acceptor acceptor;

    // Mutates records[index] under the lock and notifies after releasing it. The index is always
    // valid because accept_loop appends the record before serve starts.
    template <class F>
    void record(std::size_t index, F&& change) {
        {
            std::lock_guard lock(mu);
            change(records[index]);
        }
        changed.notify_all();
    }

    // Copies the handler and catalog body under the lock and calls the handler outside it, so a
    // handler may call FakeVantrel methods that take mu. Without a handler, the reply is one frame
    // with tag 4 and seq 1 carrying the catalog body.
    FakeScript auth_script(const FakeAuth& auth) {
        std::optional<AuthHandler> handler;
        protocol::Bytes body;
        {
            std::lock_guard lock(mu);
            handler = auth_handler;
            body = catalog_body;
        }
        if (handler) return (*handler)(auth);
        return {FakeAction::frame(WsFrame{.tag = 4, .seq = 1, .flags = 0, .cmd = kCmdDatadef, .body = std::move(body)})};
    }

    // Like auth_script, this looks up under the lock and calls outside it; an empty script queues
    // nothing.
    FakeScript request_script(const FakeRequest& request) {
        RequestHandler handler;
        {
            std::lock_guard lock(mu);
            auto it = handlers.find(request.frame.cmd);
            handler = it != handlers.end() ? it->second : fallback;
        }
        if (!handler) return {};
        return handler(request);
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Ws> ws, std::shared_ptr<ServerConn> conn, ScriptQueue::Receiver rx);
    asio::awaitable<void> run_scripts(std::shared_ptr<Ws> ws, std::shared_ptr<ServerConn> conn,
                                      ScriptQueue::Receiver rx);
    void decode_client_message(std::shared_ptr<ServerConn> conn, std::string& pending, const std::string& message);
};

namespace {

// Sets stop when the connection can no longer be written or the action ends it, which makes
// run_scripts quit. Delay and Stall never set it.
asio::awaitable<void> perform(Ws& ws, ServerConn& conn, const FakeAction& action, bool& stop) {
    switch (action.kind) {
        case FakeAction::Kind::Binary: {
            ws.binary(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(action.data), use_tuple);
            (void)n;
            stop = static_cast<bool>(ec);
            break;
        }
        case FakeAction::Kind::Text: {
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(action.data), use_tuple);
            (void)n;
            stop = static_cast<bool>(ec);
            break;
        }
        case FakeAction::Kind::Ping: {
            // Payloads longer than a control frame allows are truncated to the ping_data capacity.
            websocket::ping_data payload(action.data.substr(0, websocket::ping_data::static_capacity));
            auto [ec] = co_await ws.async_ping(payload, use_tuple);
            stop = static_cast<bool>(ec);
            break;
        }
        case FakeAction::Kind::Close: {
            // The close error is ignored; the connection counts as finished either way.
            auto [ec] = co_await ws.async_close(websocket::close_reason(action.close_code), use_tuple);
            (void)ec;
            stop = true;
            break;
        }
        case FakeAction::Kind::Drop: {
            beast::error_code ignored;
            // Shuts down both directions and closes the socket, so the peer sees the stream end
            // without a close frame.
            ws.next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
            ws.next_layer().close();
            stop = true;
            break;
        }
        case FakeAction::Kind::Delay: {
            // The timer's result is ignored, and the script continues after the wait.
            asio::steady_timer timer(ws.get_executor(), action.delay);
            co_await timer.async_wait(use_tuple);
            break;
        }
        case FakeAction::Kind::Stream: {
            // Each batch from next runs to its end unless an action stops the connection.
            while (!stop) {
                const FakeScript script = action.next();
                if (script.empty()) break;
                for (const auto& step : script) {
                    co_await perform(ws, conn, step, stop);
                    if (stop) break;
                }
            }
            break;
        }
        case FakeAction::Kind::Raw: {
            auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(action.data), use_tuple);
            (void)n;
            stop = static_cast<bool>(ec);
            break;
        }
        case FakeAction::Kind::Stall: {
            // Cancelling the pending read leaves the WebSocket stream open; the read loop sees
            // the flag and reads no more.
            conn.stalled = true;
            // This makes serve's pending async_read fail; serve then returns on the flag without
            // calling finish, so the record stays open.
            ws.next_layer().tcp().cancel();
            break;
        }
    }
}

}  // namespace

// The connection's only writer, so writes never overlap. It runs scripts in the order they were
// sent and ends when recv yields nothing, which happens once the sender is reset by finish or the
// destructor.
asio::awaitable<void> FakeVantrel::Impl::run_scripts(std::shared_ptr<Ws> ws, std::shared_ptr<ServerConn> conn,
                                                     ScriptQueue::Receiver rx) {
    for (;;) {
        auto script = co_await rx.recv();
        if (!script) co_return;
        for (const auto& action : *script) {
            bool stop = false;
            co_await perform(*ws, *conn, action, stop);
            if (stop) {
                // Nothing more goes out on this connection; later scripts are refused.
                conn->scripts.reset();
                co_return;
            }
        }
    }
}

// Each binary message is one snappy block. The decompressed bytes are appended to pending, which
// serve keeps across messages, so an envelope split over several messages is reassembled. An
// envelope is magic(4), total_len(4), tag(1), seq(4), flags(1), cmd(2) and body, where total_len
// counts everything after the first eight bytes. With total_len 12, the envelope takes 20 bytes
// and the body is bytes 16 to 19.
void FakeVantrel::Impl::decode_client_message(std::shared_ptr<ServerConn> conn, std::string& pending,
                                              const std::string& message) {
    std::string plain;
    // An undecodable block is recorded and dropped, and pending is left as it was.
    if (!snappy::Uncompress(message.data(), message.size(), &plain)) {
        record(conn->index, [](FakeConnectionRecord& r) { r.decode_errors.push_back("invalid snappy block"); });
        return;
    }
    record(conn->index, [&](FakeConnectionRecord& r) { r.messages.push_back(plain); });
    pending += plain;
    while (pending.size() >= 8) {
        const std::uint32_t magic = get_be32(pending, 0);
        // Widened to 64 bits so that 8 + total_len cannot overflow for any 32-bit length.
        const std::uint64_t total_len = get_be32(pending, 4);
        // With a bad magic, or a length too short to hold the fixed header, there is no way to
        // find the next envelope, so everything buffered is discarded.
        if (magic != kMagic || total_len < 8) {
            record(conn->index, [&](FakeConnectionRecord& r) {
                r.decode_errors.push_back(fmt::format("bad envelope: magic 0x{:08x}, total_len {}", magic, total_len));
            });
            pending.clear();
            return;
        }
        // The envelope is incomplete; the rest arrives in later messages.
        if (pending.size() < 8 + total_len) return;
        FakeRequest request;
        request.connection = conn->index;
        request.frame.tag = static_cast<std::uint8_t>(pending[8]);
        request.frame.seq = get_be32(pending, 9);
        request.frame.flags = static_cast<std::uint8_t>(pending[13]);
        request.frame.cmd = static_cast<std::uint16_t>((static_cast<unsigned char>(pending[14]) << 8) |
                                                       static_cast<unsigned char>(pending[15]));
        request.frame.body.assign(pending.begin() + 16, pending.begin() + static_cast<std::ptrdiff_t>(8 + total_len));
        pending.erase(0, 8 + total_len);
        {
            std::lock_guard lock(mu);
            records[conn->index].frames.push_back(request.frame);
            all_requests.push_back(request);
        }
        changed.notify_all();
        auto script = request_script(request);
        // The try_send result is ignored; a reply for a connection whose sender was reset is
        // simply skipped.
        if (!script.empty() && conn->scripts) (void)conn->scripts->try_send(std::move(script));
    }
}

// Reader for one connection: optional TLS handshake, hand-read upgrade, WebSocket accept, then the
// read loop. finish marks the connection closed in both the server state and its record.
// client_closed becomes true only when a read fails with the WebSocket closed error, and it stays
// true once set.
asio::awaitable<void> FakeVantrel::Impl::serve(std::shared_ptr<Ws> ws, std::shared_ptr<ServerConn> conn,
                                               ScriptQueue::Receiver rx) {
    const std::size_t index = conn->index;
    auto finish = [&](bool client_closed) {
        conn->open = false;
        conn->scripts.reset();
        record(index, [&](FakeConnectionRecord& r) {
            r.open = false;
            r.client_closed = r.client_closed || client_closed;
        });
    };

    // No idle timeout and no keep-alive pings, so the fake never closes or pings a connection on
    // its own; only scripts do.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->read_message_max(64 * 1024 * 1024);
    // Records only pong payloads, per connection and globally.
    ws->control_callback([this, index](websocket::frame_type kind, std::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        {
            std::lock_guard lock(mu);
            records[index].pongs.emplace_back(payload);
            all_pongs.emplace_back(payload);
        }
        changed.notify_all();
    });

    if (ws->next_layer().is_tls()) {
        auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) co_return finish(false);
    }
    // The upgrade is read by hand, rather than inside async_accept, so its target can be recorded
    // first.
    beast::flat_buffer upgrade_buffer;
    beast::http::request<beast::http::string_body> upgrade;
    {
        auto [ec, n] = co_await beast::http::async_read(ws->next_layer(), upgrade_buffer, upgrade, use_tuple);
        (void)n;
        if (ec) co_return finish(false);
    }
    record(index, [&](FakeConnectionRecord& r) { r.target = std::string(upgrade.target()); });
    {
        auto [ec] = co_await ws->async_accept(upgrade, use_tuple);
        if (ec) co_return finish(false);
    }
    record(index, [](FakeConnectionRecord& r) { r.upgraded = true; });

    // The writer starts only now; scripts pushed meanwhile waited in its queue.
    asio::co_spawn(io, run_scripts(ws, conn, std::move(rx)), asio::detached);

    // Only the first text message goes to auth_script; later text messages are recorded and
    // nothing else.
    bool authenticated = false;
    std::string pending;
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        // Checked before the error because Stall's cancel is what makes this read fail. Returning
        // without finish keeps both the record and the sender open.
        if (conn->stalled) co_return;  // open until the fake goes
        if (ec) co_return finish(ec == websocket::error::closed);
        std::string message = beast::buffers_to_string(buffer.data());
        if (ws->got_text()) {
            record(index, [&](FakeConnectionRecord& r) { r.texts.push_back(message); });
            if (!authenticated) {
                authenticated = true;
                auto script = auth_script(FakeAuth{index, message});
                if (!script.empty() && conn->scripts) (void)conn->scripts->try_send(std::move(script));
                // Waits on a timer that never expires, so nothing more is read from this
                // connection.
                if (options.deaf_after_auth) {
                    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
                    co_await forever.async_wait(use_tuple);
                    co_return finish(false);
                }
            }
            continue;
        }
        // Non-text messages are decoded; pending carries partial envelopes into the next
        // iteration.
        decode_client_message(conn, pending, message);
    }
}

// For each accepted socket, this appends a record under the lock, creates a 65536-entry script
// queue, wraps the socket as plain or TLS and spawns serve. Accept errors are skipped while the
// acceptor is open; closing it in the destructor ends the loop.
asio::awaitable<void> FakeVantrel::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        auto conn = std::make_shared<ServerConn>();
        {
            std::lock_guard lock(mu);
            conn->index = records.size();
            FakeConnectionRecord r;
            r.index = conn->index;
            records.push_back(std::move(r));
        }
        changed.notify_all();
        // Appended in the same step as the record, so conns[i] matches records[i]; push relies on
        // this.
        conns.push_back(conn);
        // Scripts pushed before the upgrade completes wait in the queue until the writer starts.
        auto [tx, rx] = ScriptQueue::make(io.get_executor(), 1 << 16);
        conn->scripts = std::move(tx);
        beast::tcp_stream tcp_layer(std::move(socket));
        auto ws = std::make_shared<Ws>(options.tls ? protocol::AnyStream::tls(std::move(tcp_layer), *tls)
                                                   : protocol::AnyStream::plain(std::move(tcp_layer)));
        // Holds the stream weakly, so conns does not keep it alive; once the stream is gone, abort
        // does nothing.
        conn->abort = [weak = std::weak_ptr<Ws>(ws)] {
            if (auto w = weak.lock()) w->next_layer().close();
        };
        asio::co_spawn(io, serve(std::move(ws), conn, std::move(rx)), asio::detached);
    }
}

FakeVantrel::FakeVantrel() : FakeVantrel(Options{}) {}

// Binding to options.port, where 0 lets the system pick, happens before the port is read back.
// Errors from open, bind or listen throw out of the constructor. accept_loop is queued before the
// thread starts running io.
FakeVantrel::FakeVantrel(Options options) : impl_(std::make_unique<Impl>(options)) {
    auto& impl = *impl_;
    if (options.tls) {
        const auto& cert = test_certificate();
        impl.tls.emplace(ssl::context::tls_server);
        impl.tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl.tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    // The lambda refers to the Impl, whose address stays fixed inside the unique_ptr while the
    // thread runs.
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

// Closing the acceptor and connections is posted to the server thread because that thread alone
// touches them. The shared_ptrs in conns are released only after the drain below.
FakeVantrel::~FakeVantrel() {
    auto& impl = *impl_;
    asio::post(impl.io, [&impl] {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        for (auto& c : impl.conns) {
            if (c->abort) c->abort();
            c->scripts.reset();  // writers waiting for a script end
        }
        impl.io.stop();
    });
    impl.thread.join();
    // Let the coroutines woken above finish, so none is left holding its queue in a cycle.
    impl.io.restart();
    // Runs ready handlers until a round runs none.
    while (impl.io.poll() > 0) {
    }
    impl.conns.clear();
}

std::uint16_t FakeVantrel::port() const { return impl_->port; }
std::string FakeVantrel::host() const { return fmt::format("127.0.0.1:{}", impl_->port); }
// Unlike host, this carries the scheme and a trailing slash.
std::string FakeVantrel::url() const {
    return fmt::format("{}://127.0.0.1:{}/", impl_->options.tls ? "wss" : "ws", impl_->port);
}

void FakeVantrel::set_catalog_body(protocol::Bytes body) {
    std::lock_guard lock(impl_->mu);
    impl_->catalog_body = std::move(body);
}

// Each authentication gets its own copy of the same script.
void FakeVantrel::on_auth(FakeScript script) {
    on_auth([script = std::move(script)](const FakeAuth&) { return script; });
}

void FakeVantrel::on_auth(AuthHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->auth_handler = std::move(handler);
}

// Replaces any earlier handler for this cmd; each matching request gets a copy of the script.
void FakeVantrel::on_request(std::uint16_t cmd, FakeScript script) {
    on_request(cmd, [script = std::move(script)](const FakeRequest&) { return script; });
}

void FakeVantrel::on_request(std::uint16_t cmd, RequestHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handlers[cmd] = std::move(handler);
}

// Returns a copy, so a test can wrap the current handler and install the wrapper.
FakeVantrel::RequestHandler FakeVantrel::request_handler(std::uint16_t cmd) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->handlers.find(cmd);
    return it == impl_->handlers.end() ? RequestHandler{} : it->second;
}

void FakeVantrel::on_other_requests(RequestHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

// Runs on the server thread because conns lives there, and blocks on the future until the lambda
// has used script and done, both captured by reference. It returns false for an unknown index, a
// closed or stopped connection, or a failed try_send.
bool FakeVantrel::push(std::size_t connection, FakeScript script) {
    std::promise<bool> done;
    auto result = done.get_future();
    asio::post(impl_->io, [this, connection, &script, &done] {
        auto& conns = impl_->conns;
        if (connection >= conns.size() || !conns[connection]->open || !conns[connection]->scripts) {
            done.set_value(false);
            return;
        }
        done.set_value(conns[connection]->scripts->try_send(std::move(script)).has_value());
    });
    return result.get();
}

// Targets the most recent connection, which may already be closed; in that case push returns
// false.
bool FakeVantrel::push(FakeScript script) {
    const auto count = connection_count();
    if (count == 0) return false;
    return push(count - 1, std::move(script));
}

std::size_t FakeVantrel::connection_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records.size();
}

std::vector<FakeConnectionRecord> FakeVantrel::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records;
}

std::vector<FakeRequest> FakeVantrel::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->all_requests;
}

std::vector<std::string> FakeVantrel::pongs() const {
    std::lock_guard lock(impl_->mu);
    return impl_->all_pongs;
}

// The condition is evaluated without holding mu, so it may call requests() or connections(). Each
// wait lasts at most 10 ms, so a change is still seen even without a notification. A timeout of 0
// checks the condition exactly once.
bool FakeVantrel::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(impl_->mu);
        impl_->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace qel::fakes

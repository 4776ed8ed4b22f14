/*
 * Implements the WebSocket client on Boost.Asio coroutines. connect() opens the transport, sends
 * the authentication text and waits for the DATADEF catalogue. It retries with doubling pauses
 * only when no catalogue came and the text noise looks transient. Each request then takes the next
 * sequence number, goes out as one frame, and has its reply awaited by command or by sequence.
 * Most of these waits set aside pushes that arrive first in a byte-bounded backlog, which
 * next_push, next_push_until and poll_push drain oldest first before they read the socket. After
 * close(), the request and receive operations report a closed transport error.
 */
#include "client/ws_client.hpp"

#include "protocol/ws_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <utility>

namespace qel::client {

namespace asio = boost::asio;
using protocol::WsFrame;
using protocol::WsTransportError;
using Clock = std::chrono::steady_clock;

// All per-connection state, behind impl_. impl_ is null after a move or after close(), which the
// public methods check.
struct WsClient::Impl {
    Impl(protocol::WsTransport t, std::string tok, ClientOptions opts)
        : transport(std::move(t)), token(std::move(tok)), options(opts) {}

    protocol::WsTransport transport;
    // Empty until the handshake's DATADEF decodes. take_catalog() can empty it again, after which
    // row queries are refused.
    std::optional<protocol::IndexSchemaCatalog> catalog;
    std::string token;  // as given, not the underscore-replaced form of the authentication text
    // Incremented before each send, so the first request carries 1. recv_reply compares replies
    // only against the latest value.
    std::uint32_t seq = 0;
    // Pushes received while the client waited for something else, oldest at the front.
    // backlog_bytes is the sum of their footprints, and it stays correct only if frames go through
    // set_aside and take_oldest.
    std::deque<WsFrame> backlog;
    std::size_t backlog_bytes = 0;
    ClientOptions options;

    // Appends a push to the backlog; false when the backlog then holds too many bytes.
    bool set_aside(WsFrame frame) {
        // The frame is kept even when it takes the total over the limit; the caller then fails its
        // operation. The backlog can therefore pass PUSH_BACKLOG_BYTES by one frame.
        backlog_bytes += footprint(frame);
        backlog.push_back(std::move(frame));
        return backlog_bytes <= PUSH_BACKLOG_BYTES;
    }
    WsFrame take_oldest() {
        WsFrame frame = std::move(backlog.front());
        backlog.pop_front();
        backlog_bytes -= footprint(frame);
        return frame;
    }
    // The body size plus 16 bytes per frame, so a push with an empty body still counts. A 100-byte
    // body counts as 116.
    static std::size_t footprint(const WsFrame& frame) { return frame.body.size() + 16; }
};

namespace {

// Computes now + d without overflow. A non-positive d gives now, and a d larger than the room left
// before time_point::max() gives max(). The check compares against that room before adding.
Clock::time_point deadline_after(Clock::duration d) {
    const auto now = Clock::now();
    if (d <= Clock::duration::zero()) return now;
    if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + d;
}

// A deadline cut to the options' own, when they set one.
Clock::time_point bounded(Clock::time_point deadline, const ClientOptions& options) {
    // With no overall deadline the given one stands; otherwise the earlier of the two wins.
    return options.deadline ? std::min(deadline, *options.deadline) : deadline;
}

// One reply wait: when it ends, and how long it is, as its time-out shows it.
struct ReplyWait {
    Clock::time_point until;
    Clock::duration length;
};

// Without a reply timeout there is no wait bound at all. Otherwise the wait ends at the earlier of
// now + reply_timeout and the overall deadline. In the second case, length is the time actually
// left, floored at zero: a 5 s timeout with 2 s left gives a 2 s wait, reported as 2000 ms.
std::optional<ReplyWait> reply_deadline(const ClientOptions& options) {
    if (!options.reply_timeout) return std::nullopt;
    const auto now = Clock::now();
    const auto until = deadline_after(*options.reply_timeout);
    if (options.deadline && *options.deadline < until) {
        return ReplyWait{*options.deadline, std::max(*options.deadline - now, Clock::duration::zero())};
    }
    return ReplyWait{until, *options.reply_timeout};
}

// Whether the body starts with this seq, as every reply body does with its request's.
bool carries_seq(const WsFrame& frame, std::uint32_t seq) {
    if (frame.body.size() < 4) return false;
    const auto* b = frame.body.data();
    // The first four bytes are read as a big-endian 32-bit number, so bytes 00 00 01 2C give 300.
    const std::uint32_t got = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return got == seq;
}

// Operations on a client whose connection was released by close().
ClientError released() { return ClientError::ws(WsTransportError::closed()); }

// The next frame, bounded by the reply deadline when there is one.
asio::awaitable<std::expected<WsFrame, ClientError>> receive(WsClient::Impl& impl,
                                                            std::optional<ReplyWait> deadline,
                                                            std::uint16_t expected) {
    // Without a reply deadline, the read waits until a frame arrives or the transport fails.
    if (!deadline) {
        auto got = co_await impl.transport.recv_frame();
        if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
        co_return std::move(*got);
    }
    auto got = co_await impl.transport.recv_frame_until(deadline->until);
    if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
    // An empty optional means the deadline passed. It is reported as a transport io error whose
    // text gives the wait in milliseconds and the awaited command in hex.
    if (!*got) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->length).count();
        co_return std::unexpected(ClientError::ws(
            WsTransportError::io(fmt::format("timed out after {} ms waiting for cmd 0x{:04x}", ms, expected))));
    }
    co_return std::move(**got);
}

// Universe replies report their decoding failures in their own error type.
UniverseReplyError universe_error_of(const protocol::MessageError& e) {
    using K = protocol::MessageError::Kind;
    // Maps each MessageError kind onto the Universe error of the same meaning. IndexSerializer
    // breaks out of the switch to the one kind that takes the nested error's message as text.
    switch (e.kind()) {
        case K::UnexpectedCmd: return UniverseReplyError::unexpected_cmd(e.expected_cmd(), e.got_cmd());
        case K::Frame: return UniverseReplyError::frame(e.frame_error());
        case K::Codec: return UniverseReplyError::codec(e.codec_error());
        case K::Snappy: return UniverseReplyError::snappy(e.text());
        case K::Server: return UniverseReplyError::server(e.status(), e.code(), e.text());
        case K::IndexSerializer: break;
    }
    return UniverseReplyError::index_serializer_serialize(e.index_serializer_error().message());
}

// A reply frame's body decoded, its failure in the error of the reply's family.
template <class Reply>
std::expected<Reply, ClientError> universe_reply(const WsFrame& frame) {
    auto reply = Reply::decode(frame.body);
    if (!reply) return std::unexpected(ClientError::universe(universe_error_of(reply.error())));
    return std::move(*reply);
}

// These replies' decode reports a CodecError directly, which becomes the family's Codec kind;
// backtest_reply below does the same for its family.
template <class Reply>
std::expected<Reply, ClientError> strategy_reply(const WsFrame& frame) {
    auto reply = Reply::decode(frame.body);
    if (!reply) return std::unexpected(ClientError::strategy_instance(StrategyInstanceReplyError::codec(reply.error())));
    return std::move(*reply);
}

template <class Reply>
std::expected<Reply, ClientError> backtest_reply(const WsFrame& frame) {
    auto reply = Reply::decode(frame.body);
    if (!reply) return std::unexpected(ClientError::backtest(BacktestReplyError::codec(reply.error())));
    return std::move(*reply);
}

}  // namespace

// A token error anywhere in the noise wins: {"NO HANDSHAKE", "EXPIRE_TOKEN_ERROR"} gives false, so
// an expired or invalid token is never retried. Only with no token error present does a text
// containing "NO HANDSHAKE" make the failure transient. Empty noise gives false.
bool is_transient_handshake_noise(const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
        if (t.find("INVALID_TOKEN_ERROR") != std::string::npos || t.find("EXPIRE_TOKEN_ERROR") != std::string::npos) {
            return false;
        }
    }
    for (const auto& t : texts) {
        if (t.find("NO HANDSHAKE") != std::string::npos) return true;
    }
    return false;
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

// Makes up to max_attempts handshakes, retrying only a HandshakeNoDatadef whose noise is
// transient. Any other error returns the latest error unchanged, as do the last attempt, a pause
// that would reach the overall deadline, and a cancelled pause. The pause starts at retry_delay
// and doubles each time, saturating at the duration's maximum: 200 ms gives pauses of 200, 400 and
// 800 ms.
WsClient::Result<WsClient> WsClient::connect(std::string url, std::string token, bool insecure,
                                             ClientOptions options) {
    auto delay = options.retry_delay;
    for (std::uint32_t attempt = 0; attempt < options.max_attempts; ++attempt) {
        auto made = co_await connect_once(url, token, insecure, options);
        if (made) co_return std::move(*made);
        const auto& e = made.error();
        const bool transient =
            e.kind() == ClientError::Kind::HandshakeNoDatadef && is_transient_handshake_noise(e.text_noise());
        if (!transient || attempt + 1 >= options.max_attempts) co_return std::unexpected(std::move(made.error()));
        // No time left for another attempt after the pause.
        if (options.deadline && deadline_after(delay) >= *options.deadline) co_return std::unexpected(std::move(made.error()));

        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, delay);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Cancelled by the caller: give up with what the last attempt said.
        if (ec) co_return std::unexpected(std::move(made.error()));
        delay = delay > Clock::duration::max() / 2 ? Clock::duration::max() : delay * 2;
    }
    // Reached only when max_attempts is 0, because every failing loop pass returns by its last
    // attempt; the noise list is then empty.
    co_return std::unexpected(ClientError::handshake_no_datadef({}));
}

WsClient::Result<WsClient> WsClient::connect_once(std::string url, std::string token, bool insecure,
                                                  ClientOptions options) {
    // The transport's own handshake bound comes from connect_timeout. options.handshake_timeout
    // bounds the later wait for DATADEF instead.
    protocol::WsConnectOptions connect_options;
    connect_options.insecure = insecure;
    connect_options.handshake_timeout = options.connect_timeout;
    connect_options.ping_after_silence = options.ping_after_silence;
    connect_options.fail_after_ping = options.fail_after_ping;
    connect_options.mid_message_stall = options.mid_message_stall;
    connect_options.deadline = options.deadline;
    auto opened = co_await protocol::WsTransport::connect(std::move(url), std::move(connect_options));
    if (!opened) co_return std::unexpected(ClientError::ws(std::move(opened.error())));
    // Impl is built before authentication, so pushes that arrive early can be set aside and
    // carried into the client that is returned.
    auto impl = std::make_unique<Impl>(std::move(*opened), std::move(token), options);

    // The token goes out as the first text message, before any frame is read.
    protocol::AuthRequest auth{impl->token};
    auto sent = co_await impl->transport.send_text(auth.to_text());
    if (!sent) co_return std::unexpected(ClientError::ws(std::move(sent.error())));

    // One bound covers the whole wait: handshake_timeout from now, cut to options.deadline. Pushes
    // received along the way do not extend it.
    const auto deadline = bounded(deadline_after(options.handshake_timeout), options);
    for (;;) {
        auto got = co_await impl->transport.recv_frame_until(deadline);
        if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
        // On time-out, the text messages gathered by the transport go into the error, which
        // connect() inspects to decide on a retry.
        if (!*got) co_return std::unexpected(ClientError::handshake_no_datadef(impl->transport.take_text_noise()));
        WsFrame frame = std::move(**got);
        // Pushes may come before the catalogue. They are kept for the push calls, within the
        // backlog's byte limit.
        if (protocol::is_push_cmd(frame.cmd)) {
            if (!impl->set_aside(std::move(frame))) co_return std::unexpected(ClientError::push_backlog_over_limit());
            continue;
        }
        // Any other non-push frame ends the handshake as an unexpected command.
        if (frame.cmd != protocol::CMD_DATADEF) {
            co_return std::unexpected(ClientError::unexpected_cmd(protocol::CMD_DATADEF, frame.cmd));
        }
        auto catalog = protocol::IndexSchemaCatalog::decode(frame.body);
        if (!catalog) {
            co_return std::unexpected(
                ClientError::schema_init(SchemaInitError::index_schema_decode(std::move(catalog.error()))));
        }
        impl->catalog = std::move(*catalog);
        co_return WsClient(std::move(impl));
    }
}

// After close() or a move, a reference to a static empty catalogue is returned, so the result
// always refers to a live object; has_catalog() tells the cases apart.
const protocol::IndexSchemaCatalog& WsClient::catalog() const {
    static const protocol::IndexSchemaCatalog empty;
    return impl_ && impl_->catalog ? *impl_->catalog : empty;
}

bool WsClient::has_catalog() const { return impl_ && impl_->catalog.has_value(); }

// Moves the catalogue out and leaves none, so later row queries fail with catalog_not_initialized.
std::optional<protocol::IndexSchemaCatalog> WsClient::take_catalog() {
    if (!impl_) return std::nullopt;
    return std::exchange(impl_->catalog, std::nullopt);
}

const std::string& WsClient::token() const {
    static const std::string empty;
    return impl_ ? impl_->token : empty;
}

std::uint32_t WsClient::seq() const { return impl_ ? impl_->seq : 0; }

const std::deque<WsFrame>& WsClient::push_backlog() const {
    static const std::deque<WsFrame> empty;
    return impl_ ? impl_->backlog : empty;
}

// Pre-increments the counter, which wraps from 4294967295 to 0. impl_ must be non-null, as
// send_request checks before calling.
std::uint32_t WsClient::next_seq() { return ++impl_->seq; }

// Row queries check this before sending. A released client reports a closed transport, and a
// client without a catalogue reports catalog_not_initialized, since rows cannot be decoded without
// it.
std::optional<ClientError> WsClient::rows_unavailable() const {
    if (!impl_) return released();
    if (!impl_->catalog) return ClientError::catalog_not_initialized();
    return std::nullopt;
}

template <class Request>
WsClient::Result<std::uint32_t> WsClient::send_request(Request request) {
    if (!impl_) co_return std::unexpected(released());
    const auto seq = next_seq();
    // encode_request stamps the seq and the token into the frame. The seq is returned so that
    // callers matching replies by sequence can use it.
    const WsFrame frame = protocol::encode_request(std::move(request), seq, impl_->token);
    auto sent = co_await impl_->transport.send_frame(frame);
    if (!sent) co_return std::unexpected(ClientError::ws(std::move(sent.error())));
    co_return seq;
}

template <class Request>
WsClient::Result<WsFrame> WsClient::request_reply(Request request) {
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The reply is awaited by Request::CMD, the command each request type names for itself.
    co_return co_await recv_reply(Request::CMD);
}

template <class Reply, class Request>
WsClient::Result<Reply> WsClient::request_decoded(Request request,
                                                  std::expected<Reply, ClientError> (*decode)(const WsFrame&)) {
    auto frame = co_await request_reply(std::move(request));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Send, transport and command failures pass through unchanged; only the frame's body goes to
    // decode, which yields the family's reply or error.
    co_return decode(*frame);
}

// Reads frames until one matches expected. With match_reply_seq set, a non-push frame whose body
// does not start with the latest seq is dropped, not set aside. match_reply classifies the rest:
// the reply is returned, pushes are set aside, and anything else fails as an unexpected command.
WsClient::Result<WsFrame> WsClient::recv_reply(std::uint16_t expected) {
    if (!impl_) co_return std::unexpected(released());
    Impl& impl = *impl_;
    const auto deadline = reply_deadline(impl.options);
    std::size_t set_aside = 0;
    for (;;) {
        auto got = co_await receive(impl, deadline, expected);
        if (!got) co_return std::unexpected(std::move(got.error()));
        const std::uint16_t cmd = got->cmd;
        if (impl.options.match_reply_seq && !protocol::is_push_cmd(cmd) && !carries_seq(*got, impl.seq)) continue;
        switch (protocol::match_reply(expected, cmd)) {
            case protocol::FrameMatch::Reply: co_return std::move(*got);
            case protocol::FrameMatch::SetAside:
                if (!impl.set_aside(std::move(*got))) co_return std::unexpected(ClientError::push_backlog_over_limit());
                // Exceeding PUSH_BACKLOG_BUDGET in one wait is reported as UnexpectedCmd, naming
                // the last push's command. recv_reply_by_seq reports PushBudgetExhausted instead.
                if (++set_aside > PUSH_BACKLOG_BUDGET) {
                    co_return std::unexpected(ClientError::unexpected_cmd(expected, cmd));
                }
                break;
            case protocol::FrameMatch::Unexpected:
                co_return std::unexpected(ClientError::unexpected_cmd(expected, cmd));
        }
    }
}

WsClient::Result<protocol::QueryReply> WsClient::recv_query_reply(std::uint16_t expected,
                                                                  const protocol::IndexSchemaCatalog& catalog) {
    auto frame = co_await recv_reply(expected);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The catalogue is required to decode the rows; the frame is moved in whole.
    auto reply = protocol::QueryReply::decode_frame_releasing_payload(std::move(*frame), catalog);
    if (!reply) co_return std::unexpected(ClientError::subscribe(std::move(reply.error())));
    co_return std::move(*reply);
}

// Like recv_reply, but the seq is given by the caller, and match_reply_by_seq judges each frame
// against both the command and that seq. Every frame it classifies as SetAside goes to the
// backlog, and no frame is skipped without being kept.
WsClient::Result<WsFrame> WsClient::recv_reply_by_seq(std::uint16_t expected, std::uint32_t seq) {
    if (!impl_) co_return std::unexpected(released());
    Impl& impl = *impl_;
    const auto deadline = reply_deadline(impl.options);
    std::size_t set_aside = 0;
    for (;;) {
        auto got = co_await receive(impl, deadline, expected);
        if (!got) co_return std::unexpected(std::move(got.error()));
        switch (protocol::match_reply_by_seq(*got, expected, seq)) {
            case protocol::FrameMatch::Reply: co_return std::move(*got);
            case protocol::FrameMatch::Unexpected:
                co_return std::unexpected(ClientError::unexpected_cmd(expected, got->cmd));
            case protocol::FrameMatch::SetAside: break;
        }
        if (!impl.set_aside(std::move(*got))) co_return std::unexpected(ClientError::push_backlog_over_limit());
        if (++set_aside > PUSH_BACKLOG_BUDGET) {
            co_return std::unexpected(ClientError::push_budget_exhausted(seq, expected));
        }
    }
}

// A backlogged push comes first, oldest first, before the socket is read. With an empty backlog,
// the next frame is returned whatever its command.
WsClient::Result<WsFrame> WsClient::next_push() {
    if (!impl_) co_return std::unexpected(released());
    if (!impl_->backlog.empty()) co_return impl_->take_oldest();
    auto got = co_await impl_->transport.recv_frame();
    if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
    co_return std::move(*got);
}

// A backlogged push is returned at once without looking at the deadline. An empty optional means
// the deadline passed with nothing received.
WsClient::Result<std::optional<WsFrame>> WsClient::next_push_until(Clock::time_point deadline) {
    if (!impl_) co_return std::unexpected(released());
    if (!impl_->backlog.empty()) {
        std::optional<WsFrame> frame(impl_->take_oldest());
        co_return frame;
    }
    auto got = co_await impl_->transport.recv_frame_until(deadline);
    if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
    co_return std::move(*got);
}

// Does not wait: it returns a backlogged push if there is one, otherwise whatever poll_frame
// yields.
WsClient::Result<std::optional<WsFrame>> WsClient::poll_push() {
    if (!impl_) co_return std::unexpected(released());
    if (!impl_->backlog.empty()) {
        std::optional<WsFrame> frame(impl_->take_oldest());
        co_return frame;
    }
    auto got = co_await impl_->transport.poll_frame();
    if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
    co_return std::move(*got);
}

// impl_ is moved out first, so the client counts as released even if the close exchange fails.
// Sending the close frame races a timer set close_timeout from now. The || operator cancels
// whichever side loses, and exceptions from either are swallowed. impl is destroyed when the
// coroutine ends.
asio::awaitable<void> WsClient::close() {
    if (!impl_) co_return;
    // Released whatever happens below: dropping the transport closes the socket.
    std::unique_ptr<Impl> impl = std::move(impl_);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline_after(impl->options.close_timeout));
    using namespace asio::experimental::awaitable_operators;
    auto closing = impl->transport.send_close();
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    try {
        auto outcome = co_await (std::move(closing) || std::move(expiry));
        (void)outcome;
    } catch (const std::exception&) {
        // Whether the close went out, failed or was cut short does not matter here.
    }
}

// The catalogue is checked before sending, so a refused query never uses up a sequence number.
WsClient::Result<protocol::QueryReply> WsClient::query_by_code(protocol::WsQueryByCodeRequest request) {
    if (auto refused = rows_unavailable()) co_return std::unexpected(std::move(*refused));
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto reply = co_await recv_query_reply(protocol::CMD_QUERY_BY_CODE, *impl_->catalog);
    co_return reply;
}

// Unlike query_by_code, pushes that arrive before the reply are dropped rather than set aside, and
// there is no limit on how many. match_reply_seq is not consulted either. Only a non-push frame
// other than the reply fails the wait.
WsClient::Result<protocol::QueryReply> WsClient::query_by_code_discarding_pushes(
    protocol::WsQueryByCodeRequest request) {
    if (auto refused = rows_unavailable()) co_return std::unexpected(std::move(*refused));
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    Impl& impl = *impl_;
    const auto deadline = reply_deadline(impl.options);
    for (;;) {
        auto got = co_await receive(impl, deadline, protocol::CMD_QUERY_BY_CODE);
        if (!got) co_return std::unexpected(std::move(got.error()));
        if (got->cmd == protocol::CMD_QUERY_BY_CODE) {
            auto reply = protocol::QueryReply::decode_frame_releasing_payload(std::move(*got), *impl.catalog);
            if (!reply) co_return std::unexpected(ClientError::subscribe(std::move(reply.error())));
            co_return std::move(*reply);
        }
        if (!protocol::is_push_cmd(got->cmd)) {
            co_return std::unexpected(ClientError::unexpected_cmd(protocol::CMD_QUERY_BY_CODE, got->cmd));
        }
    }
}

WsClient::Result<protocol::QueryReply> WsClient::query_by_time_range(protocol::WsQueryByTimeRangeRequest request) {
    if (auto refused = rows_unavailable()) co_return std::unexpected(std::move(*refused));
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto reply = co_await recv_query_reply(protocol::CMD_QUERY_BY_TIME_RANGE, *impl_->catalog);
    co_return reply;
}

WsClient::Result<protocol::QueryReply> WsClient::query_orders(protocol::WsQueryOrdersRequest request) {
    if (auto refused = rows_unavailable()) co_return std::unexpected(std::move(*refused));
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto frame = co_await recv_reply(protocol::CMD_QUERY_ORDERS);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Decodes from the body alone, where the two other row queries hand the whole frame to the
    // decoder.
    auto reply = protocol::QueryReply::decode_releasing_payload(std::move(frame->body), *impl_->catalog);
    if (!reply) co_return std::unexpected(ClientError::subscribe(std::move(reply.error())));
    co_return std::move(*reply);
}

// Needs no catalogue. Works like recv_reply, except that the caller sets the push budget and
// match_reply_seq is not applied. A reply body that fails to decode becomes a Subscribe error.
WsClient::Result<protocol::WsSubscribeReply> WsClient::subscribe(protocol::WsSubscribeRequest request,
                                                                 std::uint32_t push_budget) {
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    Impl& impl = *impl_;
    const auto deadline = reply_deadline(impl.options);
    std::uint64_t set_aside = 0;
    for (;;) {
        auto got = co_await receive(impl, deadline, protocol::CMD_SUBSCRIBE);
        if (!got) co_return std::unexpected(std::move(got.error()));
        const std::uint16_t cmd = got->cmd;
        switch (protocol::match_reply(protocol::CMD_SUBSCRIBE, cmd)) {
            case protocol::FrameMatch::Reply: {
                auto reply = protocol::WsSubscribeReply::decode(got->body);
                if (!reply) co_return std::unexpected(ClientError::subscribe(std::move(reply.error())));
                co_return std::move(*reply);
            }
            case protocol::FrameMatch::SetAside:
                if (!impl.set_aside(std::move(*got))) co_return std::unexpected(ClientError::push_backlog_over_limit());
                // A budget of 0 fails at the first push that is set aside.
                if (++set_aside > push_budget) {
                    co_return std::unexpected(ClientError::unexpected_cmd(protocol::CMD_SUBSCRIBE, cmd));
                }
                break;
            case protocol::FrameMatch::Unexpected:
                co_return std::unexpected(ClientError::unexpected_cmd(protocol::CMD_SUBSCRIBE, cmd));
        }
    }
}

// Success means only that the request was sent; no reply is read here.
WsClient::Result<void> WsClient::unsubscribe(std::string subscription_id) {
    protocol::WsUnsubscribeRequest request;
    request.subscription_id = std::move(subscription_id);
    auto sent = co_await send_request(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::expected<void, ClientError>{};
}

WsClient::Result<protocol::WsQueryUniverseRevReply> WsClient::query_universe_rev() {
    protocol::WsQueryUniverseRevRequest request;
    // Universe replies decode through universe_reply, which maps each MessageError kind to the
    // Universe family's own kind.
    return request_decoded(std::move(request), universe_reply<protocol::WsQueryUniverseRevReply>);
}

WsClient::Result<protocol::WsQueryUniverseMetaReply> WsClient::query_universe_meta(std::uint32_t revision) {
    protocol::WsQueryUniverseMetaRequest request;
    request.revision = revision;
    return request_decoded(std::move(request), universe_reply<protocol::WsQueryUniverseMetaReply>);
}

WsClient::Result<protocol::WsQueryUniverseSeedsReply> WsClient::query_universe_seeds(std::uint32_t revision,
                                                                                     std::string namespace_name,
                                                                                     std::string qualified_name,
                                                                                     std::string market,
                                                                                     std::uint32_t trade_day) {
    protocol::WsQueryUniverseSeedsRequest request;
    request.revision = revision;
    request.namespace_name = std::move(namespace_name);
    request.qualified_name = std::move(qualified_name);
    request.market = std::move(market);
    request.trade_day = trade_day;
    // Seeds are matched by the seq this request was sent with, not by command alone.
    auto seq = co_await send_request(std::move(request));
    if (!seq) co_return std::unexpected(std::move(seq.error()));
    auto frame = co_await recv_reply_by_seq(protocol::CMD_QUERY_UNIVERSE_SEEDS, *seq);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return universe_reply<protocol::WsQueryUniverseSeedsReply>(*frame);
}

// ---- strategy instances and backtests ----

namespace {

// Any kind other than UnexpectedCmd is reported through the nested error's codec error.
BacktestReplyError backtest_error_of(const protocol::MessageError& e) {
    if (e.kind() == protocol::MessageError::Kind::UnexpectedCmd) {
        return BacktestReplyError::unexpected_cmd(e.expected_cmd(), e.got_cmd());
    }
    return BacktestReplyError::codec(e.codec_error());
}

}  // namespace

WsClient::Result<protocol::WsQueryStrategyInstanceReply> WsClient::query_strategy_instances(
    protocol::WsQueryStrategyInstanceRequest request) {
    // Strategy-instance replies report decode failures as codec errors of their family.
    return request_decoded(std::move(request), strategy_reply<protocol::WsQueryStrategyInstanceReply>);
}

WsClient::Result<protocol::WsQueryStrategyInstanceLogReply> WsClient::query_strategy_instance_log(std::string uuid) {
    protocol::WsQueryStrategyInstanceLogRequest request;
    request.uuid = std::move(uuid);
    return request_decoded(std::move(request), strategy_reply<protocol::WsQueryStrategyInstanceLogReply>);
}

WsClient::Result<protocol::WsQueryBackTestProcsReply> WsClient::query_back_test_procs(std::uint32_t session_id,
                                                                                     std::uint64_t cols) {
    protocol::WsQueryBackTestProcsRequest request;
    request.session_id = session_id;
    request.cols = cols;
    return request_decoded(std::move(request), backtest_reply<protocol::WsQueryBackTestProcsReply>);
}

WsClient::Result<protocol::WsQueryBackTestProcLogReply> WsClient::query_back_test_proc_log(
    protocol::WsQueryBackTestProcLogRequest request) {
    // This call and open_back_test_proc_log_stream differ only in the forever flag: 0 here, 1
    // there.
    request.forever = 0;
    return request_decoded(std::move(request), backtest_reply<protocol::WsQueryBackTestProcLogReply>);
}

WsClient::Result<protocol::WsQueryBackTestProcLogReply> WsClient::open_back_test_proc_log_stream(
    protocol::WsQueryBackTestProcLogRequest request) {
    request.forever = 1;
    return request_decoded(std::move(request), backtest_reply<protocol::WsQueryBackTestProcLogReply>);
}

// Waits at most limit for the next frame carrying the proc-log command. The backlog is not
// consulted, and pushes met meanwhile are discarded, not set aside. An empty optional means the
// limit passed; any other non-push command fails the wait. The limit runs from this call,
// independent of options.deadline.
WsClient::Result<std::optional<protocol::WsQueryBackTestProcLogReply>> WsClient::next_back_test_proc_log_chunk(
    Clock::duration limit) {
    if (!impl_) co_return std::unexpected(released());
    const auto deadline = deadline_after(limit);
    for (;;) {
        auto got = co_await impl_->transport.recv_frame_until(deadline);
        if (!got) co_return std::unexpected(ClientError::ws(std::move(got.error())));
        if (!*got) co_return std::nullopt;
        const WsFrame& frame = **got;
        if (frame.cmd == protocol::CMD_AT_QUERY_BACK_TEST_PROC_LOG) {
            auto reply = protocol::WsQueryBackTestProcLogReply::decode_frame(frame);
            if (!reply) co_return std::unexpected(ClientError::backtest(backtest_error_of(reply.error())));
            co_return std::move(*reply);
        }
        if (!protocol::is_push_cmd(frame.cmd)) {
            co_return std::unexpected(ClientError::unexpected_cmd(protocol::CMD_AT_QUERY_BACK_TEST_PROC_LOG, frame.cmd));
        }
    }
}

WsClient::Result<protocol::WsQueryBackTestRelationReply> WsClient::query_back_test_relation(
    std::uint64_t session_id, std::uint32_t ns, std::uint32_t meta_id, std::uint32_t revision, std::string name) {
    protocol::WsQueryBackTestRelationRequest request;
    request.session_id = session_id;
    request.ns = ns;
    request.meta_id = meta_id;
    request.revision = revision;
    request.name = std::move(name);
    return request_decoded(std::move(request), backtest_reply<protocol::WsQueryBackTestRelationReply>);
}

WsClient::Result<protocol::WsDownloadBackTestFileReply> WsClient::download_back_test_file(std::uint32_t session_id,
                                                                                         std::uint32_t worker_no,
                                                                                         std::string log_name) {
    protocol::WsDownloadBackTestFileRequest request;
    request.session_id = session_id;
    request.worker_no = worker_no;
    request.log_name = std::move(log_name);
    return request_decoded(std::move(request), backtest_reply<protocol::WsDownloadBackTestFileReply>);
}

WsClient::Result<protocol::WsQueryCalculateInfoReply> WsClient::query_calculate_info() {
    protocol::WsQueryCalculateInfoRequest request;
    return request_decoded(std::move(request), backtest_reply<protocol::WsQueryCalculateInfoReply>);
}

WsClient::Result<protocol::WsQueryBackTestProfUrlReply> WsClient::query_back_test_prof_url(std::uint32_t session_id,
                                                                                          std::uint32_t worker_no) {
    protocol::WsQueryBackTestProfUrlRequest request;
    request.session_id = session_id;
    request.worker_no = worker_no;
    return request_decoded(std::move(request), backtest_reply<protocol::WsQueryBackTestProfUrlReply>);
}

}  // namespace qel::client

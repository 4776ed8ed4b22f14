/*
 * Builds each client error through named factories and renders it as one line of text. A factory
 * sets the kind and only the fields that kind reads, and message() switches on the kind to pick
 * those fields. A nested error contributes its own message() after a short prefix.
 * ClientError::message also passes every nested text that may come from the server through
 * cut_peer_text, so a single error line does not grow with what the peer sent.
 */
#include "client/client_error.hpp"

#include "client/ws_client.hpp"
#include "protocol/peer_text.hpp"
#include "text/control_chars.hpp"

#include <fmt/format.h>

namespace qel::client {

ConnectionError ConnectionError::io(std::string detail) {
    ConnectionError e(Kind::Io);
    e.detail_ = std::move(detail);
    return e;
}

// frame_ is filled only here, so message() can dereference it without a check for Kind::Frame; no
// other kind reads it.
ConnectionError ConnectionError::frame(protocol::FrameError fe) {
    ConnectionError e(Kind::Frame);
    e.frame_.emplace(std::move(fe));
    return e;
}

// peer_closed and frame_too_large share number_ and are told apart only by kind_.
ConnectionError ConnectionError::peer_closed(std::uint64_t buffered_bytes) {
    ConnectionError e(Kind::PeerClosed);
    e.number_ = buffered_bytes;
    return e;
}

ConnectionError ConnectionError::frame_too_large(std::uint64_t total_len) {
    ConnectionError e(Kind::FrameTooLarge);
    e.number_ = total_len;
    return e;
}

// Each case reads exactly the field its factory set. For example, frame_too_large(70000000)
// renders "frame total_len 70000000 exceeds the safety ceiling".
std::string ConnectionError::message() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("io: {}", detail_);
        case Kind::Frame: return fmt::format("frame: {}", frame_->message());
        case Kind::PeerClosed: return fmt::format("peer closed connection with {} buffered bytes", number_);
        case Kind::FrameTooLarge: return fmt::format("frame total_len {} exceeds the safety ceiling", number_);
    }
    // Reached only if kind_ holds a value outside the enumerators, because every named kind
    // returns inside the switch.
    return "connection error";
}

SchemaInitError SchemaInitError::index_schema_decode(protocol::IndexSchemaError se) {
    SchemaInitError e(Kind::IndexSchemaDecode);
    e.schema_.emplace(std::move(se));
    return e;
}

// Both codes are kept so that message() can show the received command first and the expected one
// second.
SchemaInitError SchemaInitError::unexpected_reply_cmd(std::uint16_t expected, std::uint16_t got) {
    SchemaInitError e(Kind::UnexpectedReplyCmd);
    e.expected_ = expected;
    e.got_ = got;
    return e;
}

SchemaInitError SchemaInitError::frame(protocol::FrameError fe) {
    SchemaInitError e(Kind::Frame);
    e.frame_.emplace(std::move(fe));
    return e;
}

std::string SchemaInitError::message() const {
    switch (kind_) {
        case Kind::IndexSchemaDecode: return fmt::format("index schema: {}", schema_->message());
        case Kind::UnexpectedReplyCmd:
            // Both commands are printed as four lower-case hex digits: got 0x12 with expected
            // 0x300 reads "unexpected reply cmd 0x0012 (expected 0x0300)".
            return fmt::format("unexpected reply cmd 0x{:04x} (expected 0x{:04x})", got_, expected_);
        case Kind::Frame: return fmt::format("frame: {}", frame_->message());
    }
    return "schema init error";
}

QueryError QueryError::unexpected_reply_cmd(std::uint16_t expected, std::uint16_t got) {
    QueryError e(Kind::UnexpectedReplyCmd);
    e.expected_ = expected;
    e.got_ = got;
    return e;
}

// The three library errors share one variant, and message() picks the alternative with std::get
// according to kind_. The factories keep the kind and the alternative in step.
QueryError QueryError::frame(protocol::FrameError fe) {
    QueryError e(Kind::Frame);
    e.nested_ = std::move(fe);
    return e;
}

QueryError QueryError::codec(protocol::CodecError ce) {
    QueryError e(Kind::Codec);
    e.nested_ = std::move(ce);
    return e;
}

QueryError QueryError::index_serializer(protocol::IndexSerializerError ie) {
    QueryError e(Kind::IndexSerializer);
    e.nested_ = std::move(ie);
    return e;
}

// The server text goes into text_, not the variant, which stays monostate for Server and
// UnexpectedReplyCmd.
QueryError QueryError::server(std::string text) {
    QueryError e(Kind::Server);
    e.text_ = std::move(text);
    return e;
}

std::string QueryError::message() const {
    switch (kind_) {
        case Kind::UnexpectedReplyCmd:
            return fmt::format("unexpected reply cmd 0x{:04x} (expected 0x{:04x})", got_, expected_);
        case Kind::Frame: return fmt::format("frame: {}", std::get<protocol::FrameError>(nested_).message());
        case Kind::Codec: return fmt::format("codec: {}", std::get<protocol::CodecError>(nested_).message());
        case Kind::IndexSerializer:
            return fmt::format("index serializer: {}", std::get<protocol::IndexSerializerError>(nested_).message());
        case Kind::Server: return fmt::format("server error: {}", text_);
    }
    return "query error";
}

// Fields a and b mean different things per kind, as the header notes. For UnexpectedCmd, b (the
// command received) is printed before a (the command expected).
std::string detail::ReplyErrorData::message() const {
    switch (kind) {
        case ReplyErrorKind::UnexpectedCmd: return fmt::format("unexpected cmd 0x{:04x} (expected 0x{:04x})", b, a);
        case ReplyErrorKind::Frame: return fmt::format("frame: {}", frame->message());
        case ReplyErrorKind::Codec: return fmt::format("codec: {}", codec->message());
        // InvalidEnumByte puts the value before the field, while InvalidEnum puts the field first:
        // field "side" with value 7 reads "invalid enum side: 7".
        case ReplyErrorKind::InvalidEnumByte: return fmt::format("invalid enum byte {} for field {}", a, text);
        case ReplyErrorKind::InvalidEnum: return fmt::format("invalid enum {}: {}", text, a);
        // Status and code are printed in decimal, with the server's message text last.
        case ReplyErrorKind::Server: return fmt::format("server reported error: status={} code={} msg={}", a, b, text);
        case ReplyErrorKind::IndexSerializerSerialize: return fmt::format("IndexSerializer serialize failed: {}", text);
        case ReplyErrorKind::Snappy: return fmt::format("snappy: {}", text);
    }
    return "reply error";
}

// Joins the texts as a bracketed, comma-separated list, with each one rendered by quote_escaped.
// An empty vector gives "[]".
std::string render_text_noise(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quote_escaped(texts[i]);
    }
    out += "]";
    return out;
}

// Each branch that embeds a nested error's message cuts that inner text with cut_peer_text before
// adding its prefix, so the prefix itself is never cut. The UnexpectedCmd, CatalogNotInitialized,
// PushBudgetExhausted and PushBacklogOverLimit branches hold only fixed text and numbers, and they
// skip the cut.
std::string ClientError::message() const {
    using protocol::cut_peer_text;
    switch (kind_) {
        case Kind::Connection:
            return fmt::format("connection: {}", cut_peer_text(std::get<ConnectionError>(nested_).message()));
        case Kind::SchemaInit:
            return fmt::format("schema init: {}", cut_peer_text(std::get<SchemaInitError>(nested_).message()));
        case Kind::Query: return fmt::format("query: {}", cut_peer_text(std::get<QueryError>(nested_).message()));
        case Kind::Subscribe:
            return fmt::format("subscribe: {}", cut_peer_text(std::get<protocol::MessageError>(nested_).message()));
        case Kind::Ws:
            return fmt::format("ws: {}", cut_peer_text(std::get<protocol::WsTransportError>(nested_).message()));
        // Here cmd_ holds the command received and is printed before expected_.
        case Kind::UnexpectedCmd: return fmt::format("ws unexpected cmd 0x{:04x} (expected 0x{:04x})", cmd_, expected_);
        case Kind::CatalogNotInitialized: return "catalog not initialized \u2014 call init_schema() first";
        case Kind::Auth: return fmt::format("auth: {}", cut_peer_text(std::get<protocol::LoginError>(nested_).message()));
        case Kind::Formula:
            return fmt::format("formula: {}", cut_peer_text(std::get<FormulaReplyError>(nested_).message()));
        case Kind::Universe:
            return fmt::format("universe: {}", cut_peer_text(std::get<UniverseReplyError>(nested_).message()));
        case Kind::Orders: return fmt::format("orders: {}", cut_peer_text(std::get<OrdersReplyError>(nested_).message()));
        case Kind::Account:
            return fmt::format("account: {}", cut_peer_text(std::get<AccountReplyError>(nested_).message()));
        case Kind::ManualTrade:
            return fmt::format("manual_trade: {}", cut_peer_text(std::get<ManualTradeReplyError>(nested_).message()));
        case Kind::StrategyInstance:
            return fmt::format("strategy_instance: {}",
                               cut_peer_text(std::get<StrategyInstanceReplyError>(nested_).message()));
        case Kind::Backtest:
            return fmt::format("backtest: {}", cut_peer_text(std::get<BacktestReplyError>(nested_).message()));
        case Kind::PushBudgetExhausted:
            // Here cmd_ is the command that was awaited, and seq_ is the sequence number of the
            // request whose acknowledgement never came.
            return fmt::format("exhausted push budget waiting for ack on cmd 0x{:04x} seq {}", cmd_, seq_);
        case Kind::HandshakeNoDatadef:
            // The whole rendered list is cut as one string, not each text on its own.
            return fmt::format("ws handshake produced no DATADEF within timeout (text noise: {})",
                               cut_peer_text(render_text_noise(std::get<std::vector<std::string>>(nested_))));
        // The limit is shown in whole MiB by shifting out 20 bits, so a limit that is not a
        // multiple of 1 MiB is rounded down.
        case Kind::PushBacklogOverLimit: return fmt::format("push backlog over {} MiB", PUSH_BACKLOG_BYTES >> 20);
    }
    return "client error";
}

}  // namespace qel::client

/*
 * Organises errors in two levels. The leaf errors cover the connection, the schema handshake,
 * queries and the seven reply families, which all share the ReplyError<F> template. ClientError
 * wraps one of these leaves in a variant chosen by its Kind. Every type is built only through
 * static factories over a private constructor, which pairs each kind with the fields it reads.
 * Accessors such as schema_init_error() or codec_error() require the matching kind() first,
 * because they dereference an optional or call std::get. Requires-clauses make the family-specific
 * factories exist only on the families allowed to raise them.
 */
#pragma once
// The error of every WsClient operation, with the error types it wraps. Each renders one
// fixed text through message(); a wrapped error's text is embedded in the outer one's.

#include "protocol/codec.hpp"
#include "protocol/frame.hpp"
#include "protocol/index_schema.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/rails_auth.hpp"
#include "protocol/ws_transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::client {

// Failures of a raw connection. Kept for the vocabulary of callers; no WsClient operation
// raises them.
class ConnectionError {
public:
    enum class Kind : std::uint8_t { Io, Frame, PeerClosed, FrameTooLarge };

    static ConnectionError io(std::string detail);
    static ConnectionError frame(protocol::FrameError e);
    static ConnectionError peer_closed(std::uint64_t buffered_bytes);
    static ConnectionError frame_too_large(std::uint64_t total_len);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    // Private, so only the four factories create values, each one setting the fields its kind
    // needs.
    explicit ConnectionError(Kind k) : kind_(k) {}

    Kind kind_;
    std::string detail_;
    std::optional<protocol::FrameError> frame_;
    // Holds the buffered byte count for PeerClosed and the frame length for FrameTooLarge; the
    // other kinds leave it 0.
    std::uint64_t number_ = 0;
};

// Why the catalogue of the handshake could not be had.
class SchemaInitError {
public:
    enum class Kind : std::uint8_t { IndexSchemaDecode, UnexpectedReplyCmd, Frame };

    static SchemaInitError index_schema_decode(protocol::IndexSchemaError e);
    static SchemaInitError unexpected_reply_cmd(std::uint16_t expected, std::uint16_t got);
    static SchemaInitError frame(protocol::FrameError e);

    Kind kind() const { return kind_; }
    // Precondition: kind() is IndexSchemaDecode; for any other kind, schema_ is empty.
    const protocol::IndexSchemaError& index_schema_error() const { return *schema_; }  // IndexSchemaDecode
    std::string message() const;

private:
    explicit SchemaInitError(Kind k) : kind_(k) {}

    Kind kind_;
    std::optional<protocol::IndexSchemaError> schema_;
    // Set only for Kind::Frame. expected_ and got_ are set only for UnexpectedReplyCmd.
    std::optional<protocol::FrameError> frame_;
    std::uint16_t expected_ = 0;
    std::uint16_t got_ = 0;
};

// Failure of a row query: a reply with the wrong command, a frame, codec or serializer error from
// the protocol layer, or an error text from the server.
class QueryError {
public:
    enum class Kind : std::uint8_t { UnexpectedReplyCmd, Frame, Codec, IndexSerializer, Server };

    static QueryError unexpected_reply_cmd(std::uint16_t expected, std::uint16_t got);
    static QueryError frame(protocol::FrameError e);
    static QueryError codec(protocol::CodecError e);
    static QueryError index_serializer(protocol::IndexSerializerError e);
    static QueryError server(std::string text);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    explicit QueryError(Kind k) : kind_(k) {}

    Kind kind_;
    // Holds monostate for UnexpectedReplyCmd and Server; for the other kinds it holds the
    // alternative matching kind_.
    std::variant<std::monostate, protocol::FrameError, protocol::CodecError, protocol::IndexSerializerError> nested_;
    std::string text_;
    std::uint16_t expected_ = 0;
    std::uint16_t got_ = 0;
};

// The reply errors of the strategy, formula, order, account, manual-trade, universe and
// backtest replies share their shape; each family admits only its own kinds.
enum class ReplyFamily : std::uint8_t { StrategyInstance, Formula, Orders, Account, ManualTrade, Universe, Backtest };

// Any family can raise the first three kinds and Server. The commented kinds are limited to the
// listed families by the requires-clauses on ReplyError's factories.
enum class ReplyErrorKind : std::uint8_t {
    UnexpectedCmd,
    Frame,
    Codec,
    InvalidEnumByte,           // Orders, Account, ManualTrade
    InvalidEnum,               // Backtest
    Server,
    IndexSerializerSerialize,  // Universe
    Snappy,                    // Universe
};

namespace detail {
// The single storage shape behind every ReplyError family, so that message() is written only once.
// Which fields carry meaning depends on kind.
struct ReplyErrorData {
    ReplyErrorKind kind = ReplyErrorKind::UnexpectedCmd;
    std::uint32_t a = 0;  // UnexpectedCmd: expected; Server: status; InvalidEnum*: the value
    std::uint32_t b = 0;  // UnexpectedCmd: got; Server: code
    std::string text;     // Server: msg; InvalidEnum*: field name; the two Universe kinds: detail
    // frame is filled only for Frame and codec only for Codec; every other kind leaves both empty.
    std::optional<protocol::FrameError> frame;
    std::optional<protocol::CodecError> codec;

    std::string message() const;
};
}  // namespace detail

// The family is a compile-time tag, so OrdersReplyError and AccountReplyError are distinct types
// even though they hold identical data. This lets ClientError's variant hold each family as its
// own alternative.
template <ReplyFamily F>
class ReplyError {
    // True for the families whose replies carry enum values as single bytes; it gates
    // invalid_enum_byte below.
    static constexpr bool kEnumByte =
        F == ReplyFamily::Orders || F == ReplyFamily::Account || F == ReplyFamily::ManualTrade;

public:
    static ReplyError unexpected_cmd(std::uint16_t expected, std::uint16_t got) {
        // The aggregate fields are in the order kind, a, b, text, frame, codec, so here a is the
        // expected command and b the one received.
        return ReplyError({ReplyErrorKind::UnexpectedCmd, expected, got, {}, {}, {}});
    }
    static ReplyError frame(protocol::FrameError e) {
        return ReplyError({ReplyErrorKind::Frame, 0, 0, {}, std::move(e), {}});
    }
    static ReplyError codec(protocol::CodecError e) {
        return ReplyError({ReplyErrorKind::Codec, 0, 0, {}, {}, std::move(e)});
    }
    static ReplyError server(std::uint32_t status, std::uint32_t code, std::string msg) {
        return ReplyError({ReplyErrorKind::Server, status, code, std::move(msg), {}, {}});
    }
    // Exists only when kEnumByte holds, so calling it on FormulaReplyError, for example, does not
    // compile.
    static ReplyError invalid_enum_byte(std::uint8_t value, std::string field)
        requires kEnumByte
    {
        return ReplyError({ReplyErrorKind::InvalidEnumByte, value, 0, std::move(field), {}, {}});
    }
    // Takes the field before the value, the reverse of invalid_enum_byte, but stores them the same
    // way: the value in a and the field in text.
    static ReplyError invalid_enum(std::string field, std::uint8_t value)
        requires(F == ReplyFamily::Backtest)
    {
        return ReplyError({ReplyErrorKind::InvalidEnum, value, 0, std::move(field), {}, {}});
    }
    // Available only for Universe; both this factory and snappy keep their detail as text.
    static ReplyError index_serializer_serialize(std::string detail)
        requires(F == ReplyFamily::Universe)
    {
        return ReplyError({ReplyErrorKind::IndexSerializerSerialize, 0, 0, std::move(detail), {}, {}});
    }
    static ReplyError snappy(std::string detail)
        requires(F == ReplyFamily::Universe)
    {
        return ReplyError({ReplyErrorKind::Snappy, 0, 0, std::move(detail), {}, {}});
    }

    ReplyErrorKind kind() const { return data_.kind; }
    // Precondition: kind() is Codec; otherwise the optional is empty.
    const protocol::CodecError& codec_error() const { return *data_.codec; }  // Codec
    std::string message() const { return data_.message(); }

private:
    explicit ReplyError(detail::ReplyErrorData d) : data_(std::move(d)) {}

    detail::ReplyErrorData data_;
};

using StrategyInstanceReplyError = ReplyError<ReplyFamily::StrategyInstance>;
using FormulaReplyError = ReplyError<ReplyFamily::Formula>;
using OrdersReplyError = ReplyError<ReplyFamily::Orders>;
using AccountReplyError = ReplyError<ReplyFamily::Account>;
using ManualTradeReplyError = ReplyError<ReplyFamily::ManualTrade>;
using UniverseReplyError = ReplyError<ReplyFamily::Universe>;
using BacktestReplyError = ReplyError<ReplyFamily::Backtest>;

// The one error type that WsClient operations return. kind_ selects which alternative of nested_
// is live and which of the three number fields mean anything.
class ClientError {
public:
    enum class Kind : std::uint8_t {
        Connection,
        SchemaInit,
        Query,
        Subscribe,  // a reply body that did not decode (MessageError)
        Ws,
        UnexpectedCmd,
        CatalogNotInitialized,
        Auth,
        Formula,
        Universe,
        Orders,
        Account,
        ManualTrade,
        StrategyInstance,
        Backtest,
        PushBudgetExhausted,
        HandshakeNoDatadef,
        PushBacklogOverLimit,  // more than PUSH_BACKLOG_BYTES of pushes set aside
    };

    // Each factory pairs one Kind with one variant alternative; the kinds without a nested error
    // store monostate.
    static ClientError connection(ConnectionError e) { return {Kind::Connection, std::move(e)}; }
    static ClientError schema_init(SchemaInitError e) { return {Kind::SchemaInit, std::move(e)}; }
    static ClientError query(QueryError e) { return {Kind::Query, std::move(e)}; }
    static ClientError subscribe(protocol::MessageError e) { return {Kind::Subscribe, std::move(e)}; }
    static ClientError ws(protocol::WsTransportError e) { return {Kind::Ws, std::move(e)}; }
    static ClientError unexpected_cmd(std::uint16_t expected, std::uint16_t got) {
        // expected_ and cmd_ are set after construction, because the private constructor takes
        // only the kind and the payload.
        ClientError out{Kind::UnexpectedCmd, std::monostate{}};
        out.expected_ = expected;
        out.cmd_ = got;
        return out;
    }
    static ClientError catalog_not_initialized() { return {Kind::CatalogNotInitialized, std::monostate{}}; }
    static ClientError auth(protocol::LoginError e) { return {Kind::Auth, std::move(e)}; }
    static ClientError formula(FormulaReplyError e) { return {Kind::Formula, std::move(e)}; }
    static ClientError universe(UniverseReplyError e) { return {Kind::Universe, std::move(e)}; }
    static ClientError orders(OrdersReplyError e) { return {Kind::Orders, std::move(e)}; }
    static ClientError account(AccountReplyError e) { return {Kind::Account, std::move(e)}; }
    static ClientError manual_trade(ManualTradeReplyError e) { return {Kind::ManualTrade, std::move(e)}; }
    static ClientError strategy_instance(StrategyInstanceReplyError e) {
        return {Kind::StrategyInstance, std::move(e)};
    }
    static ClientError backtest(BacktestReplyError e) { return {Kind::Backtest, std::move(e)}; }
    // Reuses cmd_ for the command awaited, and seq_ holds the sequence number of the request.
    static ClientError push_budget_exhausted(std::uint32_t seq, std::uint16_t cmd) {
        ClientError out{Kind::PushBudgetExhausted, std::monostate{}};
        out.seq_ = seq;
        out.cmd_ = cmd;
        return out;
    }
    static ClientError handshake_no_datadef(std::vector<std::string> text_noise) {
        return {Kind::HandshakeNoDatadef, std::move(text_noise)};
    }
    static ClientError push_backlog_over_limit() { return {Kind::PushBacklogOverLimit, std::monostate{}}; }

    Kind kind() const { return kind_; }
    std::uint16_t expected_cmd() const { return expected_; }  // UnexpectedCmd
    // UnexpectedCmd: the command received; PushBudgetExhausted: the command awaited.
    std::uint16_t cmd() const { return cmd_; }
    std::uint32_t seq() const { return seq_; }  // PushBudgetExhausted
    // These accessors use std::get, which throws std::bad_variant_access when kind() names a
    // different payload, so check kind() first.
    const protocol::WsTransportError& ws_error() const { return std::get<protocol::WsTransportError>(nested_); }
    const SchemaInitError& schema_init_error() const { return std::get<SchemaInitError>(nested_); }
    const protocol::MessageError& message_error() const { return std::get<protocol::MessageError>(nested_); }
    const UniverseReplyError& universe_error() const { return std::get<UniverseReplyError>(nested_); }
    const std::vector<std::string>& text_noise() const { return std::get<std::vector<std::string>>(nested_); }

    // Text a peer sent (server messages, text noise, library texts quoting them) is cut at
    // 1 KiB in here, so the message stays short whatever the server sends.
    std::string message() const;

private:
    using Nested = std::variant<std::monostate, ConnectionError, SchemaInitError, QueryError, protocol::MessageError,
                                protocol::WsTransportError, protocol::LoginError, FormulaReplyError,
                                UniverseReplyError, OrdersReplyError, AccountReplyError, ManualTradeReplyError,
                                StrategyInstanceReplyError, BacktestReplyError, std::vector<std::string>>;

    // Private, so the kind and its payload can only be paired through the factories above.
    ClientError(Kind k, Nested nested) : kind_(k), nested_(std::move(nested)) {}

    Kind kind_;
    Nested nested_;
    // expected_ is meaningful only for UnexpectedCmd, cmd_ for UnexpectedCmd and
    // PushBudgetExhausted, and seq_ only for PushBudgetExhausted; otherwise they stay 0.
    std::uint16_t expected_ = 0;
    std::uint16_t cmd_ = 0;
    std::uint32_t seq_ = 0;
};

// The text noise as HandshakeNoDatadef shows it: ["a", "b\n"], each text quoted with '"',
// '\' and control characters escaped.
std::string render_text_noise(const std::vector<std::string>& texts);

}  // namespace qel::client

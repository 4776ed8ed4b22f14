/*
 * Checks the text that each ClientError kind renders through message(), how text noise from a
 * failed handshake is quoted, and which noise counts as transient. Each test is a table of inputs
 * and expected results run in one loop, so a new case is a new row. The expected strings are
 * exact, so any change in wording, hex width or length cap shows up here.
 */
#include "client/client_error.hpp"
#include "client/ws_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::client {
namespace {

using protocol::CodecError;
using protocol::FrameError;
using protocol::WsTransportError;

// Command codes print as at least four lowercase hex digits (0x10 becomes 0x0010), while enum
// values print without padding (0x9). A nested error keeps its own prefix after the outer one, as
// in "schema init: index schema: codec:".
TEST(ClientError, EveryKindRendersItsFixedText) {
    const struct {
        ClientError error;
        std::string text;
    } cases[] = {
        {ClientError::connection(ConnectionError::io("broken pipe")), "connection: io: broken pipe"},
        {ClientError::connection(ConnectionError::frame(FrameError::bad_magic(0x1234))),
         "connection: frame: bad magic 0x00001234 (expected 0x75f4c465)"},
        {ClientError::connection(ConnectionError::peer_closed(12)),
         "connection: peer closed connection with 12 buffered bytes"},
        {ClientError::connection(ConnectionError::frame_too_large(99)),
         "connection: frame total_len 99 exceeds the safety ceiling"},
        {ClientError::schema_init(SchemaInitError::index_schema_decode(
             protocol::IndexSchemaError::codec(CodecError::unknown_enum_value(9)))),
         "schema init: index schema: codec: unknown enum value 0x9"},
        {ClientError::schema_init(SchemaInitError::unexpected_reply_cmd(0x6668, 0x5006)),
         "schema init: unexpected reply cmd 0x5006 (expected 0x6668)"},
        {ClientError::schema_init(SchemaInitError::frame(FrameError::total_len_too_small(3))),
         "schema init: frame: total_len 3 is smaller than header length (8)"},
        {ClientError::query(QueryError::unexpected_reply_cmd(0x5006, 0x10)),
         "query: unexpected reply cmd 0x0010 (expected 0x5006)"},
        {ClientError::query(QueryError::codec(CodecError::unexpected_end(4))),
         "query: codec: unexpected end of input: needed 4 more bytes"},
        {ClientError::query(QueryError::index_serializer(protocol::IndexSerializerError::unknown_schema(1, 999))),
         "query: index serializer: unknown schema: namespace=1 meta_id=999"},
        {ClientError::query(QueryError::server("busy")), "query: server error: busy"},
        {ClientError::subscribe(protocol::MessageError::codec(CodecError::invalid_utf8())),
         "subscribe: codec: invalid utf-8 in string field"},
        {ClientError::ws(WsTransportError::closed()), "ws: ws closed by peer"},
        {ClientError::unexpected_cmd(0x5006, 0x5010), "ws unexpected cmd 0x5010 (expected 0x5006)"},
        {ClientError::unexpected_cmd(0x500D, 0x22), "ws unexpected cmd 0x0022 (expected 0x500d)"},
        {ClientError::catalog_not_initialized(), "catalog not initialized \u2014 call init_schema() first"},
        {ClientError::auth(protocol::LoginError::transport("refused")),
         "auth: " + protocol::LoginError::transport("refused").message()},
        {ClientError::formula(FormulaReplyError::unexpected_cmd(0x5040, 0x5041)),
         "formula: unexpected cmd 0x5041 (expected 0x5040)"},
        {ClientError::universe(UniverseReplyError::codec(CodecError::unexpected_end(2))),
         "universe: codec: unexpected end of input: needed 2 more bytes"},
        {ClientError::universe(UniverseReplyError::index_serializer_serialize("no rows")),
         "universe: IndexSerializer serialize failed: no rows"},
        {ClientError::universe(UniverseReplyError::snappy("corrupt")), "universe: snappy: corrupt"},
        {ClientError::orders(OrdersReplyError::invalid_enum_byte(7, "side")),
         "orders: invalid enum byte 7 for field side"},
        {ClientError::account(AccountReplyError::server(1, 2, "no account")),
         "account: server reported error: status=1 code=2 msg=no account"},
        {ClientError::manual_trade(ManualTradeReplyError::frame(FrameError::incomplete_body(20, 4))),
         "manual_trade: frame: incomplete body: need 20 bytes, got 4"},
        {ClientError::strategy_instance(StrategyInstanceReplyError::codec(CodecError::unexpected_end(1))),
         "strategy_instance: codec: unexpected end of input: needed 1 more bytes"},
        {ClientError::backtest(BacktestReplyError::invalid_enum("state", 9)), "backtest: invalid enum state: 9"},
        {ClientError::push_budget_exhausted(42, 0x5005), "exhausted push budget waiting for ack on cmd 0x5005 seq 42"},
        {ClientError::handshake_no_datadef({}), "ws handshake produced no DATADEF within timeout (text noise: [])"},
        {ClientError::handshake_no_datadef({"NO HANDSHAKE", "x"}),
         R"(ws handshake produced no DATADEF within timeout (text noise: ["NO HANDSHAKE", "x"]))"},
        {ClientError::push_backlog_over_limit(), "push backlog over 64 MiB"},
        {ClientError::ws(qel::protocol::WsTransportError::peer_silent("60 s")), "ws: peer silent for 60 s"},
        {ClientError::ws(qel::protocol::WsTransportError::peer_stalled("60 s")), "ws: peer stalled mid-message for 60 s"},
        // What a server sends is quoted 1 KiB at most.
        {ClientError::backtest(BacktestReplyError::server(1, 2, std::string(3000, 'm'))),
         "backtest: server reported error: status=1 code=2 msg=" + std::string(1024 - 43, 'm') + "\u2026 (3043 bytes)"},
        {ClientError::handshake_no_datadef({std::string(2000, 'n')}),
         "ws handshake produced no DATADEF within timeout (text noise: [\"" + std::string(1022, 'n') +
             "\u2026 (2004 bytes))"},
    };
    // Quoted server text is capped at 1024 bytes. For the 3000-char msg, the text after "backtest:
    // " is 43 bytes of status fields plus 3000, 3043 in all, so 43 plus 981 m's are kept, then an
    // ellipsis and the full length. The noise list ["…"] of 2000 n's is 2004 bytes, and the cap
    // keeps [" and 1022 n's.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(ClientError, TextNoiseIsQuotedWithQuotesBackslashesAndControlsEscaped) {
    const struct {
        std::vector<std::string> texts;
        std::string rendered;
    } cases[] = {
        {{}, "[]"},
        {{""}, R"([""])"},
        {{R"({"error":"INVALID_TOKEN_ERROR"})"}, R"(["{\"error\":\"INVALID_TOKEN_ERROR\"}"])"},
        {{"a\\b"}, R"(["a\\b"])"},
        {{"line\nnext\r\ttab"}, R"(["line\nnext\r\ttab"])"},
        {{std::string("nul\0", 4), "\x1b[31m", "del\x7f"}, R"(["nul\0", "\u{1b}[31m", "del\u{7f}"])"},
        // C1 control U+009B (CSI) in its two-byte form; other non-ASCII text is kept as is.
        {{"\xc2\x9b" "2J", "caf\xc3\xa9 \xe2\x80\x94"}, "[\"\\u{9b}2J\", \"caf\xc3\xa9 \xe2\x80\x94\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_text_noise(c.texts), c.rendered);
}

// Per these rows, a list is transient when some text contains "NO HANDSHAKE" anywhere, with exact
// case, and no text names INVALID_TOKEN_ERROR or EXPIRE_TOKEN_ERROR, in either order. An empty
// list is not transient.
TEST(TransientHandshakeNoise, OnlyNoHandshakeWithoutATokenRefusalIsTransient) {
    const struct {
        std::vector<std::string> texts;
        bool transient;
    } cases[] = {
        {{}, false},
        {{"NO HANDSHAKE"}, true},
        {{"server says: NO HANDSHAKE yet"}, true},
        {{"hello", "NO HANDSHAKE"}, true},
        {{"NO HANDSHAKE", R"({"err":"INVALID_TOKEN_ERROR"})"}, false},
        {{"EXPIRE_TOKEN_ERROR", "NO HANDSHAKE"}, false},
        {{"no handshake"}, false},  // case-sensitive
        {{"hello"}, false},
        {{"INVALID_TOKEN_ERROR"}, false},
    };
    for (const auto& c : cases) {
        // The rendered noise is streamed with each failure so the failing row can be identified.
        EXPECT_EQ(is_transient_handshake_noise(c.texts), c.transient) << render_text_noise(c.texts);
    }
}

}  // namespace
}  // namespace qel::client

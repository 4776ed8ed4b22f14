/*
 * Drives WsClient over real sockets against FakeVantrel, a scripted server whose handlers answer
 * each request command with frames, texts, pauses, raw bytes or closes, and which records the
 * connections, texts and requests it saw. Each test runs the client inside a coroutine through
 * run_async, checks the result, the push backlog and the seq counter, and then inspects the fake's
 * record once the coroutine has ended. The groups cover the handshake and its retries, reply waits
 * and their push budgets, the exact bytes of each request, closing, and peers that fall silent,
 * flood the client or break the WebSocket protocol.
 */
#include "fakes/run_async.hpp"
#include "client/ws_client.hpp"
#include "client_support.hpp"

#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace fk = qel::fakes;
using namespace std::chrono_literals;
using fk::FakeAction;
using fk::FakeRequest;
using fk::FakeScript;
using fk::FakeVantrel;
using qel::client::ClientError;
using qel::client::ClientOptions;
using qel::client::WsClient;
using qel::protocol::Bytes;
using qel::protocol::WsFrame;

namespace {

using Clock = std::chrono::steady_clock;

// Copies the characters of s as bytes, for bodies and blobs written as text.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

using qel::test::hex;
using qel::test::to_hex;

using fk::frame;

// One schema: ns 1, meta 7, close (Double, 2 places) and volume (Int64).
std::vector<fk::SchemaSpec> sample_schemas() {
    return {fk::schema(1, 7, "global::SampleQuote", {fk::field("close", 2, 2), fk::field("volume", 7)})};
}

// The catalogue frame the handshake waits for: command 0x6668 with seq 0 and the sample schema.
WsFrame datadef() { return frame(0x6668, 0, fk::catalog_body(sample_schemas())); }

// A data reply with one row per close value, echoing the request's seq.
Bytes data_reply_body(std::uint32_t seq, const std::vector<std::int64_t>& closes) {
    // Row time tags start at 1704412800000 and step 86400000 ms apart, each row in SSE 600000 with
    // volume 100 + i. A close is the raw integer of a two-place Double, so 12345 decodes as
    // 123.45. The rows form one batch for ns 1 and meta 7, compressed with Snappy and placed
    // behind a reply header whose message is "ok".
    std::vector<fk::RowSpec> rows;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        rows.push_back(fk::row(1704412800000 + i * 86400000, "SSE", "600000",
                               {fk::cell::Double{closes[i]}, fk::cell::Int64{static_cast<std::int64_t>(100 + i)}}));
    }
    const auto payload = fk::snappy_block(fk::index_payload({fk::batch(1, 7, 2, rows)}));
    return fk::query_reply_body({.seq = seq, .status = 0, .code = 0, .msg = "ok"}, "", {}, payload);
}

// Short pauses keep the failure cases quick; the handshake bound stays loose enough that a loaded
// machine (sanitizers, two cores, tests in parallel) never turns a success into a time-out.
using qel::client::testing::fast_options;

using qel::fakes::run_async;

// ASSERT_* returns, which a coroutine cannot; these fail the test and end the coroutine.
#define CO_ASSERT_TRUE(cond)                       \
    do {                                           \
        if (!(cond)) {                             \
            ADD_FAILURE() << "failed: " #cond;     \
            co_return;                             \
        }                                          \
    } while (0)
#define CO_ASSERT_EQ(a, b)      \
    do {                        \
        EXPECT_EQ(a, b);        \
        if (!((a) == (b))) co_return; \
    } while (0)
#define CO_ASSERT_NE(a, b)      \
    do {                        \
        EXPECT_NE(a, b);        \
        if ((a) == (b)) co_return; \
    } while (0)

// Unwraps a result or throws with the error's text, the same as value() in client_support.
template <class T>
T ok(std::expected<T, ClientError> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().message());
    return std::move(*r);
}

// The template cannot serve std::expected<void, ClientError>, which has no value to move out, so
// this overload covers calls such as unsubscribe.
void ok(std::expected<void, ClientError> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().message());
}

using qel::client::testing::connected;
using qel::client::testing::error_text;

// A by-code query for one day of daily data: the two time tags differ by 86400000 ms and the
// granularity is 86400.
qel::protocol::WsQueryByCodeRequest by_code() {
    qel::protocol::WsQueryByCodeRequest r;
    r.namespace_name = "global";
    r.qualified_name = "SampleQuote";
    r.market = "SSE";
    r.code = "600000";
    r.from_time_tag = 1704412800000;
    r.to_time_tag = 1704499200000;
    r.granularity = 86400;
    return r;
}

// Encodes a reply header alone, which is the whole body of a bare acknowledgement.
Bytes header(std::uint32_t seq, std::uint32_t status = 0, std::uint32_t code = 0, std::string msg = "") {
    return fk::reply_header({.seq = seq, .status = status, .code = code, .msg = std::move(msg)});
}

// The first value column of a row, which is the close in the sample schema, read as a double.
double close_of(const qel::protocol::IndexRow& row) { return row.value(0).as_double().value(); }

}  // namespace

// ---- handshake ---------------------------------------------------------------------------

TEST(WsClientHandshake, AuthenticatesAndKeepsTheCatalogueAndTheTokenAsGiven) {
    FakeVantrel fake;
    // The fake answers the handshake with this catalogue. Requests after the handshake are
    // answered by the handlers registered per command.
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    fake.on_request(0x5006, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {12345})))};
    });
    const std::string token = "a\"b\\c";
    run_async([&]() -> asio::awaitable<void> {
        auto client = ok(co_await WsClient::connect(fake.url(), token, false, fast_options()));
        // No request has been sent yet, so the counter is still 0. The first query then uses seq
        // 1.
        EXPECT_EQ(client.seq(), 0u);
        EXPECT_EQ(client.token(), token);
        CO_ASSERT_TRUE(client.has_catalog());
        const auto* schema = client.catalog().find(1, 7);
        CO_ASSERT_NE(schema, nullptr);
        EXPECT_EQ(schema->name, "global::SampleQuote");
        EXPECT_TRUE(client.push_backlog().empty());

        auto reply = ok(co_await client.query_by_code(by_code()));
        EXPECT_EQ(reply.header.seq, 1u);
        CO_ASSERT_EQ(reply.rows.size(), 1u);
        EXPECT_DOUBLE_EQ(close_of(reply.rows[0]), 123.45);
    });
    const auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 1u);
    // The authentication text replaces '"' and '\' of the token; request bodies carry it as given.
    EXPECT_EQ(conns[0].texts.at(0), R"({"cmd":20512,"seq":1,"token":"a_b_c","protocol":1})");
    ASSERT_EQ(conns[0].frames.size(), 1u);
    // Body bytes 4 to 13 skip the seq. They hold the token's length 5 and its five bytes,
    // unchanged, unlike the sanitised auth text.
    EXPECT_EQ(to_hex(Bytes(conns[0].frames[0].body.begin() + 4, conns[0].frames[0].body.begin() + 13)),
              "00000005" "6122625c63");
}

TEST(WsClientHandshake, FailuresGiveTheirTextAndOnlyTransientNoiseIsRetried) {
    // A catalogue whose volume field has type 9, which the schema decoder does not know.
    const std::string datadef_bad_type = [] {
        auto schemas = sample_schemas();
        schemas[0].fields[1].type = 9;
        const auto body = fk::catalog_body(schemas);
        return std::string(body.begin(), body.end());
    }();
    const struct {
        const char* name;
        FakeScript auth;
        std::string text;
        std::size_t connections;
    } cases[] = {
        {"peer closes", {FakeAction::close()}, "ws: ws closed by peer", 1},
        {"silence", {}, "ws handshake produced no DATADEF within timeout (text noise: [])", 1},
        {"only transient noise",
         {FakeAction::text("NO HANDSHAKE")},
         R"(ws handshake produced no DATADEF within timeout (text noise: ["NO HANDSHAKE"]))",
         3},
        {"refused token",
         {FakeAction::text("NO HANDSHAKE"), FakeAction::text(R"({"error":"INVALID_TOKEN_ERROR"})")},
         R"(ws handshake produced no DATADEF within timeout (text noise: )"
         R"(["NO HANDSHAKE", "{\"error\":\"INVALID_TOKEN_ERROR\"}"]))",
         1},
        {"expired token",
         {FakeAction::text("EXPIRE_TOKEN_ERROR NO HANDSHAKE")},
         R"(ws handshake produced no DATADEF within timeout (text noise: ["EXPIRE_TOKEN_ERROR NO HANDSHAKE"]))",
         1},
        {"unrelated command", {FakeAction::frame(frame(0x5010, 1))}, "ws unexpected cmd 0x5010 (expected 0x6668)", 1},
        {"bad catalogue field type",
         {FakeAction::frame(frame(0x6668, 0, bytes(datadef_bad_type)))},
         "schema init: index schema: codec: unknown enum value 0x9",
         1},
        {"truncated catalogue",
         {FakeAction::frame(frame(0x6668, 0, fk::snappy_block(hex("00000001 0001"))))},
         "schema init: index schema: codec: unexpected end of input: needed 4 more bytes",
         1},
    };
    // Every row gets its own fake. Only transient noise is retried: fast_options leaves
    // max_attempts at its default, which the three connections of that row show allows three
    // tries.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVantrel fake;
        fake.on_auth(c.auth);
        run_async([&]() -> asio::awaitable<void> {
            auto made = co_await WsClient::connect(fake.url(), "tok", false, fast_options());
            EXPECT_EQ(error_text(made), c.text);
        });
        // Counted after run_async returns, once every attempt of the row is over.
        EXPECT_EQ(fake.connection_count(), c.connections);
    }
}

TEST(WsClientHandshake, TransientNoiseIsRetriedWithADoublingPause) {
    FakeVantrel fake;
    // The first two connections see only noise, the third gets its catalogue.
    fake.on_auth([](const fk::FakeAuth& auth) {
        // Connections 0 and 1 get noise tagged with their number. From connection 2 on, the
        // catalogue is sent.
        if (auth.connection < 2) return FakeScript{FakeAction::text("NO HANDSHAKE " + std::to_string(auth.connection))};
        return FakeScript{FakeAction::frame(datadef())};
    });
    auto options = fast_options();
    options.retry_delay = 40ms;
    options.handshake_timeout = 300ms;
    run_async([&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        // The handshake timeout applies per connection, so each noisy connection costs its full
        // 300 ms. Adding the two pauses gives the 720 ms lower bound.
        auto client = ok(co_await WsClient::connect(fake.url(), "tok", false, options));
        // Two handshake waits, then pauses of 40 ms and 80 ms.
        EXPECT_GE(Clock::now() - start, 2 * 300ms + 40ms + 80ms);
        EXPECT_NE(client.catalog().find(1, 7), nullptr);
    });
    EXPECT_EQ(fake.connection_count(), 3u);
}

TEST(WsClientHandshake, AttemptCountIsAnOption) {
    FakeVantrel fake;
    fake.on_auth(FakeScript{FakeAction::text("NO HANDSHAKE")});
    auto options = fast_options();
    run_async([&]() -> asio::awaitable<void> {
        options.max_attempts = 1;
        auto once = co_await WsClient::connect(fake.url(), "tok", false, options);
        EXPECT_EQ(error_text(once),
                  R"(ws handshake produced no DATADEF within timeout (text noise: ["NO HANDSHAKE"]))");
        // With max_attempts 0 no connection is made. The error lists no noise, and the fake's
        // count stays at the 1 from the first call.
        options.max_attempts = 0;
        auto never = co_await WsClient::connect(fake.url(), "tok", false, options);
        EXPECT_EQ(error_text(never), "ws handshake produced no DATADEF within timeout (text noise: [])");
    });
    EXPECT_EQ(fake.connection_count(), 1u);
}

TEST(WsClientHandshake, UnreachableServerIsAHandshakeError) {
    asio::io_context probe;
    // Binding port 0 gets a free port from the system, so connecting after the close is refused.
    asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();  // nothing listens there any more
    run_async([&]() -> asio::awaitable<void> {
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
        auto made = co_await WsClient::connect(url, "tok", false, fast_options());
        EXPECT_TRUE(error_text(made).starts_with("ws: ws handshake failed: ")) << error_text(made);
    });
}


TEST(WsClientHandshake, ConnectTimeoutBoundsAPeerThatNeverAnswersTheUpgrade) {
    // The kernel completes the TCP handshake for the listening socket; nobody ever reads the
    // upgrade request.
    asio::io_context server;
    asio::ip::tcp::acceptor acceptor(server, {asio::ip::make_address("127.0.0.1"), 0});
    const auto url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    auto options = fast_options();
    // The TCP connect succeeds but the upgrade reply never comes. Only connect_timeout ends the
    // wait, after at least 200 ms.
    options.connect_timeout = 200ms;
    run_async([&]() -> asio::awaitable<void> {
        const auto start = Clock::now();
        auto made = co_await WsClient::connect(url, "tok", false, options);
        EXPECT_GE(Clock::now() - start, 200ms);
        EXPECT_EQ(error_text(made), "ws: ws handshake failed: The socket was closed due to a timeout");
    });
}
TEST(WsClientHandshake, PushesDuringTheHandshakeAreSetAsideAndReadFirst) {
    FakeVantrel fake;
    // Pushes come before the catalogue, two of them in one action. The text is noise and is not
    // kept, so three frames end up in the backlog, in arrival order.
    fake.on_auth(FakeScript{FakeAction::frame(frame(0x5022, 11, bytes("a"))), FakeAction::text("hello"),
                            FakeAction::frames({frame(0x500E, 12, bytes("b")), frame(0x5005, 13, bytes("c"))}),
                            FakeAction::frame(datadef())});
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        EXPECT_EQ(client.push_backlog().size(), 3u);
        EXPECT_EQ(ok(co_await client.next_push()), frame(0x5022, 11, bytes("a")));
        EXPECT_EQ(ok(co_await client.next_push()), frame(0x500E, 12, bytes("b")));
        EXPECT_EQ(ok(co_await client.next_push()), frame(0x5005, 13, bytes("c")));
        EXPECT_TRUE(client.push_backlog().empty());

        // With the backlog empty, the next frame from the connection, whatever its command.
        EXPECT_TRUE(fake.push({FakeAction::frame(frame(0x5010, 14))}));
        EXPECT_EQ(ok(co_await client.next_push()), frame(0x5010, 14));
        // A deadline that passes with nothing read gives an empty optional, not an error.
        auto none = ok(co_await client.next_push_until(Clock::now() + 30ms));
        EXPECT_FALSE(none.has_value());
    });
}

TEST(WsClientHandshake, PollTakesTheBacklogFirstAndNeverWaits) {
    FakeVantrel fake;
    fake.on_auth(FakeScript{FakeAction::frame(frame(0x5022, 11, bytes("a"))), FakeAction::frame(frame(0x500E, 12)),
                            FakeAction::frame(datadef())});
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        // poll_push hands out the backlog in order, then returns nullopt instead of waiting for
        // the peer.
        EXPECT_EQ(ok(co_await client.poll_push()), std::optional<WsFrame>(frame(0x5022, 11, bytes("a"))));
        EXPECT_EQ(ok(co_await client.poll_push()), std::optional<WsFrame>(frame(0x500E, 12)));
        EXPECT_EQ(ok(co_await client.poll_push()), std::nullopt);  // the peer sent nothing more

        EXPECT_TRUE(fake.push({FakeAction::frame(frame(0x5022, 13))}));
        EXPECT_EQ(ok(co_await client.next_push()), frame(0x5022, 13));
        // After the client's own close, polling reports the connection as closed.
        co_await client.close();
        EXPECT_EQ(error_text(co_await client.poll_push()), "ws: ws closed by peer");
    });
}

TEST(WsClientHandshake, TlsNeedsTheInsecureConnectForASelfSignedServer) {
    // The fake serves TLS with a certificate that the client's default verification rejects.
    FakeVantrel fake({.tls = true});
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    run_async([&]() -> asio::awaitable<void> {
        auto verified = co_await WsClient::connect(fake.url(), "tok", false, fast_options());
        EXPECT_TRUE(error_text(verified).starts_with("ws: ws handshake failed: ")) << error_text(verified);
        EXPECT_NE(error_text(verified).find("certificate verify failed"), std::string::npos) << error_text(verified);

        // Passing true as the third argument skips verification, and the same fake then completes
        // the handshake.
        auto insecure = co_await WsClient::connect(fake.url(), "tok", true, fast_options());
        EXPECT_TRUE(insecure.has_value()) << error_text(insecure);
        if (!insecure) co_return;
        EXPECT_NE(insecure->catalog().find(1, 7), nullptr);
    });
    // The refused attempt is not retried.
    EXPECT_EQ(fake.connection_count(), 2u);
}

// ---- reply waits -------------------------------------------------------------------------

TEST(WsClientReplyWait, PushBudgetOf256PerCall) {
    // Up to 256 pushes are set aside during one reply wait. The 257th fails the wait, with the
    // push's own command in the message. In both rows every push that was read is in the backlog.
    const struct {
        int pushes;
        std::string text;
        std::size_t backlog;
    } cases[] = {
        {256, "<success>", 256},
        {257, "ws unexpected cmd 0x5022 (expected 0x5006)", 257},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushes);
        FakeVantrel fake;
        fake.set_catalog_body(fk::catalog_body(sample_schemas()));
        // Each request is answered by c.pushes pushes of 0x5022, then by the reply.
        fake.on_request(0x5006, [&](const FakeRequest& r) {
            std::vector<WsFrame> frames;
            for (int i = 0; i < c.pushes; ++i) frames.push_back(frame(0x5022, static_cast<std::uint32_t>(i)));
            frames.push_back(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {1})));
            return FakeScript{FakeAction::frames(frames)};
        });
        run_async([&]() -> asio::awaitable<void> {
            auto client = co_await connected(fake);
            auto reply = co_await client.query_by_code(by_code());
            EXPECT_EQ(error_text(reply), c.text);
            EXPECT_EQ(client.push_backlog().size(), c.backlog);
            // The last push read is in the backlog in both rows, including the one that ended the
            // wait.
            EXPECT_EQ(client.push_backlog().back().cmd, 0x5022);
            if (!reply) {
                // The reply still waits on the connection; the budget counts per call.
                auto late = ok(co_await client.recv_query_reply(0x5006, client.catalog()));
                EXPECT_EQ(late.rows.size(), 1u);
            }
        });
    }
}

TEST(WsClientReplyWait, AnUnrelatedFrameFailsTheWaitAndIsLost) {
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    fake.on_request(0x5006, [](const FakeRequest& r) {
        // The first request is answered with another command. From seq 2 on, replies are normal.
        if (r.frame.seq == 1) return FakeScript{FakeAction::frame(frame(0x5010, 1, bytes("x")))};
        return FakeScript{FakeAction::frame(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {2})))};
    });
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto first = co_await client.query_by_code(by_code());
        EXPECT_EQ(error_text(first), "ws unexpected cmd 0x5010 (expected 0x5006)");
        // The unrelated frame is neither returned nor kept in the backlog.
        EXPECT_TRUE(client.push_backlog().empty());
        // The client stays usable and the counter moves on.
        auto second = ok(co_await client.query_by_code(by_code()));
        EXPECT_EQ(second.header.seq, 2u);
    });
}

TEST(WsClientReplyWait, ATimedOutWaitLosesNothingAndALaterWaitSucceeds) {
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    fake.on_request(0x5006, [](const FakeRequest& r) {
        // The reply comes 250 ms after the request, with a 0x5022 push just before it.
        return FakeScript{FakeAction::pause(250ms), FakeAction::frame(frame(0x5022, 50)),
                          FakeAction::frame(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {777})))};
    });
    auto options = fast_options();
    options.reply_timeout = 60ms;
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake, options);
        auto timed_out = co_await client.query_by_code(by_code());
        // With reply_timeout at 60 ms, the first wait gives up long before the 250 ms pause ends.
        EXPECT_EQ(error_text(timed_out), "ws: io: timed out after 60 ms waiting for cmd 0x5006");

        // A caller's own bound (cancellation) leaves the connection as usable as the option does.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        auto waiting = client.recv_reply(0x5006);
        auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // recv_reply races a 30 ms timer. An index of 1 means the timer won and the read was
        // cancelled.
        auto raced = co_await (std::move(waiting) || std::move(expiry));
        EXPECT_EQ(raced.index(), 1u);

        // Still nothing lost: the late reply arrives on the same connection.
        auto late = co_await client.recv_query_reply(0x5006, client.catalog());
        // Retries while the error is a time-out, up to 10 waits of 60 ms, which is long enough to
        // outlast the 250 ms pause. Any other error ends the loop at once.
        for (int i = 0; i < 10 && !late && late.error().message().find("timed out") != std::string::npos; ++i) {
            late = co_await client.recv_query_reply(0x5006, client.catalog());
        }
        EXPECT_TRUE(late.has_value()) << error_text(late);
        if (!late) co_return;
        EXPECT_EQ(late->header.seq, 1u);
        // The raw close 777 at two places is 7.77. The push sent before the reply is the one
        // backlog entry.
        EXPECT_DOUBLE_EQ(close_of(late->rows[0]), 7.77);
        EXPECT_EQ(client.push_backlog().size(), 1u);
    });
}

TEST(WsClientReplyWait, AReplyBodyThatDoesNotDecodeIsASubscribeError) {
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    // Header fields seq, status and code, but no message length.
    fake.on_request(0x5006, FakeScript{FakeAction::frame(frame(0x5006, 1, hex("00000001 00000000 00000000")))});
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto reply = co_await client.query_by_code(by_code());
        // Data replies are decoded under the subscribe family. The 12 bytes leave the header's
        // 4-byte message length missing.
        EXPECT_EQ(error_text(reply), "subscribe: codec: unexpected end of input: needed 4 more bytes");
    });
}

TEST(WsClientReplyWait, WithoutACatalogueNothingIsSentAndNoSeqIsUsed) {
    FakeVantrel fake;
    fake.on_request(0x5003, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x5003, r.frame.seq, header(r.frame.seq)))};
    });
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        // take_catalog moves the catalogue out of the client, which leaves the client without one.
        EXPECT_TRUE(client.take_catalog().has_value());
        EXPECT_FALSE(client.has_catalog());
        EXPECT_TRUE(client.catalog().empty());
        // Each query that needs the catalogue is refused before anything is sent, so no seq is
        // used. The universe revision query needs no catalogue and goes out with seq 1.
        auto refused = co_await client.query_by_code(by_code());
        EXPECT_EQ(error_text(refused), "catalog not initialized \u2014 call init_schema() first");
        const qel::protocol::WsQueryByTimeRangeRequest range;
        auto time_range = co_await client.query_by_time_range(range);
        EXPECT_EQ(error_text(time_range), error_text(refused));
        const qel::protocol::WsQueryOrdersRequest orders_request;
        auto orders = co_await client.query_orders(orders_request);
        EXPECT_EQ(error_text(orders), error_text(refused));
        auto rev = ok(co_await client.query_universe_rev());
        EXPECT_EQ(rev.header.seq, 1u);
    });
    // The fake saw only that one request.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].frame.seq, 1u);
}

TEST(WsClientReplyWait, ExpectedPushCodeIsTakenAsTheReplyWhateverItsSeq) {
    FakeVantrel fake;
    // Frames after the catalogue arrive once connect has returned, so the later wait reads them.
    fake.on_auth(FakeScript{FakeAction::frame(datadef()), FakeAction::frame(frame(0x5021, 1)),
                            FakeAction::frame(frame(0x5005, 99, bytes("seed")))});
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        // A frame of the awaited command counts as the reply whatever its seq, so seq 99 answers.
        // The 0x5021 frame before it goes to the backlog.
        auto got = ok(co_await client.recv_reply(0x5005));
        EXPECT_EQ(got, frame(0x5005, 99, bytes("seed")));
        EXPECT_EQ(client.push_backlog().size(), 1u);
    });
}

// ---- requests ----------------------------------------------------------------------------

TEST(WsClientRequests, FirstRequestIsFramedWithSeqOneInHeaderAndBody) {
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    fake.on_request(0x5006, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {})))};
    });
    run_async([&]() -> asio::awaitable<void> {
        // The token "tk" keeps the message short enough to spell out byte by byte.
        auto client = ok(co_await WsClient::connect(fake.url(), "tk", false, fast_options()));
        auto request = by_code();
        request.fields = {"close"};
        auto reply = ok(co_await client.query_by_code(request));
        EXPECT_TRUE(reply.rows.empty());
    });
    const auto conns = fake.connections();
    ASSERT_EQ(conns.at(0).messages.size(), 1u);
    const std::string& m = conns[0].messages[0];
    // The client's message is the frame's own bytes, with no compression, compared byte for byte.
    EXPECT_EQ(to_hex(Bytes(m.begin(), m.end())),
              to_hex(hex("75F4C465 00000061"                   // magic, total_len = 8 + 89
                         "04 00000001 00 5006"                 // tag 4, seq 1, flags 0, cmd
                         "00000001"                            // seq 1 again
                         "00000002 746b"                       // token "tk"
                         "00000006 676c6f62616c"               // "global"
                         "0000000b 53616d706c6551756f7465"     // "SampleQuote"
                         "ffffffff"                            // no revision pin
                         "00000003 535345"                     // "SSE"
                         "00000006 363030303030"               // "600000"
                         "0000018c d6eb6400 0000018c dc11c000"  // from, to
                         "00015180"                            // 86400
                         "00000001 00000005 636c6f7365")));    // ["close"]
}

TEST(WsClientRequests, EachRequestSendsItsEncodingAndDecodesItsReply) {
    namespace p = qel::protocol;
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    // The data commands share one handler that echoes the request's command and seq, with closes
    // 100 and 250.
    auto data = [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(r.frame.cmd, r.frame.seq, data_reply_body(r.frame.seq, {100, 250})))};
    };
    fake.on_request(0x5006, data);
    fake.on_request(0x5031, data);
    fake.on_request(0x501C, data);
    fake.on_request(0x500D, [](const FakeRequest& r) {
        fk::WireWriter w;
        w.raw(header(r.frame.seq)).str("sub-1");
        return FakeScript{FakeAction::frame(frame(0x500D, r.frame.seq, w.take()))};
    });
    fake.on_request(0x5003, [](const FakeRequest& r) {
        fk::WireWriter w;
        // A revision reply that lists one entry: namespace "global" with blob "blob".
        w.raw(header(r.frame.seq)).u32(1).str("global").bytes(fk::view("blob"));
        return FakeScript{FakeAction::frame(frame(0x5003, r.frame.seq, w.take()))};
    });
    fake.on_request(0x5004, [](const FakeRequest& r) {
        fk::WireWriter w;
        // A meta reply whose header carries status 3, code 4 and "stale", followed by the raw
        // payload.
        w.raw(header(r.frame.seq, 3, 4, "stale")).raw(fk::view("meta!"));
        return FakeScript{FakeAction::frame(frame(0x5004, r.frame.seq, w.take()))};
    });
    fake.on_request(0x5005, [](const FakeRequest& r) {
        fk::WireWriter mine;
        mine.raw(header(r.frame.seq)).str("global").bytes(fk::view("seeds"));
        fk::WireWriter other;
        other.raw(header(r.frame.seq + 100)).str("global").bytes(fk::view("not ours"));
        // Another seq, then a body too short to carry one: both set aside; then ours.
        return FakeScript{FakeAction::frames({frame(0x5005, r.frame.seq + 100, other.take()),
                                              frame(0x5005, r.frame.seq, hex("0000")),
                                              frame(0x5005, r.frame.seq, mine.take())})};
    });

    p::WsQueryByTimeRangeRequest range;
    range.namespace_name = "global";
    range.qualified_name = "SampleQuote";
    range.revision = 5;
    range.markets = {"SSE", "SZSE"};
    range.codes = {"600000"};
    range.from_time_tag = 1;
    range.to_time_tag = 2;
    range.granularity = 60;
    p::WsQueryOrdersRequest orders;
    orders.fetch_type = p::OrderFetchType::Transaction;
    orders.account_uuid = "acct";
    orders.category = p::AccountCategory::Basket;
    orders.to_time_tag = 9;
    auto sub = p::WsSubscribeRequest::single("", "global::SampleQuote", "SSE", "600000", 0, {"close"});

    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto code_reply = ok(co_await client.query_by_code(by_code()));
        EXPECT_EQ(code_reply.rows.size(), 2u);
        auto range_reply = ok(co_await client.query_by_time_range(range));
        CO_ASSERT_EQ(range_reply.rows.size(), 2u);
        // Close 250 at two places is 2.5.
        EXPECT_DOUBLE_EQ(close_of(range_reply.rows[1]), 2.5);
        auto orders_reply = ok(co_await client.query_orders(orders));
        EXPECT_EQ(orders_reply.header.seq, 3u);
        auto sub_reply = ok(co_await client.subscribe(sub, 64));
        EXPECT_EQ(sub_reply.subscription_id, "sub-1");
        ok(co_await client.unsubscribe("sub-1"));
        auto rev = ok(co_await client.query_universe_rev());
        CO_ASSERT_EQ(rev.entries.size(), 1u);
        EXPECT_EQ(rev.entries[0].namespace_name, "global");
        EXPECT_EQ(rev.entries[0].blob, bytes("blob"));
        auto meta = ok(co_await client.query_universe_meta(12));
        EXPECT_EQ(meta.header.status, 3u);  // left for the caller to judge
        EXPECT_EQ(meta.header.msg, "stale");
        EXPECT_EQ(meta.raw_payload, bytes("meta!"));
        auto seeds = ok(co_await client.query_universe_seeds(0, "global", "Trade", "", 20240105));
        // Each of the eight requests took one seq, and seeds was the eighth.
        EXPECT_EQ(seeds.header.seq, 8u);
        EXPECT_EQ(seeds.raw_blob, bytes("seeds"));
        // The seeds wait set aside the frame with seq 108 and then the two-byte body, in that
        // order.
        CO_ASSERT_EQ(client.push_backlog().size(), 2u);
        EXPECT_EQ(client.push_backlog()[0].seq, 108u);
        EXPECT_EQ(client.push_backlog()[1].body, hex("0000"));
        EXPECT_EQ(client.seq(), 8u);
    });

    p::WsQueryUniverseMetaRequest meta;
    meta.revision = 12;
    p::WsQueryUniverseSeedsRequest seeds;
    seeds.namespace_name = "global";
    seeds.qualified_name = "Trade";
    seeds.trade_day = 20240105;
    p::WsUnsubscribeRequest unsub;
    unsub.subscription_id = "sub-1";
    // The reference frames come from encode_request, using the seq each call should have used and
    // the token "tok".
    const std::vector<WsFrame> expected{
        p::encode_request(by_code(), 1, "tok"),
        p::encode_request(range, 2, "tok"),
        p::encode_request(orders, 3, "tok"),
        p::encode_request(sub, 4, "tok"),
        p::encode_request(unsub, 5, "tok"),
        p::encode_request(p::WsQueryUniverseRevRequest(), 6, "tok"),
        p::encode_request(meta, 7, "tok"),
        p::encode_request(seeds, 8, "tok"),
    };
    std::vector<WsFrame> sent;
    for (const auto& r : fake.requests()) sent.push_back(r.frame);
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Every request frame has tag 4 and flags 0, as in the byte-level test above.
        EXPECT_EQ(sent[i].tag, 4);
        EXPECT_EQ(sent[i].flags, 0);
        EXPECT_EQ(sent[i].seq, i + 1);
        EXPECT_EQ(sent[i], expected[i]);
    }
    // Orders for transactions on a basket account: 01 right after the token, 03 after the
    // second uuid.
    EXPECT_EQ(to_hex(sent[2].body), to_hex(hex("00000003 00000003 746f6b 01 00000004 61636374 00000000 03"
                                               "0000000000000000 0000000000000009 00000000")));
    // Seeds: revision, namespace, name, market, trade day.
    EXPECT_EQ(to_hex(sent[7].body), to_hex(hex("00000008 00000003 746f6b 00000000 00000006 676c6f62616c"
                                               "00000005 5472616465 00000000 0134d6e9")));
}

TEST(WsClientRequests, AReplyBeyondTheMessageLimitComesWholeOverSeveralMessages) {
    // 24 MiB of text that Snappy cannot shrink: its frame cannot travel as one 16 MiB message.
    std::string text(std::size_t{24} << 20, ' ');
    // A xorshift generator with a fixed seed picks one of 64 characters per byte, so the text is
    // the same on every run.
    std::uint64_t x = 88172645463325252ULL;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[x & 63];
    }
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    fake.on_request(0x5006, [&text](const FakeRequest& r) {
        const auto payload = fk::snappy_block(fk::index_payload({fk::batch(
            1, 7, 2, {fk::row(1704412800000, "SSE", "600000", {fk::cell::Double{12345}, fk::cell::Int64{7}})})}));
        const Bytes body = fk::query_reply_body({.seq = r.frame.seq, .status = 0, .code = 0, .msg = ""}, text, {"close"}, payload);
        // frame_messages cuts the compressed frame into messages no bigger than the limit, and 24
        // MiB needs at least three of them.
        auto script = fk::frame_messages(frame(0x5006, r.frame.seq, body));
        EXPECT_GE(script.size(), 3u);
        for (const auto& message : script) EXPECT_LE(message.data.size(), qel::protocol::WS_MAX_MESSAGE_BYTES);
        return script;
    });
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto reply = ok(co_await client.query_by_code(by_code()));
        // The whole text must survive reassembly. Comparing with == inside EXPECT_TRUE keeps a
        // failure from printing 24 MiB.
        EXPECT_TRUE(reply.reply_text == text);
        CO_ASSERT_EQ(reply.rows.size(), 1u);
        EXPECT_DOUBLE_EQ(close_of(reply.rows[0]), 123.45);
    }, std::chrono::seconds(90));  // 24 MiB through the sanitizers: slow on a loaded machine
}

TEST(WsClientRequests, SubscribeKeepsAtMostItsBudgetOfPushes) {
    const struct {
        int pushes;
        std::string text;
    } cases[] = {
        {64, "<success>"},
        {65, "ws unexpected cmd 0x5027 (expected 0x500d)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushes);
        FakeVantrel fake;
        fake.on_request(0x500D, [&](const FakeRequest& r) {
            std::vector<WsFrame> frames;
            // All pushes are 0x5022 except the 65th, which is 0x5027. It is read only when the
            // count goes past the budget of 64.
            for (int i = 1; i <= c.pushes; ++i) frames.push_back(frame(i == 65 ? 0x5027 : 0x5022, 0));
            frames.push_back(frame(0x500D, r.frame.seq, header(r.frame.seq)));
            return FakeScript{FakeAction::frames(frames)};
        });
        run_async([&]() -> asio::awaitable<void> {
            auto client = co_await connected(fake);
            auto request =
                qel::protocol::WsSubscribeRequest::single("", "global::SampleQuote", "SSE", "600000", 60, {});
            auto reply = co_await client.subscribe(std::move(request), 64);
            EXPECT_EQ(error_text(reply), c.text);
            // An acknowledgement that is only the header carries no id.
            if (reply) {
                EXPECT_EQ(reply->subscription_id, "");
            }
            // Every push read stays in the backlog, including the one that failed the wait.
            EXPECT_EQ(client.push_backlog().size(), static_cast<std::size_t>(c.pushes));
        });
    }
}

TEST(WsClientRequests, SubscribeFailsAtOnceOnAFrameOutsideThePushCodes) {
    // 0x6668 is the catalogue command and 0x5030 is another command outside the push codes. Either
    // one ends the subscribe wait on the first frame.
    for (std::uint16_t cmd : {std::uint16_t{0x6668}, std::uint16_t{0x5030}}) {
        SCOPED_TRACE(cmd);
        FakeVantrel fake;
        fake.on_request(0x500D, FakeScript{FakeAction::frame(frame(cmd, 1))});
        run_async([&]() -> asio::awaitable<void> {
            auto client = co_await connected(fake);
            auto request = qel::protocol::WsSubscribeRequest::single("", "global::SampleQuote", "SSE", "1", 0, {});
            auto reply = co_await client.subscribe(std::move(request), 64);
            EXPECT_EQ(error_text(reply), fmt::format("ws unexpected cmd 0x{:04x} (expected 0x500d)", cmd));
        });
    }
}

TEST(WsClientRequests, SeedsWaitGivesUpAfter256SetAside) {
    FakeVantrel fake;
    fake.on_request(0x5005, [](const FakeRequest& r) {
        std::vector<WsFrame> frames;
        // 257 frames: even i are 0x5023 pushes and odd i are 0x5005 with seq 0, which is not the
        // request's seq. All of them are set aside, so the 257th goes past the budget before the
        // real reply arrives.
        for (int i = 0; i < 257; ++i) frames.push_back(frame(i % 2 ? 0x5005 : 0x5023, 0, hex("00000000")));
        frames.push_back(frame(0x5005, r.frame.seq, header(r.frame.seq)));
        return FakeScript{FakeAction::frames(frames)};
    });
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto seeds = co_await client.query_universe_seeds(0, "global", "Trade", "", 0);
        EXPECT_EQ(error_text(seeds), "exhausted push budget waiting for ack on cmd 0x5005 seq 1");
        EXPECT_EQ(client.push_backlog().size(), 257u);
    });
}

TEST(WsClientRequests, UniverseRepliesThatDoNotDecodeAreUniverseErrors) {
    FakeVantrel fake;
    fake.on_request(0x5003, [](const FakeRequest& r) {
        fk::WireWriter w;
        // The count says two entries but only one follows, so the decoder needs 4 more bytes for
        // the second.
        w.raw(header(r.frame.seq)).u32(2).str("global").bytes(fk::view("one"));
        return FakeScript{FakeAction::frame(frame(0x5003, r.frame.seq, w.take()))};
    });
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto rev = co_await client.query_universe_rev();
        EXPECT_EQ(error_text(rev), "universe: codec: unexpected end of input: needed 4 more bytes");
    });
}

TEST(WsClientRequests, DiscardingPushesLeavesTheBacklogAlone) {
    FakeVantrel fake;
    fake.on_auth(FakeScript{FakeAction::frame(frame(0x5021, 1)), FakeAction::frame(datadef())});
    fake.on_request(0x5006, [](const FakeRequest& r) {
        std::vector<WsFrame> frames;
        // 300 pushes, more than the 256 that an ordinary wait may keep.
        for (int i = 0; i < 300; ++i) frames.push_back(frame(0x5022, 0));
        frames.push_back(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {5})));
        return FakeScript{FakeAction::frames(frames)};
    });
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        auto reply = ok(co_await client.query_by_code_discarding_pushes(by_code()));
        // Close 5 at two places is 0.05.
        EXPECT_DOUBLE_EQ(close_of(reply.rows[0]), 0.05);
        // Only the push of the handshake is there.
        CO_ASSERT_EQ(client.push_backlog().size(), 1u);
        EXPECT_EQ(client.push_backlog().front(), frame(0x5021, 1));
    });
}

// ---- close -------------------------------------------------------------------------------

TEST(WsClientClose, ClosesCleanlyAndReleasesTheClient) {
    // The client closes from its own side, and the fake records that.
    FakeVantrel fake;
    run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        co_await client.close();
        // Reading after close reports the closed connection instead of waiting.
        auto after = co_await client.next_push();
        EXPECT_EQ(error_text(after), "ws: ws closed by peer");
    });
    // wait_until gives the fake time to record the client's close after run_async has returned.
    EXPECT_TRUE(fake.wait_until([&] { return fake.connections().at(0).client_closed; }));
}

TEST(WsClientClose, ReturnsAfterTheCloseTimeoutWhenThePeerNeverAnswers) {
    // The server stops reading after the handshake, so the client's Close is never answered.
    FakeVantrel::Options deaf;
    // The fake stops reading once the handshake is done.
    deaf.deaf_after_auth = true;
    FakeVantrel fake(deaf);
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    run_async([&]() -> asio::awaitable<void> {
        auto options = fast_options();
        options.close_timeout = 150ms;
        auto client = ok(co_await WsClient::connect(fake.url(), "tok", false, options));
        const auto start = Clock::now();
        // close waits the 150 ms close_timeout for an answer that never comes, then returns. The 5
        // s bound catches a wait with no limit.
        co_await client.close();
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 150ms);
        EXPECT_LT(took, 5s);
    });
}

// ---- dead and hostile peers --------------------------------------------------------------

namespace {

std::string be32(std::uint32_t v) {
    // Big-endian bytes, most significant first, as the frame header expects.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

// Pushes of 1 MiB each (zeros compress well, so the fake sends little).
FakeScript push_flood(int count) {
    FakeScript script;
    // 70 pushes of 1 MiB make 70 MiB, past the 64 MiB backlog limit.
    for (int i = 0; i < count; ++i) script.push_back(FakeAction::frame(frame(0x5022, 0, Bytes(1 << 20, 0))));
    return script;
}

// One unmasked server frame as it goes on the wire: the first byte (FIN and opcode), the
// length in its shortest form, the payload.
std::string ws_wire_frame(std::uint8_t first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    // Only the 7-bit length and the 16-bit length behind 126 are written, so payloads must stay
    // under 65536 bytes. No mask bit is set, since server frames carry none.
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += '\x7E';
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    return out + std::string(payload);
}
constexpr std::uint8_t kFirstFragment = 0x02;  // binary, FIN clear
constexpr std::uint8_t kMiddleFragment = 0x00;  // continuation, FIN clear
constexpr std::uint8_t kLastFragment = 0x80;    // continuation, FIN set

// A frame as one compressed binary message's bytes, cut into fragments at the given offsets.
std::vector<std::string> message_fragments(const WsFrame& f, const std::vector<std::size_t>& cuts) {
    // The server's message is the Snappy-compressed frame. Cuts {10} give bytes [0,10) and
    // [10,end).
    const Bytes compressed = fk::snappy_block(qel::protocol::encode_frame(f));
    const std::string message(compressed.begin(), compressed.end());
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : message.size();
        // The first fragment opens a binary message without FIN, middle ones are continuations
        // without FIN, and the last one sets FIN.
        const std::uint8_t first = i == 0 ? kFirstFragment : i == cuts.size() ? kLastFragment : kMiddleFragment;
        out.push_back(ws_wire_frame(first, std::string_view(message).substr(from, to - from)));
        from = to;
    }
    return out;
}

// With `silence` the transport's liveness periods are milliseconds: a silent peer fails the wait
// in 300 ms. Without, the check is off, so a loaded machine cannot make a live peer look dead.
// With `stall`, a message (or frame) the peer leaves half-way fails it in 450 ms, pings going
// out every 150 ms of silence, so a peer that stopped answering them would show as silent first.
ClientOptions hostile_peer_options(bool silence, bool stall = false) {
    auto o = fast_options();
    // A single attempt keeps a failing handshake from being retried and multiplying the time each
    // row takes.
    o.max_attempts = 1;
    o.handshake_timeout = 30s;  // a flood of pushes takes its time on a loaded machine
    // No library timer (the WebSocket close timer runs on this one) may end a row in time for
    // the test's own bound: only the behaviour under test does.
    o.connect_timeout = 1h;
    // The 300 ms of the silent error is 150 ms until the ping plus 150 ms for its answer.
    o.ping_after_silence = silence || stall ? 150ms : 0ms;
    o.fail_after_ping = 150ms;
    o.mid_message_stall = stall ? 450ms : 0ms;
    return o;
}

}  // namespace

TEST(WsClientHostilePeers, EveryWaitEndsWithItsErrorAndABoundedBacklog) {
    // The frame magic as its four big-endian bytes, used to announce a frame by hand.
    const std::string magic = be32(0x75F4C465);
    const std::string silent = "ws: peer silent for 300 ms";
    const std::string library = "ws: websocket: ";
    // 200 texts of 4096 n's make 800 KiB of noise, yet the error must still quote under 1200
    // bytes.
    const auto noise = [] {
        FakeScript script;
        for (int i = 0; i < 200; ++i) script.push_back(FakeAction::text(std::string(4096, 'n')));
        return script;
    }();
    const std::string stalled = "ws: peer stalled mid-message for 450 ms";
    const std::string over_limit =
        library + "The WebSocket message exceeded the locally configured limit (16777216 bytes; the peer announced more)";
    // Only the first message of a frame split after 5 bytes, so the frame is never completed.
    const auto half_frame = fk::split_frame(frame(0x5006, 1, bytes("never whole")), {5}).at(0);
    const auto reply = frame(0x5006, 1, data_reply_body(1, {7}));
    // The first 10 bytes of a reply message, sent as an unfinished binary fragment.
    const auto first_part = message_fragments(reply, {10}).at(0);
    // A peer that keeps the socket busy with empty fragments and never adds a byte.
    const auto empty_fragments = FakeAction::stream([] {
        return FakeScript{FakeAction::raw(ws_wire_frame(kMiddleFragment, "")), FakeAction::pause(50ms)};
    });
    struct Case {
        const char* name;
        std::optional<FakeScript> auth;   // the handshake's script, else the catalogue
        FakeScript reply;                 // the answer to the query
        std::string text;                 // the error, or its start when it ends with "…"
    };
    // "\x83" is FIN with the reserved opcode 3, and "\xC2" sets a reserved bit. "\x82\x81" sets
    // the mask bit with a one-byte payload, and "\x7F" announces a 64-bit length. "\x7E\x03\xE8"
    // announces 1000 bytes, of which only 10 arrive before the drop. The continuation row sends
    // 100 bytes, then announces 16 MiB more.
    const Case cases[] = {
        {"silent after the query", {}, {FakeAction::stall()}, silent},
        {"frame announced and never finished", {},
         {FakeAction::plain(magic + be32(400u << 20) + std::string(1024, 'x')), FakeAction::stall()}, silent},
        {"silent in the handshake", FakeScript{FakeAction::stall()}, {}, silent},
        {"reserved opcode", {}, {FakeAction::raw(std::string("\x83\x00", 2)), FakeAction::stall()},
         library + "The WebSocket frame contained an illegal opcode"},
        {"reserved bit", {}, {FakeAction::raw(std::string("\xC2\x00", 2)), FakeAction::stall()},
         library + "The WebSocket frame contained illegal reserved bits"},
        {"masked server frame", {}, {FakeAction::raw(std::string("\x82\x81\x01\x02\x03\x04\x05", 7)), FakeAction::stall()},
         library + "The WebSocket frame was masked"},
        {"length 2^63-1", {}, {FakeAction::raw("\x82\x7F" + be64(0x7FFFFFFFFFFFFFFF)), FakeAction::stall()}, over_limit},
        {"message over the limit", {}, {FakeAction::raw("\x82\x7F" + be64(17u << 20)), FakeAction::stall()}, over_limit},
        {"one byte over the limit", {}, {FakeAction::raw("\x82\x7F" + be64((16u << 20) + 1)), FakeAction::stall()},
         over_limit},
        {"continuation that passes the limit", {},
         {FakeAction::raw("\x02\x64" + std::string(100, 'x') + "\x80\x7F" + be64(16u << 20)), FakeAction::stall()},
         over_limit},
        {"protocol error in the handshake", FakeScript{FakeAction::raw(std::string("\x83\x00", 2)), FakeAction::stall()}, {},
         library + "The WebSocket frame contained an illegal opcode"},
        {"end of stream inside a WebSocket frame", {}, {FakeAction::raw("\x82\x7E\x03\xE8" + std::string(10, 'x')), FakeAction::drop()},
         library + "End of file"},
        {"close inside a protocol frame", {}, {half_frame, FakeAction::close(1001)}, "ws: ws closed by peer"},
        {"TCP close right after the catalogue", FakeScript{FakeAction::frame(datadef()), FakeAction::drop()}, {},
         library + "End of file"},
        {"push flood in the handshake", push_flood(70), {}, "push backlog over 64 MiB"},
        {"push flood in a reply wait", {}, push_flood(70), "push backlog over 64 MiB"},
        {"text noise flood", noise, {}, "ws handshake produced no DATADEF within timeout (text noise: [\"nnnn…"},
        {"message stopped half-way, pings answered", {}, {FakeAction::raw(first_part)}, stalled},
        {"frame stopped half-way over messages, pings answered", {}, {half_frame}, stalled},
        {"message stopped half-way, empty fragments after", {}, {FakeAction::raw(first_part), empty_fragments}, stalled},
        {"message stopped half-way in the handshake", FakeScript{FakeAction::raw(first_part)}, {}, stalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVantrel fake;
        fake.set_catalog_body(fk::catalog_body(sample_schemas()));
        if (c.auth) fake.on_auth(*c.auth);
        fake.on_request(0x5006, c.reply);
        run_async([&]() -> asio::awaitable<void> {
            std::string text;
            std::size_t backlog = 0, backlog_bytes = 0;
            // The silence and stall checks are switched on only for the rows that expect them, so
            // no other row can end early on a liveness timer.
            auto options = hostile_peer_options(c.text == silent, c.text == stalled);
            // Noise never yields a catalogue, so without this those rows would wait out the full
            // 30 s handshake timeout.
            if (c.text.starts_with("ws handshake produced no DATADEF")) options.handshake_timeout = 2s;
            auto made = co_await WsClient::connect(fake.url(), "tok", false, options);
            if (!made) {
                text = made.error().message();
            } else {
                auto reply = co_await made->query_by_code(by_code());
                text = error_text(reply);
                backlog = made->push_backlog().size();
                for (const auto& f : made->push_backlog()) backlog_bytes += f.body.size();
            }
            // A row ending in … expects only the start of the error, because the noise quote is
            // cut short.
            if (c.text.ends_with("…")) {
                EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << text;
            } else {
                EXPECT_EQ(text, c.text);
            }
            // Whatever the peer sent, the error stays near 1 KiB and the backlog stays within 64
            // frames and PUSH_BACKLOG_BYTES.
            EXPECT_LE(text.size(), 1200u);
            EXPECT_LE(backlog, 64u);
            EXPECT_LE(backlog_bytes, qel::client::PUSH_BACKLOG_BYTES);
        }, 60s);
    }
}

TEST(WsClientHostilePeers, ALiveButSlowServerIsWaitedFor) {
    // Each reply takes longer in all than the liveness periods together and than the stall
    // period; the server answers pings meanwhile, and a reply it began never stands still for
    // the stall period.
    using Script = std::function<FakeScript(const WsFrame&)>;
    // Puts a 150 ms pause between parts, which is below the 500 ms stall period.
    const auto spaced = [](std::vector<FakeAction> parts) {
        FakeScript script;
        for (auto& part : parts) {
            if (!script.empty()) script.push_back(FakeAction::pause(150ms));
            script.push_back(std::move(part));
        }
        return script;
    };
    struct Case {
        const char* name;
        Script script;
    };
    // The slow-to-begin row waits 1500 ms, longer than the 100 + 900 ms of liveness, while pings
    // are answered. Each of the other rows has five pauses, 750 ms in all, longer than the 500 ms
    // stall period, though no single gap reaches it.
    const Case cases[] = {
        {"slow to begin", [](const WsFrame& reply) { return FakeScript{FakeAction::pause(1500ms), FakeAction::frame(reply)}; }},
        {"fragments of one message",
         [&](const WsFrame& reply) {
             std::vector<FakeAction> parts;
             for (auto& f : message_fragments(reply, {10, 20, 30, 40, 50})) parts.push_back(FakeAction::raw(std::move(f)));
             return spaced(std::move(parts));
         }},
        {"messages of one frame", [&](const WsFrame& reply) { return spaced(fk::split_frame(reply, {10, 20, 30, 40, 50})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVantrel fake;
        fake.set_catalog_body(fk::catalog_body(sample_schemas()));
        fake.on_request(0x5006, [&](const FakeRequest& r) {
            return c.script(frame(0x5006, r.frame.seq, data_reply_body(r.frame.seq, {7})));
        });
        auto options = fast_options();
        // A ping after 100 ms of silence, and failure 900 ms after a ping that goes unanswered.
        options.ping_after_silence = 100ms;
        options.fail_after_ping = 900ms;
        options.mid_message_stall = 500ms;
        run_async([&]() -> asio::awaitable<void> {
            auto client = ok(co_await WsClient::connect(fake.url(), "tok", false, options));
            auto reply = ok(co_await client.query_by_code(by_code()));
            EXPECT_EQ(reply.rows.size(), 1u);
        });
    }
}

TEST(WsClientHostilePeers, AnOwnerBusyElsewhereIsNoSilenceOfThePeer) {
    FakeVantrel fake;
    fake.set_catalog_body(fk::catalog_body(sample_schemas()));
    run_async([&]() -> asio::awaitable<void> {
        auto client = ok(co_await WsClient::connect(fake.url(), "tok", false, hostile_peer_options(true)));
        // More pushes than the reader may hold, then a peer that hangs.
        FakeScript script;
        // 40 pushes, then a peer that sends nothing more.
        for (std::uint32_t i = 0; i < 40; ++i) script.push_back(FakeAction::frame(frame(0x5022, i)));
        script.push_back(FakeAction::stall());
        CO_ASSERT_TRUE(fake.push(script));
        // Busy elsewhere for longer than the liveness periods, with the reader's queue full.
        asio::steady_timer busy(co_await asio::this_coro::executor, 1s);
        // The 1 s wait is more than three times the 300 ms silence bound. The client must not
        // report silence while it still holds unread frames.
        co_await busy.async_wait(asio::use_awaitable);
        // All 40 pushes come out in order by seq.
        for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(ok(co_await client.next_push()).seq, i);
        // Now the silence counts.
        EXPECT_EQ(error_text(co_await client.next_push()), "ws: peer silent for 300 ms");
    });
}

/*
 * Exercises WsTransport against FakeVantrel, a scripted server in the same process. Each test
 * drives a coroutine through run_async, then checks what the transport returned and what the fake
 * recorded: connections, texts, messages, pongs and requests. Most tests first pass through
 * connect_authenticated, then send a frame with cmd 0x5006 to start the script registered with
 * on_request. Scripts mix whole frames, split pieces, pauses, pings, text, closes and drops.
 * Together they cover framing across message boundaries, timed waits, polling, closing, error
 * texts, handshake and TLS failures, and the byte bound on kept text noise.
 */
#include "fakes/run_async.hpp"
#include "protocol/ws_transport.hpp"

#include "fakes/fake_vantrel.hpp"
#include "fakes/tls_cert.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel::fakes::FakeAction;
using qel::fakes::FakeScript;
using qel::fakes::FakeVantrel;
using qel::fakes::split_frame;
using qel::protocol::Bytes;
using qel::protocol::FrameError;
using qel::protocol::WsConnectOptions;
using qel::protocol::WsFrame;
using qel::protocol::WsTransport;
using qel::protocol::WsTransportError;

namespace {

// Copies the characters of s into a Bytes buffer, so text literals can serve as frame bodies and
// expected payloads.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a frame with tag 4 and flags 0; seq defaults to 7, so two replies compare equal only when
// cmd, body and seq all match.
WsFrame reply(std::uint16_t cmd, std::string_view body, std::uint32_t seq = 7) {
    return WsFrame{.tag = 4, .seq = seq, .flags = 0, .cmd = cmd, .body = bytes(body)};
}

using qel::fakes::run_async;

// Returns the value on success or throws with the error's message, ending the test coroutine
// instead of letting it go on with no value.
template <class T>
T ok(std::expected<T, WsTransportError> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().message());
    return std::move(*r);
}

// The void form, for sends and closes that only report failure.
void ok(std::expected<void, WsTransportError> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().message());
}

// A connection past authentication: the authentication text sent, the catalogue frame taken.
asio::awaitable<WsTransport> connect_authenticated(const FakeVantrel& fake, bool insecure = false) {
    auto t = ok(co_await WsTransport::connect(fake.url(), insecure));
    ok(co_await t.send_text(R"({"cmd":20512,"seq":1,"token":"tok","protocol":1})"));
    auto catalog = ok(co_await t.recv_frame());
    // Later tests rely on the catalogue frame having been taken here, so their next receive sees
    // only the replies to their own requests.
    if (catalog.cmd != 0x6668) throw std::runtime_error("expected the catalogue frame first");
    co_return t;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer runs on the coroutine's own executor, so the wait yields to the io_context instead
    // of blocking the thread, and the transport's reader keeps running.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits while the test's io_context keeps running (the transport's reader needs it).
asio::awaitable<bool> eventually(const std::function<bool()>& condition) {
    // Up to 500 checks 10 ms apart, about five seconds, then one last check so a condition met
    // during the final sleep still counts.
    for (int i = 0; i < 500; ++i) {
        if (condition()) co_return true;
        co_await sleep_for(10ms);
    }
    co_return condition();
}

// Writes v as four big-endian bytes, most significant first; be32(4) gives 00 00 00 04, used to
// build frame headers by hand.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

TEST(WsTransport, AuthenticatesAndSendsFramesAsOneCompressedMessageEach) {
    FakeVantrel fake;
    fake.set_catalog_body(bytes("CAT"));
    run_async([&]() -> asio::awaitable<void> {
        auto t = ok(co_await WsTransport::connect(fake.url(), false));
        ok(co_await t.send_text("auth-text"));
        auto catalog = ok(co_await t.recv_frame());
        // The catalogue comes back with seq 1, cmd 0x6668 and the body given to set_catalog_body.
        EXPECT_EQ(catalog, (WsFrame{.tag = 4, .seq = 1, .flags = 0, .cmd = 0x6668, .body = bytes("CAT")}));

        // Named, not braced temporaries (see docs/coroutines.md).
        const WsFrame request{.tag = 4, .seq = 1, .flags = 0, .cmd = 0x5006, .body = bytes("ab")};
        const WsFrame empty{.tag = 4, .seq = 0x01020304, .flags = 0, .cmd = 0x5021, .body = {}};
        ok(co_await t.send_frame(request));
        ok(co_await t.send_frame(empty));
        // The fake records requests on its own side, so the test waits until both frames are there
        // before the coroutine ends and the connection goes.
        EXPECT_TRUE(fake.wait_until([&] { return fake.requests().size() == 2; }));
    });
    const auto conns = fake.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].texts, std::vector<std::string>{"auth-text"});
    EXPECT_EQ(conns[0].target, "/");
    // magic, total_len = 8 + body, tag, seq, flags, cmd, body
    const std::vector<std::string> expected{
        std::string("\x75\xF4\xC4\x65\x00\x00\x00\x0A\x04\x00\x00\x00\x01\x00\x50\x06" "ab", 18),
        std::string("\x75\xF4\xC4\x65\x00\x00\x00\x08\x04\x01\x02\x03\x04\x00\x50\x21", 16),
    };
    // The 8 header bytes after magic and total_len are tag (1), seq (4), flags (1) and cmd (2).
    // The "ab" frame therefore has total_len 10 (0x0A) and 18 bytes in all, and the empty one has
    // total_len 8 and 16 bytes.
    EXPECT_EQ(conns[0].messages, expected);
    // No decode errors: the fake read each message as exactly one complete frame.
    EXPECT_TRUE(conns[0].decode_errors.empty());
}

TEST(WsTransport, MessagesAreCutIntoFramesWhateverTheirBoundaries) {
    FakeVantrel fake;
    const WsFrame a = reply(0x5006, "first");
    const WsFrame b = reply(0x5022, "second", 8);
    const WsFrame c = reply(0x5006, std::string(300, 'x'), 9);
    // The handler runs when the fake receives the 0x5006 request and returns the script it plays
    // in reply.
    fake.on_request(0x5006, [&](const qel::fakes::FakeRequest&) {
        FakeScript s{FakeAction::frames({a, b})};  // two frames in one message
        auto split = split_frame(c, {3, 12, 200});  // one frame over four messages
        s.insert(s.end(), split.begin(), split.end());
        return s;
    });
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "go", 1)));
        EXPECT_EQ(ok(co_await t.recv_frame()), a);
        // The second frame is already buffered: no wait at all is needed for it.
        auto second = ok(co_await t.recv_frame_for(0ms));
        EXPECT_EQ(second, std::optional<WsFrame>(b));
        // c comes back whole although its bytes were spread over four messages by three cut
        // points.
        EXPECT_EQ(ok(co_await t.recv_frame()), c);
    });
}

TEST(WsTransport, FramesAreReturnedAsReceivedExceptDiscardedOnes) {
    FakeVantrel fake;
    // Tag 0, the largest seq and flags 255 check that header fields come back exactly as sent.
    const WsFrame odd{.tag = 0, .seq = 0xFFFFFFFF, .flags = 255, .cmd = 0x1234, .body = bytes("\x00\x01")};
    const WsFrame empty_body{.tag = 4, .seq = 2, .flags = 0, .cmd = 0x5006, .body = {}};
    // Frames with cmd 0x6001 are expected never to leave recv_frame, whether alone in a message or
    // packed with another frame. Only odd and empty_body come out, in that order.
    fake.on_auth(FakeScript{FakeAction::frame(reply(0x6668, "")), FakeAction::frame(reply(0x6001, "dropped")),
                            FakeAction::frame(odd), FakeAction::frames({reply(0x6001, ""), empty_body})});
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        EXPECT_EQ(ok(co_await t.recv_frame()), odd);
        EXPECT_EQ(ok(co_await t.recv_frame()), empty_body);
    });
}

TEST(WsTransport, TextMessagesAreKeptAsNoiseNotReturned) {
    FakeVantrel fake;
    FakeScript script;
    // 65 texts arrive before the catalogue, but only the last 64 are kept, so "noise 1" is dropped
    // and the kept texts run from "noise 2" to "noise 65".
    for (int i = 1; i <= 65; ++i) script.push_back(FakeAction::text("noise " + std::to_string(i)));
    script.push_back(FakeAction::frame(reply(0x6668, "")));
    fake.on_auth(script);
    run_async([&]() -> asio::awaitable<void> {
        auto t = ok(co_await WsTransport::connect(fake.url(), false));
        ok(co_await t.send_text("auth"));
        EXPECT_EQ(ok(co_await t.recv_frame()).cmd, 0x6668);
        EXPECT_EQ(t.text_noise().size(), 64u);
        EXPECT_EQ(t.text_noise().front(), "noise 2");
        EXPECT_EQ(t.text_noise().back(), "noise 65");
        // take_text_noise hands over the kept texts and leaves none behind.
        auto taken = t.take_text_noise();
        EXPECT_EQ(taken.size(), 64u);
        EXPECT_EQ(taken.front(), "noise 2");
        EXPECT_TRUE(t.text_noise().empty());
    });
}

TEST(WsTransport, PingIsAnsweredWithTheSamePayloadBeforeTheNextFrame) {
    FakeVantrel fake;
    // The explicit length keeps the NUL byte in the middle, so the echoed pong must match byte for
    // byte.
    const std::string payload("\x07\x00z", 3);
    fake.on_request(0x5006, FakeScript{FakeAction::ping(payload), FakeAction::frame(reply(0x5006, "after"))});
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        EXPECT_EQ(ok(co_await t.recv_frame()).body, bytes("after"));
        EXPECT_TRUE(fake.wait_until([&] { return !fake.pongs().empty(); }));
    });
    // After the coroutine ends, exactly one pong was recorded, with the ping's bytes.
    EXPECT_EQ(fake.pongs(), std::vector<std::string>{payload});
}

TEST(WsTransport, PingIsAnsweredWhileNobodyWaitsForAFrame) {
    FakeVantrel fake;
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        EXPECT_TRUE(fake.push({FakeAction::ping("idle")}));
        // No receive is in progress; only the connection's own reader can answer.
        EXPECT_TRUE(co_await eventually([&] { return fake.pongs().size() == 1; }));
        EXPECT_EQ(fake.pongs(), std::vector<std::string>{"idle"});
        // The pong did not disturb the frame stream.
        EXPECT_TRUE(fake.push({FakeAction::frame(reply(0x5022, "push"))}));
        EXPECT_EQ(ok(co_await t.recv_frame()).body, bytes("push"));
    });
}

TEST(WsTransport, TimedOutWaitKeepsPartialFrameAndConnection) {
    FakeVantrel fake;
    const WsFrame big = reply(0x5006, std::string(100, 'q'));
    // One cut point gives two pieces; the 300 ms pause between them lasts far longer than the 50
    // ms wait below.
    auto pieces = split_frame(big, {10});
    fake.on_request(0x5006, FakeScript{pieces[0], FakeAction::pause(300ms), pieces[1]});
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        // Only the first piece can have arrived within the wait.
        EXPECT_EQ(ok(co_await t.recv_frame_for(50ms)), std::nullopt);
        // The frame comes back whole: the first piece was kept from the timed-out wait and joined
        // to the rest.
        EXPECT_EQ(ok(co_await t.recv_frame()), big);

        // Nothing more comes: the wait ends, and the connection still serves.
        EXPECT_EQ(ok(co_await t.recv_frame_until(std::chrono::steady_clock::now() + 20ms)), std::nullopt);
        EXPECT_TRUE(fake.push({FakeAction::frame(reply(0x5022, "late"))}));
        // Ten seconds is only an upper bound; the call returns once the pushed frame arrives.
        EXPECT_EQ(ok(co_await t.recv_frame_for(10s)), std::optional<WsFrame>(reply(0x5022, "late")));
    });
}

namespace {

// A script step that only records that every step before it has been written to the socket.
FakeAction mark_sent(std::shared_ptr<std::atomic<int>> sent) {
    // The callback runs when the fake reaches this step and adds no actions. The counter is
    // shared, so the test can read it from its own thread.
    return FakeAction::stream([sent]() -> FakeScript {
        ++*sent;
        return {};
    });
}

}  // namespace

TEST(WsTransport, PollTakesWhatCameInWithoutWaitingForThePeer) {
    FakeVantrel fake;
    auto sent = std::make_shared<std::atomic<int>>(0);
    // A burst of one-frame messages, more than the reader's queue holds and more than one read
    // of the socket takes in, then the first piece of a frame whose rest comes later.
    std::vector<WsFrame> burst;
    // 100 frames with seq 0 to 99 and bodies of varying length; the split frame takes seq 100, so
    // every frame differs from the others.
    for (std::uint32_t i = 0; i < 100; ++i) burst.push_back(reply(0x5022, "push " + std::to_string(i * 7919), i));
    const WsFrame split = reply(0x5022, std::string(200, 's'), 100);
    const auto pieces = split_frame(split, {30});
    FakeScript script;
    for (const auto& f : burst) script.push_back(FakeAction::frame(f));
    script.push_back(pieces[0]);
    script.push_back(mark_sent(sent));
    fake.on_request(0x5006, script);
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        // Nothing was asked for yet: nothing is ready, and asking does not wait.
        EXPECT_EQ(ok(co_await t.poll_frame()), std::nullopt);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        EXPECT_EQ(ok(co_await t.recv_frame()), burst[0]);
        // The event loop stands still meanwhile: the reader's read still waits on a socket that
        // now holds the burst (its bytes land a little after the peer's write returns).
        EXPECT_TRUE(fake.wait_until([&] { return sent->load() == 1; }));
        // Sleeping the thread, rather than awaiting, keeps the io_context from running, so the
        // reader cannot take anything in. The polls below are the first to meet the data that
        // piled up in the socket.
        std::this_thread::sleep_for(100ms);
        // Everything the peer sent is in: the whole burst comes without a wait for the peer...
        for (std::size_t i = 1; i < burst.size(); ++i) {
            auto got = ok(co_await t.poll_frame());
            EXPECT_EQ(got, std::optional<WsFrame>(burst[i])) << i;
            // Stopping at the first miss keeps one gap from turning into 99 further failures.
            if (!got) co_return;
        }
        // ...but half a frame is not ready, and the poll keeps it.
        EXPECT_EQ(ok(co_await t.poll_frame()), std::nullopt);
        // The rest of the split frame, then a second mark, so the test knows when both have been
        // written.
        EXPECT_TRUE(fake.push({pieces[1], mark_sent(sent)}));
        EXPECT_TRUE(fake.wait_until([&] { return sent->load() == 2; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ok(co_await t.poll_frame()), std::optional<WsFrame>(split));
        EXPECT_EQ(ok(co_await t.poll_frame()), std::nullopt);

        // The end of the stream is ready too, and stays.
        EXPECT_TRUE(fake.push({FakeAction::close()}));
        // end starts as a value holding no frame, so the loop below runs; the loop ends once a
        // poll returns an error.
        std::expected<std::optional<WsFrame>, WsTransportError> end = std::nullopt;
        // The fake must see its side closed before the polling for the end begins.
        EXPECT_TRUE(co_await eventually([&] { return fake.connections()[0].open == false; }));
        for (int i = 0; i < 500 && end && !*end; ++i) {
            end = co_await t.poll_frame();
            if (end && !*end) co_await sleep_for(10ms);
        }
        EXPECT_FALSE(end.has_value());
        if (!end) {
            EXPECT_EQ(end.error(), WsTransportError::closed());
        }
        // A further poll returns the same closed error: the end of the stream stays.
        EXPECT_EQ((co_await t.poll_frame()).error(), WsTransportError::closed());
    });
}

TEST(WsTransport, AbandonedReceiveLosesNothing) {
    FakeVantrel fake;
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        auto ex = co_await asio::this_coro::executor;
        // The caller's own time-out, as a command wraps an unbounded wait.
        asio::steady_timer timer(ex, 30ms);
        // wait_for_one finishes when the first operation completes and cancels the other. order
        // lists completion by operation index, so index 1 first means the timer won.
        auto [order, failure, result, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, t.recv_frame(), asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        EXPECT_EQ(order[0], 1u);  // the timer won
        (void)failure;
        (void)timer_ec;
        // result is the receive's own expected value; the cancelled receive ends with an error,
        // not a frame.
        EXPECT_FALSE(result.has_value());
        // A frame pushed after the cancellation must still reach the next recv_frame.
        fake.push({FakeAction::frame(reply(0x5022, "kept"))});
        EXPECT_EQ(ok(co_await t.recv_frame()).body, bytes("kept"));
    });
}

TEST(WsTransport, PeerCloseMidFrameIsClosed) {
    FakeVantrel fake;
    // Five bytes of the frame are sent, then a close with code 1001 before the rest.
    auto pieces = split_frame(reply(0x5006, "never whole"), {5});
    fake.on_request(0x5006, FakeScript{pieces[0], FakeAction::close(1001)});
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        auto r = co_await t.recv_frame();
        EXPECT_FALSE(r.has_value());
        // The unfinished frame is not reported as a framing error; the stream simply ends as
        // closed.
        EXPECT_EQ(r.error(), WsTransportError::closed());
        EXPECT_EQ(r.error().message(), "ws closed by peer");
        // The stream stays ended.
        EXPECT_EQ((co_await t.recv_frame_for(10ms)).error(), WsTransportError::closed());
    });
    // After run_async returns, the fake eventually sees its connection closed.
    EXPECT_TRUE(fake.wait_until([&] { return !fake.connections()[0].open; }));
}

TEST(WsTransport, FramesBeforeThePeerCloseAreStillDelivered) {
    FakeVantrel fake;
    fake.on_request(0x5006, FakeScript{FakeAction::frame(reply(0x5006, "last")), FakeAction::close()});
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        co_await sleep_for(50ms);  // let the close arrive behind the frame
        EXPECT_EQ(ok(co_await t.recv_frame()).body, bytes("last"));
        // Once the buffered frame is taken, the stored close ends the stream.
        EXPECT_EQ((co_await t.recv_frame()).error(), WsTransportError::closed());
    });
}

TEST(WsTransport, ClientCloseIsAnsweredAndEndsTheStream) {
    FakeVantrel fake;
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_close());
        EXPECT_EQ((co_await t.recv_frame()).error(), WsTransportError::closed());
        // A second close has nobody to talk to and is harmless.
        ok(co_await t.send_close());
    });
    EXPECT_TRUE(fake.wait_until([&] { return !fake.connections()[0].open; }));
    // The fake recorded the close as coming from the client.
    EXPECT_TRUE(fake.connections()[0].client_closed);
}

TEST(WsTransport, DroppedConnectionIsALibraryError) {
    FakeVantrel fake;
    fake.on_request(0x5006, FakeScript{FakeAction::drop()});
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        auto r = co_await t.recv_frame();
        EXPECT_FALSE(r.has_value());
        // Unlike the close tests, the error is of kind WebSocketLibrary with a "websocket: "
        // prefix, not closed.
        EXPECT_EQ(r.error().kind(), WsTransportError::Kind::WebSocketLibrary);
        EXPECT_TRUE(r.error().message().starts_with("websocket: ")) << r.error().message();
    });
}

TEST(WsTransport, BadStreamContentErrors) {
    struct Case {
        std::string name;
        FakeScript script;
        int good_frames_first;
        std::string message;  // whole text, or prefix when it ends with "…"
    };
    // Hand-built headers start with the real magic, so the total_len cases fail only on their
    // length field.
    const std::string magic = be32(0x75F4C465);
    // The garbage case reports 0x67617262, the first four bytes of "garbage!" read big-endian. The
    // zero case reads eight NUL bytes as magic 0. The 16 MiB message is one byte over its
    // 16777216-byte limit.
    const std::vector<Case> cases{
        {"zero magic", {FakeAction::plain(std::string(8, '\0'))}, 0, "inner magic mismatch: 0x00000000"},
        {"garbage after a frame",
         {FakeAction::plain(qel::fakes::encode_plain_frame(reply(0x5006, "ok")) + "garbage!")},
         1,
         "inner magic mismatch: 0x67617262"},
        {"total_len below the header", {FakeAction::plain(magic + be32(4) + "abcd")}, 0,
         "frame: total_len 4 is smaller than header length (8)"},
        {"total_len beyond the ceiling", {FakeAction::plain(magic + be32(0xFFFFFFFF))}, 0,
         "frame: total_len 4294967295 exceeds the safety ceiling…"},
        {"corrupt snappy", {FakeAction::binary("\xff\xff\xff\xff\x0f garbage")}, 0, "snappy: …"},
        {"message over 16 MiB", {FakeAction::binary(std::string(16 * 1024 * 1024 + 1, 'x'))}, 0,
         "websocket: The WebSocket message exceeded the locally configured limit (16777216 bytes; the peer "
         "announced more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVantrel fake;
        fake.on_request(0x5006, c.script);
        run_async([&]() -> asio::awaitable<void> {
            auto t = co_await connect_authenticated(fake);
            ok(co_await t.send_frame(reply(0x5006, "", 1)));
            // Frames to take before the error is expected, for example the valid "ok" frame that
            // precedes the garbage.
            for (int i = 0; i < c.good_frames_first; ++i) (void)ok(co_await t.recv_frame());
            auto r = co_await t.recv_frame();
            if (r) throw std::runtime_error("expected an error");
            const auto text = r.error().message();
            if (c.message.ends_with("…")) {
                // The ellipsis takes three bytes in UTF-8, so its size is measured rather than
                // taken as one.
                const auto prefix = c.message.substr(0, c.message.size() - std::string("…").size());
                EXPECT_TRUE(text.starts_with(prefix)) << text;
            } else {
                EXPECT_EQ(text, c.message);
            }
        });
    }
}

// A binary message sizes its buffer from the length that its Snappy header announces, once its
// first fragment is in (the fake sends 4 KiB fragments). A header announcing more or less than
// the message holds misleads only that guess: the block then fails to decompress.
TEST(WsTransport, LargeMessagesArriveWholeWhateverTheirHeaderAnnounces) {
    std::string noise(6 << 20, '\0');  // incompressible: its message is about as large as its frame
    std::uint64_t seed = 7;
    for (auto& ch : noise) {
        // A fixed seed and a linear congruential step give the same bytes on every run; each byte
        // is the top 8 bits of the state.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        ch = static_cast<char>(seed >> 56);
    }
    const WsFrame large = reply(0x5006, noise, 1);
    // Encodes v in 7-bit groups, lowest first, with the top bit set on every byte but the last.
    // 100 fits in one byte; 0xFFFFFFFF takes five.
    auto varint = [](std::uint64_t v) {
        std::string out;
        for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
        return out + static_cast<char>(v);
    };
    // The data that actually follows each announced length: 64 KiB of 'z'.
    const std::string tail(64 * 1024, 'z');
    struct Case {
        std::string name;
        FakeAction action;
        std::string message;  // empty: the frame arrives; else the error's prefix
    };
    const std::vector<Case> cases{
        {"a true header", FakeAction::frame(large), ""},
        {"4 GiB announced", FakeAction::binary(varint(0xFFFFFFFF) + tail),
         "snappy: declared uncompressed length 4294967295 exceeds the safety ceiling"},
        {"12 MiB announced, 64 KiB sent", FakeAction::binary(varint(12 << 20) + tail), "snappy: "},
        {"100 bytes announced, 64 KiB sent", FakeAction::binary(varint(100) + tail), "snappy: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVantrel fake;
        fake.on_request(0x5006, FakeScript{c.action});
        run_async([&]() -> asio::awaitable<void> {
            auto t = co_await connect_authenticated(fake);
            ok(co_await t.send_frame(reply(0x5006, "", 1)));
            auto r = co_await t.recv_frame();
            if (c.message.empty()) {
                // With a true header the 6 MiB frame arrives whole and equal to what was sent.
                EXPECT_TRUE(r && *r == large);
            } else if (r) {
                ADD_FAILURE() << "expected an error";
            } else {
                EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
            }
        });
    }
}

TEST(WsTransport, HandshakeFailures) {
    // A port that was just free and is closed again: nothing listens there.
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the block's end,
        // leaving a port where nothing listens.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        std::string url;
        std::string message;  // prefix
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:1/", "ws handshake failed: unsupported URL scheme \"http\""},
        {"not a url", "ws handshake failed: invalid URL"},
        {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "ws handshake failed: Connection refused"},
        // A user part in the URL is quoted back as "***@".
        {"ws://u:PW@127.0.0.1:0/", "ws handshake failed: URL \"ws://***@127.0.0.1:0/\" has an invalid port"},
        {"ws://u:PW@/x", "ws handshake failed: URL \"ws://***@/x\" has no host"},
        {"ws://u:PW@[::1/", "ws handshake failed: invalid URL \"ws://***@[::1/\": "},
        // The port the host reader finds, not the parser's wrapped number (99999 is not 34463).
        {"ws://127.0.0.1:99999/", "ws handshake failed: URL \"ws://127.0.0.1:99999/\" has an invalid port"},
        {"ws://127.0.0.1:1:2/",
         "ws handshake failed: invalid URL \"ws://127.0.0.1:1:2/\": expected [scheme://][user@]host[:port][/path]"},
        {"ws:///u:PW@127.0.0.1:1/", "ws handshake failed: URL \"ws://***@127.0.0.1:1/\" has no host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        run_async([&]() -> asio::awaitable<void> {
            auto r = co_await WsTransport::connect(c.url, false);
            if (r) throw std::runtime_error("expected a handshake failure");
            EXPECT_EQ(r.error().kind(), WsTransportError::Kind::Handshake);
            // Only a prefix is compared, since the texts after it may vary.
            EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
        });
    }
}

TEST(WsTransport, ServerThatIsNotWebSocketFailsTheHandshake) {
    FakeVantrel fake({.tls = true});
    run_async([&]() -> asio::awaitable<void> {
        // Plain WebSocket against a TLS port: the server sees garbage, the upgrade fails.
        auto r = co_await WsTransport::connect("ws://" + fake.host() + "/", false);
        if (r) throw std::runtime_error("expected a handshake failure");
        EXPECT_TRUE(r.error().message().starts_with("ws handshake failed: ")) << r.error().message();
    });
}

TEST(WsTransport, TlsVerification) {
    FakeVantrel fake({.tls = true});
    run_async([&]() -> asio::awaitable<void> {
        // The self-signed certificate is refused by default...
        auto secure = co_await WsTransport::connect(fake.url(), false);
        if (secure) throw std::runtime_error("expected the certificate to be refused");
        EXPECT_EQ(secure.error().kind(), WsTransportError::Kind::Handshake);
        EXPECT_TRUE(secure.error().message().starts_with("ws handshake failed: certificate verify failed"))
            << secure.error().message();
        EXPECT_NE(secure.error().message().find("self-signed certificate"), std::string::npos)
            << secure.error().message();

        // ...and accepted by an insecure session, which then works like any other.
        auto t = co_await connect_authenticated(fake, true);
        ok(co_await t.send_frame(reply(0x5006, "x", 1)));
        EXPECT_TRUE(fake.wait_until([&] { return fake.requests().size() == 1; }));
    });
}

TEST(WsTransport, TrustedCertificateMustNameTheHost) {
    FakeVantrel fake({.tls = true});
    const auto port = std::to_string(fake.port());
    struct Case {
        std::string host;
        bool accepted;
    };
    // The certificate names DNS:localhost and IP:127.0.0.1; "127.1" reaches 127.0.0.1 but is
    // neither, so only the name check can refuse it.
    const std::vector<Case> cases{{"127.0.0.1", true}, {"localhost", true}, {"127.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        run_async([&]() -> asio::awaitable<void> {
            WsConnectOptions options;
            // The fake's certificate is added as a trust root, so the only difference between the
            // cases is whether the certificate names the host.
            options.extra_root_pem = qel::fakes::test_certificate().cert_pem;
            auto r = co_await WsTransport::connect("wss://" + c.host + ":" + port + "/", options);
            EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message());
            if (!c.accepted && !r) {
                EXPECT_TRUE(r.error().message().starts_with("ws handshake failed: certificate verify failed"))
                    << r.error().message();
            }
        });
    }
}

TEST(WsTransport, UrlPathAndQueryReachTheServer) {
    FakeVantrel fake;
    run_async([&]() -> asio::awaitable<void> {
        // The connection is opened and dropped at once; only the request target the fake saw
        // matters here.
        auto t = ok(co_await WsTransport::connect("ws://" + fake.host() + "/ws/v1?x=1", false));
        (void)t;
        co_return;
    });
    // The target is recorded on the fake's side, so the test waits until it is there.
    EXPECT_TRUE(fake.wait_until([&] { return fake.connections().size() == 1 && !fake.connections()[0].target.empty(); }));
    EXPECT_EQ(fake.connections()[0].target, "/ws/v1?x=1");
}

TEST(WsTransportError, Messages) {
    const std::vector<std::pair<WsTransportError, std::string>> cases{
        {WsTransportError::handshake("Connection refused"), "ws handshake failed: Connection refused"},
        {WsTransportError::web_socket_library("End of file"), "websocket: End of file"},
        {WsTransportError::io("Broken pipe"), "io: Broken pipe"},
        {WsTransportError::snappy(qel::protocol::SnappyError("corrupt input")), "snappy: corrupt input"},
        {WsTransportError::frame(FrameError::total_len_too_small(3)),
         "frame: total_len 3 is smaller than header length (8)"},
        {WsTransportError::inner_magic_mismatch(0xAB), "inner magic mismatch: 0x000000ab"},
        {WsTransportError::unexpected_text("hello"), "server returned unexpected text frame: hello"},
        {WsTransportError::closed(), "ws closed by peer"},
        {WsTransportError::peer_silent("60 s"), "peer silent for 60 s"},
        {WsTransportError::peer_stalled("60 s"), "peer stalled mid-message for 60 s"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(WsTransport, TextNoiseIsBoundedInBytes) {
    FakeVantrel fake;
    FakeScript script;
    // 40 texts of 8192 bytes each, letters cycling from 'a'. Eight of them make 65536 bytes.
    for (int i = 0; i < 40; ++i) script.push_back(FakeAction::text(std::string(8192, static_cast<char>('a' + i % 26))));
    script.push_back(FakeAction::frame(reply(0x5006, "first")));
    std::string long_text = "a";
    // 1 + 40000 × 2 = 80001 bytes in all.
    for (int i = 0; i < 40000; ++i) long_text += "\xC3\xA9";  // é: the 64 KiB mark falls inside one
    script.push_back(FakeAction::text(long_text));
    script.push_back(FakeAction::frame(reply(0x5006, "second")));
    fake.on_request(0x5006, script);
    run_async([&]() -> asio::awaitable<void> {
        auto t = co_await connect_authenticated(fake);
        ok(co_await t.send_frame(reply(0x5006, "", 1)));
        EXPECT_EQ(ok(co_await t.recv_frame()).body, bytes("first"));
        std::size_t total = 0;
        for (const auto& text : t.text_noise()) total += text.size();
        // The assertions put WS_TEXT_NOISE_BYTES at 8 × 8192 = 65536.
        EXPECT_EQ(total, qel::protocol::WS_TEXT_NOISE_BYTES);
        EXPECT_EQ(t.text_noise().size(), 8u);
        // 40 − 8 = 32, so the oldest text kept is number 32, filled with 'a' + 32 % 26 = 'g'.
        EXPECT_EQ(t.text_noise().front(), std::string(8192, 'a' + 32 % 26));

        // A text longer than the ring keeps its beginning, whole characters only, alone.
        EXPECT_EQ(ok(co_await t.recv_frame()).body, bytes("second"));
        const auto taken = t.take_text_noise();
        if (taken.size() != 1u) throw std::runtime_error("expected one text");
        // A cut at 65536 would fall after 'a' and half of the 32768th é, so it backs off to 65535
        // bytes: 'a' plus 32767 whole é. The eight earlier texts are evicted, leaving this one
        // alone.
        EXPECT_EQ(taken[0], long_text.substr(0, qel::protocol::WS_TEXT_NOISE_BYTES - 1));
    });
}

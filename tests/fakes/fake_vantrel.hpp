#pragma once
// A scriptable fake of the vantrel WebSocket service for tests and the standalone fake platform.
//
// The server listens on 127.0.0.1 (an ephemeral port unless Options::port is set), plain
// WebSocket or TLS (with the process's self-signed localhost certificate, see tls_cert.hpp),
// and runs on its own thread with its own io_context: the client under test runs on the
// test's io_context, and the test thread may block on the accessors below while the fake serves.
//
// On every connection:
//   - The first text message is the authentication text. It is answered by the auth script:
//     by default one frame with cmd 0x6668 whose body is the catalogue body (empty unless
//     set: an empty catalogue). on_auth replaces it: noise texts, a close, a delay, nothing…
//   - Each binary message is Snappy-decompressed and cut into frames (several per message or
//     one over several, as the protocol allows). Each frame is recorded, then answered by the
//     script of its cmd (on_request) or by the fallback (on_other_requests); a frame without
//     either is only recorded.
//   - Scripts run one action after another on one writer per connection, so replies, pushes
//     and delays keep their order. push() adds a script from the test thread.
//   - Pongs from the client are recorded with their payload.
// Handlers run on the server thread; they must not call back into the fake.
//
//   qel::fakes::FakeVantrel fake;                        // or FakeVantrel({.tls = true})
//   fake.set_catalog_body(catalog_body({schema(0, 1, "global::SampleQuote", {field("close", 2, 2)})}));
//   fake.on_request(0x5006, [](const FakeRequest& r) {
//       return FakeScript{FakeAction::frame(WsFrame{4, r.frame.seq, 0, 0x5006, reply_body})};
//   });
//   … client connects to fake.url() …
//   fake.push({FakeAction::ping("x")});
//   fake.wait_until([&] { return fake.pongs().size() == 1; });

#include "protocol/frame.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::fakes {

// One step of a script.
struct FakeAction {
    enum class Kind : std::uint8_t {
        Binary,  // send `data` as one binary message, exactly as given
        Text,    // send `data` as one text message
        Ping,    // send a ping whose payload is `data` (at most 125 bytes)
        Close,   // start the close handshake with `close_code`
        Drop,    // close the TCP connection without a close handshake
        Delay,   // wait `delay` before the next action
        Stream,  // run the scripts `next` returns, one after another, until it returns an empty one
        Raw,     // write `data` to the connection as it is, below WebSocket framing
        Stall,   // stop reading: pings go unanswered, the client's messages pile up unread
    };

    Kind kind = Kind::Binary;
    std::string data;
    std::uint16_t close_code = 1000;
    std::chrono::milliseconds delay{0};
    std::function<std::vector<FakeAction>()> next{};

    // One frame as one binary message (the frame's plain bytes, Snappy-compressed).
    static FakeAction frame(const protocol::WsFrame& frame);
    // Several frames back to back in one binary message.
    static FakeAction frames(const std::vector<protocol::WsFrame>& frames);
    // Arbitrary plain bytes compressed as one message: garbage after a frame, a bad magic, a
    // frame with a lying total_len…
    static FakeAction plain(std::string bytes);
    // A binary message sent as given, not compressed: for corrupt Snappy blocks.
    static FakeAction binary(std::string raw);
    static FakeAction text(std::string text);
    static FakeAction ping(std::string payload);
    static FakeAction close(std::uint16_t code = 1000);
    static FakeAction drop();
    static FakeAction pause(std::chrono::milliseconds delay);
    // An open-ended script: a ticking stream that a later request stops, or more frames than are
    // worth building at once. `next` runs on the server thread, like the handlers.
    static FakeAction stream(std::function<std::vector<FakeAction>()> next);
    // Bytes written as they are, below WebSocket framing: malformed frames, a frame header
    // whose payload never comes…
    static FakeAction raw(std::string bytes);
    // A peer that hangs: it reads nothing more (so answers no ping) and keeps the connection
    // open; later actions still go out.
    static FakeAction stall();
};

using FakeScript = std::vector<FakeAction>;

// The frame's plain bytes (envelope, header, body), written by the test suite's own encoder
// (vantrel_encode.hpp).
std::string encode_plain_frame(const protocol::WsFrame& frame);
// One frame split over several binary messages: its plain bytes are cut at the given offsets
// (ascending, inside the frame) and each piece is compressed as its own message.
FakeScript split_frame(const protocol::WsFrame& frame, const std::vector<std::size_t>& cuts);

// One frame as the service sends a reply of any size: one binary message while its compressed
// form fits in the protocol's message limit (WS_MAX_MESSAGE_BYTES), else its plain bytes cut into
// pieces whose compressed forms each fit, one message each.
FakeScript frame_messages(const protocol::WsFrame& frame);

struct FakeRequest {
    std::size_t connection = 0;  // index in FakeVantrel::connections()
    protocol::WsFrame frame;     // as received: tag, seq, flags, cmd, body
};

struct FakeAuth {
    std::size_t connection = 0;
    std::string text;  // the authentication text as received
};

struct FakeConnectionRecord {
    std::size_t index = 0;
    std::string target;                      // request target of the HTTP upgrade
    std::vector<std::string> texts;          // every text message, the authentication text first
    std::vector<std::string> messages;       // every binary message, Snappy-decompressed
    std::vector<protocol::WsFrame> frames;   // every frame received, in order
    std::vector<std::string> pongs;          // payload of every pong received
    std::vector<std::string> decode_errors;  // client messages that were not valid frames
    bool upgraded = false;                   // the WebSocket handshake completed
    bool open = true;                        // still connected
    bool client_closed = false;              // the client started or answered a close handshake
};

class FakeVantrel {
public:
    struct Options {
        bool tls = false;
        std::uint16_t port = 0;  // 0: an ephemeral port (tests); a fixed one for the standalone platform
        // Stop reading once the authentication text is answered: nothing the client sends later,
        // a Close included, is ever read or answered.
        bool deaf_after_auth = false;
    };
    using RequestHandler = std::function<FakeScript(const FakeRequest&)>;
    using AuthHandler = std::function<FakeScript(const FakeAuth&)>;

    FakeVantrel();
    explicit FakeVantrel(Options options);
    ~FakeVantrel();
    FakeVantrel(const FakeVantrel&) = delete;
    FakeVantrel& operator=(const FakeVantrel&) = delete;

    std::uint16_t port() const;
    std::string host() const;  // "127.0.0.1:PORT"
    std::string url() const;   // "ws://127.0.0.1:PORT/" or "wss://127.0.0.1:PORT/"

    // Body of the default 0x6668 answer: the Snappy-compressed catalogue, or empty.
    void set_catalog_body(protocol::Bytes body);
    // Replaces the default answer to the authentication text.
    void on_auth(FakeScript script);
    void on_auth(AuthHandler handler);
    void on_request(std::uint16_t cmd, FakeScript script);
    void on_request(std::uint16_t cmd, RequestHandler handler);
    void on_other_requests(RequestHandler handler);
    // The handler of cmd (empty when none), so that a later installer can wrap it and pass on the
    // requests it does not serve.
    RequestHandler request_handler(std::uint16_t cmd) const;

    // Queues a script on a connection (after whatever it is still running). False when that
    // connection is closed or does not exist.
    bool push(std::size_t connection, FakeScript script);
    // The same, on the most recent connection.
    bool push(FakeScript script);

    std::size_t connection_count() const;
    std::vector<FakeConnectionRecord> connections() const;
    std::vector<FakeRequest> requests() const;  // every frame received, all connections, in arrival order
    std::vector<std::string> pongs() const;     // all connections, in arrival order

    // Polls `condition` (called without any lock held) until it holds or the time is up. It
    // blocks the calling thread: called on the client's io_context, the client stands still.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::fakes

#pragma once
// The WebSocket connection to the vantrel service (ws or wss) and its frame stream.
//
// One reader task per connection owns the socket's read side: it answers pings (with a pong
// carrying the same payload) and close frames, and queues every data message. Receives take
// from that queue, so a receive that times out or is cancelled leaves the connection usable and
// loses nothing: bytes leave the reassembly buffer only in the call that returns their frame.
// Text messages never fail a receive; the last 64 (at most 64 KiB) are kept as "text noise"
// for diagnostics. The reader's steps that need no wait (messages already buffered) run in
// batches (runtime::BatchExecutor): a stream of small messages takes one turn of the event loop
// for many of them.
//
// A dead peer ends every wait: TCP keep-alive is on, and after a period without a byte from the
// peer a WebSocket ping goes out; no byte within a further period fails the connection
// (PeerSilent). A peer that began a message, or a frame spread over several messages, and then
// sends no byte of it for a period fails the connection too (PeerStalled), however well it
// answers pings. A protocol error ends the pending receive at once with the WebSocket layer's
// error: the socket is closed without waiting for the peer to end the TCP connection.
//
// All operations run on the io_context of the coroutine that awaits them; one task at a time
// owns a transport. Dropping it closes the socket at once; send_close first for a clean close.

#include "protocol/frame.hpp"
#include "protocol/snappy_block.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::protocol {

inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t WS_WRITE_BUFFER_BYTES = 128 * 1024;
inline constexpr std::size_t WS_TEXT_NOISE_KEPT = 64;
inline constexpr std::size_t WS_TEXT_NOISE_BYTES = 64 * 1024;
inline constexpr std::chrono::seconds WS_PING_AFTER_SILENCE{30};
inline constexpr std::chrono::seconds WS_FAIL_AFTER_PING{30};
inline constexpr std::chrono::seconds WS_MID_MESSAGE_STALL{60};

class WsTransportError {
public:
    enum class Kind : std::uint8_t {
        Handshake,
        WebSocketLibrary,
        Io,
        Snappy,
        Frame,
        InnerMagicMismatch,
        UnexpectedText,
        Closed,
        PeerSilent,   // no byte from the peer for the liveness periods, a ping in between
        PeerStalled,  // no byte of a message (or frame) the peer began, for the stall period
    };

    static WsTransportError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
    static WsTransportError web_socket_library(std::string detail) {
        return {Kind::WebSocketLibrary, std::move(detail)};
    }
    static WsTransportError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static WsTransportError snappy(const SnappyError& e) { return {Kind::Snappy, e.message()}; }
    static WsTransportError frame(FrameError e) {
        WsTransportError out{Kind::Frame, {}};
        out.frame_.emplace(std::move(e));
        return out;
    }
    static WsTransportError inner_magic_mismatch(std::uint32_t found) {
        WsTransportError out{Kind::InnerMagicMismatch, {}};
        out.found_ = found;
        return out;
    }
    static WsTransportError unexpected_text(std::string text) { return {Kind::UnexpectedText, std::move(text)}; }
    static WsTransportError closed() { return {Kind::Closed, {}}; }
    // `silence` as the message shows it: "60 s", or "300 ms" for periods that are not whole seconds.
    static WsTransportError peer_silent(std::string silence) { return {Kind::PeerSilent, std::move(silence)}; }
    // `stall` as peer_silent shows its period.
    static WsTransportError peer_stalled(std::string stall) { return {Kind::PeerStalled, std::move(stall)}; }

    Kind kind() const { return kind_; }
    // The lower layer's text (Handshake, WebSocketLibrary, Io, Snappy), the text (UnexpectedText) or
    // the length of the silence (PeerSilent) or of the stall (PeerStalled).
    const std::string& detail() const { return detail_; }
    const FrameError& frame_error() const { return *frame_; }  // Frame
    std::uint32_t found() const { return found_; }             // InnerMagicMismatch

    std::string message() const;
    bool operator==(const WsTransportError&) const = default;

private:
    WsTransportError(Kind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::optional<FrameError> frame_;
    std::uint32_t found_ = 0;
};

// Accepts every server certificate: the opt-in verifier of insecure sessions. The TLS
// handshake's own signature checks still run, so the peer must hold the key of the
// certificate it shows.
struct NoCertVerify {
    static constexpr const char* name = "NoCertVerify";
    template <class VerifyContext>
    bool operator()(bool /*preverified*/, VerifyContext& /*ctx*/) const {
        return true;
    }
};

struct WsConnectOptions {
    // Skip certificate verification (NoCertVerify); otherwise the server must present a
    // certificate that chains to a trusted root and names the URL's host.
    bool insecure = false;
    // PEM certificates trusted beside the system's roots (a private CA).
    std::string extra_root_pem;
    // Bound on name resolution, TCP connect and TLS handshake together, and on the HTTP upgrade.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    // An instant that no step of opening the connection outlasts, whatever handshake_timeout allows.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Liveness: after `ping_after_silence` without a byte from the peer a ping goes out; with
    // still none after `fail_after_ping` more, the connection fails with PeerSilent. Time in
    // which the reader holds messages its owner has not taken yet does not count. One timer per
    // connection, which reads do not touch; zero turns the check off.
    std::chrono::steady_clock::duration ping_after_silence = WS_PING_AFTER_SILENCE;
    std::chrono::steady_clock::duration fail_after_ping = WS_FAIL_AFTER_PING;
    // Once a message has begun (its first part read), or while a receive waits with part of a
    // frame buffered, this long without a byte of it fails the connection with PeerStalled.
    // Pings and pongs do not count: a peer that only answers pings would otherwise hold the
    // wait for ever. Zero turns the check off.
    std::chrono::steady_clock::duration mid_message_stall = WS_MID_MESSAGE_STALL;
};

class WsTransport {
public:
    struct Impl;

    // Opens a "ws://" or "wss://" URL. Every failure is Handshake with the lower layer's text.
    static boost::asio::awaitable<std::expected<WsTransport, WsTransportError>> connect(std::string url,
                                                                                       bool insecure);
    static boost::asio::awaitable<std::expected<WsTransport, WsTransportError>> connect(std::string url,
                                                                                       WsConnectOptions options);

    WsTransport(WsTransport&&) noexcept;
    WsTransport& operator=(WsTransport&&) noexcept;
    ~WsTransport();

    // Frames and compresses one frame and sends it as one binary message, flushed.
    boost::asio::awaitable<std::expected<void, WsTransportError>> send_frame(const WsFrame& frame);
    // One text message, flushed (the authentication text).
    boost::asio::awaitable<std::expected<void, WsTransportError>> send_text(std::string text);
    // A Close message without payload; completes when the peer has answered it or the
    // connection ended. Callers bound it with their own time-out.
    boost::asio::awaitable<std::expected<void, WsTransportError>> send_close();

    // The next frame, waiting as long as it takes. Frames with CMD_DISCARDED are dropped.
    boost::asio::awaitable<std::expected<WsFrame, WsTransportError>> recv_frame();
    // The next frame, or nullopt when the deadline passes first. Nothing is lost by timing out.
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> recv_frame_until(
        std::chrono::steady_clock::time_point deadline);
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> recv_frame_for(
        std::chrono::steady_clock::duration timeout);
    // The next frame if it can be had without waiting for the peer: cut from what was received,
    // or from messages the reader reads without waiting (it gets turns of the event loop while it
    // moves, so messages that came in with the ones before count). nullopt when the next frame
    // must be waited for; nothing is lost by that. Errors as recv_frame.
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> poll_frame();

    // The most recent text messages, oldest first (at most WS_TEXT_NOISE_KEPT of them and
    // WS_TEXT_NOISE_BYTES in all; a longer text keeps its beginning).
    const std::deque<std::string>& text_noise() const;
    // Takes the text noise out, leaving it empty.
    std::vector<std::string> take_text_noise();

private:
    explicit WsTransport(std::unique_ptr<Impl> impl);
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, WsTransportError>> recv_next(
        std::optional<std::chrono::steady_clock::time_point> deadline, bool poll = false);

    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::protocol

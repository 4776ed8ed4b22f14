#pragma once
// Protocol frames of the vantrel service and the socket-free half of their transport.
//
// A frame is an 8-byte envelope (magic, total_len), an 8-byte header (tag, seq, flags, cmd)
// and a body; total_len counts header and body. Each sent frame is compressed whole as one
// Snappy raw block and travels as one binary WebSocket message. Received messages are
// decompressed into a reassembly buffer, from which FrameAssembler cuts frames: one message
// may hold several frames or part of one.

#include "protocol/codec.hpp"
#include "protocol/large_buffer.hpp"
#include "protocol/snappy_block.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qel::protocol {

inline constexpr std::uint32_t FRAME_MAGIC = 0x75F4C465;
inline constexpr std::size_t FRAME_ENVELOPE_LEN = 8;
inline constexpr std::size_t FRAME_HEADER_LEN = 8;
// Frames with this command are dropped on receipt.
inline constexpr std::uint16_t CMD_DISCARDED = 0x6001;
// Largest frame (envelope included) we are willing to buffer.
inline constexpr std::uint64_t MAX_FRAME_BYTES = MAX_DECOMPRESSED_BYTES;

struct FrameEnvelope {
    std::uint32_t magic = FRAME_MAGIC;
    std::uint32_t total_len = 0;  // header + body

    static CodecResult<FrameEnvelope> decode(WireReader& r);
    void encode(Bytes& out) const;
    bool operator==(const FrameEnvelope&) const = default;
};

struct FrameHeader {
    std::uint8_t tag = 4;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;
    std::uint16_t cmd = 0;

    static CodecResult<FrameHeader> decode(WireReader& r);
    void encode(Bytes& out) const;
    bool operator==(const FrameHeader&) const = default;
};

// One frame in memory. The defaults (tag 4, flags 0) are what the client sends; received
// frames keep whatever tag and flags the server put there. A received body may lie inside the
// buffer it was reassembled in.
struct WsFrame {
    std::uint8_t tag = 4;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;
    std::uint16_t cmd = 0;
    SharedBytes body;

    FrameHeader header() const { return {tag, seq, flags, cmd}; }
    bool operator==(const WsFrame&) const = default;
};

class FrameError {
public:
    enum class Kind : std::uint8_t {
        EnvelopeTooShort,
        HeaderTooShort,
        BadMagic,
        TotalLenTooSmall,
        IncompleteBody,
        TotalLenTooLarge,  // beyond MAX_FRAME_BYTES: refused before any of it is buffered
    };

    static FrameError envelope_too_short() { return {Kind::EnvelopeTooShort, FRAME_ENVELOPE_LEN, 0}; }
    static FrameError header_too_short() { return {Kind::HeaderTooShort, FRAME_HEADER_LEN, 0}; }
    static FrameError bad_magic(std::uint32_t found) { return {Kind::BadMagic, found, 0}; }
    static FrameError total_len_too_small(std::uint32_t total_len) { return {Kind::TotalLenTooSmall, total_len, 0}; }
    static FrameError incomplete_body(std::uint64_t need, std::uint64_t got) { return {Kind::IncompleteBody, need, got}; }
    static FrameError total_len_too_large(std::uint32_t total_len) { return {Kind::TotalLenTooLarge, total_len, 0}; }

    Kind kind() const { return kind_; }
    std::uint64_t need() const { return a_; }       // EnvelopeTooShort, HeaderTooShort, IncompleteBody
    std::uint64_t got() const { return b_; }        // IncompleteBody
    std::uint32_t found() const { return static_cast<std::uint32_t>(a_); }      // BadMagic
    std::uint32_t total_len() const { return static_cast<std::uint32_t>(a_); }  // TotalLenTooSmall/Large

    std::string message() const;
    bool operator==(const FrameError&) const = default;

private:
    FrameError(Kind k, std::uint64_t a, std::uint64_t b) : kind_(k), a_(a), b_(b) {}

    Kind kind_;
    std::uint64_t a_;
    std::uint64_t b_;
};

// The frame as plain bytes: envelope, header, body. The body must be shorter than 4 GiB − 8.
Bytes encode_frame(const WsFrame& frame);
// The frame as one Snappy-compressed binary message, ready to send.
std::expected<Bytes, SnappyError> encode_frame_message(const WsFrame& frame);

// Decodes the frame at the front of `bytes`; bytes after it are ignored. Checks, in order:
// envelope present, magic, total_len ≥ 8, header present, whole body present.
std::expected<WsFrame, FrameError> decode_frame(ByteView bytes);

// Why FrameAssembler::next_frame failed; the transport reports each kind as its own error.
class ReassemblyError {
public:
    enum class Kind : std::uint8_t { InnerMagicMismatch, Frame };

    static ReassemblyError inner_magic_mismatch(std::uint32_t found) { return ReassemblyError(found); }
    static ReassemblyError frame(FrameError e) { return ReassemblyError(std::move(e)); }

    Kind kind() const { return kind_; }
    std::uint32_t found() const { return found_; }  // InnerMagicMismatch
    const FrameError& frame_error() const { return *frame_; }  // Frame

    // "inner magic mismatch: 0x{:08x}" or "frame: {}", as the transport renders them.
    std::string message() const;
    bool operator==(const ReassemblyError&) const = default;

private:
    explicit ReassemblyError(std::uint32_t found) : kind_(Kind::InnerMagicMismatch), found_(found) {}
    explicit ReassemblyError(FrameError e) : kind_(Kind::Frame), frame_(std::move(e)) {}

    Kind kind_;
    std::uint32_t found_ = 0;
    std::optional<FrameError> frame_;
};

// The reassembly buffer of one connection. Bytes leave it only when a whole frame is cut, so
// a caller that stops waiting loses nothing. Not resynchronised after an error: the owner
// abandons the connection then.
class FrameAssembler {
public:
    FrameAssembler();

    // Decompresses one binary message and appends the result. A block that fails to
    // decompress leaves the buffer as it was.
    std::expected<void, SnappyError> push_message(ByteView compressed);
    // Appends bytes that are already decompressed.
    void push_plain(ByteView bytes);

    // The next whole frame, nullopt when more bytes are needed. Frames with CMD_DISCARDED
    // are dropped. Fails on a buffer that does not start with FRAME_MAGIC, on total_len < 8
    // (once total_len + 8 bytes are buffered) and on total_len beyond MAX_FRAME_BYTES
    // (as soon as the envelope is buffered). A large body is handed over inside the buffer it
    // was decompressed into, which the frame then owns; a small one is copied out.
    std::expected<std::optional<WsFrame>, ReassemblyError> next_frame();

    // Decompressed bytes not yet cut into frames.
    std::size_t buffered() const { return size_ - head_; }

private:
    void compact();
    // Room for `capacity` bytes in all; the buffered bytes move to the front of the new memory.
    void grow_to(std::size_t capacity);
    void reserve_for_frame();
    // Cuts the frame at the front, its body left where it lies; the bytes after it move to a
    // fresh buffer.
    WsFrame hand_over(std::size_t frame_len);

    // Written without being zeroed first: [head_, size_) is buffered, the rest not yet written.
    PodArray<std::uint8_t> buf_;
    std::size_t size_ = 0;
    std::size_t head_ = 0;  // bytes at the front already cut out
};

}  // namespace qel::protocol

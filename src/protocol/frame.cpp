/*
 * Builds and parses the frame envelope and header and whole frames, plain or as one Snappy block,
 * and keeps FrameAssembler's reassembly buffer. Messages come in through push_message or
 * push_plain, which first compact the buffer and then append at size_. reserve_for_frame sizes the
 * buffer for a frame the envelope announces. next_frame cuts frames from head_, either copying the
 * body out or handing the whole buffer to the frame. The single buffer and the head_ and size_
 * indices are shared by all of these, and the invariant head_ ≤ size_ ≤ buf_.size() holds between
 * calls.
 */
#include "protocol/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qel::protocol {

namespace {

// Starting capacity, the size a drained oversized buffer falls back to, and the smallest fresh
// buffer hand_over makes.
constexpr std::size_t kInitialBufferCapacity = 4096;
// A buffer that grew for one big message is given back once it has drained.
constexpr std::size_t kKeepCapacity = std::size_t{4} << 20;
// Bodies from this size on stay in the buffer they were decompressed into; smaller ones are
// copied out, cheaper than a fresh buffer for the bytes after them.
constexpr std::size_t kHandOverFrom = std::size_t{64} << 10;

}  // namespace

CodecResult<FrameEnvelope> FrameEnvelope::decode(WireReader& r) {
    auto magic = r.read_u32();
    if (!magic) return std::unexpected(magic.error());
    auto total_len = r.read_u32();
    if (!total_len) return std::unexpected(total_len.error());
    return FrameEnvelope{*magic, *total_len};
}

void FrameEnvelope::encode(Bytes& out) const {
    put_u32(out, magic);
    put_u32(out, total_len);
}

CodecResult<FrameHeader> FrameHeader::decode(WireReader& r) {
    // The length is checked once up front, so the four reads below cannot fail and are
    // dereferenced unchecked. With 3 bytes left, the error asks for 5 more.
    if (r.remaining() < FRAME_HEADER_LEN) {
        return std::unexpected(CodecError::unexpected_end(FRAME_HEADER_LEN - r.remaining()));
    }
    FrameHeader h;
    h.tag = *r.read_u8();
    h.seq = *r.read_u32();
    h.flags = *r.read_u8();
    h.cmd = *r.read_u16();
    return h;
}

void FrameHeader::encode(Bytes& out) const {
    put_u8(out, tag);
    put_u32(out, seq);
    put_u8(out, flags);
    put_u16(out, cmd);
}

// a_ and b_ mean different things per kind; the accessors in the header say which.
std::string FrameError::message() const {
    switch (kind_) {
    case Kind::EnvelopeTooShort:
        return fmt::format("envelope too short (need {} bytes)", a_);
    case Kind::HeaderTooShort:
        return fmt::format("header too short (need {} bytes)", a_);
    case Kind::BadMagic:
        return fmt::format("bad magic 0x{:08x} (expected 0x75f4c465)", a_);
    case Kind::TotalLenTooSmall:
        return fmt::format("total_len {} is smaller than header length (8)", a_);
    case Kind::IncompleteBody:
        return fmt::format("incomplete body: need {} bytes, got {}", a_, b_);
    case Kind::TotalLenTooLarge:
        return fmt::format("total_len {} exceeds the safety ceiling ({} bytes)", a_, MAX_FRAME_BYTES);
    }
    return "unknown frame error";
}

Bytes encode_frame(const WsFrame& frame) {
    Bytes out;
    out.reserve(frame.body.size() + FRAME_ENVELOPE_LEN + FRAME_HEADER_LEN);
    // total_len counts header and body. A 100-byte body gives total_len 108 and 116 bytes in all.
    FrameEnvelope{FRAME_MAGIC, static_cast<std::uint32_t>(frame.body.size() + FRAME_HEADER_LEN)}.encode(out);
    frame.header().encode(out);
    out.insert(out.end(), frame.body.begin(), frame.body.end());
    return out;
}

std::expected<Bytes, SnappyError> encode_frame_message(const WsFrame& frame) {
    // The limit is taken in 64 bits so the subtraction cannot wrap, and total_len is known to fit
    // in a uint32 before it is cast.
    if (frame.body.size() > std::uint64_t{UINT32_MAX} - FRAME_HEADER_LEN - FRAME_ENVELOPE_LEN) {
        return std::unexpected(
            SnappyError(fmt::format("frame body of {} bytes is too large for one block", frame.body.size())));
    }
    return snappy_compress(encode_frame(frame));
}

std::expected<WsFrame, FrameError> decode_frame(ByteView bytes) {
    WireReader r(bytes);
    auto env = FrameEnvelope::decode(r);
    if (!env) return std::unexpected(FrameError::envelope_too_short());
    if (env->magic != FRAME_MAGIC) return std::unexpected(FrameError::bad_magic(env->magic));
    if (env->total_len < FRAME_HEADER_LEN) return std::unexpected(FrameError::total_len_too_small(env->total_len));
    if (r.remaining() < FRAME_HEADER_LEN) return std::unexpected(FrameError::header_too_short());
    // remaining() is counted after the envelope, so it is compared with total_len itself.
    // total_len 20 with 15 bytes left gives incomplete_body(20, 15).
    if (r.remaining() < env->total_len) return std::unexpected(FrameError::incomplete_body(env->total_len, r.remaining()));
    auto h = FrameHeader::decode(r);  // cannot fail: checked above
    WsFrame f;
    f.tag = h->tag;
    f.seq = h->seq;
    f.flags = h->flags;
    f.cmd = h->cmd;
    // The body is exactly total_len − 8 bytes after the header; anything beyond the frame stays
    // unread.
    f.body = SharedBytes(r.rest().first(env->total_len - FRAME_HEADER_LEN));
    return f;
}

std::string ReassemblyError::message() const {
    if (kind_ == Kind::InnerMagicMismatch) return fmt::format("inner magic mismatch: 0x{:08x}", found_);
    return "frame: " + frame_->message();
}

FrameAssembler::FrameAssembler() : buf_(kInitialBufferCapacity) {}

// Only [head_, size_) survives; the cut bytes before head_ are dropped, so capacity must be at
// least buffered().
void FrameAssembler::grow_to(std::size_t capacity) {
    PodArray<std::uint8_t> bigger(capacity);
    if (buffered() > 0) std::memcpy(bigger.data(), buf_.data() + head_, buffered());
    size_ = buffered();
    head_ = 0;
    buf_ = std::move(bigger);
}

void FrameAssembler::compact() {
    if (head_ == 0) return;
    // A fully drained buffer larger than kKeepCapacity is replaced; a smaller one is kept and
    // simply reset below. Otherwise the unread tail slides to the front. With head_ 100 and size_
    // 150, 50 bytes move and size_ becomes 50.
    if (head_ == size_ && buf_.size() > kKeepCapacity) {
        buf_ = PodArray<std::uint8_t>(kInitialBufferCapacity);
    } else if (head_ < size_) {
        std::memmove(buf_.data(), buf_.data() + head_, size_ - head_);
    }
    size_ -= head_;
    head_ = 0;
}

std::expected<void, SnappyError> FrameAssembler::push_message(ByteView compressed) {
    // After compact, head_ is 0, so buf_.size() − size_ is all the free room.
    compact();
    auto declared = snappy_checked_length(compressed);
    if (!declared) return std::unexpected(declared.error());
    // Growth at least doubles, so many small messages copy the buffer few times. With size_ 3000,
    // capacity 4096 and 2000 declared, capacity becomes max(5000, 6000) = 6000.
    if (buf_.size() - size_ < *declared) grow_to(std::max(size_ + *declared, 2 * size_));
    // The block decompresses straight into the free tail. size_ only advances after success, so a
    // failed block adds no buffered bytes.
    if (auto r = snappy_decompress_into(compressed, buf_.data() + size_); !r) return r;
    size_ += *declared;
    reserve_for_frame();
    return {};
}

void FrameAssembler::push_plain(ByteView bytes) {
    compact();
    if (buf_.size() - size_ < bytes.size()) grow_to(std::max(size_ + bytes.size(), 2 * size_));
    if (!bytes.empty()) std::memcpy(buf_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    reserve_for_frame();
}

void FrameAssembler::reserve_for_frame() {
    // Nothing is done unless the front holds a plausible envelope. A bad magic or an oversized
    // total_len is left for next_frame to report.
    if (buffered() < FRAME_ENVELOPE_LEN) return;
    const std::uint8_t* p = buf_.data() + head_;
    if (load_be32(p) != FRAME_MAGIC) return;
    // Computed in 64 bits so a total_len near UINT32_MAX cannot wrap when 8 is added.
    const std::uint64_t frame_len = std::uint64_t{load_be32(p + 4)} + FRAME_ENVELOPE_LEN;
    if (frame_len > MAX_FRAME_BYTES || buffered() >= frame_len) return;
    // A frame spread over several messages: its envelope tells its size, so the buffer grows
    // once instead of by doubling (and copying) with every message.
    if (buf_.size() - head_ < frame_len) grow_to(static_cast<std::size_t>(frame_len));
}

// The caller has already checked that the whole frame is buffered and that total_len ≥ 8. The
// header fields sit at fixed offsets just after the 8-byte envelope.
WsFrame FrameAssembler::hand_over(std::size_t frame_len) {
    const std::uint8_t* p = buf_.data() + head_;
    WsFrame frame;
    frame.tag = p[8];
    frame.seq = load_be32(p + 9);
    frame.flags = p[13];
    frame.cmd = load_be16(p + 14);
    const std::size_t body_at = head_ + FRAME_ENVELOPE_LEN + FRAME_HEADER_LEN;
    const std::size_t rest_at = head_ + frame_len;
    const std::size_t rest = size_ - rest_at;
    // The frame's shared owner takes the whole old buffer, which stays alive as long as the body
    // does. The connection continues in the new buffer below.
    auto owner = std::make_shared<const PodArray<std::uint8_t>>(std::move(buf_));
    frame.body = SharedBytes(owner, ByteView(owner->data() + body_at, rest_at - body_at));
    buf_ = PodArray<std::uint8_t>(std::max(kInitialBufferCapacity, rest));
    if (rest > 0) std::memcpy(buf_.data(), owner->data() + rest_at, rest);
    size_ = rest;
    head_ = 0;
    // The bytes moved over may begin the next large frame, so room is reserved for it again here.
    reserve_for_frame();
    return frame;
}

std::expected<std::optional<WsFrame>, ReassemblyError> FrameAssembler::next_frame() {
    while (buffered() >= FRAME_ENVELOPE_LEN) {
        const std::uint8_t* p = buf_.data() + head_;
        const std::uint32_t magic = load_be32(p);
        // The buffer is never resynchronised, so a wrong magic at head_ is final.
        if (magic != FRAME_MAGIC) return std::unexpected(ReassemblyError::inner_magic_mismatch(magic));
        const std::uint32_t total_len = load_be32(p + 4);
        const std::uint64_t frame_len = std::uint64_t{total_len} + FRAME_ENVELOPE_LEN;
        // This is refused as soon as the envelope is buffered, before any oversized body
        // accumulates.
        if (frame_len > MAX_FRAME_BYTES) {
            return std::unexpected(ReassemblyError::frame(FrameError::total_len_too_large(total_len)));
        }
        // The frame is not yet whole and nothing is consumed, so a later call sees it again.
        if (buffered() < frame_len) return std::nullopt;
        WsFrame frame;
        // Handed over only when it is most of the buffer: a body never keeps more than twice its
        // size alive.
        if (total_len >= FRAME_HEADER_LEN && total_len - FRAME_HEADER_LEN >= kHandOverFrom &&
            2 * frame_len >= buf_.size()) {
            // The frame is handed over only when its body is at least 64 KiB and the frame fills
            // at least half the buffer. A 100 008-byte frame in a 100 008-byte buffer is handed
            // over; a 70 000-byte frame in a 4 MiB buffer is copied. The total_len ≥ 8 test keeps
            // the subtraction from wrapping. Smaller values go through decode_frame, which reports
            // them.
            frame = hand_over(static_cast<std::size_t>(frame_len));
        } else {
            // The view is cut to exactly this frame, so decode_frame cannot read into the next
            // one.
            auto cut = decode_frame(ByteView(p, static_cast<std::size_t>(frame_len)));
            if (!cut) return std::unexpected(ReassemblyError::frame(cut.error()));
            head_ += static_cast<std::size_t>(frame_len);
            // Compacting as soon as the buffer drains lets an oversized buffer be released right
            // away.
            if (head_ == size_) compact();
            frame = std::move(*cut);
        }
        // A discarded frame is already consumed, so the loop goes on to the next buffered frame.
        if (frame.cmd == CMD_DISCARDED) continue;
        return std::optional<WsFrame>(std::move(frame));
    }
    return std::nullopt;
}

}  // namespace qel::protocol

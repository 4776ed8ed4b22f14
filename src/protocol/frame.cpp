#include "protocol/frame.hpp"

#include "protocol/large_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::protocol {

namespace {

constexpr std::size_t kInitialBufferCapacity = 4096;
// A buffer that grew for one big message is given back once it has drained.
constexpr std::size_t kKeepCapacity = std::size_t{4} << 20;

}  // namespace

SharedBytes::SharedBytes(ByteView bytes) {
    if (bytes.empty()) return;
    auto copy = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    view_ = ByteView(*copy);
    owner_ = std::move(copy);
}

bool SharedBytes::operator==(const SharedBytes& other) const { return std::ranges::equal(view_, other.view_); }

bool operator==(const SharedBytes& a, ByteView b) { return std::ranges::equal(a.view_, b); }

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
    FrameEnvelope{FRAME_MAGIC, static_cast<std::uint32_t>(frame.body.size() + FRAME_HEADER_LEN)}.encode(out);
    frame.header().encode(out);
    out.insert(out.end(), frame.body.begin(), frame.body.end());
    return out;
}

std::expected<Bytes, SnappyError> encode_frame_message(const WsFrame& frame) {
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
    if (r.remaining() < env->total_len) return std::unexpected(FrameError::incomplete_body(env->total_len, r.remaining()));
    auto h = FrameHeader::decode(r);  // cannot fail: checked above
    WsFrame f;
    f.tag = h->tag;
    f.seq = h->seq;
    f.flags = h->flags;
    f.cmd = h->cmd;
    const auto body = r.rest().first(env->total_len - FRAME_HEADER_LEN);
    f.body.assign(body.begin(), body.end());
    return f;
}

std::string ReassemblyError::message() const {
    if (kind_ == Kind::InnerMagicMismatch) return fmt::format("inner magic mismatch: 0x{:08x}", found_);
    return "frame: " + frame_->message();
}

FrameAssembler::FrameAssembler() { buf_.reserve(kInitialBufferCapacity); }

void FrameAssembler::compact() {
    if (head_ == 0) return;
    if (head_ == buf_.size() && buf_.capacity() > kKeepCapacity) {
        Bytes fresh;
        fresh.reserve(kInitialBufferCapacity);
        buf_.swap(fresh);
    } else {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    }
    head_ = 0;
}

std::expected<void, SnappyError> FrameAssembler::push_message(ByteView compressed) {
    compact();
    auto declared = snappy_checked_length(compressed);
    if (!declared) return std::unexpected(declared.error());
    if (buf_.capacity() - buf_.size() < *declared) {
        // A large message fills fresh memory: huge pages take it in a few faults, not thousands.
        buf_.reserve(std::max(buf_.size() + *declared, 2 * buf_.size()));
        advise_huge_pages(buf_.data(), buf_.capacity());
    }
    auto appended = snappy_decompress_append(compressed, buf_);
    if (appended) reserve_for_frame();
    return appended;
}

void FrameAssembler::push_plain(ByteView bytes) {
    compact();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    reserve_for_frame();
}

void FrameAssembler::reserve_for_frame() {
    if (buffered() < FRAME_ENVELOPE_LEN) return;
    const std::uint8_t* p = buf_.data() + head_;
    if (load_be32(p) != FRAME_MAGIC) return;
    const std::uint64_t frame_len = std::uint64_t{load_be32(p + 4)} + FRAME_ENVELOPE_LEN;
    if (frame_len > MAX_FRAME_BYTES || buffered() >= frame_len) return;
    // A frame spread over several messages: its envelope tells its size, so the buffer grows
    // once instead of by doubling (and copying) with every message.
    buf_.reserve(head_ + static_cast<std::size_t>(frame_len));
    advise_huge_pages(buf_.data(), buf_.capacity());
}

std::expected<std::optional<WsFrame>, ReassemblyError> FrameAssembler::next_frame() {
    while (buffered() >= FRAME_ENVELOPE_LEN) {
        const std::uint8_t* p = buf_.data() + head_;
        const std::uint32_t magic = load_be32(p);
        if (magic != FRAME_MAGIC) return std::unexpected(ReassemblyError::inner_magic_mismatch(magic));
        const std::uint32_t total_len = load_be32(p + 4);
        const std::uint64_t frame_len = std::uint64_t{total_len} + FRAME_ENVELOPE_LEN;
        if (frame_len > MAX_FRAME_BYTES) {
            return std::unexpected(ReassemblyError::frame(FrameError::total_len_too_large(total_len)));
        }
        if (buffered() < frame_len) return std::nullopt;
        if (head_ == 0 && frame_len == buf_.size() && total_len >= FRAME_HEADER_LEN) {
            // The frame is the whole buffer (a large reply, typically): its body takes the
            // buffer over instead of being copied out of it.
            WsFrame frame;
            frame.tag = p[8];
            frame.seq = load_be32(p + 9);
            frame.flags = p[13];
            frame.cmd = load_be16(p + 14);
            frame.body = std::move(buf_);
            frame.body.erase(frame.body.begin(), frame.body.begin() + FRAME_ENVELOPE_LEN + FRAME_HEADER_LEN);
            buf_ = Bytes();
            buf_.reserve(kInitialBufferCapacity);
            head_ = 0;
            if (frame.cmd == CMD_DISCARDED) continue;
            return std::optional<WsFrame>(std::move(frame));
        }
        auto frame = decode_frame(ByteView(p, static_cast<std::size_t>(frame_len)));
        if (!frame) return std::unexpected(ReassemblyError::frame(frame.error()));
        head_ += static_cast<std::size_t>(frame_len);
        if (head_ == buf_.size()) compact();
        if (frame->cmd == CMD_DISCARDED) continue;
        return std::optional<WsFrame>(std::move(*frame));
    }
    return std::nullopt;
}

}  // namespace qel::protocol

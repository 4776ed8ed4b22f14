/*
 * Implements the out-of-line parts of the codec: SharedBytes ownership and conversion, CodecError
 * messages, the compound WireReader reads, the big-endian put_* writers and ReplyHeader decoding.
 * Every compound read takes a u32 prefix first and then its content through take(). So a short
 * buffer surfaces as UnexpectedEnd carrying the missing byte count, and the prefix stays consumed.
 */
#include "protocol/codec.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qel::protocol {

SharedBytes::SharedBytes(Bytes&& bytes) {
    // Empty input keeps the default state: no owner, an empty view and a null whole_.
    if (bytes.empty()) return;
    auto held = std::make_shared<const Bytes>(std::move(bytes));
    view_ = ByteView(*held);
    // Taken before `held` is moved into owner_, because the move leaves `held` null.
    whole_ = held.get();
    owner_ = std::move(held);
}

SharedBytes::operator const Bytes&() const {
    static const Bytes kEmpty;
    // Bytes built from a vector are returned without copying.
    if (whole_ != nullptr) return *whole_;
    if (view_.empty()) return kEmpty;
    // A view into a larger buffer is copied once, on first use; later calls return the same
    // vector, so references handed out stay valid while this object lives.
    if (!copy_) copy_ = std::make_shared<const Bytes>(view_.begin(), view_.end());
    return *copy_;
}

// Both of these copy the input into a new vector, then hold it as the moving constructor does.
SharedBytes::SharedBytes(const Bytes& bytes) : SharedBytes(Bytes(bytes)) {}

SharedBytes::SharedBytes(ByteView bytes) : SharedBytes(Bytes(bytes.begin(), bytes.end())) {}

// Compares contents only; two objects over different memory with the same bytes are equal.
bool SharedBytes::operator==(const SharedBytes& other) const { return std::ranges::equal(view_, other.view_); }

bool operator==(const SharedBytes& a, ByteView b) { return std::ranges::equal(a.view_, b); }

std::string CodecError::message() const {
    switch (kind_) {
    case Kind::UnexpectedEnd:
        return fmt::format("unexpected end of input: needed {} more bytes", a_);
    case Kind::LengthPrefix:
        return fmt::format("length prefix {} exceeds remaining buffer ({} bytes)", a_, b_);
    case Kind::InvalidUtf8:
        return "invalid utf-8 in string field";
    case Kind::UnknownEnumValue:
        return fmt::format("unknown enum value 0x{:x}", a_);
    case Kind::StructValueTypeMismatch:
        return fmt::format("StructValue field type mismatch for field index {}: schema = {}", a_, text_);
    }
    // Reached only for a kind value outside the enumerators.
    return "unknown codec error";
}

void WireReader::skip(std::size_t n) {
    // Clamps to what remains, so skipping past the end empties the reader without error.
    n = std::min(n, n_);
    p_ += n;
    n_ -= n;
}

CodecResult<ByteView> WireReader::read_bytes_view() {
    auto len = read_u32();
    if (!len) return std::unexpected(len.error());
    // An over-long prefix fails in take as UnexpectedEnd: a length of 10 with 3 bytes left reports
    // 7 needed.
    return take(*len);
}

CodecResult<Bytes> WireReader::read_bytes() {
    auto v = read_bytes_view();
    if (!v) return std::unexpected(v.error());
    return Bytes(v->begin(), v->end());
}

CodecResult<std::string> WireReader::read_text() {
    auto v = read_bytes_view();
    if (!v) return std::unexpected(v.error());
    return std::string(as_chars(*v));
}

CodecResult<std::string> WireReader::read_string() {
    auto v = read_bytes_view();
    if (!v) return std::unexpected(v.error());
    const auto s = as_chars(*v);
    // Only read_string checks UTF-8; read_text returns the same bytes without the check.
    if (!text::is_valid_utf8(s)) return std::unexpected(CodecError::invalid_utf8());
    return std::string(s);
}

CodecResult<std::vector<std::string>> WireReader::read_string_list() {
    auto count = read_u32();
    if (!count) return std::unexpected(count.error());
    std::vector<std::string> out;
    // Every element needs at least its 4-byte length, so this bounds a bogus count.
    out.reserve(std::min<std::size_t>(*count, n_ / 4));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

CodecResult<std::vector<std::int64_t>> WireReader::read_i64_list_le() {
    auto count = read_u32();
    if (!count) return std::unexpected(count.error());
    // The count is widened to 64 bits before multiplying, so 0xFFFFFFFF asks take for
    // 34,359,738,360 bytes and fails before anything is allocated.
    auto block = take(std::uint64_t{*count} * 8);
    if (!block) return std::unexpected(block.error());
    std::vector<std::int64_t> out(*count);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Little-endian, unlike every other value in this codec.
        out[i] = static_cast<std::int64_t>(load_le64(block->data() + i * 8));
    }
    return out;
}

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    // Most significant byte first: 0x01020304 is written as 01 02 03 04.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
}

void put_u64(Bytes& out, std::uint64_t v) {
    // The high half is written first, keeping 64-bit values big-endian.
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

void put_string(Bytes& out, std::string_view s) {
    // The length is cast to 32 bits.
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    const auto b = as_bytes(s);
    out.insert(out.end(), b.begin(), b.end());
}

void put_request_prefix(Bytes& out, std::uint32_t seq, std::string_view token) {
    put_u32(out, seq);
    put_string(out, token);
}

void put_string_list(Bytes& out, std::span<const std::string> items) {
    put_u32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& s : items) put_string(out, s);
}

CodecResult<ReplyHeader> ReplyHeader::decode(WireReader& r) {
    ReplyHeader h;
    auto seq = r.read_u32();
    if (!seq) return std::unexpected(seq.error());
    auto status = r.read_u32();
    if (!status) return std::unexpected(status.error());
    auto code = r.read_u32();
    if (!code) return std::unexpected(code.error());
    auto msg = r.read_string();
    if (!msg) return std::unexpected(msg.error());
    // Fields are assigned only after all four reads succeed, and a failure returns the first error
    // unchanged.
    h.seq = *seq;
    h.status = *status;
    h.code = *code;
    h.msg = std::move(*msg);
    return h;
}

}  // namespace qel::protocol

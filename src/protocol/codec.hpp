#pragma once
// The binary codec of the vantrel protocol: big-endian scalars, u32-length-prefixed byte
// strings and u32-counted lists, with no padding anywhere. `WireReader` reads them with a
// check before every read; the `put_*` writers append them to a growable byte buffer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Bytes that may lie inside a larger buffer shared with others, keeping it alive: the received
// buffer a frame's body was cut from, the body a reply's payload lies in. A large part of a
// message is handed on that way without being copied out of it. Made from Bytes, it holds them,
// and reads as them wherever a const Bytes& is wanted.
class SharedBytes {
public:
    using value_type = std::uint8_t;
    using iterator = ByteView::iterator;
    using const_iterator = ByteView::iterator;

    SharedBytes() = default;
    // `view` lies inside memory that `owner` keeps alive.
    SharedBytes(std::shared_ptr<const void> owner, ByteView view) : owner_(std::move(owner)), view_(view) {}
    // Holds these bytes (a frame body built by an encoder, say).
    SharedBytes(Bytes&& bytes);
    SharedBytes(const Bytes& bytes);
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}
    // Holds a copy of `bytes`.
    explicit SharedBytes(ByteView bytes);

    template <class It>
    void assign(It first, It last) {
        *this = SharedBytes(Bytes(first, last));
    }

    const std::uint8_t* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    iterator begin() const { return view_.begin(); }
    iterator end() const { return view_.end(); }
    std::uint8_t operator[](std::size_t i) const { return view_[i]; }
    ByteView view() const { return view_; }
    operator ByteView() const { return view_; }
    // The bytes as a vector, valid as long as this object: the vector they are held in when they
    // are all of it, otherwise a copy made on first use. A reference, never a temporary, so that a
    // caller may keep a view of it.
    operator const Bytes&() const;

    // A part of these bytes (`part` lies inside them) that keeps the same memory alive.
    SharedBytes share(ByteView part) const { return {owner_, part}; }
    // Lets go of the memory: it is released once no other SharedBytes holds it.
    void reset() { *this = SharedBytes(); }

    // Equal contents.
    bool operator==(const SharedBytes& other) const;
    friend bool operator==(const SharedBytes& a, ByteView b);
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return a == ByteView(b); }

private:
    std::shared_ptr<const void> owner_;
    ByteView view_;
    const Bytes* whole_ = nullptr;  // the vector owner_ holds, when view_ is all of it
    mutable std::shared_ptr<const Bytes> copy_;
};

class CodecError {
public:
    enum class Kind : std::uint8_t {
        UnexpectedEnd,
        LengthPrefix,
        InvalidUtf8,
        UnknownEnumValue,
        StructValueTypeMismatch,
    };

    static CodecError unexpected_end(std::uint64_t needed) { return {Kind::UnexpectedEnd, needed, 0, {}}; }
    static CodecError length_prefix(std::uint64_t len, std::uint64_t remaining) {
        return {Kind::LengthPrefix, len, remaining, {}};
    }
    static CodecError invalid_utf8() { return {Kind::InvalidUtf8, 0, 0, {}}; }
    static CodecError unknown_enum_value(std::uint64_t value) { return {Kind::UnknownEnumValue, value, 0, {}}; }
    static CodecError struct_value_type_mismatch(std::uint64_t index, std::string schema_type) {
        return {Kind::StructValueTypeMismatch, index, 0, std::move(schema_type)};
    }

    Kind kind() const { return kind_; }
    std::uint64_t needed() const { return a_; }     // UnexpectedEnd
    std::uint64_t len() const { return a_; }        // LengthPrefix
    std::uint64_t remaining() const { return b_; }  // LengthPrefix
    std::uint64_t value() const { return a_; }      // UnknownEnumValue
    std::uint64_t index() const { return a_; }      // StructValueTypeMismatch
    const std::string& schema_type() const { return text_; }

    std::string message() const;
    bool operator==(const CodecError&) const = default;

private:
    CodecError(Kind k, std::uint64_t a, std::uint64_t b, std::string text)
        : kind_(k), a_(a), b_(b), text_(std::move(text)) {}

    Kind kind_;
    std::uint64_t a_;
    std::uint64_t b_;
    std::string text_;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// Big-endian loads from raw memory; the caller guarantees the bytes exist.
inline std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// A non-owning cursor over a received byte slice. Every read checks the bytes it needs
// against the bytes remaining first: it never reads past the slice, and on shortage it
// returns UnexpectedEnd carrying the number of missing bytes. A failed scalar read leaves
// the cursor unchanged; a failed compound read (bytes, string, list) may have consumed its
// length or count prefix, so the caller abandons the body after any failure. Counts from the
// wire never size an allocation beyond what the remaining bytes can hold.
class WireReader {
public:
    WireReader() = default;
    explicit WireReader(ByteView data) : p_(data.data()), n_(data.size()) {}
    explicit WireReader(std::string_view data) : WireReader(as_bytes(data)) {}
    explicit WireReader(const Bytes& data) : WireReader(ByteView(data)) {}
    explicit WireReader(const SharedBytes& data) : WireReader(data.view()) {}
    // A reader over a temporary buffer would dangle at once.
    explicit WireReader(Bytes&&) = delete;
    explicit WireReader(std::string&&) = delete;
    explicit WireReader(SharedBytes&&) = delete;

    std::size_t remaining() const { return n_; }
    bool empty() const { return n_ == 0; }
    // The unread bytes, without consuming them.
    ByteView rest() const { return {p_, n_}; }

    // Scalars are defined here so that hot decoding loops inline them.
    CodecResult<std::uint8_t> read_u8() {
        if (n_ < 1) return std::unexpected(CodecError::unexpected_end(1));
        const std::uint8_t v = *p_;
        advance(1);
        return v;
    }
    CodecResult<std::uint16_t> read_u16() {
        if (n_ < 2) return std::unexpected(CodecError::unexpected_end(2 - n_));
        const auto v = load_be16(p_);
        advance(2);
        return v;
    }
    CodecResult<std::uint32_t> read_u32() {
        if (n_ < 4) return std::unexpected(CodecError::unexpected_end(4 - n_));
        const auto v = load_be32(p_);
        advance(4);
        return v;
    }
    CodecResult<std::uint64_t> read_u64() {
        if (n_ < 8) return std::unexpected(CodecError::unexpected_end(8 - n_));
        const auto v = load_be64(p_);
        advance(8);
        return v;
    }
    CodecResult<std::int64_t> read_i64() {
        if (n_ < 8) return std::unexpected(CodecError::unexpected_end(8 - n_));
        const auto v = static_cast<std::int64_t>(load_be64(p_));
        advance(8);
        return v;
    }

    // u32 length, then that many bytes copied out.
    CodecResult<Bytes> read_bytes();
    // As read_bytes, but returns a view into the slice (valid as long as the slice is).
    CodecResult<ByteView> read_bytes_view();
    // As read_bytes, content kept as received (no UTF-8 check).
    CodecResult<std::string> read_text();
    // As read_bytes, then InvalidUtf8 unless the content is well-formed UTF-8.
    CodecResult<std::string> read_string();
    // u32 count, then count strings; the first failing element's error, no partial list.
    CodecResult<std::vector<std::string>> read_string_list();
    // u32 count, then count little-endian 8-byte items; count * 8 is checked before any item is read.
    CodecResult<std::vector<std::int64_t>> read_i64_list_le();

    // Takes the next n bytes as a view (UnexpectedEnd if fewer remain).
    CodecResult<ByteView> take(std::uint64_t n) {
        if (n > n_) return std::unexpected(CodecError::unexpected_end(n - n_));
        ByteView v{p_, static_cast<std::size_t>(n)};
        advance(static_cast<std::size_t>(n));
        return v;
    }
    // Skips n bytes, or all that remain if fewer do.
    void skip(std::size_t n);

private:
    void advance(std::size_t k) {
        p_ += k;
        n_ -= k;
    }

    const std::uint8_t* p_ = nullptr;
    std::size_t n_ = 0;
};

// Writers: each appends one primitive to `out`. Signed 32-bit values go through put_u32
// as their bit pattern, i64 values through put_u64.
void put_u8(Bytes& out, std::uint8_t v);
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
// u32 byte length, then the bytes unchanged. The caller keeps the text below 4 GiB.
void put_string(Bytes& out, std::string_view s);
void put_string_list(Bytes& out, std::span<const std::string> items);
// The seq and token every request body starts with.
void put_request_prefix(Bytes& out, std::uint32_t seq, std::string_view token);

// The first fields of every reply body.
struct ReplyHeader {
    std::uint32_t seq = 0;
    std::uint32_t status = 0;
    std::uint32_t code = 0;
    std::string msg;

    // Reads seq, status, code and msg; the first failing read's error, unchanged.
    static CodecResult<ReplyHeader> decode(WireReader& r);

    bool is_success() const { return status == 0 && code == 0; }
    bool operator==(const ReplyHeader&) const = default;
};

}  // namespace qel::protocol

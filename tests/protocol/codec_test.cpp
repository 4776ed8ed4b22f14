/*
 * Exercises the protocol codec. WireReader pulls big-endian scalars, u32-length-prefixed byte
 * strings, strings with or without UTF-8 checking, and counted lists out of a byte buffer. The
 * put_* writers append the same layouts to a Bytes vector. Failed reads come back as CodecError
 * values, where unexpected_end carries how many more bytes were needed, and several tests confirm
 * that a failed read leaves the reader's position where it was. ReplyHeader decoding, CodecError
 * message text and the SharedBytes-to-vector conversion that readers depend on are covered last.
 */
#include "protocol/codec.hpp"

#include "fakes/hex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace qel::protocol;
using qel::test::hex;

namespace {

// Builds the expected short-input error; the argument is the count of bytes missing, not the total
// wanted.
CodecError end(std::uint64_t needed) { return CodecError::unexpected_end(needed); }

// Turns a read result into its error, or nullopt on success, so reads of different value types can
// share one table of cases.
template <class T>
std::optional<CodecError> error_of(const CodecResult<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

}  // namespace

// The i64 field is FF..FE, which reads as -2 in two's complement, and the trailing 7F byte is left
// unread.
TEST(WireReader, ScalarsAreBigEndian) {
    const auto r_in = hex("AB 01 02 01020304 0102030405060708 FFFFFFFFFFFFFFFE 7F");
    WireReader r(r_in);
    EXPECT_EQ(r.read_u8(), 0xAB);
    EXPECT_EQ(r.read_u16(), 0x0102);
    EXPECT_EQ(r.read_u32(), 0x01020304u);
    EXPECT_EQ(r.read_u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.read_i64(), -2);
    EXPECT_EQ(r.remaining(), 1u);
}

// The expected count is the width minus what is present: a u64 over five bytes misses 8 - 5 = 3,
// and a u32 over nothing misses 4.
TEST(WireReader, ShortScalarReadReportsMissingBytesAndDoesNotMove) {
    struct Case {
        const char* name;
        const char* input;
        std::function<std::optional<CodecError>(WireReader&)> read;
        std::uint64_t needed;
    };
    const Case cases[] = {
        {"u8 on empty", "", [](WireReader& r) { return error_of(r.read_u8()); }, 1},
        {"u16 on 1", "01", [](WireReader& r) { return error_of(r.read_u16()); }, 1},
        {"u32 on 3", "010203", [](WireReader& r) { return error_of(r.read_u32()); }, 1},
        {"u32 on 0", "", [](WireReader& r) { return error_of(r.read_u32()); }, 4},
        {"u64 on 5", "0102030405", [](WireReader& r) { return error_of(r.read_u64()); }, 3},
        {"i64 on 7", "01020304050607", [](WireReader& r) { return error_of(r.read_i64()); }, 1},
    };
    for (const auto& c : cases) {
        const auto input = hex(c.input);
        WireReader r(input);
        EXPECT_EQ(c.read(r), end(c.needed)) << c.name;
        // Remaining still equals the input size, so a short read consumes nothing.
        EXPECT_EQ(r.remaining(), input.size()) << c.name;
    }
}

// Each field is a big-endian u32 length followed by that many bytes; C3A9 is a two-byte UTF-8
// sequence, so the last string passes validation.
TEST(WireReader, BytesAndStrings) {
    const auto input = hex("00000003 616263 00000000 00000002 C3A9");
    WireReader r(input);
    EXPECT_EQ(r.read_bytes(), hex("616263"));
    EXPECT_EQ(r.read_string(), "");
    EXPECT_EQ(r.remaining(), 6u);  // the empty string took exactly its 4-byte length
    EXPECT_EQ(r.read_string(), "\xC3\xA9");
    EXPECT_TRUE(r.empty());
}

// A declared length past the end is reported as missing bytes rather than a length-prefix error: a
// length of 10 over 4 bytes gives 10 - 4 = 6.
TEST(WireReader, BytesLongerThanRemainingIsUnexpectedEndNotLengthPrefix) {
    const auto r_in = hex("0000000A 01020304");
    WireReader r(r_in);
    EXPECT_EQ(r.read_bytes(), std::unexpected(end(6)));

    // A length of 0xFFFFFFFF over one remaining byte leaves 0xFFFFFFFE missing.
    const auto huge_in = hex("FFFFFFFF 00");
    WireReader huge(huge_in);
    EXPECT_EQ(huge.read_string(), std::unexpected(end(0xFFFFFFFEull)));

    // When even the 4-byte prefix is cut short, the count covers the prefix alone: two of four
    // bytes gives 2.
    const auto short_prefix_in = hex("0000");
    WireReader short_prefix(short_prefix_in);
    EXPECT_EQ(short_prefix.read_bytes(), std::unexpected(end(2)));
}

TEST(WireReader, StringChecksUtf8ButTextDoesNot) {
    struct Case {
        const char* content;
        bool valid;
    };
    const Case cases[] = {
        {"68C3A9E282ACF09F9880", true},  // h é € 😀
        {"EDA080", false},                // surrogate D800
        {"C080", false},                  // overlong NUL
        {"E080AF", false},                // overlong '/'
        {"F4908080", false},              // above U+10FFFF
        {"F5", false},                    // never a lead byte
        {"E282", false},                  // truncated
        {"80", false},                    // lone continuation
        {"4142434445464748FF", false},    // bad byte after the ASCII fast path
        {"00", true},                     // NUL is a valid code point
    };
    for (const auto& c : cases) {
        const auto content = hex(c.content);
        qel::protocol::Bytes input;
        // Each content is wrapped as a length-prefixed field; read_string must reject every
        // invalid case, while read_text returns the same raw bytes for all of them.
        put_u32(input, static_cast<std::uint32_t>(content.size()));
        input.insert(input.end(), content.begin(), content.end());

        WireReader r(input);
        const auto s = r.read_string();
        if (c.valid) {
            EXPECT_EQ(s, std::string(as_chars(content))) << c.content;
        } else {
            EXPECT_EQ(s, std::unexpected(CodecError::invalid_utf8())) << c.content;
        }
        WireReader t(input);
        EXPECT_EQ(t.read_text(), std::string(as_chars(content))) << c.content;
    }
}

TEST(WireReader, StringList) {
    const auto ok_in = hex("00000002 00000001 61 00000000");
    WireReader ok(ok_in);
    EXPECT_EQ(ok.read_string_list(), (std::vector<std::string>{"a", ""}));

    // The second element is not UTF-8: the whole list fails.
    const auto bad_in = hex("00000003 00000001 61 00000001 FF 00000001 62");
    WireReader bad(bad_in);
    EXPECT_EQ(bad.read_string_list(), std::unexpected(CodecError::invalid_utf8()));

    // A count of four billion over nothing must not try to allocate for it.
    const auto bogus_in = hex("FFFFFFFF 00000000");
    // The first element is the empty string in the four zero bytes, and the second element's
    // prefix then finds nothing and misses 4, so elements are read one at a time until the input
    // runs out.
    WireReader bogus(bogus_in);
    EXPECT_EQ(bogus.read_string_list(), std::unexpected(end(4)));
}

// The count is big-endian while each 8-byte element is little-endian, so 01 followed by seven
// zeros is 1 here.
TEST(WireReader, I64ListIsLittleEndianWithBigEndianCount) {
    const auto items = hex("0100000000000000 0200000000000000");
    auto input = qel::test::concat({hex("00000002"), items});
    WireReader r(input);
    EXPECT_EQ(r.read_i64_list_le(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(r.empty());

    WireReader same(items);
    // Read big-endian, the same bytes give 2^56 = 72057594037927936.
    EXPECT_EQ(same.read_i64(), 72057594037927936);

    const auto negative_in = hex("00000001 FFFFFFFFFFFFFFFF");
    WireReader negative(negative_in);
    EXPECT_EQ(negative.read_i64_list_le(), (std::vector<std::int64_t>{-1}));

    // Two elements declared with one present misses 8 bytes, one element's width.
    const auto short_list_in = hex("00000002 0100000000000000");
    WireReader short_list(short_list_in);
    EXPECT_EQ(short_list.read_i64_list_le(), std::unexpected(end(8)));

    // Unlike the string list, the whole list size is checked up front: 0xFFFFFFFF elements of 8
    // bytes over nothing misses 0xFFFFFFFF * 8.
    const auto bogus_in = hex("FFFFFFFF");
    WireReader bogus(bogus_in);
    EXPECT_EQ(bogus.read_i64_list_le(), std::unexpected(end(0xFFFFFFFFull * 8)));
}

// Strings and string lists get the same u32 prefixes the reader expects; an empty string or empty
// list is just a zero count, and -2 cast to u32 is FFFFFFFE.
TEST(Writers, AppendBigEndianPrimitives) {
    Bytes out;
    put_u8(out, 0x7F);
    put_u16(out, 0xBEEF);
    put_u32(out, 0x01020304);
    put_u32(out, static_cast<std::uint32_t>(std::int32_t{-2}));
    put_u64(out, 0x0102030405060708ull);
    put_string(out, "ab");
    put_string(out, "");
    put_string_list(out, std::vector<std::string>{});
    put_string_list(out, std::vector<std::string>{"x", "yz"});
    EXPECT_EQ(out, hex("7F BEEF 01020304 FFFFFFFE 0102030405060708"
                       "00000002 6162  00000000  00000000"
                       "00000002 00000001 78 00000002 797A"));
}

// The body holds three u32 fields and then a length-prefixed string, giving {7, 1, 2, "ok"};
// decode stops after the string, so the trailing EE stays unread.
TEST(ReplyHeader, DecodesTheFourFields) {
    const auto body = hex("00000007 00000001 00000002 00000002 6F6B EE");
    WireReader r(body);
    const auto h = ReplyHeader::decode(r);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (ReplyHeader{7, 1, 2, "ok"}));
    EXPECT_FALSE(h->is_success());
    EXPECT_EQ(r.remaining(), 1u);
}

// Twelve bytes fill the three u32 fields, so the 4 missing bytes are the string's length prefix.
TEST(ReplyHeader, TwelveBytesLackTheMessageLength) {
    const auto r_in = hex("00000001 00000000 00000000");
    WireReader r(r_in);
    EXPECT_EQ(ReplyHeader::decode(r), std::unexpected(end(4)));
}

// Enum values print as lowercase hex without padding, so 9 becomes 0x9.
TEST(CodecError, Messages) {
    const std::pair<CodecError, std::string> cases[] = {
        {end(6), "unexpected end of input: needed 6 more bytes"},
        {CodecError::length_prefix(2, 1), "length prefix 2 exceeds remaining buffer (1 bytes)"},
        {CodecError::invalid_utf8(), "invalid utf-8 in string field"},
        {CodecError::unknown_enum_value(0xAB), "unknown enum value 0xab"},
        {CodecError::unknown_enum_value(9), "unknown enum value 0x9"},
        {CodecError::struct_value_type_mismatch(3, "Double"),
         "StructValue field type mismatch for field index 3: schema = Double"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

// Shared bytes read as a vector wherever one is wanted, and that vector lives as long as they do:
// a reader kept over it (as request parsers keep one) never dangles.
TEST(SharedBytes, ReadAsAVectorThatLivesWithThem) {
    // Converting to const Bytes& yields the same vector object each time, which is what keeps a
    // reader built over it valid.
    const SharedBytes whole(hex("00000007 0102"));
    const Bytes& as_vector = whole;
    EXPECT_EQ(&static_cast<const Bytes&>(whole), &as_vector);  // the vector they are held in
    EXPECT_EQ(as_vector, hex("00000007 0102"));

    // A part of other memory: copied once, on first use.
    const SharedBytes part = whole.share(ByteView(whole).subspan(4));
    const Bytes& copy = part;
    EXPECT_EQ(copy, hex("0102"));
    EXPECT_EQ(&static_cast<const Bytes&>(part), &copy);
    EXPECT_TRUE(part == hex("0102"));
    EXPECT_TRUE(hex("0102") == part);

    struct Parser {
        explicit Parser(const Bytes& b) : r(b) {}
        WireReader r;
    };
    Parser kept(whole);
    EXPECT_EQ(kept.r.read_u32(), 7u);
    // A default-constructed SharedBytes reads as an empty vector.
    EXPECT_EQ(static_cast<const Bytes&>(SharedBytes()), Bytes{});
}

/*
 * Writes numbers and JSON strings into a caller's buffer and returns the pointer just past the
 * last byte, so calls chain as p = put_x(p, value). Nothing is null-terminated and no function
 * checks room. The caller must size the buffer with MAX_NUMBER_TEXT or json_string_room.
 */
#include "cli/cmd/row_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace qel::cli {

// 20 bytes fits the longest uint64, 18446744073709551615, which has 20 digits.
char* put_uint(char* out, std::uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

// The longest int64 text, -9223372036854775808, is also 20 characters including the sign.
char* put_int(char* out, std::int64_t v) { return std::to_chars(out, out + 20, v).ptr; }

char* put_double(char* out, double v) {
    // Copies fixed text and returns its end, matching the contract of the to_chars branches.
    auto text = [out](std::string_view s) { return static_cast<char*>(std::memcpy(out, s.data(), s.size())) + s.size(); };
    if (std::isnan(v)) return text("NaN");
    if (std::isinf(v)) return text(v > 0 ? "inf" : "-inf");
    // The longest fixed text of a double (the smallest subnormal) is 327 bytes.
    return std::to_chars(out, out + MAX_NUMBER_TEXT, v, std::chars_format::fixed).ptr;
}

char* put_json_double(char* out, double v) {
    // JSON has no NaN or infinity, so each non-finite value becomes the literal null.
    if (!std::isfinite(v)) return static_cast<char*>(std::memcpy(out, "null", 4)) + 4;
    // Uses the JSON library's own double formatter so the digits match what the envelope
    // serializer writes.
    return nlohmann::detail::to_chars(out, out + 64, v);
}

char* put_json_string(char* p, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // c is unsigned, so UTF-8 bytes of 0x80 and above pass through unchanged here.
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    *p++ = '"';
    return p;
}

}  // namespace qel::cli

#pragma once
// UTF-8 as this program reads it: well-formed means no overlong form, no surrogate (U+D800..U+DFFF)
// and nothing above U+10FFFF. Text that is not well-formed is either refused (is_valid_utf8) or
// read with U+FFFD in place of what does not decode, in one of two ways:
// - decode_utf8_lossy: each maximal ill-formed subpart becomes one U+FFFD (as the Unicode
//   standard recommends; used for text quoted back, bodies, JSON);
// - next_code_point and code_points: each byte that does not start a well-formed sequence
//   becomes one U+FFFD (what the screens and the line editor count in cells and keys).

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Unicode scalar values in well-formed UTF-8 text: the bytes that do not continue a sequence.
std::size_t char_count(std::string_view text);

// One step of decoding at text[pos] (pos < text.size()). Well-formed: the code point and the
// sequence's length (1..4). Otherwise `valid` is false, `cp` U+FFFD and `length` the length
// (1..3) of the maximal ill-formed subpart starting there.
struct Utf8Step {
    char32_t cp;
    std::size_t length;
    bool valid;
};
Utf8Step decode_step(std::string_view text, std::size_t pos);

// The code point at text[pos], advancing pos past it; a byte that starts no well-formed
// sequence reads as U+FFFD and advances pos by one.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Every code point of `text` as next_code_point reads them.
std::u32string code_points(std::string_view text);

// `bytes` as well-formed UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// The UTF-8 encoding of every code point, as append_utf8 writes each.
std::string encode_utf8(std::u32string_view text);

}  // namespace qel::text

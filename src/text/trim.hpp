#pragma once
// Trims: the Unicode White_Space set (for text a user pastes: tokens, share codes, JSON texts in
// reference data) and ASCII white space (for fields typed into forms and read from files).

#include <string_view>

namespace qel::text {

// Space, \t, \n, \v, \f or \r.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Text without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);
// True for text that is empty or only ASCII white space.
bool is_blank(std::string_view text);

// True for a code point with the Unicode White_Space property (ASCII blanks and line ends, NEL,
// NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);
// Text without Unicode White_Space at either end. Only well-formed sequences count: a stray
// byte (0xA0, 0x85) is not white space, and a cut sequence stays.
std::string_view trim_white_space(std::string_view text);

}  // namespace qel::text

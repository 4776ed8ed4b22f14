#pragma once
// Small checks on text from the command line, standard input and share links (validity of UTF-8:
// protocol::is_valid_utf8).

#include <optional>
#include <string_view>

namespace qel::cli {

// The first C0 control, DEL or C1 control (U+0080..U+009F) of UTF-8 text; bytes that do not decode
// are read one by one as Latin-1, so a stray 0x85 counts as well.
std::optional<char32_t> first_control_char(std::string_view text);

// Text without Unicode White_Space at either end (ASCII blanks and line ends, NBSP, U+2000..U+200A…).
std::string_view trim_white_space(std::string_view text);

// Space, \t, \n, \v, \f or \r.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Text without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);
// True for text that is empty or only ASCII white space.
bool is_blank(std::string_view text);

}  // namespace qel::cli

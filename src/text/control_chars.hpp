#pragma once
// Control characters (C0, DEL and C1, U+0080..U+009F) in text from a peer or a user: found,
// escaped for a line of terminal output, or blanked for a screen, so that no text can move the
// cursor, retitle the terminal or split a line where it is shown.

#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// True for C0, DEL and C1 control characters.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The first control character of the text; bytes that do not decode are read one by one as
// Latin-1, so a stray 0x85 counts as well.
std::optional<char32_t> first_control_char(std::string_view text);

// One line of text: ill-formed UTF-8 as U+FFFD (decode_utf8_lossy), and control characters
// written as \n \r \t \0 or \u{..} (lower-case hex, no padding).
std::string escape_control_chars(std::string_view text);
// As escape_control_chars, with newline and tab kept as they are: text laid out in lines and
// columns (a log, a source file, a row joined by tabs).
std::string escape_control_chars_in_lines(std::string_view text);
// The text in double quotes, escaped as escape_control_chars does, with '"' and '\\' also
// escaped by a backslash: texts listed in a message, each one visibly delimited.
std::string quote_escaped(std::string_view text);

// Every control character replaced by a blank, each byte that starts no well-formed sequence
// by U+FFFD (next_code_point); plain printable ASCII comes back as it is.
std::string blank_control_chars(std::string_view text);

}  // namespace qel::text

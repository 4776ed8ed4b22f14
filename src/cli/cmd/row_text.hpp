#pragma once
// The text of row values, written straight into an output buffer: the numbers and strings of
// the query table and of its JSON rows, without a std::string per value.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::cli {

// Room enough for any number written by the functions below.
inline constexpr std::size_t MAX_NUMBER_TEXT = 400;

char* put_uint(char* out, std::uint64_t v);
char* put_int(char* out, std::int64_t v);
// Shortest text that reads back as the same double, positional, never an exponent; "NaN",
// "inf", "-inf" for the values that are not numbers.
char* put_double(char* out, double v);
// A double as a JSON number, in the same text as the envelope's JSON library writes it
// (2.0 stays 2.0, 1e-07 keeps its exponent); null when not finite.
char* put_json_double(char* out, double v);
// A JSON string literal of valid UTF-8 text: quotes, backslashes and control characters
// escaped as the envelope's JSON library escapes them, everything else as it is. Needs
// json_string_room(text) bytes.
char* put_json_string(char* out, std::string_view text);
inline std::size_t json_string_room(std::string_view text) { return text.size() * 6 + 2; }

}  // namespace qel::cli

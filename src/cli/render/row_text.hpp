#pragma once
// The text of row values, written straight into an output buffer: the numbers and strings of
// the query table and of its JSON rows, without a std::string per value.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::protocol {
class IndexValue;
}

namespace qel::cli {

class Sink;

// Room enough for any number written by the functions below.
inline constexpr std::size_t MAX_NUMBER_TEXT = 400;

char* put_uint(char* out, std::uint64_t v);
char* put_int(char* out, std::int64_t v);
// Shortest text that reads back as the same double, positional, never an exponent; "NaN",
// "inf", "-inf" for the values that are not numbers.
char* put_double(char* out, double v);
// The same text as a string.
std::string format_double(double value);
// A double as a JSON number, in the same text as the envelope's JSON library writes it
// (2.0 stays 2.0, 1e-07 keeps its exponent); null when not finite.
char* put_json_double(char* out, double v);

// One row value as text: numbers as put_int and put_double write them, a list as its items joined
// by ',', nothing for an absent value. Texts as sent, or as `terminal`'s field() shows them when
// the text goes to a terminal (the caller asks the sink once and passes it only then).
void append_index_value_text(std::string& out, const protocol::IndexValue& v, const Sink* terminal = nullptr);
// One row value as JSON: an absent value and a double that is not finite are null, a list an array.
nlohmann::ordered_json index_value_json(const protocol::IndexValue& v);
// The same value's JSON text, as dump_json(index_value_json(v)) writes it, appended to `out`;
// false, `out` as it was, when a text in it is not valid UTF-8 (which the JSON library replaces).
bool append_index_value_json(std::string& out, const protocol::IndexValue& v);

}  // namespace qel::cli

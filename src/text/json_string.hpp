#pragma once
// JSON string literals written straight into an output buffer. Each escapes as the envelope's
// JSON library does: '"', '\\' and \b \f \n \r \t by their short forms, the other C0 controls
// as \u00XX (lower-case hex); DEL, C1, '/' and every other character are written as they are.
// They differ only in what they do with text that is not well-formed UTF-8:
// - put_json_string / append_json_string_as_is copy it byte for byte (for text already known
//   to be valid: parsed JSON, checked fields);
// - append_json_string_if_valid refuses it, so the caller can fall back to the JSON library;
// - append_json_string_lossy writes U+FFFD for each maximal ill-formed subpart, as every other
//   JSON the program writes does.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

// The most bytes put_json_string writes for `text`.
inline std::size_t json_string_room(std::string_view text) { return text.size() * 6 + 2; }
// Writes the literal at `out`, which has json_string_room(text) bytes; returns its end.
char* put_json_string(char* out, std::string_view text);

void append_json_string_as_is(std::string& out, std::string_view text);
// False, `out` as it was, unless `text` is well-formed UTF-8.
bool append_json_string_if_valid(std::string& out, std::string_view text);
void append_json_string_lossy(std::string& out, std::string_view text);

}  // namespace qel::text

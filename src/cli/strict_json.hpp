#pragma once
// A strict JSON reader for files we own: a key given twice in one object and nesting deeper than the
// limit are errors (the stock parser silently keeps the last duplicate). Its messages name a line and
// column and never quote the input: the files hold secrets.

#include "cli/json_envelope.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qel::cli {

// On failure the text is the reader's message, ending with "at line L, column C".
std::expected<Json, std::string> parse_strict_json(std::string_view text, std::size_t max_depth = 128);

// Where each value of a document ends, keyed by JSON pointer ("" the root, "/sv", "/sv/fields/0"):
// the offset of its last byte (a container's closing bracket), for messages about a value.
struct JsonValueEnds {
    std::map<std::string, std::size_t> at;

    // 0 for a pointer that names no value.
    std::size_t of(const std::string& pointer) const;
};

// As parse_strict_json, also giving the end of every value.
std::expected<std::pair<Json, JsonValueEnds>, std::string> parse_strict_json_located(std::string_view text,
                                                                                    std::size_t max_depth = 128);
// As parse_strict_json_located, except that in the objects at these pointers (maps rather than
// records) a repeated key is no error: the later value replaces the earlier one.
std::expected<std::pair<Json, JsonValueEnds>, std::string> parse_strict_json_located(
    std::string_view text, std::size_t max_depth, const std::set<std::string>& maps_at);

// "line L, column C" of the byte at offset (both counted from 1).
std::string json_position(std::string_view text, std::size_t offset);

// Offset of the value of member `key` of the top-level object of a valid JSON text, else of the
// text's first non-blank byte. Keys written with escapes are not recognised.
std::size_t top_level_member_offset(std::string_view text, std::string_view key);

// Offset of the last non-blank byte (the closing brace of a valid object).
std::size_t last_token_offset(std::string_view text);

}  // namespace qel::cli

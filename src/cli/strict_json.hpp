#pragma once
// A strict JSON reader for files we own: a key given twice in one object and nesting deeper than the
// limit are errors (the stock parser silently keeps the last duplicate).

#include "cli/json_envelope.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace qel::cli {

// On failure the text is the reader's message, naming the line and column where it can.
std::expected<Json, std::string> parse_strict_json(std::string_view text, std::size_t max_depth = 128);

}  // namespace qel::cli

#pragma once
// JSON text into an ordered_json value, in time linear in the text however many members one object
// holds. The library's own builder looks every key up among the members read before it, so that an
// object of n distinct keys costs n²/2 comparisons: a megabyte of short keys took seconds, and the
// largest reply a peer may send, minutes.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qel::protocol {

using Json = nlohmann::ordered_json;

// The whole text as one value; no nesting or memory bound (parse_json_bounded adds them). Members
// stay in the order received. A key repeated within one object keeps its first place and takes its
// last value, as the library's parse has it. The error is the reader's message without its excerpt
// of the input (the excerpt may hold part of a secret).
std::expected<Json, std::string> parse_json_dom(std::string_view text);

}  // namespace qel::protocol

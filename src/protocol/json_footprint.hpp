#pragma once
// What JSON costs in memory once parsed into nlohmann::ordered_json: an estimate from above, made
// from the text alone before anything is built, and the same measure of a value already parsed.
// A body of small values takes many times its size (an empty text, three bytes of JSON, is a
// 16-byte slot and a 48-byte string object), so a reply is judged by this figure, not its length.
//
// The model is libstdc++'s containers on glibc's allocator: every container and every string
// longer than 15 bytes is a block of its own; a block costs its size plus 8 bytes of header,
// rounded up to 16, and at least 32; an array's or object's table grows by doubling.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace qel::protocol {

using Json = nlohmann::ordered_json;

struct JsonFootprint {
    // The text nests deeper than the depth allowed; held_bytes then counts only what came before.
    bool too_deep = false;
    // Heap the parsed value would take, with the parser's token buffer and the copy a growing
    // table makes of itself. Malformed text is counted as far as it goes.
    std::size_t held_bytes = 0;
};

JsonFootprint json_footprint(std::string_view text, std::size_t max_depth);

// The heap a parsed value holds by the same model, from its containers' and strings' actual
// capacities. Its own 16 bytes are not counted: they belong to whatever holds it.
std::size_t json_held_bytes(const Json& value);

}  // namespace qel::protocol

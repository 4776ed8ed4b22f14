#pragma once
// A strict JSON reader for files we own: a key given twice in one object and nesting deeper than the
// limit are errors (the stock parser silently keeps the last duplicate). Its messages name a line and
// column and never quote the input: the files hold secrets.

#include "cli/json_envelope.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One object key as a JSON pointer component: "~" becomes "~0", "/" becomes "~1".
std::string json_pointer_component(std::string_view key);

// The typed values of a document parsed by parse_strict_json_located. Every failure is one line
// naming what was found, what was expected and where: "invalid type: integer `5`, expected a
// string at line 3, column 12". Values are addressed by their JSON pointers.
class LocatedJsonReader {
public:
    template <class T>
    using Read = std::expected<T, std::string>;

    // Both must outlive the reader.
    LocatedJsonReader(std::string_view text, const JsonValueEnds& ends) : text_(text), ends_(ends) {}

    // Each field's value, nullptr when absent (optional fields only), and its pointer beside.
    struct Fields {
        std::vector<const Json*> values;
        std::vector<std::string> pointers;
        const Json* operator[](std::size_t i) const { return values[i]; }
    };

    // The fields of a record `name` given as an object or as an array of the values in the order
    // of `names`: `required_in_array` leading elements must be present in the array form, the keys
    // `required_in_object` in the object form. Unknown keys are ignored.
    Read<Fields> record(const Json& v, const std::string& pointer, std::string_view name,
                        std::initializer_list<std::string_view> names, std::size_t required_in_array,
                        std::initializer_list<std::string_view> required_in_object) const;

    Read<std::uint32_t> u32(const Json& v, const std::string& pointer) const;
    Read<std::uint64_t> u64(const Json& v, const std::string& pointer) const;
    Read<std::string> text(const Json& v, const std::string& pointer) const;
    // Absent and null read as nullopt.
    Read<std::optional<std::uint32_t>> optional_u32(const Json* v, const std::string& pointer) const;
    Read<std::optional<std::string>> optional_text(const Json* v, const std::string& pointer) const;
    Read<std::vector<std::string>> text_list(const Json& v, const std::string& pointer) const;

    // An array read item by item through `item(value, pointer)`, which returns a Read<T>.
    template <class T, class F>
    Read<std::vector<T>> list(const Json& v, const std::string& pointer, F&& item) const {
        if (!v.is_array()) return std::unexpected(invalid_type(v, pointer, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = item(v[i], pointer + "/" + std::to_string(i));
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }

    // "line L, column C" of the end of the value at `pointer`.
    std::string at(const std::string& pointer) const;
    // "invalid type: {found}, expected {expected} at {where}".
    std::string invalid_type(const Json& v, const std::string& pointer, std::string_view expected) const;

private:
    Read<std::uint64_t> unsigned_value(const Json& v, const std::string& pointer, std::uint64_t max,
                                       std::string_view type) const;

    std::string_view text_;
    const JsonValueEnds& ends_;
};

}  // namespace qel::cli

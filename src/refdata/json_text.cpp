/*
 * Parses the JSON-text columns of reference data. nlohmann's SAX reader feeds TreeBuilder, which
 * builds a JsonNode tree that keeps object members in document order, repeated names included.
 * read_document trims the text, maps empty text to "no document" and prefixes reader errors with a
 * column label. Each parse_* function then walks the tree into its target type and falls back to
 * an empty or zero value when the shape does not match. JsonNode::compact writes subtrees back as
 * JSON text for map and array values that are not strings.
 */
#include "refdata/json_text.hpp"

#include "text/json_string.hpp"
#include "text/trim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace qel::refdata {

namespace {

using ReaderJson = nlohmann::json;

// Builds a JsonNode tree; unlike a DOM object it keeps repeated member names.
class TreeBuilder {
public:
    using number_integer_t = ReaderJson::number_integer_t;
    using number_unsigned_t = ReaderJson::number_unsigned_t;
    using number_float_t = ReaderJson::number_float_t;
    using string_t = ReaderJson::string_t;
    using binary_t = ReaderJson::binary_t;

    // The builder writes straight into the caller's root, so root must outlive the builder. The
    // first value event fills root itself.
    explicit TreeBuilder(JsonNode& root) : root_(root) {}

    // add always returns a node, either the root or a new child, so this always continues the
    // parse.
    bool null() { return add(JsonNode::Kind::Null) != nullptr; }
    bool boolean(bool v) {
        add(JsonNode::Kind::Bool)->boolean = v;
        return true;
    }
    bool number_integer(number_integer_t v) {
        // Both integer and number are set so that json_member_double can read an Integer node like
        // any other number.
        JsonNode* n = add(JsonNode::Kind::Integer);
        n->integer = v;
        n->number = static_cast<double>(v);
        return true;
    }
    bool number_unsigned(number_unsigned_t v) {
        // For example, 9223372036854775807 still becomes an Integer, while 9223372036854775808
        // becomes a Number whose text is "9223372036854775808".
        if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return number_integer(static_cast<std::int64_t>(v));
        }
        // Beyond the signed range: a number, but not an integer.
        JsonNode* n = add(JsonNode::Kind::Number);
        n->number = static_cast<double>(v);
        n->text = fmt::format_int(v).str();
        return true;
    }
    // written is the token as it appears in the input. Keeping it lets compact reproduce "1.50" as
    // 1.50 rather than a reformatted double.
    bool number_float(number_float_t v, const string_t& written) {
        JsonNode* n = add(JsonNode::Kind::Number);
        n->number = v;
        n->text = written;
        return true;
    }
    bool string(string_t& v) {
        add(JsonNode::Kind::String)->text = std::move(v);
        return true;
    }
    bool binary(binary_t&) { return false; }  // JSON text never yields binary values
    bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
    // The key is held until the next value event, where add pairs it with the new member.
    bool key(string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Returning false stops the reader. The message is kept for parse_json_text, and the tag
    // prefix, up to and including "] ", is cut off.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        // "[json.exception.parse_error.101] parse error at …": keep the reader's sentence only.
        if (auto close = error.find("] "); error.starts_with("[json.exception.") && close != std::string::npos) {
            error.erase(0, close + 2);
        }
        return false;
    }

    std::string error;

private:
    // Containers on the stack are never moved while open: only the innermost one grows.
    JsonNode* add(JsonNode::Kind kind) {
        JsonNode* node;
        if (stack_.empty()) {
            node = &root_;
        } else {
            JsonNode* parent = stack_.back();
            // For objects the pending key is appended alongside the new item, so keys[i] names
            // items[i] and duplicate names stay as separate entries.
            if (parent->kind == JsonNode::Kind::Object) parent->keys.push_back(std::move(pending_key_));
            node = &parent->items.emplace_back();
        }
        node->kind = kind;
        return node;
    }
    bool open(JsonNode::Kind kind) {
        // stack_.size() counts containers already open. With 512 open, the next start_object or
        // start_array fails with this message, which also bounds the recursion in append_compact.
        if (stack_.size() >= kMaxJsonTextDepth) {
            error = fmt::format("nesting deeper than {} levels", kMaxJsonTextDepth);
            return false;
        }
        // The container is attached to its parent first, then becomes the innermost open container
        // that later values go into.
        stack_.push_back(add(kind));
        return true;
    }

    JsonNode& root_;
    std::vector<JsonNode*> stack_;
    std::string pending_key_;
};

bool is_integer(const JsonNode& n) { return n.kind == JsonNode::Kind::Integer; }
// This keeps the low 32 bits as a signed value: 4294967297 becomes 1, 2147483648 becomes
// -2147483648, and -1 stays -1.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The last member of that name, as a parsed object would keep it.
const JsonNode* member(const JsonNode& doc, std::string_view name) {
    if (doc.kind != JsonNode::Kind::Object) return nullptr;
    // The scan runs from the back, so in {"a":1,"a":2} the member "a" resolves to the value 2.
    for (std::size_t i = doc.keys.size(); i-- > 0;) {
        if (doc.keys[i] == name) return &doc.items[i];
    }
    return nullptr;
}

// The common start: trim, the empty text, the syntax check. nullopt document means empty text.
UniverseResult<std::optional<JsonNode>> read_document(std::string_view text, std::string_view prefix) {
    // After trimming, a text with nothing left (for example "  ") yields nullopt, which each
    // caller turns into its empty value.
    text = text::trim_white_space(text);
    if (text.empty()) return std::optional<JsonNode>();
    auto doc = parse_json_text(text);
    // The reader message is prefixed with the column label, giving errors such as "margin: <reader
    // message>".
    if (!doc) return std::unexpected(UniverseError::json_field(fmt::format("{}: {}", prefix, doc.error())));
    return std::optional<JsonNode>(std::move(*doc));
}

}  // namespace

std::expected<JsonNode, std::string> parse_json_text(std::string_view text) {
    JsonNode root;
    TreeBuilder builder(root);
    bool ok = false;
    try {
        // sax_parse checks the whole range, so anything after the first document is a parse error.
        // Exceptions thrown during the parse are returned as their message.
        ok = ReaderJson::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // If the reader stopped without a recorded reason, the generic "invalid JSON" is used.
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return root;
}

void JsonNode::append_compact(std::string& out) const {
    switch (kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += boolean ? "true" : "false"; break;
    // Integer nodes are rewritten from their value. Number nodes below use their original
    // spelling, so "1e3" stays "1e3".
    case Kind::Integer: out += fmt::format_int(integer).c_str(); break;
    case Kind::Number: out += text; break;
    case Kind::String: text::append_json_string_as_is(out, text); break;
    case Kind::Array:
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            items[i].append_compact(out);
        }
        out += ']';
        break;
    case Kind::Object:
        out += '{';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            text::append_json_string_as_is(out, keys[i]);
            out += ':';
            items[i].append_compact(out);
        }
        out += '}';
        break;
    }
}

std::string JsonNode::compact() const {
    std::string out;
    append_compact(out);
    return out;
}

std::uint32_t json_member_u32(const JsonNode& doc, std::string_view name) {
    const JsonNode* m = member(doc, name);
    // The int64 is cast to uint32, which keeps the low 32 bits: -1 becomes 4294967295.
    // parse_margin casts that back to int32, which gives -1 again.
    return m != nullptr && is_integer(*m) ? static_cast<std::uint32_t>(m->integer) : 0;
}

double json_member_double(const JsonNode& doc, std::string_view name) {
    const JsonNode* m = member(doc, name);
    // Integer nodes also carry number, so 3 reads as 3.0. Strings, booleans and the rest read as
    // 0.0.
    return m != nullptr && (m->kind == JsonNode::Kind::Integer || m->kind == JsonNode::Kind::Number) ? m->number : 0.0;
}

UniverseResult<TradePeriodMap> parse_trade_period(std::string_view text) {
    auto doc = read_document(text, "trade_period");
    if (!doc) return std::unexpected(doc.error());
    TradePeriodMap out;
    // Empty text or a document that is not an object gives an empty map. Members whose value is
    // not an array are skipped without error.
    if (!*doc || (*doc)->kind != JsonNode::Kind::Object) return out;
    JsonNode& root = **doc;
    for (std::size_t m = 0; m < root.items.size(); ++m) {
        const JsonNode& value = root.items[m];
        if (value.kind != JsonNode::Kind::Array) continue;
        const std::string& name = root.keys[m];
        std::vector<tradetime::TradingSession> sessions;
        sessions.reserve(value.items.size());
        // Each session must be a two-integer array. For example {"x":[[1,2],[3]]} fails with
        // "trade_period[x]: expected [start,end], got len 1".
        for (const JsonNode& pair : value.items) {
            if (pair.kind != JsonNode::Kind::Array) {
                return std::unexpected(UniverseError::json_field(fmt::format("trade_period[{}]: pair not array", name)));
            }
            if (pair.items.size() != 2) {
                return std::unexpected(UniverseError::json_field(
                    fmt::format("trade_period[{}]: expected [start,end], got len {}", name, pair.items.size())));
            }
            if (!is_integer(pair.items[0])) {
                return std::unexpected(UniverseError::json_field(fmt::format("trade_period[{}]: start not int", name)));
            }
            if (!is_integer(pair.items[1])) {
                return std::unexpected(UniverseError::json_field(fmt::format("trade_period[{}]: end not int", name)));
            }
            sessions.push_back({low32(pair.items[0].integer), low32(pair.items[1].integer)});
        }
        // The key is moved out of the local tree, which is discarded afterwards. A repeated member
        // name overwrites the earlier sessions.
        out.insert_or_assign(std::move(root.keys[m]), std::move(sessions));
    }
    return out;
}

UniverseResult<MarginRate> parse_margin(std::string_view text) {
    auto doc = read_document(text, "margin");
    if (!doc) return std::unexpected(doc.error());
    MarginRate out;
    // Empty text gives the default MarginRate. A non-object document reads every member as 0, and
    // each code is then checked through its enum mapping.
    if (!*doc) return out;
    const JsonNode& root = **doc;
    // Each code is validated before any field of out is set, and a code the mapping rejects
    // returns its error.
    auto algorithm = margin_algorithm_from_code(static_cast<std::int32_t>(json_member_u32(root, "algorithm")));
    if (!algorithm) return std::unexpected(algorithm.error());
    auto short_type = rate_type_from_code(static_cast<std::int32_t>(json_member_u32(root, "short_type")));
    if (!short_type) return std::unexpected(short_type.error());
    double short_rate = json_member_double(root, "short_rate");
    auto long_type = rate_type_from_code(static_cast<std::int32_t>(json_member_u32(root, "long_type")));
    if (!long_type) return std::unexpected(long_type.error());
    out.algorithm = *algorithm;
    out.short_type = *short_type;
    out.short_rate = short_rate;
    out.long_type = *long_type;
    out.long_rate = json_member_double(root, "long_rate");
    return out;
}

// No member is validated: missing or non-numeric members become 0.0, and so does every member of a
// non-object document.
UniverseResult<CommissionRate> parse_commission(std::string_view text) {
    auto doc = read_document(text, "commission");
    if (!doc) return std::unexpected(doc.error());
    CommissionRate out;
    if (!*doc) return out;
    const JsonNode& root = **doc;
    out.open_rate_by_volume = json_member_double(root, "open_rate_by_volume");
    out.open_rate_by_money = json_member_double(root, "open_rate_by_money");
    out.close_rate_by_volume = json_member_double(root, "close_rate_by_volume");
    out.close_rate_by_money = json_member_double(root, "close_rate_by_money");
    out.today_close_rate_by_volume = json_member_double(root, "today_close_rate_by_volume");
    out.today_close_rate_by_money = json_member_double(root, "today_close_rate_by_money");
    out.order_rate_by_volume = json_member_double(root, "order_rate_by_volume");
    out.order_rate_by_money = json_member_double(root, "order_rate_by_money");
    return out;
}

UniverseResult<TextMap> parse_string_map(std::string_view text) {
    auto doc = read_document(text, "string-map");
    if (!doc) return std::unexpected(doc.error());
    TextMap out;
    if (!*doc || (*doc)->kind != JsonNode::Kind::Object) return out;
    JsonNode& root = **doc;
    for (std::size_t m = 0; m < root.items.size(); ++m) {
        JsonNode& value = root.items[m];
        // String values are stored decoded; other values keep their compact JSON. For example
        // {"a":[1, 2],"b":1.50} gives "[1,2]" and "1.50".
        std::string text_value = value.kind == JsonNode::Kind::String ? std::move(value.text) : value.compact();
        out.insert_or_assign(std::move(root.keys[m]), std::move(text_value));
    }
    return out;
}

UniverseResult<RevMap> parse_revs(std::string_view text) {
    auto doc = read_document(text, "revs");
    if (!doc) return std::unexpected(doc.error());
    RevMap out;
    if (!*doc || (*doc)->kind != JsonNode::Kind::Object) return out;
    JsonNode& root = **doc;
    for (std::size_t m = 0; m < root.items.size(); ++m) {
        // Only integer values are kept, truncated to 32 bits, so {"a":1,"b":"2"} yields just a=1.
        if (is_integer(root.items[m])) out.insert_or_assign(std::move(root.keys[m]), low32(root.items[m].integer));
    }
    return out;
}

namespace {

// Elements that are not integers are dropped without error, so [1,"x",2.5,3] gives {1,3}.
std::vector<std::int32_t> integer_elements(const JsonNode& array) {
    std::vector<std::int32_t> out;
    for (const JsonNode& e : array.items) {
        if (is_integer(e)) out.push_back(low32(e.integer));
    }
    return out;
}

}  // namespace

UniverseResult<std::vector<std::int32_t>> parse_suspend_days(std::string_view text) {
    auto doc = read_document(text, "suspend");
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::vector<std::int32_t>{};
    // Only the "days" member of an object is read. Any other shape, or a "days" that is not an
    // array, gives an empty list.
    const JsonNode* days = member(**doc, "days");
    if (days == nullptr || days->kind != JsonNode::Kind::Array) return std::vector<std::int32_t>{};
    return integer_elements(*days);
}

UniverseResult<std::vector<std::string>> parse_string_array(std::string_view text) {
    auto doc = read_document(text, "string-array");
    if (!doc) return std::unexpected(doc.error());
    std::vector<std::string> out;
    if (!*doc) return out;
    JsonNode& root = **doc;
    // A lone string becomes a one-element list. Array elements that are not strings become compact
    // JSON, so ["a",1,null] gives "a", "1", "null". Other root kinds give an empty list.
    if (root.kind == JsonNode::Kind::String) {
        out.push_back(std::move(root.text));
    } else if (root.kind == JsonNode::Kind::Array) {
        out.reserve(root.items.size());
        for (JsonNode& e : root.items) out.push_back(e.kind == JsonNode::Kind::String ? std::move(e.text) : e.compact());
    }
    return out;
}

UniverseResult<std::vector<std::int32_t>> parse_int_array(std::string_view text) {
    auto doc = read_document(text, "int-array");
    if (!doc) return std::unexpected(doc.error());
    // Only an array root is read; for any other root the result is empty.
    if (!*doc || (*doc)->kind != JsonNode::Kind::Array) return std::vector<std::int32_t>{};
    return integer_elements(**doc);
}

}  // namespace qel::refdata

/*
 * Checks JSON for duplicate keys and nesting depth in one SAX pass, and on request records the
 * byte offset where each value ends, keyed by JSON pointer. The pass reads through
 * CountingIterator, which writes every advance into a pointer shared with StrictChecker; the
 * checker turns that position into a line and column. The text is parsed a second time by
 * protocol::parse_json_dom only after the check passes. LocatedJsonReader then uses the recorded
 * ends to attach a location to every type, range and missing-field message.
 */
#include "cli/strict_json.hpp"

#include "protocol/json_dom.hpp"
#include "protocol/json_scan.hpp"
#include "protocol/peer_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

namespace qel::cli {

namespace {

// Reads the text like a pointer and records how far the reader got, so that errors found by the
// checker below can name a line and column.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Every copy writes to the same furthest variable, so the checker sees the reader's position
    // whichever copy the library advances; that variable must outlive the parse.
    CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
    reference operator*() const { return *p_; }
    // Stores the pointer after the increment, so furthest sits one past the last byte taken;
    // last_read subtracts one for that.
    CountingIterator& operator++() {
        *furthest_ = ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only positions are compared, which is how the library detects the end iterator.
    bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_;
    const char** furthest_;
};

// Decides whether a duplicate key may be quoted in an error. For example `host` and `max_depth_2`
// pass, while an empty key, a key holding a space or '-', or a 65-byte key do not.
bool is_plain_name(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Walks the document once without building it, to find duplicate keys and excessive depth.
class StrictChecker : public nlohmann::json_sax<Json> {
public:
    // furthest is the variable the iterators write. ends and maps_at are both null for the plain
    // parse and both set for the located one; in_map needs both.
    StrictChecker(std::string_view text, const char* const* furthest, std::size_t max_depth,
                  JsonValueEnds* ends = nullptr, const std::set<std::string>* maps_at = nullptr)
        : text_(text), furthest_(furthest), max_depth_(max_depth), ends_(ends), maps_at_(maps_at) {}

    // For null, true, false and a string's closing quote, the last byte read is the value's own
    // last byte, so scalars are recorded there directly.
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    // Arrays also get a key set so that keys_ stays paired with the nesting and the end handlers
    // can pop without asking which kind closed.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        open_container(false);
        return enter();
    }
    // The key goes into the frame before the duplicate check so pointer_of_next names the member
    // whose value follows. In a map object a repeated key passes, and the later value's end
    // overwrites the earlier entry in ends_.
    bool key(string_t& k) override {
        if (ends_ != nullptr) frames_.back().key = k;
        if (!keys_.back().insert(k).second && !in_map()) {
            // A key is named only when it cannot be a fragment of a value.
            error_ = is_plain_name(k) ? fmt::format("duplicate field `{}` at {}", k, here())
                                      : fmt::format("duplicate field at {}", here());
            return false;
        }
        return true;
    }
    // Pops in the reverse order of the pushes. close_container records the closing brace, which is
    // the last byte read.
    bool end_object() override {
        keys_.pop_back();
        --depth_;
        close_container();
        return true;
    }
    bool start_array(std::size_t) override {
        keys_.emplace_back();
        open_container(true);
        return enter();
    }
    bool end_array() override {
        keys_.pop_back();
        --depth_;
        close_container();
        return true;
    }
    // Returning false stops the parse and makes sax_parse return false; the caller then reports
    // error_.
    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
        // The library's text names the line and column; its excerpt of the input goes.
        error_ = protocol::without_json_excerpt(ex.what(), last_token);
        // Drops the library's bracketed exception tag up to "] ", leaving the message text that
        // names the line and column.
        if (auto pos = error_.find("] "); error_.starts_with("[json.exception") && pos != std::string::npos) {
            error_.erase(0, pos + 2);
        }
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // The root container is depth 1, so with max_depth 128 the 128th nested bracket passes and the
    // 129th fails.
    bool enter() {
        if (++depth_ > max_depth_) {
            error_ = fmt::format("recursion limit exceeded at {}", here());
            return false;
        }
        return true;
    }

    // True only in the located parse when the innermost open container's pointer is listed in
    // maps_at. In the plain parse frames_ is empty, so every repeat is an error there.
    bool in_map() const {
        return maps_at_ != nullptr && ends_ != nullptr && !frames_.empty() && maps_at_->contains(frames_.back().self);
    }

    // The offset of the last byte the reader took.
    std::size_t last_read() const {
        // Example: after reading "{}" furthest is data+2, so the last byte taken is offset 1, the
        // '}'. An empty read gives 0.
        const auto read = static_cast<std::size_t>(*furthest_ - text_.data());
        return read == 0 ? 0 : read - 1;
    }
    std::string here() const { return json_position(text_, last_read()); }

    // Value positions, kept only when asked for.
    struct Frame {
        bool array = false;
        std::size_t next_index = 0;
        std::string key;
        std::string self;  // this container's pointer
    };

    // The pointer of the value about to arrive is the container's pointer plus either the next
    // array index or the escaped current key. In {"a/b": 1} the 1 is at "/a~1b", and with no
    // frames the root is "".
    std::string pointer_of_next() const {
        if (frames_.empty()) return {};
        const Frame& f = frames_.back();
        return f.self + "/" + (f.array ? std::to_string(f.next_index) : json_pointer_component(f.key));
    }
    // Only arrays count positions; in an object the next key supplies the name.
    void advance() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    }
    bool scalar() { return value_ending_at(last_read()); }
    // The reader knows a number has ended only once it has taken the byte after it.
    bool number() {
        if (ends_ == nullptr) return true;
        // Steps back over the byte that ended the number. In "[12,3]" the 12 is reported after ','
        // at offset 3 is read, and the loop stops at offset 2, the '2'.
        std::size_t end = last_read();
        auto in_number = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
        while (end > 0 && !in_number(text_[end])) --end;
        return value_ending_at(end);
    }
    // Records the end under the value's pointer, then moves an array's index on so the next
    // element gets the next number.
    bool value_ending_at(std::size_t end) {
        if (ends_ == nullptr) return true;
        ends_->at[pointer_of_next()] = end;
        advance();
        return true;
    }
    // The container's pointer is computed before its own frame is pushed, so it comes from the
    // parent: the array in {"sv": []} gets "/sv".
    void open_container(bool array) {
        if (ends_ == nullptr) return;
        Frame f;
        f.array = array;
        f.self = pointer_of_next();
        frames_.push_back(std::move(f));
    }
    // The end is the closing bracket itself. The frame is then popped and the parent's array
    // index, if any, advances past this container.
    void close_container() {
        if (ends_ == nullptr) return;
        ends_->at[frames_.back().self] = last_read();
        frames_.pop_back();
        advance();
    }

    std::string_view text_;
    const char* const* furthest_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    // One set of seen keys per open container. Only the innermost set is checked, so the same key
    // in sibling or nested objects is allowed.
    std::vector<std::set<std::string>> keys_;
    std::string error_;
    JsonValueEnds* ends_;
    const std::set<std::string>* maps_at_;
    std::vector<Frame> frames_;
};

// A string as an error message shows it: quoted, control characters escaped.
std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What a value is, as the reader's messages name it.
std::string unexpected_of(const Json& v) {
    // Scalars show their value, so a string appears with its whole quoted text; arrays and objects
    // are named only by kind.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

// The SAX pass only checks. On success the text is parsed again, and that parse's result, value or
// error, is returned unchanged.
std::expected<Json, std::string> parse_strict_json(std::string_view text, std::size_t max_depth) {
    const char* furthest = text.data();
    StrictChecker checker(text, &furthest, max_depth);
    CountingIterator first(text.data(), &furthest);
    CountingIterator last(text.data() + text.size(), &furthest);
    // With strict set to true, bytes left after the top-level value make the parse fail.
    bool ok = Json::sax_parse(first, last, &checker, nlohmann::detail::input_format_t::json, true);
    // A failure that recorded no message falls back to "invalid JSON".
    if (!ok) return std::unexpected(checker.error().empty() ? std::string("invalid JSON") : checker.error());
    return protocol::parse_json_dom(text);
}

std::expected<std::pair<Json, JsonValueEnds>, std::string> parse_strict_json_located(std::string_view text,
                                                                                    std::size_t max_depth) {
    // With an empty maps_at every repeated key is an error, as in parse_strict_json.
    return parse_strict_json_located(text, max_depth, {});
}

std::expected<std::pair<Json, JsonValueEnds>, std::string> parse_strict_json_located(
    std::string_view text, std::size_t max_depth, const std::set<std::string>& maps_at) {
    JsonValueEnds ends;
    const char* furthest = text.data();
    // The checker fills ends as it goes; ends is returned only when both the check and the DOM
    // parse succeed.
    StrictChecker checker(text, &furthest, max_depth, &ends, &maps_at);
    CountingIterator first(text.data(), &furthest);
    CountingIterator last(text.data() + text.size(), &furthest);
    bool ok = Json::sax_parse(first, last, &checker, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::unexpected(checker.error().empty() ? std::string("invalid JSON") : checker.error());
    auto value = protocol::parse_json_dom(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::make_pair(std::move(*value), std::move(ends));
}

std::size_t JsonValueEnds::of(const std::string& pointer) const {
    auto it = at.find(pointer);
    return it == at.end() ? 0 : it->second;
}

std::string json_position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// Walks only top-level members, skipping each value with json_value_end, and compares the raw text
// between a key's quotes. The length key_end - i - 2 assumes key_end is just past the closing
// quote.
std::size_t top_level_member_offset(std::string_view s, std::string_view key) {
    const std::size_t open = protocol::skip_json_space(s, 0);
    if (open >= s.size() || s[open] != '{') return open;
    std::size_t i = protocol::skip_json_space(s, open + 1);
    while (i < s.size() && s[i] == '"') {
        const std::size_t key_end = protocol::json_string_end(s, i);
        const std::string_view literal = s.substr(i + 1, key_end - i - 2);
        // past the ':'
        const std::size_t value = protocol::skip_json_space(s, protocol::skip_json_space(s, key_end) + 1);
        if (literal == key) return value;
        i = protocol::skip_json_space(s, protocol::json_value_end(s, value));
        if (i < s.size() && s[i] == ',') i = protocol::skip_json_space(s, i + 1);
    }
    return open;
}

// Example: "{}\n" gives 1, the '}'; an empty or all-blank text gives 0.
std::size_t last_token_offset(std::string_view s) {
    std::size_t i = s.size();
    while (i > 0 && protocol::is_json_space(s[i - 1])) --i;
    return i == 0 ? 0 : i - 1;
}

// Each character is mapped on its own, so "a/~b" becomes "a~1~0b".
std::string json_pointer_component(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// The position is the end of the value, such as its closing bracket or last digit, not its start.
std::string LocatedJsonReader::at(const std::string& pointer) const { return json_position(text_, ends_.of(pointer)); }

std::string LocatedJsonReader::invalid_type(const Json& v, const std::string& pointer, std::string_view expected) const {
    return fmt::format("invalid type: {}, expected {} at {}", unexpected_of(v), expected, at(pointer));
}

// In object form every name is looked up, then the first required key in names order that is
// absent fails. In array form too few elements is a length error, and missing trailing elements
// become nullptr. For names {a,b,c} with required_in_array 2, [1] fails, while [1,2] gives
// {1,2,null} at /0, /1 and /2.
LocatedJsonReader::Read<LocatedJsonReader::Fields> LocatedJsonReader::record(
    const Json& v, const std::string& pointer, std::string_view name, std::initializer_list<std::string_view> names,
    std::size_t required_in_array, std::initializer_list<std::string_view> required_in_object) const {
    Fields out;
    if (v.is_object()) {
        for (auto key : names) {
            auto it = v.find(std::string(key));
            out.values.push_back(it == v.end() ? nullptr : &*it);
            out.pointers.push_back(pointer + "/" + std::string(key));
        }
        std::size_t i = 0;
        for (auto key : names) {
            const bool needed =
                std::find(required_in_object.begin(), required_in_object.end(), key) != required_in_object.end();
            if (needed && out.values[i] == nullptr) {
                return std::unexpected(fmt::format("missing field `{}` at {}", key, at(pointer)));
            }
            ++i;
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() < required_in_array) {
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements at {}", v.size(),
                                               name, names.size(), at(pointer)));
        }
        // The location is the end of the first extra element, whose index equals names.size().
        if (v.size() > names.size()) {
            return std::unexpected(
                fmt::format("trailing characters at {}", at(pointer + "/" + std::to_string(names.size()))));
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            out.values.push_back(i < v.size() ? &v[i] : nullptr);
            out.pointers.push_back(pointer + "/" + std::to_string(i));
        }
        return out;
    }
    return std::unexpected(invalid_type(v, pointer, fmt::format("struct {}", name)));
}

// is_number_integer is also true for unsigned values, so an unsigned value above max gets "invalid
// value", as do negatives; 4294967296 read as u32 gives "invalid value: integer `4294967296`,
// expected u32". Floats, strings and containers get "invalid type".
LocatedJsonReader::Read<std::uint64_t> LocatedJsonReader::unsigned_value(const Json& v, const std::string& pointer,
                                                                         std::uint64_t max, std::string_view type) const {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        return std::unexpected(fmt::format("invalid value: {}, expected {} at {}", unexpected_of(v), type, at(pointer)));
    }
    return std::unexpected(invalid_type(v, pointer, type));
}

LocatedJsonReader::Read<std::uint32_t> LocatedJsonReader::u32(const Json& v, const std::string& pointer) const {
    auto r = unsigned_value(v, pointer, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!r) return std::unexpected(r.error());
    // The cast cannot truncate because unsigned_value already capped the value at the u32 maximum.
    return static_cast<std::uint32_t>(*r);
}

LocatedJsonReader::Read<std::uint64_t> LocatedJsonReader::u64(const Json& v, const std::string& pointer) const {
    return unsigned_value(v, pointer, std::numeric_limits<std::uint64_t>::max(), "u64");
}

LocatedJsonReader::Read<std::string> LocatedJsonReader::text(const Json& v, const std::string& pointer) const {
    if (!v.is_string()) return std::unexpected(invalid_type(v, pointer, "a string"));
    return v.get<std::string>();
}

LocatedJsonReader::Read<std::optional<std::uint32_t>> LocatedJsonReader::optional_u32(const Json* v,
                                                                                      const std::string& pointer) const {
    // Null counts as absent, so {"x": null} and {} both read as nullopt.
    if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
    auto r = u32(*v, pointer);
    if (!r) return std::unexpected(r.error());
    return std::optional<std::uint32_t>(*r);
}

LocatedJsonReader::Read<std::optional<std::string>> LocatedJsonReader::optional_text(const Json* v,
                                                                                    const std::string& pointer) const {
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    auto r = text(*v, pointer);
    if (!r) return std::unexpected(r.error());
    return std::optional<std::string>(std::move(*r));
}

LocatedJsonReader::Read<std::vector<std::string>> LocatedJsonReader::text_list(const Json& v,
                                                                              const std::string& pointer) const {
    // Each element is read with text, so the first non-string fails the whole list with its own /i
    // location.
    return list<std::string>(v, pointer, [this](const Json& t, const std::string& p) { return text(t, p); });
}

}  // namespace qel::cli

/*
 * Writes numbers and row values as text, either into a caller's char buffer or onto a std::string.
 * The put_ functions fill a buffer of MAX_NUMBER_TEXT bytes and return the end of what they wrote.
 * The IndexValue printers visit a value's alternative (absent, text, number, or list of texts or
 * numbers) and emit plain text, JSON text or a JSON value. JSON doubles go through the JSON
 * library's own formatter, so appended text matches what the library would dump.
 */
#include "cli/render/row_text.hpp"

#include "cli/output.hpp"
#include "protocol/index_rows.hpp"
#include "text/json_string.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

namespace qel::cli {

// 20 bytes hold the longest 64-bit decimal: both 18446744073709551615 and -9223372036854775808 are
// 20 characters.
char* put_uint(char* out, std::uint64_t v) { return std::to_chars(out, out + 20, v).ptr; }

char* put_int(char* out, std::int64_t v) { return std::to_chars(out, out + 20, v).ptr; }

char* put_double(char* out, double v) {
    // Copies a fixed word and returns its end, matching to_chars' contract. Non-finite values are
    // caught first, so NaN is spelled "NaN" here rather than in std::to_chars' form.
    auto text = [out](std::string_view s) { return static_cast<char*>(std::memcpy(out, s.data(), s.size())) + s.size(); };
    if (std::isnan(v)) return text("NaN");
    if (std::isinf(v)) return text(v > 0 ? "inf" : "-inf");
    // The longest fixed text of a double (the smallest subnormal) is 327 bytes.
    return std::to_chars(out, out + MAX_NUMBER_TEXT, v, std::chars_format::fixed).ptr;
}

std::string format_double(double value) {
    char buf[MAX_NUMBER_TEXT];
    // Only the bytes put_double wrote are copied into the string.
    return std::string(buf, put_double(buf, value));
}

char* put_json_double(char* out, double v) {
    // JSON has no NaN or infinity, so a non-finite double becomes the four bytes null.
    if (!std::isfinite(v)) return static_cast<char*>(std::memcpy(out, "null", 4)) + 4;
    return nlohmann::detail::to_chars(out, out + 64, v);
}

namespace {

// Plain-text numbers: floating values in put_double's positional form (1e-07 becomes "0.0000001"),
// integers in put_int's decimal form.
template <class Number>
void append_number(std::string& out, Number v) {
    char buf[MAX_NUMBER_TEXT];
    if constexpr (std::is_floating_point_v<Number>) {
        out.append(buf, put_double(buf, v));
    } else {
        out.append(buf, put_int(buf, v));
    }
}

nlohmann::ordered_json finite_or_null(double d) {
    return std::isfinite(d) ? nlohmann::ordered_json(d) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void append_index_value_text(std::string& out, const protocol::IndexValue& v, const Sink* terminal) {
    // Texts pass through the terminal's field() only when a terminal is given; otherwise the bytes
    // are appended as received.
    auto text = [&out, terminal](std::string_view s) {
        if (terminal != nullptr) {
            out += terminal->field(s);
        } else {
            out += s;
        }
    };
    v.visit([&out, &text](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An absent value appends nothing, so its table cell stays empty.
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            text(x);
        } else if constexpr (std::is_arithmetic_v<T>) {
            append_number(out, x);
        } else {
            // Items are joined by ',' with no spaces or quotes, so [1, 2.5] gives "1,2.5". A text
            // item containing ',' cannot be told apart from two items.
            bool first = true;
            for (const auto& item : x) {
                if (!first) out += ',';
                first = false;
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string_view>) {
                    text(item);
                } else {
                    append_number(out, item);
                }
            }
        }
    });
}

bool append_index_value_json(std::string& out, const protocol::IndexValue& v) {
    // Recorded so a failure can undo everything this call appended, including an opened '[' and
    // the items already written.
    const std::size_t start = out.size();
    char buf[MAX_NUMBER_TEXT];
    auto number = [&out, &buf](auto x) {
        if constexpr (std::is_floating_point_v<decltype(x)>) {
            out.append(buf, put_json_double(buf, x));
        } else {
            out.append(buf, put_int(buf, x));
        }
    };
    const bool ok = v.visit([&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            out += "null";
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            // Returns false on invalid UTF-8 instead of writing a replacement character; that
            // false becomes ok below.
            return text::append_json_string_if_valid(out, x);
        } else if constexpr (std::is_arithmetic_v<T>) {
            number(x);
        } else {
            out += '[';
            bool first = true;
            for (const auto& item : x) {
                if (!first) out += ',';
                first = false;
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string_view>) {
                    // Returning here skips the closing ']'; the resize below removes the partial
                    // array.
                    if (!text::append_json_string_if_valid(out, item)) return false;
                } else {
                    number(item);
                }
            }
            out += ']';
        }
        return true;
    });
    if (!ok) out.resize(start);
    return ok;
}

// Builds an owned JSON value: text views are copied into std::string so the JSON keeps its own
// text, and doubles pass through finite_or_null.
nlohmann::ordered_json index_value_json(const protocol::IndexValue& v) {
    using Json = nlohmann::ordered_json;
    return v.visit([](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
            return finite_or_null(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            return Json(std::string(x));
        } else if constexpr (std::is_arithmetic_v<T>) {
            return Json(x);
        } else {
            Json arr = Json::array();
            for (const auto& item : x) {
                using I = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<I, double>) {
                    arr.push_back(finite_or_null(item));
                } else if constexpr (std::is_same_v<I, std::string_view>) {
                    arr.push_back(std::string(item));
                } else {
                    // Other items go through Json's own conversion for their type.
                    arr.push_back(item);
                }
            }
            return arr;
        }
    });
}

}  // namespace qel::cli

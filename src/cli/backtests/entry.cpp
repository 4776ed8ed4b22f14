/*
 * Reads one catalogue object into a BacktestEntry through layered scalar readers. integer_bits
 * takes a JSON integer, signed_text and unsigned_text take decimal text, and json_u64, json_i64
 * and json_time_ms try them in that order. A time text that is not plain digits goes through
 * parse_datetime_secs, which splits the text, turns the date into a day count and adds the time
 * parts, checking each step for overflow. with_section finds a universe section and parses it when
 * it is stored as text, then hands the object to a callback. read_universe_out and
 * read_universe_in each fill fields from the first usable entry.
 */
#include "cli/backtests/entry.hpp"

#include "protocol/rails.hpp"
#include "text/trim.hpp"
#include "cli/json_envelope.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace qel::cli {

namespace {

// Empty input is rejected, so a lone sign such as "+" or "-" fails once the sign has been stripped
// by the caller.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits with an optional leading '+'; none on overflow.
std::optional<std::uint64_t> unsigned_text(std::string_view s) {
    // std::from_chars accepts no leading '+', so it is dropped here; a value past 2^64-1 makes
    // from_chars report out of range.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Digits with an optional leading '+' or '-'; none on overflow.
std::optional<std::int64_t> signed_text(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // The magnitude is read unsigned so that "-9223372036854775808" can be accepted: its magnitude
    // is kMax + 1, which no int64 holds.
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    // Unsigned subtraction wraps to the two's-complement pattern, and the conversion back is
    // modular; for "-5", 0 - 5 is 2^64-5, which converts to -5, and kMax + 1 converts to the
    // minimum int64.
    return static_cast<std::int64_t>(0 - magnitude);
}

// A JSON integer of either kind as a signed value (the bit pattern above 2^63-1).
std::optional<std::int64_t> integer_bits(const Json& v) {
    // The unsigned test comes first because nlohmann also reports unsigned values as integers;
    // this way 2^64-1 keeps its bits and becomes -1.
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::string text_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    // A missing key or a value that is not a string gives an empty string.
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Days since 1970-01-01 by the days-from-civil method, with years starting in March so that the
// leap day falls last. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
// 4 × 146097 + 135080 - 719468 = 0.
std::optional<std::int64_t> checked_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::int64_t y = year;
    if (month <= 2 && !checked_add(year, -1, y)) return std::nullopt;
    // C++ division truncates toward zero, so one is subtracted for a negative remainder; y = -1
    // gives era -1 and yoe 399, not era 0.
    const std::int64_t era = y / 400 - (y % 400 < 0 ? 1 : 0);  // floor division
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = 0;
    // The caller limits month to 1-12 and day to 1-31, so yoe and doy stay small and only these
    // two steps can overflow for extreme years.
    if (!checked_mul(era, 146097, days) || !checked_add(days, doe - 719468, days)) return std::nullopt;
    return days;
}

// Splits at every character of `separators`.
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (;;) {
        const auto at = s.find_first_of(separators, from);
        pieces.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return pieces;
        from = at + 1;
    }
}

// Calls `use` with the section as it stands or as parsed from its text, when it is an object.
template <class Use>
void with_section(const Json& record, std::string_view key, Use use) {
    // A key at the top level wins, and the "universe" object is searched only when the top-level
    // key is absent.
    const Json* value = member(record, key);
    if (value == nullptr) {
        if (const Json* universe = member(record, "universe"); universe != nullptr && universe->is_object()) {
            value = member(*universe, key);
        }
    }
    if (value == nullptr) return;
    if (value->is_object()) {
        use(*value);
    } else if (value->is_string()) {
        // A text that fails to parse or does not hold an object produces no call, the same as a
        // missing section.
        auto parsed = protocol::parse_json_bounded(value->get_ref<const std::string&>());
        if (parsed && parsed->is_object()) use(*parsed);
    }
}

void read_universe_out(const Json& section, BacktestEntry& entry) {
    // Json is ordered_json, so items() follows the order of the document, and "first" means first
    // as written.
    for (const auto& [ns, node] : section.items()) {
        const Json* exported = member(node, "export");
        // Entries with no export, or an empty one, are skipped; the first qualifying entry sets
        // every output field and ends the search.
        if (exported == nullptr || !exported->is_object() || exported->empty()) continue;
        const auto first = exported->begin();
        entry.output_namespace = ns;
        entry.output_name = first.key();
        if (const Json* fields = member(first.value(), "fields"); fields != nullptr && fields->is_array()) {
            for (const auto& f : *fields) {
                // Elements of fields that are not strings are dropped without notice.
                if (f.is_string()) entry.fields.push_back(f.get<std::string>());
            }
        }
        return;
    }
}

void read_universe_in(const Json& section, BacktestEntry& entry) {
    // Sets market and code together, and only when the node names a market; otherwise the entry is
    // left as it was.
    auto take = [&entry](const Json& node) {
        auto found = first_market_code(node);
        if (!found) return false;
        entry.market = std::move(found->first);
        entry.code = std::move(found->second);
        return true;
    };
    for (const auto& [name, node] : section.items()) {
        (void)name;
        // A node's own markets are tried before its imports, and the first success ends both
        // loops.
        if (take(node)) return;
        const Json* imports = member(node, "imports");
        if (imports == nullptr || !imports->is_object()) continue;
        for (const auto& [import_name, imported] : imports->items()) {
            (void)import_name;
            if (take(imported)) return;
        }
    }
}

}  // namespace

std::string_view BacktestState::name(std::int64_t code) {
    switch (code) {
        case Started: return "STARTED";
        case Finished: return "FINISHED";
        case Failed: return "FAILED";
        case Aborted: return "ABORTED";
        case Stopped: return "STOPPED";
        default: return "UNKNOWN";
    }
}

std::string_view BacktestState::short_name(std::int64_t code) {
    const std::string_view n = name(code);
    return n == "UNKNOWN" ? std::string_view("?") : n;
}

std::optional<std::int64_t> BacktestState::from_name(std::string_view text) {
    // Only ASCII letters are upper-cased, so " finished " gives 1; the loop never produces
    // "UNKNOWN", so that text gives none.
    std::string upper(text::trim_ascii_space(text));
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Relies on the codes Started to Stopped being the contiguous range 0 to 4.
    for (std::int64_t code = Started; code <= Stopped; ++code) {
        if (upper == name(code)) return code;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const Json* value) {
    if (value == nullptr) return std::nullopt;
    // A negative JSON integer keeps its bit pattern: -1 becomes 2^64-1. A text with a '-' sign is
    // rejected instead.
    if (auto bits = integer_bits(*value)) return static_cast<std::uint64_t>(*bits);
    if (value->is_string()) return unsigned_text(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (auto bits = integer_bits(*value)) return bits;
    if (value->is_string()) return signed_text(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> json_time_ms(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (auto bits = integer_bits(*value)) return bits;
    if (!value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // Plain digits are taken as milliseconds before any date parsing, so "2024" is read as 2024 ms
    // and not as a year.
    if (auto ms = signed_text(text)) return ms;
    auto secs = parse_datetime_secs(text);
    std::int64_t ms = 0;
    // Seconds are scaled to milliseconds with an overflow check, so a date that fits in seconds
    // can still give none.
    if (!secs || !checked_mul(*secs, 1000, ms)) return std::nullopt;
    return ms;
}

std::optional<std::int64_t> parse_datetime_secs(std::string_view text) {
    text = text::trim_ascii_space(text);
    if (text.empty()) return std::nullopt;
    // The first 'T' or space splits the date from the time; with neither present, the whole text
    // is the date.
    const auto cut = text.find_first_of("T ");
    const std::string_view date = text.substr(0, cut);
    const bool has_time = cut != std::string_view::npos;

    const auto parts = split_any(date, "-/");
    // Exactly three parts are required, so "2024-01" and "2024-01-01-02" give none.
    if (parts.size() != 3) return std::nullopt;
    auto year = signed_text(parts[0]);
    auto month = signed_text(parts[1]);
    auto day = signed_text(parts[2]);
    if (!year || !month || !day) return std::nullopt;

    std::int64_t hour = 0, minute = 0, second = 0;
    if (has_time) {
        std::string_view time = text.substr(cut + 1);
        while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
        time = time.substr(0, time.find_first_of("+Z"));
        // split_any always returns at least one piece, so pieces[0] exists; "2024-01-01T" leaves
        // an empty hour, which fails.
        const auto pieces = split_any(time, ":");
        auto h = signed_text(text::trim_ascii_space(pieces[0]));
        if (!h) return std::nullopt;
        hour = *h;
        if (pieces.size() > 1) {
            auto m = signed_text(text::trim_ascii_space(pieces[1]));
            if (!m) return std::nullopt;
            minute = *m;
        }
        if (pieces.size() > 2) {
            std::string_view s = pieces[2];
            // Any fraction is cut at '.', and a second that does not parse counts as 0 instead of
            // failing: "12:30:07.5" gives 7 and "12:30:xx" gives 0.
            second = signed_text(text::trim_ascii_space(s.substr(0, s.find('.')))).value_or(0);
        }
    }
    // Hour, minute and second have no range check and may be negative, which the additions below
    // carry into neighbouring days.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

    auto days = checked_days_from_civil(*year, *month, *day);
    std::int64_t total = 0, h_secs = 0, m_secs = 0;
    // For "1970-01-02 01:00": one day gives 86400, plus 3600 for the hour, for a total of 90000;
    // each product and each sum is checked.
    if (!days || !checked_mul(*days, 86400, total) || !checked_mul(hour, 3600, h_secs) ||
        !checked_mul(minute, 60, m_secs) || !checked_add(total, h_secs, total) || !checked_add(total, m_secs, total) ||
        !checked_add(total, second, total)) {
        return std::nullopt;
    }
    return total;
}

std::optional<Json> universe_section(const Json& record, std::string_view key) {
    std::optional<Json> out;
    // The callback runs at most once and copies the section into the result.
    with_section(record, key, [&out](const Json& section) { out = section; });
    return out;
}

std::optional<std::pair<std::string, std::string>> first_market_code(const Json& node) {
    const Json* markets = member(node, "markets");
    // A missing or empty markets list, or a first market that is not a non-empty string, gives
    // none even when securities exist.
    if (markets == nullptr || !markets->is_array() || markets->empty()) return std::nullopt;
    const Json& market = markets->front();
    if (!market.is_string() || market.get_ref<const std::string&>().empty()) return std::nullopt;
    std::string code;
    if (const Json* securities = member(node, "securities");
        securities != nullptr && securities->is_array() && !securities->empty()) {
        const Json& first = securities->front();
        // securities is read as a list of lists; only the first element of the first inner list is
        // used, and the code stays empty otherwise.
        if (first.is_array() && !first.empty() && first.front().is_string()) code = first.front().get<std::string>();
    }
    return std::pair{market.get<std::string>(), std::move(code)};
}

BacktestEntry BacktestEntry::from_json(const Json& value) {
    BacktestEntry entry;
    if (!value.is_object()) return entry;
    // The cast keeps the low 32 bits of larger values, and a missing or unreadable value gives 0.
    entry.id = static_cast<std::uint32_t>(json_u64(member(value, "id")).value_or(0));
    entry.granularity = static_cast<std::uint32_t>(json_u64(member(value, "granularity")).value_or(0));
    entry.begin_time = json_time_ms(member(value, "begin_time")).value_or(0);
    entry.end_time = json_time_ms(member(value, "end_time")).value_or(0);
    entry.back_test_state = json_i64(member(value, "back_test_state")).value_or(0);
    entry.status = json_i64(member(value, "status")).value_or(0);
    entry.created_at = text_member(value, "created_at");
    entry.updated_at = text_member(value, "updated_at");
    entry.unique_id = text_member(value, "unique_id");
    entry.strategy_uuid = text_member(value, "strategy_uuid");
    // The strategy name is read only when a "strategy" key exists.
    if (const Json* strategy = member(value, "strategy")) entry.strategy_name = text_member(*strategy, "name");
    // universe_out is read before universe_in; each section sets only its own fields, and a
    // missing section leaves them empty.
    with_section(value, "universe_out", [&entry](const Json& section) { read_universe_out(section, entry); });
    with_section(value, "universe_in", [&entry](const Json& section) { read_universe_in(section, entry); });
    return entry;
}

const std::string& BacktestEntry::display_name() const {
    // Returns a reference into this entry, so the result is valid only while the entry lives.
    if (!output_name.empty()) return output_name;
    if (!strategy_name.empty()) return strategy_name;
    return unique_id;
}

}  // namespace qel::cli

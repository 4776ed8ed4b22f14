#pragma once
// Universe columns that carry JSON documents as text: trading periods, margin and commission
// rates, free-form extra attributes, revision numbers, suspension days and former names.
//
// Every parser trims Unicode white space (text::trim_white_space), gives its empty value for an empty text, and fails
// with JsonField ("<prefix>: <reader message>") when the rest is not exactly one JSON document
// or nests deeper than kMaxJsonTextDepth. A document of another shape gives the empty value.
// Members are visited in document order with repeated names included; where a map is filled,
// a repeated name keeps the later value.

#include "refdata/base.hpp"
#include "tradetime/calendar.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qel::refdata {

// As deep as the Rails reader goes; the compact-text writer recurses over the document.
inline constexpr std::size_t kMaxJsonTextDepth = 512;

// One parsed document, members kept in document order with repeats.
struct JsonNode {
    enum class Kind : std::uint8_t { Null, Bool, Integer, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    // Integer: a number written without fraction or exponent that fits a signed 64-bit value.
    std::int64_t integer = 0;
    // Integer and Number: the value as a double.
    double number = 0.0;
    // String: the decoded text. Number: the number as written.
    std::string text;
    std::vector<JsonNode> items;    // Array elements; Object member values
    std::vector<std::string> keys;  // Object member names, parallel to items

    // The compact JSON text, object members in document order.
    void append_compact(std::string& out) const;
    std::string compact() const;
};

// The whole text as one document (no trimming); the error is the reader's message.
std::expected<JsonNode, std::string> parse_json_text(std::string_view text);

using TradePeriodMap = std::map<std::string, std::vector<tradetime::TradingSession>>;
using TextMap = std::map<std::string, std::string>;
using RevMap = std::map<std::string, std::int32_t>;

struct MarginRate {
    MarginAlgorithm algorithm = MarginAlgorithm::ByCost;
    RateType short_type = RateType::ByMoney;
    double short_rate = 0.0;
    RateType long_type = RateType::ByMoney;
    double long_rate = 0.0;

    bool operator==(const MarginRate&) const = default;
};

struct CommissionRate {
    double open_rate_by_volume = 0.0;
    double open_rate_by_money = 0.0;
    double close_rate_by_volume = 0.0;
    double close_rate_by_money = 0.0;
    double today_close_rate_by_volume = 0.0;
    double today_close_rate_by_money = 0.0;
    double order_rate_by_volume = 0.0;
    double order_rate_by_money = 0.0;

    bool operator==(const CommissionRate&) const = default;
};

// The member's integer truncated to 32 bits; 0 when the document is not an object or the member
// is missing or not an integer. Of repeated names the last counts, as in a parsed object.
std::uint32_t json_member_u32(const JsonNode& doc, std::string_view name);
// The member's number; 0.0 likewise.
double json_member_double(const JsonNode& doc, std::string_view name);

UniverseResult<TradePeriodMap> parse_trade_period(std::string_view text);
UniverseResult<MarginRate> parse_margin(std::string_view text);
UniverseResult<CommissionRate> parse_commission(std::string_view text);
UniverseResult<TextMap> parse_string_map(std::string_view text);
UniverseResult<RevMap> parse_revs(std::string_view text);
UniverseResult<std::vector<std::int32_t>> parse_suspend_days(std::string_view text);
UniverseResult<std::vector<std::string>> parse_string_array(std::string_view text);
UniverseResult<std::vector<std::int32_t>> parse_int_array(std::string_view text);

}  // namespace qel::refdata

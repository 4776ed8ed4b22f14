#pragma once
// One backtest of the Rails backtest catalogue, and the lenient readers it is built with. The
// catalogue's objects come from several server versions: every key is optional, numbers arrive as
// JSON numbers or decimal texts, times as epoch milliseconds or date-time texts, and the two
// universe sections as objects or as JSON documents inside a text. Whatever cannot be read takes
// the field's zero value: reading a record never fails. `backtest list` and both monitors read
// the catalogue through this one definition.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::cli {

using Json = nlohmann::ordered_json;

// The catalogue's back_test_state codes. STARTED is the live state; the Rails `status` field
// (1 = deployed) is a different thing.
struct BacktestState {
    static constexpr std::int64_t Started = 0;
    static constexpr std::int64_t Finished = 1;
    static constexpr std::int64_t Failed = 2;
    static constexpr std::int64_t Aborted = 3;
    static constexpr std::int64_t Stopped = 4;

    // "STARTED" … "STOPPED" for 0 to 4, "UNKNOWN" for any other code.
    static std::string_view name(std::int64_t code);
    // The fleet monitor's form: as name, but "?" for any other code.
    static std::string_view short_name(std::int64_t code);
    // One of the five names, after trimming white space and upper-casing ASCII letters.
    static std::optional<std::int64_t> from_name(std::string_view text);
};

struct BacktestEntry {
    std::uint32_t id = 0;           // the backtest's session id
    std::uint32_t granularity = 0;  // bar size in seconds
    std::int64_t begin_time = 0;    // epoch ms
    std::int64_t end_time = 0;      // epoch ms
    std::int64_t back_test_state = 0;
    std::int64_t status = 0;  // 1 = deployed
    std::string created_at;
    std::string updated_at;
    std::string unique_id;
    std::string strategy_uuid;
    std::string strategy_name;
    std::string output_namespace;  // key of the chosen universe_out entry
    std::string output_name;       // first key of that entry's "export"
    std::vector<std::string> fields;
    std::string market;  // from the first universe_in node that names one
    std::string code;

    // A value that is not an object gives a record with every field at its default.
    static BacktestEntry from_json(const Json& value);
    // output_name, else strategy_name, else unique_id (possibly empty).
    const std::string& display_name() const;

    bool operator==(const BacktestEntry&) const = default;
};

// Lenient scalars; nullptr stands for an absent key and gives none. None of them accepts a
// floating-point number or a boolean.
// An unsigned integer; a negative one as its two's-complement pattern; a decimal text of digits
// with an optional leading '+'.
std::optional<std::uint64_t> json_u64(const Json* value);
// A signed integer; an unsigned one above 2^63-1 as its bit pattern; a decimal text with an
// optional sign.
std::optional<std::int64_t> json_i64(const Json* value);
// As json_i64, taken as epoch ms unscaled; any other text through parse_datetime_secs, × 1000.
std::optional<std::int64_t> json_time_ms(const Json* value);

// "date[(T| )time]" in UTC: date as year, month, day split at '-' or '/', time as
// hour[:minute[:second[.fraction]]] with trailing 'Z's dropped and a '+' offset cut away; the
// zone is never applied. Month 1-12 and day 1-31 are checked, the rest is counted on (25:00 is the
// next day, 2024-02-30 is 2024-03-01). A result that does not fit 64 bits gives none.
std::optional<std::int64_t> parse_datetime_secs(std::string_view text);

// The value of `key` ("universe_out" or "universe_in") at the record's top level, else inside its
// "universe" object; a text value is parsed as a JSON document. Only an object counts.
std::optional<Json> universe_section(const Json& record, std::string_view key);
// The node's first market and the first code of its first securities list (empty when none).
std::optional<std::pair<std::string, std::string>> first_market_code(const Json& node);

}  // namespace qel::cli

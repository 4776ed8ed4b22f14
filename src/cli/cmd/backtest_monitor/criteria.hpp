#pragma once
// The series criteria of the monitor: the open end of a query window and the time texts that
// profiles and the criteria form accept.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::cli {

// 3000-01-01 00:00:00 UTC: the end of every open window (the start is 0).
inline constexpr std::uint64_t SV_OPEN_END_MS = 32503680000000ULL;

// A bounded query window of the series, epoch ms.
struct QueryWindow {
    std::uint64_t from_ms = 0;
    std::uint64_t to_ms = 0;

    bool operator==(const QueryWindow&) const = default;
};

// Epoch ms from a trimmed text: empty gives `default_ms`; decimal digits (one leading '+') are
// milliseconds as they stand; otherwise a UTC date and time, seconds before the epoch counting as 0.
// Anything else, or a date whose milliseconds do not fit, gives
// "'{}' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])" with the trimmed text.
std::expected<std::uint64_t, std::string> parse_time_ms(std::string_view text, std::uint64_t default_ms);

}  // namespace qel::cli

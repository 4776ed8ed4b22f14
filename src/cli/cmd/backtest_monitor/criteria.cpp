/*
 * Converts the time texts of monitor profiles and the criteria form into epoch milliseconds; the
 * all-digits check runs before from_chars, so text with dashes or colons reaches the date parser.
 */
#include "cli/cmd/backtest_monitor/criteria.hpp"

#include "cli/backtests/entry.hpp"
#include "text/trim.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qel::cli {

std::expected<std::uint64_t, std::string> parse_time_ms(std::string_view text, std::uint64_t default_ms) {
    const std::string_view t = text::trim_ascii_space(text);
    if (t.empty()) return default_ms;
    std::string_view digits = t.front() == '+' ? t.substr(1) : t;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t ms = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        // Digits that overflow 64 bits fail from_chars and reach the error, not the date parser.
        if (ec == std::errc() && ptr == digits.data() + digits.size()) return ms;
    } else if (auto secs = parse_datetime_secs(t)) {
        std::uint64_t ms = 0;
        // Dates before the epoch clamp to 0 ms.
        if (*secs <= 0) return std::uint64_t{0};
        if (!__builtin_mul_overflow(static_cast<std::uint64_t>(*secs), std::uint64_t{1000}, &ms)) return ms;
    }
    return std::unexpected(fmt::format("'{}' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])", text::cut_quoted_input(t)));
}

}  // namespace qel::cli

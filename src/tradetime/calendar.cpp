/*
 * Builds MarketCalendar values and answers the lookups the trade-day and session code makes on
 * one: holiday membership, a policy's session list, and conversion between instants and the
 * calendar's local time. build orders the holidays for the binary search in is_holiday.
 * policy_sessions returns a span into the calendar's own map, usable only while that calendar
 * lives unchanged.
 */
#include "tradetime/calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qel::tradetime {

MarketCalendar MarketCalendar::round_the_clock(std::string name) {
    MarketCalendar calendar;
    calendar.name = std::move(name);
    // The single session runs from 00:00 to 2400, the midnight that ends the day; with tz_hours 0
    // that is one UTC day.
    calendar.policies.emplace(std::string(kPolicyTradingPeriod), std::vector<TradingSession>{{0, 2400}});
    calendar.tz_hours = 0;
    calendar.weekend_trading = false;
    return calendar;
}

MarketCalendar MarketCalendar::build(std::string name, std::vector<std::int32_t> holidays,
                                     std::map<std::string, std::vector<TradingSession>> policies,
                                     std::int32_t tz_hours, bool weekend_trading) {
    std::sort(holidays.begin(), holidays.end());
    // unique drops only adjacent repeats, so it needs the sort first: 20240101, 20231225, 20240101
    // becomes 20231225, 20240101.
    holidays.erase(std::unique(holidays.begin(), holidays.end()), holidays.end());
    for (auto& [policy, sessions] : policies) {
        std::sort(sessions.begin(), sessions.end(), [](const TradingSession& a, const TradingSession& b) {
            return a.start_hhmm != b.start_hhmm ? a.start_hhmm < b.start_hhmm : a.end_hhmm < b.end_hhmm;
        });
    }
    MarketCalendar calendar;
    calendar.name = std::move(name);
    calendar.holidays = std::move(holidays);
    calendar.policies = std::move(policies);
    calendar.tz_hours = tz_hours;
    calendar.weekend_trading = weekend_trading;
    return calendar;
}

bool MarketCalendar::is_holiday(std::int32_t date) const {
    return std::binary_search(holidays.begin(), holidays.end(), date);
}

std::expected<std::span<const TradingSession>, TimeError> policy_sessions(const MarketCalendar& calendar,
                                                                          std::string_view name) {
    auto it = calendar.policies.find(std::string(name));
    if (it == calendar.policies.end()) {
        // Only a missing name falls back; a name present with an empty list gives InvalidCalendar
        // below.
        it = calendar.policies.find(std::string(kPolicyTradingPeriod));
    }
    if (it == calendar.policies.end() || it->second.empty()) {
        return std::unexpected(TimeError(TimeErrorKind::InvalidCalendar, calendar.name));
    }
    return std::span<const TradingSession>(it->second);
}

std::int64_t hhmm_to_epoch(const MarketCalendar& calendar, std::int32_t date, std::int32_t hhmm) {
    // Both values split by truncation toward zero: hhmm -130 becomes hour -1, minute -30, which
    // local_to_epoch places at 22:30 the evening before.
    return local_to_epoch(date / 10000, date / 100 % 100, date % 100, hhmm / 100, hhmm % 100, calendar.tz_hours);
}

std::expected<LocalDateTime, TimeError> calendar_local_time(const MarketCalendar& calendar, std::int64_t t) {
    auto local = epoch_to_local(t, calendar.tz_hours);
    // A failure in epoch_to_local and a year outside 1 to 9999 both give OutOfRange.
    if (!local || local->year < kMinCalendarYear || local->year > kMaxCalendarYear) {
        return std::unexpected(TimeError(TimeErrorKind::OutOfRange,
                                         fmt::format("{} s is outside years {} to {} at tz_hours {}", t,
                                                     kMinCalendarYear, kMaxCalendarYear, calendar.tz_hours)));
    }
    return *local;
}

std::expected<std::int32_t, TimeError> calendar_local_date(const MarketCalendar& calendar, std::int64_t t) {
    const auto local = calendar_local_time(calendar, t);
    if (!local) {
        return std::unexpected(local.error());
    }
    return date_number(local->year, local->month, local->day);
}

}  // namespace qel::tradetime

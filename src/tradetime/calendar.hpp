#pragma once
// A market's trading calendar: holidays, the session lists of its trading policies, its zone
// and whether weekends trade. Calendars are immutable values; every function of this layer is
// a pure function of one.

#include "tradetime/civil.hpp"
#include "tradetime/time_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::tradetime {

// HHMM values in the calendar's local time of the day a session is placed on. Hours and
// minutes split by truncation toward zero: -300 is 21:00 the evening before, -130 is 22:30 the
// evening before, 2400 is the midnight that ends the day.
struct TradingSession {
    std::int32_t start_hhmm = 0;
    std::int32_t end_hhmm = 0;
    bool operator==(const TradingSession&) const = default;
};

enum class DayKind : std::uint8_t { Trading = 0, Weekend = 1, Holiday = 2 };

// What happens to an instant after the last close of a trading day.
enum class TradeDayMode : std::uint8_t {
    Plain = 0,          // the trade day never rolls after the close
    RollAtClose = 1,    // strictly after the close the instant belongs to the next trading day
    RollWithGrace = 2,  // rolls from ROLL_MARGIN_SECONDS after the close, and then only from
                        // ROLL_MARGIN_SECONDS before the next trading day's first open
};

inline constexpr std::int64_t ROLL_MARGIN_SECONDS = 600;

// Policy names: the kind of the day before the one whose sessions are wanted.
inline constexpr std::string_view kPolicyTradingPeriod = "trading_period";  // also the fallback
inline constexpr std::string_view kPolicyAfterWeekend = "after_weekend";
inline constexpr std::string_view kPolicyAfterHoliday = "after_holiday";

// Local dates a calendar works on lie in years 1 to 9999; an instant whose local date falls
// outside is OutOfRange. This keeps every derived instant, in seconds or milliseconds, far from
// the limits of 64 bits.
inline constexpr std::int32_t kMinCalendarYear = 1;
inline constexpr std::int32_t kMaxCalendarYear = 9999;

// Bound of the day-by-day searches for a trading day (ten years): a calendar whose run of days
// without trading is longer gives NoTradingDay instead of a search without end.
inline constexpr std::int32_t kTradingDaySearchDays = 3660;

struct MarketCalendar {
    std::string name;
    std::vector<std::int32_t> holidays;  // YYYYMMDD, ascending
    std::map<std::string, std::vector<TradingSession>> policies;
    std::int32_t tz_hours = 0;  // hours east of UTC; -5 is US Eastern time
    bool weekend_trading = false;

    // Monday to Friday, one session from 00:00 UTC to the next 00:00 UTC, no holidays.
    static MarketCalendar round_the_clock(std::string name);
    // A calendar from data read elsewhere: holidays sorted and without repeats, each policy's
    // sessions sorted by start then end, since the lookups search both.
    static MarketCalendar build(std::string name, std::vector<std::int32_t> holidays,
                                std::map<std::string, std::vector<TradingSession>> policies, std::int32_t tz_hours,
                                bool weekend_trading);

    bool is_holiday(std::int32_t date) const;
};

// The list under name, else the "trading_period" list; InvalidCalendar when that is missing or
// the chosen list is empty.
std::expected<std::span<const TradingSession>, TimeError> policy_sessions(const MarketCalendar& calendar,
                                                                          std::string_view name);

// Instant (seconds) of an HHMM value on a date (YYYYMMDD) in the calendar's zone.
std::int64_t hhmm_to_epoch(const MarketCalendar& calendar, std::int32_t date, std::int32_t hhmm);

// Local date and time of an instant (seconds) in the calendar's zone, within the calendar years.
std::expected<LocalDateTime, TimeError> calendar_local_time(const MarketCalendar& calendar, std::int64_t t);

// The local date of an instant (seconds) as YYYYMMDD, within the calendar years.
std::expected<std::int32_t, TimeError> calendar_local_date(const MarketCalendar& calendar, std::int64_t t);

}  // namespace qel::tradetime

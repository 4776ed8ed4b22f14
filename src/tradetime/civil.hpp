#pragma once
// Civil time without a time-zone database: proleptic Gregorian dates, day numbers counted from
// 1970-01-01, YYYYMMDD date numbers, and local wall-clock time at a whole-hour offset east of
// UTC. The offset -5 alone means US Eastern time, with daylight saving computed here by the US
// rules (first Sunday of April to last Sunday of October before 2007, second Sunday of March to
// first Sunday of November since). Division and remainder are floored throughout, so an instant
// before the epoch lies in an earlier day with a non-negative time of day.

#include "tradetime/time_error.hpp"

#include <compare>
#include <cstdint>
#include <expected>

namespace qel::tradetime {

inline constexpr std::int64_t kSecondsPerDay = 86400;
inline constexpr std::int64_t kMillisPerDay = 86'400'000;

// The tz_hours value that selects US Eastern time instead of a fixed offset.
inline constexpr std::int32_t kUsEasternTzHours = -5;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

struct CivilDate {
    std::int32_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    auto operator<=>(const CivilDate&) const = default;
};

struct MonthDay {
    std::int32_t month = 1;
    std::int32_t day = 1;
    auto operator<=>(const MonthDay&) const = default;
};

struct LocalDateTime {
    std::int32_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    std::int32_t weekday = 4;  // 0 Sunday … 6 Saturday
    auto operator<=>(const LocalDateTime&) const = default;
};

// Day number of a date. Any month and day are accepted and carried over: month 13 is January of
// the next year, day 31 of a 30-day month is the 1st of the next. Never fails.
std::int64_t days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day);

// Date of a day number; OutOfRange when its year does not fit 32 bits.
std::expected<CivilDate, TimeError> civil_from_days(std::int64_t days);

inline constexpr std::int32_t kSunday = 0;
inline constexpr std::int32_t kSaturday = 6;

// 0 Sunday … 6 Saturday; 1970-01-01 (day 0) was a Thursday.
std::int32_t weekday_from_days(std::int64_t days);

// Day of the month of the n-th Sunday (n from 1; a count past the month's Sundays runs on into
// the next month's days, as days_from_civil does).
std::int32_t nth_sunday(std::int32_t year, std::int32_t month, std::int32_t n);

std::int32_t last_sunday(std::int32_t year, std::int32_t month_with_31_days);

MonthDay us_dst_start(std::int32_t year);
MonthDay us_dst_end(std::int32_t year);

// Instant (seconds) of a local date and time. hour and minute may lie outside 0..23 and 0..59:
// they are plain seconds added to the local midnight, so hour -3 is 21:00 the evening before.
// For US Eastern time a local time skipped by the spring change counts as daylight time (02:30
// gives 06:30 UTC) and the repeated hour of the autumn change as standard time. Never fails:
// every argument combination fits 64 bits.
std::int64_t local_to_epoch(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                            std::int32_t minute, std::int32_t tz_hours);

// Local date, time and weekday of an instant (seconds); OutOfRange when the local date's year
// does not fit 32 bits.
std::expected<LocalDateTime, TimeError> epoch_to_local(std::int64_t instant, std::int32_t tz_hours);

// YYYYMMDD numbers. date_number packs without checks; split_date_number accepts real dates of
// the years 1 to 9999 and gives InvalidDate for anything else (20240230, 20241300, -20240101).
std::int32_t date_number(std::int32_t year, std::int32_t month, std::int32_t day);
std::expected<CivilDate, TimeError> split_date_number(std::int32_t date);

}  // namespace qel::tradetime

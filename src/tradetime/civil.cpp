/*
 * Implements the date arithmetic of civil.hpp: dates to day numbers and back, weekdays, US
 * daylight-saving dates, and instants to local wall-clock time and back. The 64-bit helpers in the
 * anonymous namespace do the arithmetic, and the exported functions widen 32-bit inputs or narrow
 * results. civil_from_days bounds the day number by kMaxAbsDays first, and epoch_to_local checks
 * each addition for overflow. Only tz_hours -5 takes the daylight-saving branch; any other value
 * is a fixed offset.
 */
#include "tradetime/civil.hpp"

#include <fmt/format.h>

#include <limits>

namespace qel::tradetime {

namespace {

// Beyond this distance from the epoch no year fits 32 bits; refusing such day numbers first
// keeps the era arithmetic far from the limits of 64 bits.
constexpr std::int64_t kMaxAbsDays = 1'000'000'000'000;

// Offsets in seconds east of UTC: local_to_epoch subtracts the chosen one, and epoch_to_local adds
// it.
constexpr std::int64_t kStandardOffset = -18000;  // UTC-5
constexpr std::int64_t kDaylightOffset = -14400;  // UTC-4

struct Civil64 {
    std::int64_t year;
    std::int32_t month;
    std::int32_t day;
};

// Era-based conversion with the year counted from March, so the leap day falls last. The
// caller keeps |year| within a few billion.
std::int64_t days_from_civil64(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Month 13 of 2023 becomes January 2024, and month 0 becomes December of the year before; days
    // carry over later by plain addition.
    y += floor_div(m - 1, 12);
    m = floor_mod(m - 1, 12) + 1;
    if (m <= 2) {
        --y;
    }
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // mp counts months from March (March 0, January 10, February 11), and doy is the day of the
    // March-based year on which that month begins.
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 * 146097 + 135080
    // - 719468 gives day 0.
    return era * 146097 + doe - 719468 + (d - 1);
}

// |days| <= kMaxAbsDays.
Civil64 civil_from_days64(std::int64_t days) {
    // With this shift, z 0 is 0000-03-01, the day days_from_civil64 maps to -719468, so every era
    // starts on a March 1.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t y = yoe + era * 400;
    if (m <= 2) {
        // Day 0 traced: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1; y 1969
        // steps to 1970 because January closes the March-based year.
        ++y;
    }
    return {y, static_cast<std::int32_t>(m), static_cast<std::int32_t>(d)};
}

std::int64_t nth_sunday64(std::int64_t year, std::int64_t month, std::int64_t n) {
    const std::int64_t w = weekday_from_days(days_from_civil64(year, month, 1));
    // March 2024 begins on a Friday (5), so its first Sunday is the 3rd and n 2 gives the 10th.
    const std::int64_t first = w == 0 ? 1 : 8 - w;
    return first + 7 * (n - 1);
}

// Day numbers of the first and last day of daylight time.
struct DstDays {
    std::int64_t start;
    std::int64_t end;
};

DstDays us_dst_days(std::int64_t year) {
    if (year < 2007) {
        const std::int64_t end = days_from_civil64(year, 10, 31);
        // October 31 minus its weekday is the day number of the last Sunday of October.
        return {days_from_civil64(year, 4, nth_sunday64(year, 4, 1)), end - weekday_from_days(end)};
    }
    return {days_from_civil64(year, 3, nth_sunday64(year, 3, 2)),
            days_from_civil64(year, 11, nth_sunday64(year, 11, 1))};
}

TimeError out_of_range(std::int64_t instant, std::int32_t tz_hours) {
    return {TimeErrorKind::OutOfRange, fmt::format("{} s at tz_hours {}", instant, tz_hours)};
}

}  // namespace

std::int64_t days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day) {
    return days_from_civil64(year, month, day);
}

std::expected<CivilDate, TimeError> civil_from_days(std::int64_t days) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    // The day number is bounded before conversion; the year is then computed in 64 bits and
    // checked against the 32-bit range.
    if (days < -kMaxAbsDays || days > kMaxAbsDays) {
        return std::unexpected(TimeError(TimeErrorKind::OutOfRange, fmt::format("day {}", days)));
    }
    const Civil64 c = civil_from_days64(days);
    if (c.year < lo || c.year > hi) {
        return std::unexpected(TimeError(TimeErrorKind::OutOfRange, fmt::format("day {}", days)));
    }
    return CivilDate{static_cast<std::int32_t>(c.year), c.month, c.day};
}

std::int32_t weekday_from_days(std::int64_t days) {
    // The inner floor_mod keeps negative days in 0..6 before 4 is added: day -1 gives 6, then 10
    // mod 7 is 3, a Wednesday.
    return static_cast<std::int32_t>(floor_mod(floor_mod(days, 7) + 4, 7));
}

std::int32_t nth_sunday(std::int32_t year, std::int32_t month, std::int32_t n) {
    return static_cast<std::int32_t>(nth_sunday64(year, month, n));
}

std::int32_t last_sunday(std::int32_t year, std::int32_t month_with_31_days) {
    return 31 - weekday_from_days(days_from_civil(year, month_with_31_days, 31));
}

MonthDay us_dst_start(std::int32_t year) {
    if (year < 2007) {
        return {4, nth_sunday(year, 4, 1)};
    }
    return {3, nth_sunday(year, 3, 2)};
}

MonthDay us_dst_end(std::int32_t year) {
    if (year < 2007) {
        return {10, last_sunday(year, 10)};
    }
    return {11, nth_sunday(year, 11, 1)};
}

std::int64_t local_to_epoch(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                            std::int32_t minute, std::int32_t tz_hours) {
    // With 32-bit inputs |L| stays below 1e17, far inside 64 bits.
    const std::int64_t local = days_from_civil64(year, month, day) * kSecondsPerDay +
                               std::int64_t{hour} * 3600 + std::int64_t{minute} * 60;
    if (tz_hours != kUsEasternTzHours) {
        return local - std::int64_t{tz_hours} * 3600;
    }
    // d and s are the local day and time of day; the year of d chooses the daylight dates.
    const std::int64_t d = floor_div(local, kSecondsPerDay);
    const std::int64_t s = local - d * kSecondsPerDay;
    const DstDays dst = us_dst_days(civil_from_days64(d).year);
    bool daylight = false;
    // s is compared with 7200 (02:00) on the start day and 3600 (01:00) on the end day; every day
    // strictly between is daylight time, and every day outside is standard time.
    if (d == dst.start) {
        daylight = s >= 7200;
    } else if (d == dst.end) {
        daylight = s < 3600;
    } else {
        daylight = dst.start < d && d < dst.end;
    }
    return local - (daylight ? kDaylightOffset : kStandardOffset);
}

std::expected<LocalDateTime, TimeError> epoch_to_local(std::int64_t instant, std::int32_t tz_hours) {
    std::int64_t offset = std::int64_t{tz_hours} * 3600;
    if (tz_hours == kUsEasternTzHours) {
        std::int64_t standard = 0;
        // Standard time is applied first, only to find the local year whose daylight dates decide
        // the offset.
        if (__builtin_add_overflow(instant, kStandardOffset, &standard)) {
            return std::unexpected(out_of_range(instant, tz_hours));
        }
        const std::int64_t day = floor_div(standard, kSecondsPerDay);
        if (day < -kMaxAbsDays || day > kMaxAbsDays) {
            return std::unexpected(out_of_range(instant, tz_hours));
        }
        // Daylight time runs from 07:00 UTC on the start day (02:00 standard time) to 06:00 UTC
        // on the end day (01:00 standard time, the repeated hour).
        const DstDays dst = us_dst_days(civil_from_days64(day).year);
        const bool daylight =
            dst.start * kSecondsPerDay + 25200 <= instant && instant < dst.end * kSecondsPerDay + 21600;
        offset = daylight ? kDaylightOffset : kStandardOffset;
    }
    std::int64_t local = 0;
    if (__builtin_add_overflow(instant, offset, &local)) {
        return std::unexpected(out_of_range(instant, tz_hours));
    }
    const std::int64_t day = floor_div(local, kSecondsPerDay);
    // secs stays in 0..86399 before the epoch too: -1 s at tz_hours 0 is 23:59:59 on 1969-12-31.
    const std::int64_t secs = floor_mod(local, kSecondsPerDay);
    const auto date = civil_from_days(day);
    if (!date) {
        return std::unexpected(out_of_range(instant, tz_hours));
    }
    return LocalDateTime{
        .year = date->year,
        .month = date->month,
        .day = date->day,
        .hour = static_cast<std::int32_t>(secs / 3600),
        .minute = static_cast<std::int32_t>(secs % 3600 / 60),
        .second = static_cast<std::int32_t>(secs % 60),
        .weekday = weekday_from_days(day),
    };
}

std::int32_t date_number(std::int32_t year, std::int32_t month, std::int32_t day) {
    return static_cast<std::int32_t>(std::int64_t{year} * 10000 + std::int64_t{month} * 100 + day);
}

std::expected<CivilDate, TimeError> split_date_number(std::int32_t date) {
    const CivilDate c{date / 10000, date / 100 % 100, date % 100};
    const bool in_range = c.year >= 1 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1;
    // The round trip catches days past a month's end: 20240230 carries over to 2024-03-01, which
    // differs from the split date.
    if (!in_range || civil_from_days(days_from_civil(c.year, c.month, c.day)) != c) {
        return std::unexpected(TimeError(TimeErrorKind::InvalidDate, fmt::format("{}", date)));
    }
    return c;
}

}  // namespace qel::tradetime

/*
 * Checks the civil-date and local-time conversions against std::chrono, used as an independent
 * oracle. The tests cover days-from-civil and its inverse, weekdays, the two eras of US
 * daylight-saving rules, epoch-to-local and local-to-epoch conversion, and YYYYMMDD parsing.
 * Offset -5 is the one offset that follows US daylight saving; the other offsets are plain fixed
 * shifts. Beyond matching chrono, the tests pin how out-of-range fields are normalised, which
 * inputs are refused as OutOfRange or InvalidDate, and the exact text each TimeError renders.
 */
#include "tradetime/civil.hpp"

#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace qel::tradetime {
namespace {

using namespace std::chrono;
using testing::utc_s;

using testing::kI64Max;
using testing::kI64Min;
// 32-bit bounds, used as the extreme years and the extreme arguments for the conversion functions.
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Converts days since 1970-01-01 to a date through chrono, as the reference that civil_from_days
// is compared with.
CivilDate oracle_date(std::int64_t z) {
    const year_month_day ymd{sys_days{days{z}}};
    return {static_cast<int>(ymd.year()), static_cast<std::int32_t>(static_cast<unsigned>(ymd.month())),
            static_cast<std::int32_t>(static_cast<unsigned>(ymd.day()))};
}

std::int64_t oracle_days(int y, unsigned m, unsigned d) {
    return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// One day checked three ways: date, round trip back to the day count, and weekday, where 0 is
// Sunday as in chrono's c_encoding.
void expect_matches_oracle(std::int64_t z) {
    const auto got = civil_from_days(z);
    ASSERT_TRUE(got.has_value()) << z;
    const CivilDate want = oracle_date(z);
    ASSERT_EQ(*got, want) << "day " << z;
    ASSERT_EQ(days_from_civil(want.year, want.month, want.day), z) << "day " << z;
    ASSERT_EQ(weekday_from_days(z), static_cast<std::int32_t>(weekday{sys_days{days{z}}}.c_encoding())) << z;
}

TEST(CivilDays, EveryDayOfEightCenturiesMatchesChrono) {
    // Eight centuries cover two full 400-year Gregorian cycles, including century years that are
    // leap (2000) and not leap (1700, 1800, 1900).
    for (std::int64_t z = oracle_days(1600, 1, 1); z <= oracle_days(2400, 12, 31); ++z) {
        expect_matches_oracle(z);
    }
}

TEST(CivilDays, SampledDaysOverChronosWholeRangeMatch) {
    // Roughly chrono's year range. The stride of 97 days is not a multiple of 7, so samples cover
    // every weekday, and both ends are checked explicitly afterwards.
    const std::int64_t lo = oracle_days(-32767, 1, 1);
    const std::int64_t hi = oracle_days(32766, 12, 31);
    for (std::int64_t z = lo; z <= hi; z += 97) {
        expect_matches_oracle(z);
    }
    expect_matches_oracle(lo);
    expect_matches_oracle(hi);
}

TEST(CivilDays, FixedPointsAndCarryOver) {
    struct Case {
        std::int32_t y, m, d;
        std::int64_t want;
    };
    // days_from_civil normalises rather than rejects. Excess days roll into the next month, day 0
    // is the previous month's last day, and months outside 1 to 12 shift the year, so month -11 of
    // 2024 is January 2023.
    const Case cases[] = {
        {1970, 1, 1, 0},
        {1969, 12, 31, -1},
        {2000, 3, 1, 11017},
        {2000, 2, 29, 11016},
        {2024, 4, 31, oracle_days(2024, 5, 1)},   // day 31 of a 30-day month
        {2023, 2, 29, oracle_days(2023, 3, 1)},   // no leap day in 2023
        {2024, 1, 0, oracle_days(2023, 12, 31)},  // day 0 is the last day of the month before
        {2024, 13, 1, oracle_days(2025, 1, 1)},
        {2024, 0, 1, oracle_days(2023, 12, 1)},
        {2024, -11, 1, oracle_days(2023, 1, 1)},
        {2024, 25, 1, oracle_days(2026, 1, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(CivilDays, YearsBeyond32BitsAreOutOfRange) {
    // civil_from_days covers exactly the years that fit in 32 bits; one day beyond either end is
    // OutOfRange.
    const std::int64_t last = days_from_civil(kI32Max, 12, 31);
    const std::int64_t first = days_from_civil(kI32Min, 1, 1);
    EXPECT_EQ(civil_from_days(last), (CivilDate{kI32Max, 12, 31}));
    EXPECT_EQ(civil_from_days(first), (CivilDate{kI32Min, 1, 1}));
    for (const std::int64_t z : {last + 1, first - 1, kI64Max, kI64Min, kI64Max - 719468, kI64Min + 1}) {
        const auto got = civil_from_days(z);
        ASSERT_FALSE(got.has_value()) << z;
        EXPECT_EQ(got.error().kind(), TimeErrorKind::OutOfRange);
    }
    // The inverse takes any 32-bit input without overflow.
    EXPECT_LT(days_from_civil(kI32Min, kI32Min, kI32Min), days_from_civil(kI32Max, kI32Max, kI32Max));
    // Day 0 is a Thursday (4). C++ % truncates toward zero, so adding 7 makes the remainder
    // non-negative before the final % 7.
    EXPECT_EQ(weekday_from_days(kI64Min), static_cast<std::int32_t>(((kI64Min % 7) + 7 + 4) % 7));
    EXPECT_GE(weekday_from_days(kI64Max), 0);
}

TEST(UsDaylightSaving, SwitchDatesOfTheTwoRuleEras) {
    struct Case {
        std::int32_t year;
        MonthDay start, end;
    };
    // Before 2007, daylight time runs from the first Sunday of April to the last Sunday of
    // October. From 2007 on, it runs from the second Sunday of March to the first Sunday of
    // November.
    const Case cases[] = {
        {2006, {4, 2}, {10, 29}},
        {2007, {3, 11}, {11, 4}},
        {2024, {3, 10}, {11, 3}},
        {1987, {4, 5}, {10, 25}},
        {2015, {3, 8}, {11, 1}},  // March 1st a Sunday: the second Sunday is the 8th
    };
    for (const Case& c : cases) {
        EXPECT_EQ(us_dst_start(c.year), c.start) << c.year;
        EXPECT_EQ(us_dst_end(c.year), c.end) << c.year;
    }
}

TEST(UsDaylightSaving, MatchesChronoWeekdayIndexingForTwoCenturies) {
    for (int y = 1900; y <= 2100; ++y) {
        const year yr{y};
        // chrono's weekday indexing states the same two rule eras independently of the code under
        // test.
        const year_month_day start = y < 2007 ? year_month_day{sys_days{yr / April / Sunday[1]}}
                                              : year_month_day{sys_days{yr / March / Sunday[2]}};
        const year_month_day end = y < 2007 ? year_month_day{sys_days{yr / October / Sunday[last]}}
                                            : year_month_day{sys_days{yr / November / Sunday[1]}};
        EXPECT_EQ(us_dst_start(y), (MonthDay{static_cast<std::int32_t>(static_cast<unsigned>(start.month())),
                                             static_cast<std::int32_t>(static_cast<unsigned>(start.day()))}))
            << y;
        EXPECT_EQ(us_dst_end(y), (MonthDay{static_cast<std::int32_t>(static_cast<unsigned>(end.month())),
                                           static_cast<std::int32_t>(static_cast<unsigned>(end.day()))}))
            << y;
        // Second Sunday of May, checking nth_sunday outside the daylight-saving months too.
        EXPECT_EQ(nth_sunday(y, 5, 2), static_cast<std::int32_t>(
                                           static_cast<unsigned>(year_month_day{sys_days{yr / May / Sunday[2]}}.day())))
            << y;
    }
}

TEST(EpochToLocal, FixedOffsetsMatchChrono) {
    // -5 is left out because that offset follows daylight saving.
    for (const int tz : {-12, -4, 0, 1, 8, 14}) {
        // A step of 13 days plus 3607 seconds moves the time of day with each sample, so hours,
        // minutes and seconds all vary.
        for (std::int64_t t = utc_s(1890, 1, 1); t < utc_s(2110, 1, 1); t += 86'400 * 13 + 3'607) {
            const auto got = epoch_to_local(t, tz);
            ASSERT_TRUE(got.has_value());
            const sys_seconds local{seconds{t + tz * 3600}};
            const auto day = floor<days>(local);
            const year_month_day ymd{day};
            const hh_mm_ss hms{local - day};
            const LocalDateTime want{static_cast<int>(ymd.year()),
                                     static_cast<std::int32_t>(static_cast<unsigned>(ymd.month())),
                                     static_cast<std::int32_t>(static_cast<unsigned>(ymd.day())),
                                     static_cast<std::int32_t>(hms.hours().count()),
                                     static_cast<std::int32_t>(hms.minutes().count()),
                                     static_cast<std::int32_t>(hms.seconds().count()),
                                     static_cast<std::int32_t>(weekday{day}.c_encoding())};
            ASSERT_EQ(*got, want) << "t=" << t << " tz=" << tz;
            // local_to_epoch takes no seconds, so the round trip returns the instant floored to
            // its minute.
            ASSERT_EQ(local_to_epoch(want.year, want.month, want.day, want.hour, want.minute, tz),
                      t - want.second);
        }
    }
}

TEST(EpochToLocal, BeforeTheEpochFloorsIntoTheEarlierDay) {
    // Negative instants floor toward the earlier day: -1 s is 23:59:59 on Wednesday 31 December
    // 1969.
    EXPECT_EQ(epoch_to_local(-1, 0), (LocalDateTime{1969, 12, 31, 23, 59, 59, 3}));
    EXPECT_EQ(epoch_to_local(-86400, 0), (LocalDateTime{1969, 12, 31, 0, 0, 0, 3}));
    EXPECT_EQ(epoch_to_local(-86401, 0), (LocalDateTime{1969, 12, 30, 23, 59, 59, 2}));
    // In January, -5 applies standard time, so 1970-01-01 00:00 UTC is 19:00 the evening before.
    EXPECT_EQ(epoch_to_local(0, -5), (LocalDateTime{1969, 12, 31, 19, 0, 0, 3}));
}

TEST(EpochToLocal, UsEasternAroundTheSwitches) {
    struct Case {
        std::int64_t utc;
        LocalDateTime want;
    };
    // At offset -5, clocks jump from 01:59:59 to 03:00 at 07:00 UTC on the start Sunday. They fall
    // back from 01:59:59 daylight to 01:00 standard at 06:00 UTC on the end Sunday. The 2006 and
    // 2007 cases show that each year follows only its own era's dates.
    const Case cases[] = {
        {utc_s(2024, 3, 10, 6, 59, 59), {2024, 3, 10, 1, 59, 59, 0}},
        {utc_s(2024, 3, 10, 7, 0, 0), {2024, 3, 10, 3, 0, 0, 0}},
        {utc_s(2024, 11, 3, 5, 59, 59), {2024, 11, 3, 1, 59, 59, 0}},  // daylight time
        {utc_s(2024, 11, 3, 6, 0, 0), {2024, 11, 3, 1, 0, 0, 0}},      // standard time again
        {utc_s(2006, 4, 2, 6, 59, 59), {2006, 4, 2, 1, 59, 59, 0}},
        {utc_s(2006, 4, 2, 7, 0, 0), {2006, 4, 2, 3, 0, 0, 0}},
        {utc_s(2006, 10, 29, 5, 59, 59), {2006, 10, 29, 1, 59, 59, 0}},
        {utc_s(2006, 10, 29, 6, 0, 0), {2006, 10, 29, 1, 0, 0, 0}},
        {utc_s(2006, 3, 12, 12, 0, 0), {2006, 3, 12, 7, 0, 0, 0}},  // second Sunday of March, old rules
        {utc_s(2007, 3, 11, 7, 0, 0), {2007, 3, 11, 3, 0, 0, 0}},
        {utc_s(2007, 10, 28, 12, 0, 0), {2007, 10, 28, 8, 0, 0, 0}},  // last Sunday of October, new rules
        {utc_s(2024, 1, 1, 4, 59, 59), {2023, 12, 31, 23, 59, 59, 0}},
        {utc_s(2024, 7, 4, 4, 0, 0), {2024, 7, 4, 0, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(epoch_to_local(c.utc, -5), c.want) << c.utc;
    }
}

// Offsets by the independent chrono-derived switch instants, every 20 minutes of three years.
TEST(EpochToLocal, UsEasternOffsetMatchesSwitchInstantsAllYear) {
    for (const int y : {2006, 2007, 2024}) {
        const year yr{y};
        const sys_days start_day = y < 2007 ? sys_days{yr / April / Sunday[1]} : sys_days{yr / March / Sunday[2]};
        const sys_days end_day = y < 2007 ? sys_days{yr / October / Sunday[last]} : sys_days{yr / November / Sunday[1]};
        // Daylight time spans [start Sunday 07:00 UTC, end Sunday 06:00 UTC), which is 02:00 local
        // on each clock before the change.
        const std::int64_t dst_from = (sys_seconds{start_day} + hours{7}).time_since_epoch().count();
        const std::int64_t dst_to = (sys_seconds{end_day} + hours{6}).time_since_epoch().count();
        // Starts at 05:00 UTC, local midnight in standard time, and steps every 20 minutes through
        // the year.
        for (std::int64_t t = utc_s(y, 1, 1, 5); t < utc_s(y + 1, 1, 1, 5); t += 1200) {
            const int offset = (dst_from <= t && t < dst_to) ? -4 : -5;
            const auto got = epoch_to_local(t, -5);
            // Shifting the instant by the expected offset and reading it at offset 0 gives the
            // reference wall-clock time.
            const auto want = epoch_to_local(t + offset * 3600, 0);
            ASSERT_TRUE(got && want);
            ASSERT_EQ(*got, *want) << "t=" << t;
        }
    }
}

TEST(LocalToEpoch, UsEasternAroundTheSwitches) {
    struct Case {
        std::int32_t y, m, d, h, mi;
        std::int64_t want;
    };
    // Local times in the skipped spring hour are read as daylight time, so 02:00 maps to 06:00
    // UTC. Times in the repeated autumn hour are read as standard time, so 01:00 maps to 06:00
    // UTC, not 05:00. Negative hours borrow from the previous day before the offset is chosen.
    const Case cases[] = {
        {2024, 3, 10, 1, 59, utc_s(2024, 3, 10, 6, 59)},
        {2024, 3, 10, 2, 0, utc_s(2024, 3, 10, 6, 0)},  // skipped hour counts as daylight time
        {2024, 3, 10, 2, 30, utc_s(2024, 3, 10, 6, 30)},
        {2024, 3, 10, 3, 0, utc_s(2024, 3, 10, 7, 0)},
        {2024, 11, 3, 0, 59, utc_s(2024, 11, 3, 4, 59)},
        {2024, 11, 3, 1, 0, utc_s(2024, 11, 3, 6, 0)},  // repeated hour taken as standard time
        {2024, 11, 3, 1, 30, utc_s(2024, 11, 3, 6, 30)},
        {2006, 4, 2, 1, 59, utc_s(2006, 4, 2, 6, 59)},
        {2006, 4, 2, 2, 0, utc_s(2006, 4, 2, 6, 0)},
        {2006, 10, 29, 0, 59, utc_s(2006, 10, 29, 4, 59)},
        {2006, 10, 29, 1, 0, utc_s(2006, 10, 29, 6, 0)},
        {2007, 3, 11, 2, 0, utc_s(2007, 3, 11, 6, 0)},
        {2007, 11, 4, 1, 0, utc_s(2007, 11, 4, 6, 0)},
        {2024, 7, 1, 9, 30, utc_s(2024, 7, 1, 13, 30)},
        {2024, 1, 2, 9, 30, utc_s(2024, 1, 2, 14, 30)},
        {2024, 7, 2, -3, 0, utc_s(2024, 7, 2, 1, 0)},  // 21:00 the evening before, daylight time
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_to_epoch(c.y, c.m, c.d, c.h, c.mi, -5), c.want)
            << c.y << "-" << c.m << "-" << c.d << " " << c.h << ":" << c.mi;
    }
}

TEST(LocalToEpoch, UsEasternRoundTripsEveryExistingLocalTime) {
    for (const int y : {2006, 2007, 2024}) {
        const MonthDay start = us_dst_start(y);
        for (std::int64_t z = days_from_civil(y, 1, 1); z < days_from_civil(y + 1, 1, 1); ++z) {
            const CivilDate d = *civil_from_days(z);
            for (int minute_of_day = 0; minute_of_day < 1440; minute_of_day += 15) {
                const int h = minute_of_day / 60;
                const int mi = minute_of_day % 60;
                const auto back = epoch_to_local(local_to_epoch(d.year, d.month, d.day, h, mi, -5), -5);
                ASSERT_TRUE(back.has_value());
                // On the start Sunday, 02:xx is read as daylight time, which lands at 01:xx
                // standard, so the hour comes back one lower. Every other time, including the
                // repeated autumn hour, comes back unchanged.
                const bool skipped = d.month == start.month && d.day == start.day && h == 2;
                ASSERT_EQ(back->hour, skipped ? 1 : h) << d.year << "-" << d.month << "-" << d.day << " " << h;
                ASSERT_EQ(back->minute, mi);
                ASSERT_EQ(back->day, d.day);
            }
        }
    }
}

TEST(LocalToEpoch, HoursOutsideTheDayAndFixedOffsets) {
    // Hour 24 rolls into the next day, and negative hours and minutes borrow from the previous
    // ones.
    EXPECT_EQ(local_to_epoch(2024, 1, 1, 24, 0, 8), utc_s(2024, 1, 1, 16, 0));
    EXPECT_EQ(local_to_epoch(2024, 1, 2, -3, 0, 8), utc_s(2024, 1, 1, 13, 0));
    EXPECT_EQ(local_to_epoch(2024, 1, 2, -1, -30, 0), utc_s(2024, 1, 1, 22, 30));
    // Only -5 follows daylight saving time: +8 and -4 are the same in January and July.
    for (const int tz : {8, -4}) {
        EXPECT_EQ(local_to_epoch(2024, 1, 15, 12, 0, tz), utc_s(2024, 1, 15, 12 - tz, 0)) << tz;
        EXPECT_EQ(local_to_epoch(2024, 7, 15, 12, 0, tz), utc_s(2024, 7, 15, 12 - tz, 0)) << tz;
        EXPECT_EQ(epoch_to_local(utc_s(2024, 7, 15, 12), tz)->hour, 12 + tz) << tz;
    }
}

TEST(LocalToEpoch, ExtremeArgumentsStayDefined) {
    // Every 32-bit argument combination fits 64 bits; UBSan guards the arithmetic.
    for (const std::int32_t tz : {kI32Min, -5, 0, kI32Max}) {
        for (const std::int32_t v : {kI32Min, kI32Max}) {
            // With every field at the same extreme, the result keeps the sign of that extreme for
            // each offset tried.
            const std::int64_t a = local_to_epoch(v, v, v, v, v, tz);
            const std::int64_t b = local_to_epoch(v, 1, 1, 0, 0, tz);
            EXPECT_EQ((a > 0), (v > 0)) << v << " " << tz;
            EXPECT_EQ((b > 0), (v > 0)) << v << " " << tz;
        }
    }
}

TEST(EpochToLocal, InstantsBeyondTheRepresentableAreErrors) {
    struct Case {
        std::int64_t t;
        std::int32_t tz;
    };
    // Each instant either overflows when the offset is added or lands past the last 32-bit year.
    // The final case is one second after the last second of year kI32Max.
    const Case cases[] = {
        {kI64Max, 0},      {kI64Min, 0},          {kI64Max, -5},         {kI64Min, -5},
        {kI64Max - 10, 8}, {kI64Min + 5, -12},    {kI64Max, kI32Min},    {kI64Min, kI32Max},
        {kI64Min + 17999, -5}, {days_from_civil(kI32Max, 12, 31) * 86400 + 86400, 0},
    };
    for (const Case& c : cases) {
        const auto got = epoch_to_local(c.t, c.tz);
        ASSERT_FALSE(got.has_value()) << c.t << " " << c.tz;
        EXPECT_EQ(got.error().kind(), TimeErrorKind::OutOfRange);
        // The message repeats both inputs, so a failing instant can be found from its log line.
        EXPECT_EQ(got.error().message(), fmt::format("time out of range: {} s at tz_hours {}", c.t, c.tz));
    }
    // The last second of year kI32Max is still accepted, which pins the exact edge of the range.
    EXPECT_EQ(epoch_to_local(days_from_civil(kI32Max, 12, 31) * 86400 + 86399, 0),
              (LocalDateTime{kI32Max, 12, 31, 23, 59, 59, weekday_from_days(days_from_civil(kI32Max, 12, 31))}));
    // A huge offset alone does not fail when the instant stays small.
    EXPECT_TRUE(epoch_to_local(0, kI32Max).has_value());
}

TEST(DateNumbers, SplitAcceptsRealDatesOfYearsOneTo9999) {
    EXPECT_EQ(split_date_number(20240229), (CivilDate{2024, 2, 29}));
    EXPECT_EQ(split_date_number(10101), (CivilDate{1, 1, 1}));
    EXPECT_EQ(split_date_number(99991231), (CivilDate{9999, 12, 31}));
    EXPECT_EQ(date_number(2024, 1, 5), 20240105);
    // Refusals cover non-leap February 29, day 31 of a 30-day month, months 0 and 13, day 0,
    // negative numbers, a nine-digit number and the 32-bit extremes.
    for (const std::int32_t bad : {20230229, 20240230, 20240431, 20241301, 20240001, 20240100, 0, 1231, -20240101,
                                   100000101, kI32Max, kI32Min}) {
        const auto got = split_date_number(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error().message(), fmt::format("invalid date: {}", bad));
    }
}

TEST(TimeErrorText, EachKindRendersItsLine) {
    struct Case {
        TimeError error;
        const char* want;
    };
    // Each kind adds its own prefix to the detail text. InvalidCalendar and ZeroGranularity drop
    // the detail and always render a fixed sentence.
    const Case cases[] = {
        {{TimeErrorKind::OutOfRange, "5 s"}, "time out of range: 5 s"},
        {{TimeErrorKind::InvalidDate, "20241301"}, "invalid date: 20241301"},
        {{TimeErrorKind::InvalidCalendar, "NYMEX"}, "MarketCalendar must carry a \"trading_period\" policy"},
        {{TimeErrorKind::NoTradingDay, "x"}, "no trading day found: x"},
        {{TimeErrorKind::NoSession, "y"}, "no session reaches the time: y"},
        {{TimeErrorKind::ZeroGranularity, ""}, "granularity must be at least 1 second"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.want);
    }
}

}  // namespace
}  // namespace qel::tradetime

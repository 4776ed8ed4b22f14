/*
 * Checks how a market calendar turns dates and instants into trading intervals and fixed-length
 * buckets. sessions_on gives the UTC millisecond intervals traded on a yyyymmdd date.
 * trade_day_sessions_ms first rolls an instant to its trade day and then does the same. bucket_of
 * cuts those sessions into periods given in seconds. Each table case pairs a label and a calendar
 * from support.hpp with the expected result. The loops assert success before comparing, so a
 * failing case prints the error message and does not dereference an error.
 */
#include "tradetime/sampler.hpp"

#include "support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace qel::tradetime {
namespace {

using testing::at_offset_ms;
using testing::kI64Max;
using testing::kI64Min;
using testing::make_calendar;
using testing::night_session_calendar;
using testing::two_session_calendar;
using testing::utc_calendar;
using testing::utc_ms;

using Intervals = std::vector<SessionInterval>;


// January 2024: Monday the 1st, Friday the 5th, Saturday 6, Sunday 7, Monday 8.

// Each policy opens at its own hour so the chosen one shows in the result.
MarketCalendar policy_calendar(std::vector<std::int32_t> holidays) {
    // Sessions are hhmm local times, so {1100, 1500} is 11:00-15:00, and offset 0 makes them the
    // UTC hours in the expected intervals.
    return make_calendar({{"trading_period", {{900, 1500}}},
                          {"after_weekend", {{1000, 1500}}},
                          {"after_holiday", {{1100, 1500}}}},
                         0, std::move(holidays));
}

// Saturday yields no intervals even on the calendar built with weekend trading. A day after a
// holiday takes after_holiday (start 11:00), a day after a weekend takes after_weekend (10:00),
// and any other day takes trading_period (09:00).
TEST(SessionsOn, PolicyAndPlacementOfEachDate) {
    const MarketCalendar utc = utc_calendar();
    const MarketCalendar weekends = utc_calendar({20240103}, true);
    const MarketCalendar friday_off = policy_calendar({20240105});
    const MarketCalendar tuesday_off = policy_calendar({20240102});
    // This calendar has only trading_period, so Monday the 8th, which follows both a weekend and a
    // holiday Friday, falls back to the 09:00 start.
    const MarketCalendar only_default = make_calendar({{"trading_period", {{900, 1500}}}}, 0, {20240105});
    // Offset -5 shifts with US daylight saving: 09:30 local is 14:30 UTC on 2024-03-08 but 13:30
    // UTC on 2024-03-11, after the switch on the 10th.
    const MarketCalendar eastern = make_calendar({{"trading_period", {{930, 1600}}}}, -5);
    // UTC milliseconds at hour h of January d, 2024.
    const auto day = [](unsigned d, int h) { return utc_ms(2024, 1, d, h); };
    struct Case {
        const char* what;
        const MarketCalendar& cal;
        std::int32_t date;
        Intervals want;
    };
    // Negative hhmm counts back from the trade day's midnight, so -300 is 21:00 the evening
    // before. Sessions listed out of order come back sorted by start, and holidays listed unsorted
    // or repeated still take effect.
    const Case cases[] = {
        {"weekday, round the clock", utc, 20240102, {{day(2, 0), day(3, 0)}}},
        {"saturday", utc, 20240106, {}},
        {"sunday", utc, 20240107, {}},
        {"saturday with weekend trading", weekends, 20240106, {}},
        {"holiday", weekends, 20240103, {}},
        {"monday after holiday friday", friday_off, 20240108, {{day(8, 11), day(8, 15)}}},
        {"monday", tuesday_off, 20240108, {{day(8, 10), day(8, 15)}}},
        {"wednesday after holiday tuesday", tuesday_off, 20240103, {{day(3, 11), day(3, 15)}}},
        {"thursday", tuesday_off, 20240104, {{day(4, 9), day(4, 15)}}},
        {"missing policy falls back", only_default, 20240108, {{day(8, 9), day(8, 15)}}},
        {"night session", night_session_calendar(), 20240102,
         {{at_offset_ms(8, 2024, 1, 1, 21), at_offset_ms(8, 2024, 1, 2, 2, 30)},
          {at_offset_ms(8, 2024, 1, 2, 9), at_offset_ms(8, 2024, 1, 2, 15)}}},
        {"eastern, standard time", eastern, 20240308, {{utc_ms(2024, 3, 8, 14, 30), utc_ms(2024, 3, 8, 21)}}},
        {"eastern, daylight time", eastern, 20240311, {{utc_ms(2024, 3, 11, 13, 30), utc_ms(2024, 3, 11, 20)}}},
        {"sessions listed out of order", make_calendar({{"trading_period", {{1300, 1500}, {930, 1130}}}}, 0),
         20240102, {{day(2, 9) + 30 * 60'000, day(2, 11) + 30 * 60'000}, {day(2, 13), day(2, 15)}}},
        {"holidays listed out of order", utc_calendar({20240110, 20240103, 20231225, 20240103}), 20240103, {}},
    };
    for (const Case& c : cases) {
        const auto got = sessions_on(c.cal, c.date);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// 20240230 is no real date and is InvalidDate. 10101 parses but needs a day in year 0, so it is
// OutOfRange instead.
TEST(SessionsOn, BadDatesAreErrors) {
    const MarketCalendar utc = utc_calendar();
    EXPECT_EQ(sessions_on(utc, 20240230).error().message(), "invalid date: 20240230");
    EXPECT_EQ(sessions_on(utc, -1).error().kind(), TimeErrorKind::InvalidDate);
    // 0001-01-01 is a Monday whose Friday lies in year 0.
    EXPECT_EQ(sessions_on(utc, 10101).error().kind(), TimeErrorKind::OutOfRange);
    // The last date of year 9999 still yields its single round-the-clock interval.
    EXPECT_EQ(sessions_on(utc, 99991231)->size(), 1U);
}

// An instant is first rolled to its trade day. Saturday 2024-03-09 rolls to Monday the 11th, whose
// sessions are already in daylight time.
TEST(TradeDaySessions, SessionsOfTheRolledTradeDay) {
    const MarketCalendar eastern = make_calendar({{"trading_period", {{930, 1600}}}}, -5);
    struct Case {
        const char* what;
        const MarketCalendar& cal;
        std::int64_t t;
        Intervals want;
    };
    const Case cases[] = {
        {"night session from monday evening", night_session_calendar(), at_offset_ms(8, 2024, 1, 1, 22),
         {{at_offset_ms(8, 2024, 1, 1, 21), at_offset_ms(8, 2024, 1, 2, 2, 30)},
          {at_offset_ms(8, 2024, 1, 2, 9), at_offset_ms(8, 2024, 1, 2, 15)}}},
        {"saturday belongs to monday", utc_calendar(), utc_ms(2024, 1, 6, 10),
         {{utc_ms(2024, 1, 8), utc_ms(2024, 1, 9)}}},
        {"eastern saturday before the switch", eastern, utc_ms(2024, 3, 9, 17),
         {{utc_ms(2024, 3, 11, 13, 30), utc_ms(2024, 3, 11, 20)}}},
    };
    for (const Case& c : cases) {
        const auto got = trade_day_sessions_ms(c.cal, c.t);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// period is in seconds, so 900 is a quarter hour.
struct BucketCase {
    const char* what;
    std::int64_t t;
    std::uint32_t period;
    Bucket want;
};

void expect_buckets(const MarketCalendar& cal, std::initializer_list<BucketCase> cases) {
    for (const BucketCase& c : cases) {
        const auto got = bucket_of(cal, c.t, c.period);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what << ": got " << got->start_ms << ".." << got->end_ms << ", want "
                                << c.want.start_ms << ".." << c.want.end_ms;
    }
}

// A bucket includes its end instant: 00:15:00 stays in the first bucket, and one millisecond later
// starts the next. A period of 25200 s (7 h) gives 21:00-28:00, cut at the 24:00 close. Buckets
// before 1970 round toward earlier time, so -1500 ms falls in -900000..0.
TEST(BucketOf, RoundTheClockQuarterHours) {
    const auto t = [](unsigned d, int h, int mi, int s = 0) { return utc_ms(2024, 1, d, h, mi, s); };
    // Monday's first bucket reaches back to Saturday 00:00, which is Friday's close, so the
    // weekend folds into it.
    const Bucket week_start{t(6, 0, 0), t(8, 0, 15)};
    expect_buckets(utc_calendar(), {
        {"monday 00:00", t(8, 0, 0), 900, week_start},
        {"monday 00:10", t(8, 0, 10), 900, week_start},
        {"monday 00:15:00", t(8, 0, 15), 900, week_start},
        {"monday 00:15:00.001", t(8, 0, 15) + 1, 900, {t(8, 0, 15), t(8, 0, 30)}},
        {"monday 23:55", t(8, 23, 55), 900, {t(8, 23, 45), t(9, 0, 0)}},
        {"tuesday 00:00 starts its own bucket", t(9, 0, 0), 900, {t(9, 0, 0), t(9, 0, 15)}},
        {"tuesday 00:00:00.001", t(9, 0, 0) + 1, 900, {t(9, 0, 0), t(9, 0, 15)}},
        {"saturday belongs to monday", t(6, 10, 0), 900, week_start},
        {"sunday 23:59:59.999", t(8, 0, 0) - 1, 900, week_start},
        {"last bucket cut at the session end", t(8, 23, 30), 25200, {t(8, 21, 0), t(9, 0, 0)}},
        {"a millisecond before 1970", -1500, 900, {-900'000, 0}},
    });
}

// With Monday a holiday, Tuesday's first bucket still starts at Friday's close, Saturday 00:00. A
// whole-day bucket for Tuesday starts on Friday's date.
TEST(BucketOf, FirstBucketSpansHolidays) {
    const auto t = [](unsigned d, int h, int mi) { return utc_ms(2024, 1, d, h, mi); };
    expect_buckets(utc_calendar({20240108}), {
        {"tuesday after holiday monday", t(9, 0, 10), 900, {t(6, 0, 0), t(9, 0, 15)}},
        {"holiday monday", t(8, 10, 0), 900, {t(6, 0, 0), t(9, 0, 15)}},
        {"tuesday, whole days", t(9, 10, 0), 86400, {t(5, 0, 0), t(9, 0, 0)}},
    });
    // Holidays read out of order, with a repeat, are sorted when the calendar is built.
    expect_buckets(utc_calendar({20240110, 20240108, 20231225, 20240108}), {
        {"unsorted: tuesday after holiday monday", t(9, 0, 10), 900, {t(6, 0, 0), t(9, 0, 15)}},
        {"unsorted: holiday wednesday", t(10, 10, 0), 900, {t(10, 0, 0), t(11, 0, 15)}},
        {"unsorted: thursday, whole days", t(11, 10, 0), 86400, {t(9, 0, 0), t(11, 0, 0)}},
    });
    // Wednesday is a holiday, so Thursday's first half hour runs from Tuesday's 15:00 close to
    // 09:30 + 30 min = 10:00.
    expect_buckets(two_session_calendar({20240103}), {
        {"thursday after holiday wednesday", at_offset_ms(8, 2024, 1, 4, 9, 40), 1800,
         {at_offset_ms(8, 2024, 1, 2, 15, 0), at_offset_ms(8, 2024, 1, 4, 10, 0)}},
    });
}

TEST(BucketOf, DaylightSavingStartWithSessionEndsOutOfOrder) {
    // On 2024-03-10 US clocks skip 02:00-03:00. Monday's sessions lie on Sunday morning: 01:00-01:59
    // EST, then 02:00-02:15, which the skipped hour maps back to 01:00-01:15 EST. The first session
    // whose end is at or after 06:20 UTC is the first one, although the ends are out of order.
    const MarketCalendar eastern = make_calendar({{"trading_period", {{-2300, -2201}, {-2200, -2145}}}}, -5);
    const auto sessions = trade_day_sessions_ms(eastern, utc_ms(2024, 3, 10, 6, 20));
    ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
    ASSERT_EQ(sessions->size(), 2U);
    ASSERT_GT((*sessions)[0].end_ms, (*sessions)[1].end_ms);
    // The first session, 01:00-01:59 EST, is 06:00-06:59 UTC. A 60 s bucket ending exactly at
    // 06:20 holds that instant.
    expect_buckets(eastern, {
        {"06:20 UTC, minutes", utc_ms(2024, 3, 10, 6, 20), 60, {utc_ms(2024, 3, 10, 6, 19), utc_ms(2024, 3, 10, 6, 20)}},
    });
}

// Whole-day buckets end at the trade day's date at 00:00 UTC and start on a trading date found by
// stepping back whole periods. For example, Tuesday the 9th minus 2 days is Sunday, and minus 4 is
// Friday the 5th. Periods that are not whole days, such as 100000 s, count as one day.
TEST(BucketOf, WholeDays) {
    const auto t = [](unsigned d, int h) { return utc_ms(2024, 1, d, h); };
    expect_buckets(utc_calendar(), {
        {"tuesday", t(2, 10), 86400, {t(1, 0), t(2, 0)}},
        {"monday reaches back to friday", t(8, 10), 86400, {t(5, 0), t(8, 0)}},
        {"saturday belongs to monday", t(6, 10), 86400, {t(5, 0), t(8, 0)}},
        {"two days from wednesday", t(3, 10), 172800, {t(1, 0), t(3, 0)}},
        {"two days from tuesday skip the weekend", t(9, 10), 172800, {t(5, 0), t(9, 0)}},
        {"rounded down to whole days", t(2, 10), 100000, {t(1, 0), t(2, 0)}},
    });
    // The trade day's date is taken at 00:00 UTC whatever the zone.
    expect_buckets(two_session_calendar(), {
        {"tz +8", at_offset_ms(8, 2024, 1, 2, 10, 0), 86400, {t(1, 0), t(2, 0)}},
    });
}

// The morning is 09:30-11:30 and the afternoon 13:00-15:00, both at +8. After the morning's last
// bucket the next one runs to the afternoon open plus 30 min, so it spans the break. After 15:00
// the bucket runs to the next day's 10:00.
TEST(BucketOf, TwoSessionsHalfHours) {
    const auto local = [](unsigned d, int h, int mi, int s = 0) { return at_offset_ms(8, 2024, 1, d, h, mi, s); };
    expect_buckets(two_session_calendar(), {
        {"09:40 reaches back to yesterday's close", local(2, 9, 40), 1800, {local(1, 15, 0), local(2, 10, 0)}},
        {"monday 09:40 reaches back to friday", local(8, 9, 40), 1800, {local(5, 15, 0), local(8, 10, 0)}},
        {"11:25", local(2, 11, 25), 1800, {local(2, 11, 0), local(2, 11, 30)}},
        {"11:30 is the end of its bucket", local(2, 11, 30), 1800, {local(2, 11, 0), local(2, 11, 30)}},
        {"12:00 spans the break", local(2, 12, 0), 1800, {local(2, 11, 30), local(2, 13, 30)}},
        {"13:10 spans the break", local(2, 13, 10), 1800, {local(2, 11, 30), local(2, 13, 30)}},
        {"13:30:01", local(2, 13, 30, 1), 1800, {local(2, 13, 30), local(2, 14, 0)}},
        {"14:55", local(2, 14, 55), 1800, {local(2, 14, 30), local(2, 15, 0)}},
        {"15:05 belongs to tomorrow", local(2, 15, 5), 1800, {local(2, 15, 0), local(3, 10, 0)}},
    });
}

TEST(BucketOf, ErrorsInsteadOfDivisionOverflowOrEndlessSearch) {
    const MarketCalendar utc = utc_calendar();
    EXPECT_EQ(bucket_of(utc, utc_ms(2024, 1, 2, 10), 0).error().kind(), TimeErrorKind::ZeroGranularity);
    // Instants at or within a second of the int64 limits are OutOfRange for every period tried,
    // including the largest.
    for (const std::uint32_t period : {900U, 86400U, std::numeric_limits<std::uint32_t>::max()}) {
        for (const std::int64_t t : {kI64Max, kI64Max - 500, kI64Max - 1000, kI64Min, kI64Min + 1}) {
            const auto got = bucket_of(utc, t, period);
            ASSERT_FALSE(got.has_value()) << t << " " << period;
            EXPECT_EQ(got.error().kind(), TimeErrorKind::OutOfRange) << t << " " << period;
        }
    }
    // The largest period reaches back 136 years, still inside the calendar years.
    const auto widest = bucket_of(utc, utc_ms(2024, 1, 2, 10), std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(widest->end_ms, utc_ms(2024, 1, 2));

    // Weekly buckets on a Saturday trade day land on Saturdays forever.
    const auto weekly = bucket_of(utc_calendar({}, true), utc_ms(2024, 1, 6, 10), 7 * 86400);
    ASSERT_FALSE(weekly.has_value());
    EXPECT_EQ(weekly.error().message(), "no trading day found: no bucket start within 3660 periods before 20240106");

    // Sessions placed two days before their trade day never reach a Saturday instant.
    const MarketCalendar early = make_calendar({{"trading_period", {{-4800, -4700}}}}, 0);
    const std::int64_t saturday = utc_ms(2024, 1, 6, 12);
    const auto unreached = bucket_of(early, saturday, 900);
    ASSERT_FALSE(unreached.has_value());
    EXPECT_EQ(unreached.error().message(),
              fmt::format("no session reaches the time: {} ms on trade day 20240108", saturday));
}

}  // namespace
}  // namespace qel::tradetime

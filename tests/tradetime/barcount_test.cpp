/*
 * Tests the trade-time bar counting and query planning: next_trading_date, expected_bars_on,
 * plan_query_chunks and trade_day_of_ms, run against small calendars built by the support helpers.
 * Instants are Unix milliseconds, dates are YYYYMMDD integers and granularities are seconds per
 * bar. Table tests pin exact results for hand-picked windows. A seeded random test checks the
 * structural rules of generated plans, and the last tests cover the refusals for zero granularity
 * and for instants too far out to map to a date.
 */
#include "tradetime/barcount.hpp"

#include "tradetime/sampler.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace qel::tradetime {
namespace {

using testing::at_offset_ms;
using testing::kI64Max;
using testing::kI64Min;
using testing::make_calendar;
using testing::two_session_calendar;
using testing::utc_calendar;
using testing::utc_ms;

using Plan = std::vector<QueryWindow>;

// January 2024: Monday the 1st, Friday the 5th, Saturday 6, Sunday 7, Monday 8.

std::int32_t date_after_days(int y, unsigned m, unsigned d, int n) {
    using namespace std::chrono;
    // std::chrono carries across month and year ends, so (2024, 1, 31, 1) gives 20240201 and
    // (2024, 12, 31, 1) gives 20250101.
    const year_month_day ymd{sys_days{year{y} / month{m} / day{d}} + days{n}};
    // Packs the date as year*10000 + month*100 + day, the YYYYMMDD form the calendar functions
    // take.
    return static_cast<int>(ymd.year()) * 10000 + static_cast<int>(static_cast<unsigned>(ymd.month())) * 100 +
           static_cast<int>(static_cast<unsigned>(ymd.day()));
}

TEST(RoundTheClock, IsAWeekdayUtcCalendar) {
    // round_the_clock keeps the given name, uses UTC, has no holidays and no weekend trading, and
    // has one whole-day session under the "trading_period" key.
    const MarketCalendar c = MarketCalendar::round_the_clock("NYMEX");
    EXPECT_EQ(c.name, "NYMEX");
    EXPECT_EQ(c.tz_hours, 0);
    EXPECT_TRUE(c.holidays.empty());
    EXPECT_FALSE(c.weekend_trading);
    ASSERT_EQ(c.policies.size(), 1U);
    EXPECT_EQ(c.policies.at("trading_period"), (std::vector<TradingSession>{{0, 2400}}));
}

TEST(NextTradingDate, SkipsWeekendsAndHolidays) {
    const MarketCalendar utc = utc_calendar();
    const MarketCalendar monday_off = utc_calendar({20240108});
    const MarketCalendar eastern = make_calendar({{"trading_period", {{930, 1600}}}}, -5);
    struct Case {
        const MarketCalendar& cal;
        std::int32_t date;
        std::int32_t want;
    };
    // Friday and Saturday both move to Monday, and year and leap-day ends carry over. With Monday
    // the 8th a holiday, Friday jumps to Tuesday. The two eastern cases step over a weekend that
    // contains a US clock change.
    const Case cases[] = {
        {utc, 20240105, 20240108}, {utc, 20240108, 20240109}, {utc, 20240106, 20240108},
        {utc, 20241231, 20250101}, {utc, 20240228, 20240229}, {monday_off, 20240105, 20240109},
        {eastern, 20241101, 20241104},  // across the autumn switch
        {eastern, 20240308, 20240311},  // across the spring switch
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_trading_date(c.cal, c.date), c.want) << c.date;
    }
}

TEST(NextTradingDate, GivesUpAtTheHorizon) {
    std::vector<std::int32_t> holidays;
    // 800 consecutive holidays starting on the first trade date, so no trading day exists inside
    // the search.
    for (int n = 0; n < 800; ++n) {
        holidays.push_back(date_after_days(2024, 1, 1, n));
    }
    // The expected date, 402 days on, is itself in the holiday list: the search stops at a bound
    // and returns that date instead of finding a trading day.
    EXPECT_EQ(next_trading_date(utc_calendar(holidays), 20240101), date_after_days(2024, 1, 1, 402));
    // February 30th is refused as InvalidDate before any search starts.
    EXPECT_EQ(next_trading_date(utc_calendar(), 20240230).error().kind(), TimeErrorKind::InvalidDate);
    // The day after 99991231 falls past year 9999, and the test expects OutOfRange rather than
    // InvalidDate.
    EXPECT_EQ(next_trading_date(utc_calendar(), 99991231).error().kind(), TimeErrorKind::OutOfRange);
}

TEST(ExpectedBarsOn, CountsBarsAlignedToSessionStarts) {
    const MarketCalendar utc = utc_calendar();
    const MarketCalendar tz8 = two_session_calendar();
    const std::int64_t mon = utc_ms(2024, 1, 1);
    const std::int64_t sat = utc_ms(2024, 1, 6);
    // The raw millisecond constants used below and in the planning tests must agree with the
    // helper.
    ASSERT_EQ(mon, 1704067200000);
    ASSERT_EQ(sat, 1704499200000);
    struct Case {
        const char* what;
        const MarketCalendar& cal;
        std::int32_t date;
        std::uint32_t granularity;
        std::int64_t from, to;
        std::uint64_t want;
    };
    // A bar is counted when the window reaches into it: [mon+30 s, mon+300 s) touches the minute
    // bars starting at 0, 60, 120, 180 and 240 s, so 5. Ending 1 ms past 300 s adds the bar at 300
    // s, giving 6. A minute window that only reaches Tuesday's session start counts nothing, yet a
    // daily bar touched at either session edge counts 1.
    const Case cases[] = {
        {"monday, minutes", utc, 20240101, 60, mon, sat, 1440},
        {"monday, days", utc, 20240101, 86400, mon, sat, 1},
        {"saturday", utc, 20240106, 60, mon, sat, 0},
        {"saturday, days", utc, 20240106, 86400, mon, sat, 0},
        {"start inside a bar counts it", utc, 20240101, 60, mon + 30'000, mon + 300'000, 5},
        {"from a bar boundary", utc, 20240101, 60, mon + 60'000, mon + 300'000, 4},
        {"end just past a boundary", utc, 20240101, 60, mon + 30'000, mon + 300'001, 6},
        {"window before the day", utc, 20240102, 60, mon, mon + 3'600'000, 0},
        {"window ending at the session start", utc, 20240102, 60, mon, mon + 86'400'000, 0},
        {"daily bar touched at the session start", utc, 20240102, 86400, mon, mon + 86'400'000, 1},
        {"daily bar touched at the session end", utc, 20240101, 86400, mon + 86'400'000, sat, 1},
        {"two sessions, half hours", tz8, 20240102, 1800, mon, sat, 8},
        {"two sessions, seven hours", tz8, 20240102, 25200, mon, sat, 2},
        {"afternoon only", tz8, 20240102, 1800, at_offset_ms(8, 2024, 1, 2, 12), sat, 4},
        {"extreme window", utc, 20240102, 60, kI64Min, kI64Max, 1440},
    };
    for (const Case& c : cases) {
        // Granularity 60 over a full UTC weekday gives 86400 / 60 = 1440 bars. The extreme window
        // still yields exactly that day's 1440, with no overflow.
        const auto got = expected_bars_on(c.cal, c.date, c.granularity, c.from, c.to);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(ExpectedBarsOn, GranularityZeroIsRefused) {
    // Saturday is included so the zero check is seen to fire even on a day with no sessions.
    for (const std::int32_t date : {20240101, 20240106}) {
        const auto got = expected_bars_on(utc_calendar(), date, 0, 1704067200000, 1704499200000);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), TimeErrorKind::ZeroGranularity);
        EXPECT_EQ(got.error().message(), "granularity must be at least 1 second");
    }
}

// One expected plan: the inputs to plan_query_chunks and the exact list of windows it must return.
struct PlanCase {
    const char* what;
    std::uint32_t granularity;
    std::int64_t from, to;
    std::uint64_t max_bars;
    Plan want;
};

// Stops at the first case that returns an error, since the comparison needs a value.
void expect_plans(const MarketCalendar& cal, std::initializer_list<PlanCase> cases) {
    for (const PlanCase& c : cases) {
        const auto got = plan_query_chunks(cal, c.granularity, c.from, c.to, c.max_bars);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(PlanQueryChunks, CutsOnTradeDayEdges) {
    const std::int64_t mon = 1704067200000;
    const std::int64_t sat = 1704499200000;
    const std::int64_t wed_noon = 1704283200000;
    const auto t = [](unsigned d, int h = 0, int mi = 0) { return utc_ms(2024, 1, d, h, mi); };
    // At 1440 bars a day a 3000-bar limit fits two days (2880) but not three (4320), so the plan
    // cuts every two trade days. Each window ends 1 ms before the next starts, and the last ends
    // exactly at `to`.
    expect_plans(utc_calendar(), {
        {"minutes over a week", 60, mon, sat, 3000,
         {{1704067200000, 1704239999999}, {1704240000000, 1704412799999}, {1704412800000, 1704499200000}}},
        {"exactly the total", 60, mon, sat, 7200, {{mon, sat}}},
        {"more than the total", 60, mon, sat, 10000, {{mon, sat}}},
        {"no limit", 60, mon, sat, 0, {{mon, sat}}},
        {"one short of the total", 60, mon, sat, 7199, {{mon, t(5) - 1}, {t(5), sat}}},
        {"one window per day", 86400, mon, wed_noon, 1,
         {{1704067200000, 1704153599999}, {1704153600000, 1704239999999}, {1704240000000, 1704283200000}}},
        {"a day over the limit stays whole", 60, mon, t(2, 12), 100, {{mon, t(2) - 1}, {t(2), t(2, 12)}}},
        {"across a weekend", 3600, t(4, 12), t(9, 12), 30,
         {{t(4, 12), t(5) - 1}, {t(5), t(8) - 1}, {t(8), t(9) - 1}, {t(9), t(9, 12)}}},
        {"from a saturday", 3600, t(6, 12), t(10), 24, {{t(6, 12), t(9) - 1}, {t(9), t(10)}}},
        {"reversed window", 60, sat, mon, 1, {{sat, mon}}},
        {"to on a sunday evening stays the end", 60, t(4), t(7, 23, 55), 1000,
         {{t(4), t(5) - 1}, {t(5), t(7, 23, 55)}}},
    });
}

TEST(PlanQueryChunks, HolidaysAreSkipped) {
    // With daily bars and a limit of 1, every trade day gets its own window, and the holiday's
    // span joins the window of the day before it.
    const auto t = [](unsigned d, int h = 0) { return utc_ms(2024, 1, d, h); };
    // Wednesday the 3rd is a holiday: Tuesday's window runs on to Thursday.
    expect_plans(utc_calendar({20240103}), {
        {"daily bars", 86400, t(1), t(5, 12), 1, {{t(1), t(2) - 1}, {t(2), t(4) - 1}, {t(4), t(5) - 1}, {t(5), t(5, 12)}}},
    });
}

TEST(PlanQueryChunks, WindowsMeetAndStayWithinTheLimit) {
    const MarketCalendar cal = utc_calendar({20240103, 20240119, 20240212});
    // Fixed seed, so every run checks the same 40 plans.
    std::mt19937_64 rng(7);
    const std::int64_t base = utc_ms(2024, 1, 1);
    for (int round = 0; round < 40; ++round) {
        const std::int64_t from = base + static_cast<std::int64_t>(rng() % (40ULL * 86'400'000));
        const std::int64_t to = from + static_cast<std::int64_t>(rng() % (30ULL * 86'400'000));
        const std::uint32_t granularity = std::vector<std::uint32_t>{60, 900, 3600, 86400}[rng() % 4];
        // The daily limit stays small (1 to 6) so daily plans still produce several windows.
        const std::uint64_t max_bars = 1 + rng() % (granularity == 86400 ? 6 : 3000);
        const auto plan = plan_query_chunks(cal, granularity, from, to, max_bars);
        ASSERT_TRUE(plan.has_value());
        ASSERT_FALSE(plan->empty());
        EXPECT_EQ(plan->front().start_ms, from);
        EXPECT_EQ(plan->back().end_ms, to);
        for (std::size_t i = 0; i < plan->size(); ++i) {
            const QueryWindow& w = (*plan)[i];
            ASSERT_LE(w.start_ms, w.end_ms);
            if (i + 1 < plan->size()) {
                // Windows must be contiguous, with no gap and no overlap at millisecond
                // resolution.
                ASSERT_EQ((*plan)[i + 1].start_ms, w.end_ms + 1);
            }
            // Bars of the trade days that begin in this window (the first one begins at from).
            std::uint64_t bars = 0;
            int trading_days = 0;
            // Starts one day before the window so that a trade day whose first session begins
            // inside it is not missed.
            for (std::int64_t day = w.start_ms - 86'400'000; day <= w.end_ms; day += 86'400'000) {
                const auto civil = civil_from_days(floor_div(day, 86'400'000));
                const std::int32_t date = date_number(civil->year, civil->month, civil->day);
                const auto sessions = *sessions_on(cal, date);
                if (sessions.empty()) {
                    continue;
                }
                // The first trade day of the request is treated as beginning at `from`, which is
                // where the first window starts.
                const std::int64_t begins = std::max(sessions.front().start_ms, from);
                const std::uint64_t n = *expected_bars_on(cal, date, granularity, from, to);
                if (n > 0 && w.start_ms <= begins && begins <= w.end_ms) {
                    bars += n;
                    ++trading_days;
                }
            }
            // A window holding only one trade day may exceed the limit, because days are never
            // split, so only multi-day windows are held to max_bars.
            if (trading_days > 1) {
                EXPECT_LE(bars, max_bars) << "window " << i << " of round " << round;
            }
        }
    }
}

TEST(PlanQueryChunks, WalksAtMostTheDayLimit) {
    // 1970 to 2200 holds about 60000 weekdays; only the first 20001 are walked.
    const std::int64_t from = 0;
    // About 60000 weekdays lie between 1970 and 2200. At 1000 daily bars per window the planner
    // walks 20001 of them: 20 full windows plus a final one.
    const std::int64_t to = utc_ms(2200, 1, 1);
    const auto plan = plan_query_chunks(utc_calendar(), 86400, from, to, 1000);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->size(), 21U);
    // The last cut falls on the 20001st weekday from 1970-01-01, a Thursday.
    std::int64_t day = 0;
    // Day 0, 1970-01-01, is a Thursday and is already counted as the first weekday, so the loop
    // starts at 1. Weekday 0 is Sunday and 6 is Saturday.
    for (int weekdays = 1; weekdays < 20001;) {
        ++day;
        const std::int32_t w = weekday_from_days(day);
        weekdays += (w != 0 && w != 6) ? 1 : 0;
    }
    // The last window starts at the midnight of the 20001st weekday and still ends at `to`, even
    // though later days were never walked.
    EXPECT_EQ(plan->back(), (QueryWindow{day * 86'400'000, to}));
    EXPECT_EQ((*plan)[1].start_ms, (*plan)[0].end_ms + 1);
}

TEST(PlanQueryChunks, RefusesZeroGranularityAndFarInstants) {
    const MarketCalendar cal = utc_calendar();
    const auto zero = plan_query_chunks(cal, 0, 1704067200000, 1704499200000, 10);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), TimeErrorKind::ZeroGranularity);
    // With max_bars 0 no planning happens, so zero granularity is not refused and the whole
    // request comes back as one window.
    EXPECT_EQ(plan_query_chunks(cal, 0, 1704067200000, 1704499200000, 0), (Plan{{1704067200000, 1704499200000}}));

    struct Case {
        std::int64_t from, to;
    };
    const Case far[] = {{kI64Min, kI64Max}, {0, kI64Max}, {kI64Min, 0}, {kI64Max - 1, kI64Max}, {kI64Min, kI64Min + 1}};
    for (const Case& c : far) {
        // With a limit set, an endpoint too far out for a calendar date makes the plan fail as
        // OutOfRange. Without a limit, the request is returned untouched.
        const auto got = plan_query_chunks(cal, 60, c.from, c.to, 1);
        ASSERT_FALSE(got.has_value()) << c.from << ".." << c.to;
        EXPECT_EQ(got.error().kind(), TimeErrorKind::OutOfRange);
        EXPECT_EQ(plan_query_chunks(cal, 60, c.from, c.to, 0), (Plan{{c.from, c.to}}));
        // Picks the endpoint that is out of range: `to`, unless `to` is 0 (the kI64Min..0 case),
        // in which case `from`.
        EXPECT_EQ(trade_day_of_ms(cal, c.to == 0 ? c.from : c.to).error().kind(), TimeErrorKind::OutOfRange);
    }
    // A reversed extreme window is returned as given, even with a limit.
    EXPECT_EQ(plan_query_chunks(cal, 60, kI64Max, kI64Min, 5), (Plan{{kI64Max, kI64Min}}));
}

TEST(TradeDayOfMs, FloorsToWholeSeconds) {
    const MarketCalendar cal = utc_calendar();
    // Sunday 23:55 maps to Monday's trade date, while Saturday noon maps back to Friday's.
    EXPECT_EQ(trade_day_of_ms(cal, utc_ms(2024, 1, 7, 23, 55)), 20240108);
    EXPECT_EQ(trade_day_of_ms(cal, utc_ms(2024, 1, 6, 12)), 20240105);
    // Half a second before 1970: Wednesday 23:59:59, not Thursday 00:00.
    EXPECT_EQ(trade_day_of_ms(cal, -500), 19691231);
}

}  // namespace
}  // namespace qel::tradetime

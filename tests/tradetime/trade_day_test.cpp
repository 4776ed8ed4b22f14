/*
 * Checks how an instant is assigned a trade day, a day kind, a session policy and a market status
 * under the three TradeDayMode values. RollAtClose moves an instant past the day's last close to
 * the next trading day. RollWithGrace moves it only when the next open is at most 10 minutes away
 * (23:50 rolls, 23:49:59 does not); otherwise, like Plain in most cases, it leaves it on the
 * previous trading day. trade_day_of and day_kind take seconds, while market_status takes
 * milliseconds. The error tests cover missing or empty policies, instants near the int64 limits,
 * the edges of years 1 and 9999, and a search that finds no trading day.
 */
#include "tradetime/market_status.hpp"
#include "tradetime/trade_day.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qel::tradetime {
namespace {

using testing::at_offset_ms;
using testing::at_offset_s;
using testing::kI64Max;
using testing::kI64Min;
using testing::make_calendar;
using testing::night_session_calendar;
using testing::two_session_calendar;
using testing::utc_calendar;
using testing::utc_ms;
using testing::utc_s;

constexpr auto Plain = TradeDayMode::Plain;
constexpr auto AtClose = TradeDayMode::RollAtClose;
constexpr auto Grace = TradeDayMode::RollWithGrace;

// January 2024: Monday the 1st, Friday the 5th, Saturday 6, Sunday 7, Monday 8.

const char* mode_name(TradeDayMode m) {
    // Labels the mode in failure messages. The final return covers a value that matches none of
    // the enumerators.
    switch (m) {
    case TradeDayMode::Plain:
        return "Plain";
    case TradeDayMode::RollAtClose:
        return "RollAtClose";
    case TradeDayMode::RollWithGrace:
        return "RollWithGrace";
    }
    return "?";
}

// A weekend day takes the kind of a neighbouring weekday, chosen by the mode. Plain and
// RollWithGrace look back to Friday, so Saturday after a holiday Friday is Holiday. RollAtClose
// looks ahead to Monday, so the weekend before a holiday Monday is Holiday. At +8, 20:00 UTC on
// Friday is already Saturday locally.
TEST(DayKind, WeekendsTakeTheHolidayOfTheAdjacentWeekday) {
    const MarketCalendar plain = utc_calendar();
    const MarketCalendar friday_off = utc_calendar({20240105});
    const MarketCalendar monday_off = utc_calendar({20240108});
    const MarketCalendar weekends = utc_calendar({}, true);
    const MarketCalendar weekends_friday_off = utc_calendar({20240105}, true);
    const MarketCalendar tz8 = two_session_calendar();
    struct Case {
        const char* what;
        const MarketCalendar& cal;
        std::int64_t t;
        TradeDayMode mode;
        DayKind want;
    };
    const Case cases[] = {
        {"monday", plain, utc_s(2024, 1, 1, 10), Plain, DayKind::Trading},
        {"saturday", plain, utc_s(2024, 1, 6, 10), Plain, DayKind::Weekend},
        {"sunday", plain, utc_s(2024, 1, 7, 23, 59), AtClose, DayKind::Weekend},
        {"holiday friday", friday_off, utc_s(2024, 1, 5, 10), Grace, DayKind::Holiday},
        {"saturday after holiday", friday_off, utc_s(2024, 1, 6, 10), Plain, DayKind::Holiday},
        {"sunday after holiday", friday_off, utc_s(2024, 1, 7, 10), Plain, DayKind::Holiday},
        {"saturday after holiday, grace", friday_off, utc_s(2024, 1, 6, 10), Grace, DayKind::Holiday},
        {"saturday after holiday, roll", friday_off, utc_s(2024, 1, 6, 10), AtClose, DayKind::Weekend},
        {"saturday before holiday", monday_off, utc_s(2024, 1, 6, 10), Plain, DayKind::Weekend},
        {"saturday before holiday, roll", monday_off, utc_s(2024, 1, 6, 10), AtClose, DayKind::Holiday},
        {"sunday before holiday, roll", monday_off, utc_s(2024, 1, 7, 10), AtClose, DayKind::Holiday},
        {"sunday before holiday, grace", monday_off, utc_s(2024, 1, 7, 10), Grace, DayKind::Weekend},
        {"weekend trading saturday", weekends, utc_s(2024, 1, 6, 10), Plain, DayKind::Trading},
        {"weekend trading after holiday", weekends_friday_off, utc_s(2024, 1, 6, 10), Plain, DayKind::Holiday},
        {"utc friday evening is saturday at +8", tz8, utc_s(2024, 1, 5, 20), Plain, DayKind::Weekend},
        {"utc sunday evening is monday at +8", tz8, utc_s(2024, 1, 7, 17), Plain, DayKind::Trading},
    };
    for (const Case& c : cases) {
        const auto got = day_kind(c.cal, c.t, c.mode);
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// Each expected name follows the kind of the day before. Saturday follows a trading Friday, so it
// gets trading_period. Sunday follows Saturday, so it gets after_weekend. With Friday off,
// Saturday and Monday get after_holiday. With weekend trading, Sunday and Monday get
// trading_period.
TEST(PolicyName, FollowsTheKindOfTheDayBefore) {
    const MarketCalendar plain = utc_calendar();
    const MarketCalendar friday_off = utc_calendar({20240105});
    const MarketCalendar tuesday_off = utc_calendar({20240102});
    const MarketCalendar weekends = utc_calendar({}, true);
    struct Case {
        const MarketCalendar& cal;
        std::int32_t date;
        std::string_view want;
    };
    const Case cases[] = {
        {plain, 20240102, "trading_period"}, {plain, 20240108, "after_weekend"},
        {plain, 20240106, "trading_period"}, {plain, 20240107, "after_weekend"},
        {friday_off, 20240108, "after_holiday"}, {friday_off, 20240106, "after_holiday"},
        {tuesday_off, 20240103, "after_holiday"}, {weekends, 20240107, "trading_period"},
        {weekends, 20240108, "trading_period"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy_name_for(c.cal, c.date), c.want) << c.date;
    }
    // Day 32 is rejected as InvalidDate rather than rolled into the next month.
    EXPECT_EQ(policy_name_for(plain, 20240132).error().kind(), TimeErrorKind::InvalidDate);
}

// t is in seconds. TradeDay holds the policy, the trade day and the instant's own calendar date,
// in that order.
struct TradeDayCase {
    const char* what;
    std::int64_t t;
    TradeDayMode mode;
    TradeDay want;
};

void expect_trade_days(const MarketCalendar& cal, std::initializer_list<TradeDayCase> cases) {
    for (const TradeDayCase& c : cases) {
        const auto got = trade_day_of(cal, c.t, c.mode);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what << " (" << mode_name(c.mode) << "): got " << got->policy << " "
                                << got->trade_day << " " << got->calendar_day;
    }
}

// The grace margin is 10 minutes before the next open and includes its bound: Sunday 23:50 rolls
// to Monday, 23:49:59 stays on Friday. Tuesday 00:00 is both Monday's close and Tuesday's open,
// and it belongs to Tuesday.
TEST(TradeDayOf, RoundTheClockAcrossMidnightAndWeekends) {
    expect_trade_days(utc_calendar(), {
        {"monday 10:00", utc_s(2024, 1, 1, 10), Grace, {"after_weekend", 20240101, 20240101}},
        {"saturday 12:00", utc_s(2024, 1, 6, 12), Grace, {"trading_period", 20240105, 20240106}},
        {"sunday 23:55, within the margin", utc_s(2024, 1, 7, 23, 55), Grace, {"after_weekend", 20240108, 20240107}},
        {"sunday 23:50 exactly at the margin", utc_s(2024, 1, 7, 23, 50), Grace, {"after_weekend", 20240108, 20240107}},
        {"sunday 23:49:59", utc_s(2024, 1, 7, 23, 49, 59), Grace, {"trading_period", 20240105, 20240107}},
        {"sunday 23:45", utc_s(2024, 1, 7, 23, 45), Grace, {"trading_period", 20240105, 20240107}},
        {"sunday 10:00", utc_s(2024, 1, 7, 10), AtClose, {"after_weekend", 20240108, 20240107}},
        {"saturday 00:00", utc_s(2024, 1, 6), AtClose, {"after_weekend", 20240108, 20240106}},
        {"saturday 12:00", utc_s(2024, 1, 6, 12), Plain, {"trading_period", 20240105, 20240106}},
        {"sunday 23:55", utc_s(2024, 1, 7, 23, 55), Plain, {"after_weekend", 20240108, 20240107}},
        {"monday 23:59:59", utc_s(2024, 1, 1, 23, 59, 59), AtClose, {"after_weekend", 20240101, 20240101}},
        {"tuesday 00:00", utc_s(2024, 1, 2), AtClose, {"trading_period", 20240102, 20240102}},
        {"tuesday 00:05", utc_s(2024, 1, 2, 0, 5), Grace, {"trading_period", 20240102, 20240102}},
        {"friday 23:59:59", utc_s(2024, 1, 5, 23, 59, 59), Grace, {"trading_period", 20240105, 20240105}},
    });
}

// RollAtClose keeps the 15:00:00 close on the same day and rolls from 15:00:01. RollWithGrace at
// 15:10 does not roll because the next open is 09:30 the next morning. Monday 00:05 is Monday
// because that calendar date is itself a trading day.
TEST(TradeDayOf, TwoSessionsAfterTheClose) {
    const MarketCalendar cal = two_session_calendar();
    const auto local = [](unsigned d, int h, int mi, int s = 0) { return at_offset_s(8, 2024, 1, d, h, mi, s); };
    expect_trade_days(cal, {
        {"15:05", local(2, 15, 5), Plain, {"trading_period", 20240102, 20240102}},
        {"15:05", local(2, 15, 5), Grace, {"trading_period", 20240102, 20240102}},
        {"15:05", local(2, 15, 5), AtClose, {"trading_period", 20240103, 20240102}},
        {"15:00:00 is still today", local(2, 15, 0), AtClose, {"trading_period", 20240102, 20240102}},
        {"15:00:01 rolls", local(2, 15, 0, 1), AtClose, {"trading_period", 20240103, 20240102}},
        {"15:10, next open far", local(2, 15, 10), Grace, {"trading_period", 20240102, 20240102}},
        {"friday 15:05 rolls to monday", local(5, 15, 5), AtClose, {"after_weekend", 20240108, 20240105}},
        {"friday 23:55", local(5, 23, 55), Grace, {"trading_period", 20240105, 20240105}},
        {"sunday 09:25", local(7, 9, 25), Grace, {"trading_period", 20240105, 20240107}},
        {"monday 09:25", local(8, 9, 25), Grace, {"after_weekend", 20240108, 20240108}},
        {"monday 00:05", local(8, 0, 5), Grace, {"after_weekend", 20240108, 20240108}},
        {"tuesday 09:20 after a night", local(2, 9, 20), Plain, {"trading_period", 20240102, 20240102}},
    });
}

// The night session from 21:00 Monday belongs to Tuesday under RollAtClose and RollWithGrace but
// to Monday under Plain. On Sunday evening, 20:55 lies 5 minutes before the 21:00 night open and
// rolls to Monday, while 20:45 lies 15 minutes before and stays on Friday.
TEST(TradeDayOf, NightSessionBelongsToTheNextDay) {
    const MarketCalendar cal = night_session_calendar();
    const auto local = [](unsigned d, int h, int mi) { return at_offset_s(8, 2024, 1, d, h, mi); };
    expect_trade_days(cal, {
        {"monday 22:00", local(1, 22, 0), AtClose, {"trading_period", 20240102, 20240101}},
        {"monday 22:00", local(1, 22, 0), Grace, {"trading_period", 20240102, 20240101}},
        {"monday 22:00", local(1, 22, 0), Plain, {"after_weekend", 20240101, 20240101}},
        {"friday 22:00", local(5, 22, 0), AtClose, {"after_weekend", 20240108, 20240105}},
        {"friday 22:00", local(5, 22, 0), Grace, {"trading_period", 20240105, 20240105}},
        {"sunday 20:55, night open near", local(7, 20, 55), Grace, {"after_weekend", 20240108, 20240107}},
        {"sunday 20:45", local(7, 20, 45), Grace, {"trading_period", 20240105, 20240107}},
    });
}

// On a holiday Friday, RollWithGrace falls back to Thursday and RollAtClose moves ahead to Monday
// with after_holiday. With Monday off, Saturday under RollAtClose moves to Tuesday the 9th.
TEST(TradeDayOf, HolidaysAroundTheWeekend) {
    expect_trade_days(utc_calendar({20240105}), {
        {"holiday friday", utc_s(2024, 1, 5, 12), Grace, {"trading_period", 20240104, 20240105}},
        {"holiday friday", utc_s(2024, 1, 5, 12), AtClose, {"after_holiday", 20240108, 20240105}},
        {"monday after", utc_s(2024, 1, 8, 10), Plain, {"after_holiday", 20240108, 20240108}},
        {"sunday 23:55", utc_s(2024, 1, 7, 23, 55), Grace, {"after_holiday", 20240108, 20240107}},
    });
    expect_trade_days(utc_calendar({20240108}), {
        {"saturday before holiday monday", utc_s(2024, 1, 6, 12), AtClose, {"after_holiday", 20240109, 20240106}},
        {"holiday monday", utc_s(2024, 1, 8, 12), Grace, {"trading_period", 20240105, 20240108}},
        {"holiday monday 23:55", utc_s(2024, 1, 8, 23, 55), Grace, {"after_holiday", 20240109, 20240108}},
    });
}

// The trade-day search gives up after 3660 days, so marking 2000 to 2040 as holidays leaves
// 2020-06-03 with nothing in reach either way.
TEST(TradeDayOf, ASearchPastTenYearsIsAnError) {
    // Every weekday from 2000 to 2040 is a holiday.
    std::vector<std::int32_t> holidays;
    for (std::int64_t z = days_from_civil(2000, 1, 1); z <= days_from_civil(2040, 12, 31); ++z) {
        const std::int32_t w = weekday_from_days(z);
        // Day numbers with weekday 0 or 6 are the weekend and stay off the holiday list.
        if (w != 0 && w != 6) {
            const CivilDate d = *civil_from_days(z);
            // date_number packs the civil date as yyyymmdd, the form MarketCalendar::build takes.
            holidays.push_back(date_number(d.year, d.month, d.day));
        }
    }
    const auto got = trade_day_of(utc_calendar(holidays), utc_s(2020, 6, 3, 12), Grace);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "no trading day found: none within 3660 days of 20200603");
}

// t_ms is in milliseconds. MarketStatus holds the reference instant, the open and close of the
// trade day, the trade day, the calendar date and whether the instant is in session.
struct StatusCase {
    const char* what;
    std::int64_t t_ms;
    TradeDayMode mode;
    MarketStatus want;
};

void expect_statuses(const MarketCalendar& cal, std::initializer_list<StatusCase> cases) {
    for (const StatusCase& c : cases) {
        const auto got = market_status(cal, c.t_ms, c.mode);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what << " (" << mode_name(c.mode) << "): got ref " << got->reference_ms
                                << " open " << got->open_ms << " close " << got->close_ms << " day "
                                << got->trade_day << "/" << got->calendar_day << " in " << got->in_session;
    }
}

// In session, the reference is the instant itself. Saturday under RollWithGrace refers to Friday's
// close at 00:00 on the 6th. Sunday 23:55 rolls and refers to Monday's open.
TEST(MarketStatusAt, RoundTheClock) {
    const std::int64_t mon10 = utc_ms(2024, 1, 1, 10);
    expect_statuses(utc_calendar(), {
        {"monday 10:00", mon10, Grace, {mon10, utc_ms(2024, 1, 1), utc_ms(2024, 1, 2), 20240101, 20240101, true}},
        {"saturday 12:00", utc_ms(2024, 1, 6, 12), Grace,
         {utc_ms(2024, 1, 6), utc_ms(2024, 1, 5), utc_ms(2024, 1, 6), 20240105, 20240106, false}},
        {"sunday 23:55", utc_ms(2024, 1, 7, 23, 55), Grace,
         {utc_ms(2024, 1, 8), utc_ms(2024, 1, 8), utc_ms(2024, 1, 9), 20240108, 20240107, false}},
        // A millisecond before 1970 lies in 1969's last second, not in the first second of 1970.
        {"-1 ms", -1, AtClose, {-1, -86'400'000, 0, 19691231, 19691231, true}},
    });
}

// The 11:30 end of the morning counts as out of session. In the break, Plain and RollAtClose refer
// to the 13:00 open, while RollWithGrace picks the nearer edge. At 12:15 both edges are 45 minutes
// away and the close wins; at 12:20 the open is 40 minutes away and wins over 50. Once rolled, the
// fields take the next day's times but calendar_day stays the 2nd.
TEST(MarketStatusAt, BetweenAndAfterSessions) {
    const auto local = [](unsigned d, int h, int mi, int s = 0) { return at_offset_ms(8, 2024, 1, d, h, mi, s); };
    const std::int64_t open = local(2, 9, 30);
    const std::int64_t close = local(2, 15, 0);
    // Status of trade day 2024-01-02, whose open is the first session's 09:30 and whose close is
    // the last session's 15:00.
    const auto today = [&](std::int64_t ref, bool in) { return MarketStatus{ref, open, close, 20240102, 20240102, in}; };
    const MarketStatus rolled{local(3, 9, 30), local(3, 9, 30), local(3, 15, 0), 20240103, 20240102, false};
    expect_statuses(two_session_calendar(), {
        {"10:00", local(2, 10, 0), Plain, today(local(2, 10, 0), true)},
        {"09:00", local(2, 9, 0), Grace, today(open, false)},
        {"11:30 ends the morning", local(2, 11, 30), Plain, today(local(2, 13, 0), false)},
        {"12:00", local(2, 12, 0), Plain, today(local(2, 13, 0), false)},
        {"12:00", local(2, 12, 0), AtClose, today(local(2, 13, 0), false)},
        {"12:00 nearer the morning close", local(2, 12, 0), Grace, today(local(2, 11, 30), false)},
        {"12:15 tie goes to the close", local(2, 12, 15), Grace, today(local(2, 11, 30), false)},
        {"12:20 nearer the afternoon open", local(2, 12, 20), Grace, today(local(2, 13, 0), false)},
        {"15:05", local(2, 15, 5), Plain, today(close, false)},
        {"15:05", local(2, 15, 5), Grace, today(close, false)},
        {"15:10", local(2, 15, 10), Grace, today(close, false)},
        {"15:00:00", local(2, 15, 0), AtClose, today(close, false)},
        {"15:00:01", local(2, 15, 0, 1), AtClose, rolled},
        {"15:05", local(2, 15, 5), AtClose, rolled},
    });
}

TEST(MarketStatusAt, NightSession) {
    const auto local = [](unsigned d, int h, int mi) { return at_offset_ms(8, 2024, 1, d, h, mi); };
    const std::int64_t t = local(1, 22, 0);
    for (const TradeDayMode mode : {AtClose, Grace}) {
        expect_statuses(night_session_calendar(), {
            {"monday 22:00", t, mode, {t, local(1, 21, 0), local(2, 15, 0), 20240102, 20240101, true}},
        });
    }
    // Under Plain, 22:00 Monday stays on Monday, even though it is inside Tuesday's night session.
    // It refers to Monday's 15:00 close, and Monday's open is the night session starting 21:00 on
    // Sunday the 31st.
    expect_statuses(night_session_calendar(), {
        {"monday 22:00", t, Plain, {local(1, 15, 0), at_offset_ms(8, 2023, 12, 31, 21, 0), local(1, 15, 0), 20240101,
                                    20240101, false}},
    });
}

// Daylight saving is applied per trade day. Monday 2024-03-11 opens at 13:30 UTC, and Monday
// 2024-11-04 at 14:30 UTC. At 00:30 UTC on 2024-11-02, which is Friday evening locally, the Friday
// session still uses daylight times 13:30-20:00 UTC.
TEST(MarketStatusAt, UsEasternSessionsFollowDaylightSaving) {
    const MarketCalendar cal = make_calendar({{"trading_period", {{930, 1600}}}}, -5);
    expect_statuses(cal, {
        {"friday before the switch", utc_ms(2024, 3, 8, 15), Plain,
         {utc_ms(2024, 3, 8, 15), utc_ms(2024, 3, 8, 14, 30), utc_ms(2024, 3, 8, 21), 20240308, 20240308, true}},
        {"saturday rolls into daylight time", utc_ms(2024, 3, 9, 17), AtClose,
         {utc_ms(2024, 3, 11, 13, 30), utc_ms(2024, 3, 11, 13, 30), utc_ms(2024, 3, 11, 20), 20240311, 20240309,
          false}},
        {"monday after the autumn switch", utc_ms(2024, 11, 4, 14), Grace,
         {utc_ms(2024, 11, 4, 14, 30), utc_ms(2024, 11, 4, 14, 30), utc_ms(2024, 11, 4, 21), 20241104, 20241104,
          false}},
        {"friday after close, evening local", utc_ms(2024, 11, 2, 0, 30), Plain,
         {utc_ms(2024, 11, 1, 20), utc_ms(2024, 11, 1, 13, 30), utc_ms(2024, 11, 1, 20), 20241101, 20241101, false}},
    });
}

TEST(MarketStatusAt, CalendarWithoutTradingPeriodIsAnError) {
    const MarketCalendar no_default = make_calendar({{"after_weekend", {{0, 2400}}}}, 0);
    const MarketCalendar empty_default = make_calendar({{"trading_period", {}}}, 0);
    const MarketCalendar empty_monday = make_calendar({{"trading_period", {{0, 2400}}}, {"after_weekend", {}}}, 0);
    const std::string want = "MarketCalendar must carry a \"trading_period\" policy";
    const std::int64_t monday = utc_ms(2024, 1, 1, 10);
    const std::int64_t tuesday = utc_ms(2024, 1, 2, 10);
    // Each failing case selects a missing or empty list, including the empty after_weekend on
    // Monday, and every one reports the same kind and message.
    const std::pair<const MarketCalendar*, std::int64_t> cases[] = {
        {&no_default, tuesday}, {&empty_default, tuesday}, {&empty_default, monday}, {&empty_monday, monday}};
    for (const auto& [cal, t] : cases) {
        const auto status = market_status(*cal, t, Grace);
        ASSERT_FALSE(status.has_value()) << cal->policies.size() << " " << t;
        EXPECT_EQ(status.error().kind(), TimeErrorKind::InvalidCalendar);
        EXPECT_EQ(status.error().message(), want);
    }
    // A missing after_holiday with no trading_period to fall back on fails the same way.
    EXPECT_EQ(policy_sessions(no_default, "after_holiday").error().message(), want);
    // A list found under its own name needs no fallback.
    EXPECT_TRUE(market_status(no_default, monday, Grace).has_value());
    EXPECT_TRUE(market_status(empty_monday, tuesday, Grace).has_value());
}

// The same raw extremes are passed as milliseconds to market_status and as seconds to the other
// two calls. All of them, and an offset of int32 max hours, end in OutOfRange rather than in
// wrapped arithmetic.
TEST(MarketStatusAt, InstantsFarFromTodayAreErrors) {
    const MarketCalendar utc = utc_calendar();
    const MarketCalendar eastern = make_calendar({{"trading_period", {{930, 1600}}}}, -5);
    const MarketCalendar far_east = make_calendar({{"trading_period", {{930, 1600}}}}, std::numeric_limits<int32_t>::max());
    for (const MarketCalendar* cal : {&utc, &eastern, &far_east}) {
        for (const std::int64_t t : {kI64Max, kI64Min, kI64Max - 999, kI64Min + 1}) {
            for (const TradeDayMode mode : {Plain, AtClose, Grace}) {
                const auto status = market_status(*cal, t, mode);
                ASSERT_FALSE(status.has_value()) << t;
                EXPECT_EQ(status.error().kind(), TimeErrorKind::OutOfRange);
                const auto day = trade_day_of(*cal, t, mode);
                ASSERT_FALSE(day.has_value()) << t;
                EXPECT_EQ(day.error().kind(), TimeErrorKind::OutOfRange);
                EXPECT_EQ(day_kind(*cal, t, mode).error().kind(), TimeErrorKind::OutOfRange);
            }
        }
    }
}

TEST(MarketStatusAt, EdgesOfTheCalendarYears) {
    // 9999-12-31 is a Friday; its session closes at the first instant of year 10000.
    const auto last = market_status(utc_calendar(), utc_ms(9999, 12, 31, 23, 59, 59), AtClose);
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(last->trade_day, 99991231);
    // The close is 00:00 on 10000-01-01, one day after the date's start.
    EXPECT_EQ(last->close_ms, utc_ms(9999, 12, 31) + 86'400'000);
    // With that Friday a holiday the next trading day would lie in year 10000.
    const auto beyond = market_status(utc_calendar({99991231}), utc_ms(9999, 12, 31, 12), AtClose);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind(), TimeErrorKind::OutOfRange);
    // 0001-01-01 is a Monday whose day before lies in year 0.
    const auto first = market_status(utc_calendar(), utc_ms(1, 1, 1, 12), Plain);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), TimeErrorKind::OutOfRange);
    // 0001-01-02 is a Tuesday whose day before is still in year 1, so it succeeds.
    EXPECT_TRUE(market_status(utc_calendar(), utc_ms(1, 1, 2, 12), Plain).has_value());
}

}  // namespace
}  // namespace qel::tradetime

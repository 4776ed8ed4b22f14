/*
 * Counts expected bars from a calendar's sessions and splits a long query on trade-day edges.
 * plan_query_chunks first maps both ends to trade days with trade_day_of_ms, then sums
 * expected_bars_on over the dates that next_trading_date reaches. If the total fits in max_bars it
 * returns one window; otherwise it walks the same days again, closing a window before any day
 * whose bars would push the running sum past max_bars. Both walks stop at end_day, when
 * next_trading_date does not move forward, or after PLAN_DAY_LIMIT days.
 */
#include "tradetime/barcount.hpp"

#include "tradetime/civil.hpp"
#include "tradetime/sampler.hpp"
#include "tradetime/trade_day.hpp"

#include <algorithm>
#include <limits>

namespace qel::tradetime {

namespace {

TimeError zero_granularity() {
    return {TimeErrorKind::ZeroGranularity, "granularity 0 s"};
}

// The sum saturates, so totals clamp at the maximum instead of wrapping, and comparisons with
// max_bars stay correct.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

std::expected<std::int32_t, TimeError> next_trading_date(const MarketCalendar& calendar, std::int32_t date) {
    const auto civil = split_date_number(date);
    if (!civil) {
        return std::unexpected(civil.error());
    }
    // This is midnight of date at the calendar's offset; every candidate is that time plus whole
    // days, starting one day later, so the date itself is never returned.
    const std::int64_t t0 = local_to_epoch(civil->year, civil->month, civil->day, 0, 0, calendar.tz_hours);
    for (std::int32_t k = 1; k < TRADING_DATE_HORIZON_DAYS; ++k) {
        const std::int64_t t = t0 + k * kSecondsPerDay;
        const auto kind = day_kind(calendar, t, TradeDayMode::Plain);
        if (!kind) {
            return std::unexpected(kind.error());
        }
        if (*kind == DayKind::Trading) {
            return calendar_local_date(calendar, t);
        }
    }
    return calendar_local_date(calendar, t0 + TRADING_DATE_HORIZON_DAYS * kSecondsPerDay);
}

std::expected<std::int32_t, TimeError> trade_day_of_ms(const MarketCalendar& calendar, std::int64_t t_ms) {
    // floor_div maps -1 ms to second -1, not 0, so an instant just before the epoch lands in the
    // earlier second.
    const auto day = trade_day_of(calendar, floor_div(t_ms, 1000), TradeDayMode::RollWithGrace);
    if (!day) {
        return std::unexpected(day.error());
    }
    return day->trade_day;
}

std::expected<std::uint64_t, TimeError> expected_bars_on(const MarketCalendar& calendar, std::int32_t date,
                                                         std::uint32_t granularity, std::int64_t from_ms,
                                                         std::int64_t to_ms) {
    if (granularity == 0) {
        return std::unexpected(zero_granularity());
    }
    const auto sessions = sessions_on(calendar, date);
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    if (sessions->empty()) {
        return 0;
    }
    // Bars of a day or longer count 1 when the sessions touch the window, with both ends compared
    // inclusively.
    if (granularity >= kSecondsPerDay) {
        const bool touches = to_ms >= sessions->front().start_ms && sessions->back().end_ms >= from_ms;
        return touches ? 1 : 0;
    }
    // The granularity is widened to 64 bits before multiplying, so that seconds times 1000 cannot
    // overflow.
    const std::int64_t g = std::int64_t{granularity} * 1000;
    std::uint64_t total = 0;
    for (const SessionInterval& s : *sessions) {
        // lo >= s and hi <= e keep every difference below within the session's length.
        const std::int64_t lo = std::max(s.start_ms, from_ms);
        const std::int64_t hi = std::min(s.end_ms, to_ms);
        if (hi <= lo) {
            continue;
        }
        // This counts bars aligned to s.start_ms: the ceiling of (hi - s)/g minus the floor of (lo
        // - s)/g. With s at 0, g of 60000, lo of 90000 and hi of 200000, it gives 4 - 1 = 3, the
        // bars starting at 60000, 120000 and 180000.
        const std::int64_t bars = (hi - s.start_ms - 1 + g) / g - (lo - s.start_ms) / g;
        if (bars > 0) {
            total = saturating_add(total, static_cast<std::uint64_t>(bars));
        }
    }
    return total;
}

std::expected<std::vector<QueryWindow>, TimeError> plan_query_chunks(const MarketCalendar& calendar,
                                                                     std::uint32_t granularity, std::int64_t from_ms,
                                                                     std::int64_t to_ms, std::uint64_t max_bars) {
    // The same whole-range window serves for every early return and for a total that fits.
    const std::vector<QueryWindow> single{{from_ms, to_ms}};
    if (max_bars == 0) {
        return single;
    }
    if (granularity == 0) {
        return std::unexpected(zero_granularity());
    }
    if (to_ms < from_ms) {
        return single;
    }
    const auto end_day = trade_day_of_ms(calendar, to_ms);
    if (!end_day) {
        return std::unexpected(end_day.error());
    }
    const auto first_day = trade_day_of_ms(calendar, from_ms);
    if (!first_day) {
        return std::unexpected(first_day.error());
    }

    std::uint64_t total = 0;
    std::int32_t day = *first_day;
    for (std::int32_t counted = 1;; ++counted) {
        const auto bars = expected_bars_on(calendar, day, granularity, from_ms, to_ms);
        if (!bars) {
            return std::unexpected(bars.error());
        }
        total = saturating_add(total, *bars);
        if (day >= *end_day) {
            break;
        }
        const auto next = next_trading_date(calendar, day);
        if (!next) {
            return std::unexpected(next.error());
        }
        // The walk stops rather than loops if the next date does not move forward.
        if (*next <= day) {
            break;
        }
        day = *next;
        if (counted >= PLAN_DAY_LIMIT) {
            break;
        }
    }
    // When the total fits, the query needs no split.
    if (total <= max_bars) {
        return single;
    }

    std::vector<QueryWindow> windows;
    std::int64_t chunk_start = from_ms;
    std::uint64_t sum = 0;
    day = *first_day;
    for (std::int32_t walked = 1;; ++walked) {
        const auto bars = expected_bars_on(calendar, day, granularity, from_ms, to_ms);
        if (!bars) {
            return std::unexpected(bars.error());
        }
        const auto sessions = sessions_on(calendar, day);
        if (!sessions) {
            return std::unexpected(sessions.error());
        }
        // A day starts at its first session, but never before from_ms. A day with no sessions uses
        // chunk_start, so cutting there opens no new window.
        const std::int64_t day_start =
            std::max(sessions->empty() ? chunk_start : sessions->front().start_ms, from_ms);
        // Requiring sum > 0 means a window's first day is taken whole. With max_bars 100 and 60
        // bars a day, day 1 adds 60 without a cut, and day 2 cuts because 60 + 60 > 100.
        if (sum > 0 && saturating_add(sum, *bars) > max_bars) {
            // A trade day that begins after to_ms (to_ms on a weekend evening rolled into
            // Monday) must not stretch the window past the end asked for.
            windows.push_back({chunk_start, std::min(day_start - 1, to_ms)});
            // The previous window ends at day_start - 1 and both ends are inclusive, so
            // consecutive windows meet without gap or overlap.
            chunk_start = day_start;
            sum = 0;
        }
        if (day >= *end_day) {
            break;
        }
        const auto next = next_trading_date(calendar, day);
        if (!next) {
            return std::unexpected(next.error());
        }
        if (*next <= day || walked >= PLAN_DAY_LIMIT) {
            break;
        }
        // This day's bars are added after the cut check, so they count toward the window this day
        // opens.
        sum = saturating_add(sum, *bars);
        day = *next;
    }
    // The last window always runs to to_ms.
    windows.push_back({chunk_start, to_ms});

    // This drops windows whose end fell before their start, as can happen when an end is clamped
    // to to_ms.
    std::erase_if(windows, [](const QueryWindow& w) { return w.end_ms < w.start_ms; });
    if (windows.empty()) {
        return single;
    }
    return windows;
}

}  // namespace qel::tradetime

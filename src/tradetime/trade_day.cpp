/*
 * Decides which trading day an instant, in seconds, belongs to. day_kind classifies a local date,
 * and policy_name_for picks a session policy from the kind of the day before. trade_day_of
 * combines both with whole-day searches backward and forward and with the close and open times of
 * the policies' sessions. Each failing step passes its TimeError up unchanged.
 */
#include "tradetime/trade_day.hpp"

#include "tradetime/civil.hpp"

#include <fmt/format.h>

namespace qel::tradetime {

namespace {

// The details give the search bound and the date the search started from.
TimeError no_trading_day(std::int32_t from_date) {
    return {TimeErrorKind::NoTradingDay, fmt::format("none within {} days of {}", kTradingDaySearchDays, from_date)};
}

// The latest instant t - k days (k >= 1) whose day trades under Plain.
std::expected<std::int64_t, TimeError> previous_trading_instant(const MarketCalendar& calendar, std::int64_t t,
                                                                std::int32_t today) {
    // Steps by whole days, so the time of day is kept and the first day tried is the one before t.
    // Plain judges a weekend day by the Friday before it.
    std::int64_t u = t;
    for (std::int32_t k = 0; k < kTradingDaySearchDays; ++k) {
        u -= kSecondsPerDay;
        const auto kind = day_kind(calendar, u, TradeDayMode::Plain);
        if (!kind) {
            return std::unexpected(kind.error());
        }
        if (*kind == DayKind::Trading) {
            return u;
        }
    }
    return std::unexpected(no_trading_day(today));
}

// The earliest instant t + k days (k >= 1) whose day trades under mode.
std::expected<std::int64_t, TimeError> next_trading_instant(const MarketCalendar& calendar, std::int64_t t,
                                                            TradeDayMode mode, std::int32_t today) {
    // The mode is passed through here, so under RollAtClose a weekend day is judged by the Monday
    // after it.
    std::int64_t u = t;
    for (std::int32_t k = 0; k < kTradingDaySearchDays; ++k) {
        u += kSecondsPerDay;
        const auto kind = day_kind(calendar, u, mode);
        if (!kind) {
            return std::unexpected(kind.error());
        }
        if (*kind == DayKind::Trading) {
            return u;
        }
    }
    return std::unexpected(no_trading_day(today));
}

TradeDay make_trade_day(std::string_view policy, std::int32_t trade_day, std::int32_t calendar_day) {
    return TradeDay{std::string(policy), trade_day, calendar_day};
}

}  // namespace

std::expected<DayKind, TimeError> day_kind(const MarketCalendar& calendar, std::int64_t t, TradeDayMode mode) {
    const auto local = calendar_local_time(calendar, t);
    if (!local) {
        return std::unexpected(local.error());
    }
    if (calendar.is_holiday(date_number(local->year, local->month, local->day))) {
        return DayKind::Holiday;
    }
    // A weekday that is not a holiday trades whatever weekend_trading says.
    if (local->weekday != kSaturday && local->weekday != kSunday) {
        return DayKind::Trading;
    }
    const bool saturday = local->weekday == kSaturday;
    // This is the weekday a weekend day takes its holiday from. Saturday looks 1 day back or,
    // under RollAtClose, 2 days on; Sunday looks 2 back or 1 on, so both reach Friday or Monday.
    const std::int64_t adjacent = mode == TradeDayMode::RollAtClose
                                      ? t + (saturday ? 2 : 1) * kSecondsPerDay
                                      : t - (saturday ? 1 : 2) * kSecondsPerDay;
    const auto adjacent_date = calendar_local_date(calendar, adjacent);
    if (!adjacent_date) {
        return std::unexpected(adjacent_date.error());
    }
    if (calendar.is_holiday(*adjacent_date)) {
        return DayKind::Holiday;
    }
    return calendar.weekend_trading ? DayKind::Trading : DayKind::Weekend;
}

std::expected<std::string_view, TimeError> policy_name_for(const MarketCalendar& calendar, std::int32_t date) {
    const auto civil = split_date_number(date);
    if (!civil) {
        return std::unexpected(civil.error());
    }
    // Judged at 00:00 of the day before in Plain mode, so a Monday after a weekend with no
    // holidays and without weekend_trading gets kPolicyAfterWeekend.
    const std::int64_t midnight = local_to_epoch(civil->year, civil->month, civil->day, 0, 0, calendar.tz_hours);
    const auto kind = day_kind(calendar, midnight - kSecondsPerDay, TradeDayMode::Plain);
    if (!kind) {
        return std::unexpected(kind.error());
    }
    switch (*kind) {
    case DayKind::Trading:
        return kPolicyTradingPeriod;
    case DayKind::Weekend:
        return kPolicyAfterWeekend;
    case DayKind::Holiday:
        return kPolicyAfterHoliday;
    }
    return kPolicyTradingPeriod;
}

std::expected<TradeDay, TimeError> trade_day_of(const MarketCalendar& calendar, std::int64_t t, TradeDayMode mode) {
    const auto today = calendar_local_date(calendar, t);
    if (!today) {
        return std::unexpected(today.error());
    }
    const auto kind = day_kind(calendar, t, mode);
    if (!kind) {
        return std::unexpected(kind.error());
    }

    // g: the trade day to keep when the next one is not yet due.
    std::int32_t g = *today;
    // Off a trading day, the kept day g is the latest earlier trading day, and control skips
    // straight to the search for the next one.
    if (*kind != DayKind::Trading) {
        const auto previous = previous_trading_instant(calendar, t, *today);
        if (!previous) {
            return std::unexpected(previous.error());
        }
        const auto previous_date = calendar_local_date(calendar, *previous);
        if (!previous_date) {
            return std::unexpected(previous_date.error());
        }
        g = *previous_date;
    } else {
        const auto policy = policy_name_for(calendar, *today);
        if (!policy) {
            return std::unexpected(policy.error());
        }
        const auto sessions = policy_sessions(calendar, *policy);
        if (!sessions) {
            return std::unexpected(sessions.error());
        }
        const std::int64_t close = hhmm_to_epoch(calendar, *today, sessions->back().end_hhmm);
        // RollWithGrace rolls from ROLL_MARGIN_SECONDS after the close, RollAtClose just after it,
        // and Plain never, so under Plain a trading day always returns today here.
        const bool rolls = (mode == TradeDayMode::RollWithGrace && t >= close + ROLL_MARGIN_SECONDS) ||
                           (mode == TradeDayMode::RollAtClose && t > close);
        if (!rolls) {
            return make_trade_day(*policy, *today, *today);
        }
    }

    const auto next = next_trading_instant(calendar, t, mode, *today);
    if (!next) {
        return std::unexpected(next.error());
    }
    const auto n = calendar_local_date(calendar, *next);
    if (!n) {
        return std::unexpected(n.error());
    }
    const auto next_policy = policy_name_for(calendar, *n);
    if (!next_policy) {
        return std::unexpected(next_policy.error());
    }
    const auto next_sessions = policy_sessions(calendar, *next_policy);
    if (!next_sessions) {
        return std::unexpected(next_sessions.error());
    }
    const std::int64_t open = hhmm_to_epoch(calendar, *n, next_sessions->front().start_hhmm);
    // RollAtClose takes the next trading day at once. The other modes take it only from
    // ROLL_MARGIN_SECONDS before its first open; with a 300-second margin and a 09:00 open, that
    // is from 08:55.
    if (mode == TradeDayMode::RollAtClose || t >= open - ROLL_MARGIN_SECONDS) {
        return make_trade_day(*next_policy, *n, *today);
    }
    // Too early for the next day: the kept day g is returned under its own policy, with
    // calendar_day still the instant's local date.
    const auto kept_policy = policy_name_for(calendar, g);
    if (!kept_policy) {
        return std::unexpected(kept_policy.error());
    }
    return make_trade_day(*kept_policy, g, *today);
}

}  // namespace qel::tradetime

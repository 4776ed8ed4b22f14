/*
 * Maps an instant to the bucket of a sampling period that holds it, and lists a day's sessions as
 * millisecond intervals. bucket_of rounds the instant up to a whole second and then splits.
 * Periods under a day are cut within the session that market_status finds, and the first bucket of
 * a session reaches back to the previous session's end or the previous trade day's close. Longer
 * periods become whole UTC days ending at the trade day's date. trade_day_sessions_ms converts
 * each HHMM through the calendar's zone, while sessions_on adds plain offsets to a date's local
 * midnight.
 */
#include "tradetime/sampler.hpp"

#include "tradetime/civil.hpp"
#include "tradetime/market_status.hpp"
#include "tradetime/trade_day.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace qel::tradetime {

namespace {

constexpr std::int32_t kMonday = 1;

// Session end of the trade day before the one of status, found by stepping back whole days.
std::expected<std::int64_t, TimeError> previous_trade_day_close(const MarketCalendar& calendar, std::int64_t t_ms,
                                                                std::int32_t trade_day) {
    // Steps back one day at a time until market_status reports another trade day, taking at most
    // kTradingDaySearchDays steps.
    std::int64_t u = t_ms;
    for (std::int32_t k = 0; k < kTradingDaySearchDays; ++k) {
        u -= kMillisPerDay;
        const auto status = market_status(calendar, u, TradeDayMode::RollAtClose);
        if (!status) {
            return std::unexpected(status.error());
        }
        if (status->trade_day != trade_day) {
            // The sessions of the day found are read again from its reference instant, and the end
            // of the last listed one is returned.
            const auto sessions = trade_day_sessions_ms(calendar, status->reference_ms);
            if (!sessions) {
                return std::unexpected(sessions.error());
            }
            if (sessions->empty()) {
                return std::unexpected(TimeError(TimeErrorKind::NoSession, fmt::format("trade day {}", status->trade_day)));
            }
            return sessions->back().end_ms;
        }
    }
    return std::unexpected(TimeError(TimeErrorKind::NoTradingDay,
                                     fmt::format("none before {} within {} days", trade_day, kTradingDaySearchDays)));
}

std::expected<Bucket, TimeError> intraday_bucket(const MarketCalendar& calendar, std::int64_t t, std::int64_t period_ms) {
    const auto status = market_status(calendar, t, TradeDayMode::RollAtClose);
    if (!status) {
        return std::unexpected(status.error());
    }
    const auto sessions = trade_day_sessions_ms(calendar, status->reference_ms);
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    // A linear search: on a daylight-saving day the ends of sessions placed in local time can
    // be out of order (a time in the skipped hour maps back an hour).
    const auto it = std::find_if(sessions->begin(), sessions->end(),
                                 [t](const SessionInterval& s) { return s.end_ms >= t; });
    // Matching on end >= t puts an instant equal to a session's end into that session, so buckets
    // close on the right. No match means t lies after every session of its trade day.
    if (it == sessions->end()) {
        return std::unexpected(TimeError(TimeErrorKind::NoSession,
                                         fmt::format("{} ms on trade day {}", t, status->trade_day)));
    }
    const std::int64_t start = it->start_ms;
    const std::int64_t end = it->end_ms;
    // k = ceil((t - start) / P), also for t before the start.
    const std::int64_t k = -floor_div(start - t, period_ms);
    // Start 09:30, period 5 minutes: t 09:42 gives k 3 and the bucket 09:40 to 09:45, while t
    // 09:40 gives k 2 and 09:35 to 09:40. The end is clipped at the session end.
    if (k >= 2) {
        return Bucket{start + (k - 1) * period_ms, std::min(start + k * period_ms, end)};
    }
    // k of 1 or less means t lies in the first period or in the gap before the session; that
    // bucket starts at the previous end, so the gap is folded into it.
    const std::int64_t first_end = std::min(start + period_ms, end);
    if (it != sessions->begin()) {
        return Bucket{std::prev(it)->end_ms, first_end};
    }
    // For the day's first session, the bucket reaches back to the previous trade day's last close.
    const auto previous_close = previous_trade_day_close(calendar, t, status->trade_day);
    if (!previous_close) {
        return std::unexpected(previous_close.error());
    }
    return Bucket{*previous_close, first_end};
}

bool utc_day_trades(const MarketCalendar& calendar, const LocalDateTime& utc) {
    return utc.weekday != kSaturday && utc.weekday != kSunday &&
           !calendar.is_holiday(date_number(utc.year, utc.month, utc.day));
}

std::expected<Bucket, TimeError> whole_day_bucket(const MarketCalendar& calendar, std::int64_t t,
                                                  std::uint32_t period_seconds) {
    const auto status = market_status(calendar, t, TradeDayMode::RollAtClose);
    if (!status) {
        return std::unexpected(status.error());
    }
    const auto trade_day = split_date_number(status->trade_day);
    if (!trade_day) {
        return std::unexpected(trade_day.error());
    }
    // end is 00:00 UTC of the trade day's date, whatever the calendar's zone.
    const std::int64_t end = days_from_civil(trade_day->year, trade_day->month, trade_day->day) * kSecondsPerDay;
    // Rounded down to whole days. bucket_of sends only periods of a day or more, so 90000 s
    // becomes 86400 and period is never 0.
    const std::int64_t period = period_seconds - period_seconds % kSecondsPerDay;
    // Weekdays and holidays are judged on UTC dates here. A period of whole weeks keeps landing
    // on the same weekday, so the candidates are bounded like the other day searches.
    for (std::int64_t k = 1; k <= kTradingDaySearchDays; ++k) {
        const std::int64_t start = end - k * period;
        const auto utc = epoch_to_local(start, 0);
        if (!utc || utc->year < kMinCalendarYear || utc->year > kMaxCalendarYear) {
            return std::unexpected(TimeError(TimeErrorKind::OutOfRange, fmt::format("bucket start {} s", start)));
        }
        // With a daily period and a Monday trade day, k 1 and 2 land on Sunday and Saturday, so k
        // 3 gives Friday 00:00 UTC to Monday 00:00 UTC.
        if (utc_day_trades(calendar, *utc)) {
            return Bucket{start * 1000, end * 1000};
        }
    }
    return std::unexpected(TimeError(
        TimeErrorKind::NoTradingDay,
        fmt::format("no bucket start within {} periods before {}", kTradingDaySearchDays, status->trade_day)));
}

}  // namespace

std::expected<std::vector<SessionInterval>, TimeError> trade_day_sessions_ms(const MarketCalendar& calendar,
                                                                             std::int64_t t_ms) {
    // Always RollAtClose: an instant strictly after a day's last close gets the next trading day's
    // sessions.
    const auto day = trade_day_of(calendar, floor_div(t_ms, 1000), TradeDayMode::RollAtClose);
    if (!day) {
        return std::unexpected(day.error());
    }
    const auto sessions = policy_sessions(calendar, day->policy);
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    std::vector<SessionInterval> out;
    out.reserve(sessions->size());
    for (const TradingSession& s : *sessions) {
        // Each boundary goes through hhmm_to_epoch, so it takes the zone offset in force at its
        // own local time.
        out.push_back({hhmm_to_epoch(calendar, day->trade_day, s.start_hhmm) * 1000,
                       hhmm_to_epoch(calendar, day->trade_day, s.end_hhmm) * 1000});
    }
    return out;
}

std::expected<std::vector<SessionInterval>, TimeError> sessions_on(const MarketCalendar& calendar,
                                                                   std::int32_t date) {
    const auto civil = split_date_number(date);
    if (!civil) {
        return std::unexpected(civil.error());
    }
    // Converting the local midnight back gives its weekday and applies the bound of years 1 to
    // 9999.
    const std::int64_t midnight = local_to_epoch(civil->year, civil->month, civil->day, 0, 0, calendar.tz_hours);
    const auto local = calendar_local_time(calendar, midnight);
    if (!local) {
        return std::unexpected(local.error());
    }
    const std::int32_t weekday = local->weekday;
    if (calendar.is_holiday(date) || weekday == kSaturday || weekday == kSunday) {
        return std::vector<SessionInterval>{};
    }
    // The day before is the Friday for a Monday, else the calendar day before; a holiday there
    // outranks the Monday rule when the policy is chosen.
    const auto previous = calendar_local_date(calendar, midnight - (weekday == kMonday ? 3 : 1) * kSecondsPerDay);
    if (!previous) {
        return std::unexpected(previous.error());
    }
    const std::string_view policy = calendar.is_holiday(*previous) ? kPolicyAfterHoliday
                                    : weekday == kMonday          ? kPolicyAfterWeekend
                                                                  : kPolicyTradingPeriod;
    const auto sessions = policy_sessions(calendar, policy);
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    // Plain offsets from the local midnight: an evening session before the day is placed on the
    // evening of the calendar day before, which keeps the list in time order.
    const auto at = [&](std::int32_t hhmm) {
        // hhmm -130 splits to -1 hour and -30 minutes, which is 22:30 the evening before.
        return midnight * 1000 + std::int64_t{hhmm / 100} * 3'600'000 + std::int64_t{hhmm % 100} * 60'000;
    };
    std::vector<SessionInterval> out;
    out.reserve(sessions->size());
    for (const TradingSession& s : *sessions) {
        out.push_back({at(s.start_hhmm), at(s.end_hhmm)});
    }
    return out;
}

std::expected<Bucket, TimeError> bucket_of(const MarketCalendar& calendar, std::int64_t t_ms,
                                           std::uint32_t period_seconds) {
    if (period_seconds == 0) {
        return std::unexpected(TimeError(TimeErrorKind::ZeroGranularity, "period 0 s"));
    }
    // Round up to a whole second.
    const std::int64_t up = floor_mod(1000 - floor_mod(t_ms, 1000), 1000);
    if (t_ms > std::numeric_limits<std::int64_t>::max() - up) {
        return std::unexpected(TimeError(TimeErrorKind::OutOfRange, fmt::format("{} ms", t_ms)));
    }
    const std::int64_t t = t_ms + up;
    if (period_seconds < kSecondsPerDay) {
        return intraday_bucket(calendar, t, std::int64_t{period_seconds} * 1000);
    }
    return whole_day_bucket(calendar, t, period_seconds);
}

}  // namespace qel::tradetime

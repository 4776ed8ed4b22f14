/*
 * Finds the trade day of an instant and places the sessions of that day's policy on its date in
 * milliseconds. It then scans them in list order to tell whether the instant lies in one, or which
 * boundary it refers to.
 */
#include "tradetime/market_status.hpp"

#include "tradetime/civil.hpp"
#include "tradetime/trade_day.hpp"

namespace qel::tradetime {

std::expected<MarketStatus, TimeError> market_status(const MarketCalendar& calendar, std::int64_t t_ms,
                                                     TradeDayMode mode) {
    // trade_day_of takes whole seconds; floor_div sends -1 ms to second -1, not 0.
    const auto day = trade_day_of(calendar, floor_div(t_ms, 1000), mode);
    if (!day) {
        return std::unexpected(day.error());
    }
    const auto sessions = policy_sessions(calendar, day->policy);
    if (!sessions) {
        return std::unexpected(sessions.error());
    }
    const auto start_ms = [&](const TradingSession& s) {
        return hhmm_to_epoch(calendar, day->trade_day, s.start_hhmm) * 1000;
    };
    const auto end_ms = [&](const TradingSession& s) {
        return hhmm_to_epoch(calendar, day->trade_day, s.end_hhmm) * 1000;
    };

    MarketStatus status;
    status.open_ms = start_ms(sessions->front());
    status.close_ms = end_ms(sessions->back());
    status.trade_day = day->trade_day;
    status.calendar_day = day->calendar_day;
    // Stays in place when no session starts after t, that is, after the last session.
    status.reference_ms = status.close_ms;
    for (std::size_t i = 0; i < sessions->size(); ++i) {
        const std::int64_t start = start_ms((*sessions)[i]);
        const std::int64_t end = end_ms((*sessions)[i]);
        if (start <= t_ms && t_ms < end) {
            status.reference_ms = t_ms;
            status.in_session = true;
            break;
        }
        if (start > t_ms) {
            status.reference_ms = start;
            if (mode == TradeDayMode::RollWithGrace && i > 0) {
                const std::int64_t previous_end = end_ms((*sessions)[i - 1]);
                // Doubling t avoids halving the sum: a previous end of 11:30 and a next start of
                // 13:00 put the midpoint at 12:15, so t 12:00 refers to 11:30.
                if (start + previous_end >= 2 * t_ms) {
                    status.reference_ms = previous_end;
                }
            }
            break;
        }
    }
    return status;
}

}  // namespace qel::tradetime

#pragma once
// Whether a market is in session at an instant, and the session boundaries around it.

#include "tradetime/calendar.hpp"
#include "tradetime/time_error.hpp"

#include <cstdint>
#include <expected>

namespace qel::tradetime {

struct MarketStatus {
    std::int64_t reference_ms = 0;  // the instant when in session, else the boundary to refer to
    std::int64_t open_ms = 0;       // first session start of the trade day
    std::int64_t close_ms = 0;      // last session end of the trade day
    std::int32_t trade_day = 0;
    std::int32_t calendar_day = 0;
    bool in_session = false;
    bool operator==(const MarketStatus&) const = default;
};

// Between two sessions the reference is the next session's start; under RollWithGrace it is
// the nearer of the previous end and the next start (a tie goes to the previous end). After
// the last session it is the last end.
std::expected<MarketStatus, TimeError> market_status(const MarketCalendar& calendar, std::int64_t t_ms,
                                                     TradeDayMode mode);

}  // namespace qel::tradetime

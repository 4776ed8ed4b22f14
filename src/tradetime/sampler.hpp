#pragma once
// Concrete session intervals of a calendar and the sampling bucket of an instant. Instants are
// milliseconds since the epoch; periods are seconds.

#include "tradetime/calendar.hpp"
#include "tradetime/time_error.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace qel::tradetime {

struct SessionInterval {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const SessionInterval&) const = default;
};

// A bucket is labelled by its end: start exclusive, end inclusive, so consecutive buckets share
// their boundary.
struct Bucket {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const Bucket&) const = default;
};

// Sessions of the trade day (RollAtClose) of t, each time placed with the zone's rules.
std::expected<std::vector<SessionInterval>, TimeError> trade_day_sessions_ms(const MarketCalendar& calendar,
                                                                             std::int64_t t_ms);

// Sessions of a calendar date (YYYYMMDD), offsets added to its local midnight. Saturdays,
// Sundays and holidays have none, whatever weekend_trading says; a Monday's day before is the
// Friday.
std::expected<std::vector<SessionInterval>, TimeError> sessions_on(const MarketCalendar& calendar,
                                                                   std::int32_t date);

// Bucket of t for a period in seconds. Below one day buckets are aligned to session starts and
// cut at session ends, and a session's first bucket reaches back to the previous session's end
// (over nights, weekends and holidays). From one day up the period is whole days and the bucket
// ends at 00:00 UTC of the trade day. A period of 0 is ZeroGranularity.
std::expected<Bucket, TimeError> bucket_of(const MarketCalendar& calendar, std::int64_t t_ms,
                                           std::uint32_t period_seconds);

}  // namespace qel::tradetime

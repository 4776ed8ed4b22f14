#pragma once
// Which trading day an instant belongs to. Instants here are seconds since the epoch.

#include "tradetime/calendar.hpp"
#include "tradetime/time_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::tradetime {

struct TradeDay {
    std::string policy;             // the policy name of trade_day
    std::int32_t trade_day = 0;     // YYYYMMDD
    std::int32_t calendar_day = 0;  // YYYYMMDD, the local date of the instant
    bool operator==(const TradeDay&) const = default;
};

// Kind of the local date of t. A Saturday or Sunday takes the holiday of the Friday before, or
// under RollAtClose of the Monday after; otherwise it trades only when weekend_trading is set.
std::expected<DayKind, TimeError> day_kind(const MarketCalendar& calendar, std::int64_t t, TradeDayMode mode);

// Policy of a date (YYYYMMDD), by the kind of the day before it.
std::expected<std::string_view, TimeError> policy_name_for(const MarketCalendar& calendar, std::int32_t date);

std::expected<TradeDay, TimeError> trade_day_of(const MarketCalendar& calendar, std::int64_t t, TradeDayMode mode);

}  // namespace qel::tradetime

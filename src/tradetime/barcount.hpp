#pragma once
// Expected bar counts on a calendar, and the splitting of a long query window into sub-windows
// of a bounded expected size on trade-day edges. Times are milliseconds, granularity seconds.

#include "tradetime/calendar.hpp"
#include "tradetime/time_error.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace qel::tradetime {

inline constexpr std::int32_t TRADING_DATE_HORIZON_DAYS = 402;
inline constexpr std::int32_t PLAN_DAY_LIMIT = 20001;

// Both ends inclusive.
struct QueryWindow {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const QueryWindow&) const = default;
};

// The first trading date (Plain) after date within the horizon; past the horizon, the date
// TRADING_DATE_HORIZON_DAYS ahead whatever its kind.
std::expected<std::int32_t, TimeError> next_trading_date(const MarketCalendar& calendar, std::int32_t date);

// Trade day (RollWithGrace) of an instant in milliseconds, whole seconds taken by flooring.
std::expected<std::int32_t, TimeError> trade_day_of_ms(const MarketCalendar& calendar, std::int64_t t_ms);

// Bars of the date's sessions inside [from_ms, to_ms]. Intraday bars are aligned to session
// starts and a bar partly inside counts; bars of a day or longer count 1 per date whose
// sessions touch the window. A granularity of 0 is ZeroGranularity.
std::expected<std::uint64_t, TimeError> expected_bars_on(const MarketCalendar& calendar, std::int32_t date,
                                                         std::uint32_t granularity, std::int64_t from_ms,
                                                         std::int64_t to_ms);

// Sub-windows of [from_ms, to_ms] in time order, never empty, meeting without gap or overlap.
// Each holds at most max_bars expected bars except that a window's first day is taken whole.
// max_bars 0, or to_ms before from_ms, gives the single window; a granularity of 0 with a
// non-zero max_bars is ZeroGranularity. Walks at most PLAN_DAY_LIMIT trade days.
std::expected<std::vector<QueryWindow>, TimeError> plan_query_chunks(const MarketCalendar& calendar,
                                                                     std::uint32_t granularity, std::int64_t from_ms,
                                                                     std::int64_t to_ms, std::uint64_t max_bars);

}  // namespace qel::tradetime

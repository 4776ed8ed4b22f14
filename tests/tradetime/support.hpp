#pragma once
// Instants for the tests, built with std::chrono so that they do not lean on the code under test.

#include "tradetime/calendar.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qel::tradetime::testing {

inline std::int64_t utc_s(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    const sys_seconds t = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
    return t.time_since_epoch().count();
}

inline std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return utc_s(y, mo, d, h, mi, s) * 1000;
}

// Wall-clock time at a fixed offset east of UTC, in milliseconds.
inline std::int64_t at_offset_ms(int tz, int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return utc_ms(y, mo, d, h, mi, s) - std::int64_t{tz} * 3'600'000;
}

inline std::int64_t at_offset_s(int tz, int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return utc_s(y, mo, d, h, mi, s) - std::int64_t{tz} * 3600;
}

inline MarketCalendar make_calendar(std::vector<std::pair<std::string, std::vector<TradingSession>>> policies,
                                    std::int32_t tz_hours, std::vector<std::int32_t> holidays = {},
                                    bool weekend_trading = false) {
    std::map<std::string, std::vector<TradingSession>> by_name;
    for (auto& [name, sessions] : policies) {
        by_name.emplace(std::move(name), std::move(sessions));
    }
    return MarketCalendar::build("TEST", std::move(holidays), std::move(by_name), tz_hours, weekend_trading);
}

// Morning and afternoon sessions at UTC+8.
inline MarketCalendar two_session_calendar(std::vector<std::int32_t> holidays = {}) {
    return make_calendar({{"trading_period", {{930, 1130}, {1300, 1500}}}}, 8, std::move(holidays));
}

// Round the clock at UTC, with these holidays.
inline MarketCalendar utc_calendar(std::vector<std::int32_t> holidays = {}, bool weekend_trading = false) {
    return MarketCalendar::build("UTC24", std::move(holidays), MarketCalendar::round_the_clock("UTC24").policies, 0,
                                 weekend_trading);
}

inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A night session from 21:00 the evening before, then a day session, at UTC+8.
inline MarketCalendar night_session_calendar() {
    return make_calendar({{"trading_period", {{-300, 230}, {900, 1500}}}}, 8);
}

}  // namespace qel::tradetime::testing

#pragma once
// The error of every trading-time function. Inputs far from today, dates that are not dates,
// calendars that break their invariants and a zero granularity all end here instead of in
// overflow, division by zero or an endless day search.

#include <cstdint>
#include <string>
#include <utility>

namespace qel::tradetime {

enum class TimeErrorKind : std::uint8_t {
    OutOfRange,       // an instant or date beyond what the calendar arithmetic can hold
    InvalidDate,      // a YYYYMMDD number that is not a calendar date
    InvalidCalendar,  // no usable "trading_period" session list
    NoTradingDay,     // a day search ran past its bound
    NoSession,        // the sessions of a trade day do not reach the instant
    ZeroGranularity,  // a bar or bucket period of 0 seconds
};

class TimeError {
public:
    TimeError(TimeErrorKind kind, std::string details) : kind_(kind), details_(std::move(details)) {}

    TimeErrorKind kind() const noexcept { return kind_; }
    const std::string& details() const noexcept { return details_; }
    std::string message() const;

    bool operator==(const TimeError&) const = default;

private:
    TimeErrorKind kind_;
    std::string details_;
};

}  // namespace qel::tradetime

/*
 * Turns a TimeError into readable text. Each kind gets a fixed prefix, followed by details_ where
 * the text depends on the input. InvalidCalendar and ZeroGranularity ignore details_.
 */
#include "tradetime/time_error.hpp"

namespace qel::tradetime {

std::string TimeError::message() const {
    switch (kind_) {
    case TimeErrorKind::OutOfRange:
        return "time out of range: " + details_;
    case TimeErrorKind::InvalidDate:
        return "invalid date: " + details_;
    case TimeErrorKind::InvalidCalendar:
        return "MarketCalendar must carry a \"trading_period\" policy";
    case TimeErrorKind::NoTradingDay:
        return "no trading day found: " + details_;
    case TimeErrorKind::NoSession:
        return "no session reaches the time: " + details_;
    case TimeErrorKind::ZeroGranularity:
        return "granularity must be at least 1 second";
    }
    // Reached only when kind_ holds a value outside the listed enumerators.
    return "time error: " + details_;
}

}  // namespace qel::tradetime

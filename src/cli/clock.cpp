/*
 * Clock helpers that clamp instead of overflowing or going negative: system time before the epoch
 * reads as 0, large second counts cap at the duration's maximum, and deadlines cap at the steady
 * clock's latest time point.
 */
#include "cli/clock.hpp"

#include <algorithm>
#include <limits>

namespace qel::cli {

std::uint64_t now_unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

std::chrono::seconds clamp_seconds(std::uint64_t seconds) {
    using Rep = std::chrono::seconds::rep;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    // A count above the rep's maximum becomes that maximum instead of turning negative through the
    // signed cast.
    return std::chrono::seconds(static_cast<Rep>(std::min(seconds, kMax)));
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::seconds budget) {
    using Clock = std::chrono::steady_clock;
    // A zero or negative budget makes the deadline already due.
    if (budget <= std::chrono::seconds::zero()) return start;
    // Compared in seconds: converting a huge budget to the clock's ticks would overflow.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
    if (budget >= room) return Clock::time_point::max();
    return start + budget;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A start in the future gives a negative difference, which reads as 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace qel::cli

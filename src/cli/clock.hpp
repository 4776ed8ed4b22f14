#pragma once
// The wall clock in whole seconds, and durations and deadlines from command-line seconds that
// saturate instead of overflowing.

#include <chrono>
#include <cstdint>

namespace qel::cli {

// The wall clock in whole seconds since the Unix epoch (0 before it).
std::uint64_t now_unix_seconds();

// A count of seconds from the command line as a duration, clamped to what the duration holds.
std::chrono::seconds clamp_seconds(std::uint64_t seconds);
// start + budget, saturating at the clock's last instant: a huge budget means no practical limit.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point start,
                                                          std::chrono::seconds budget);

// Whole milliseconds since `start` on the steady clock (0 if the clock reads earlier).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace qel::cli

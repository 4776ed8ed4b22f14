#pragma once
// Small pieces the monitors share: a subtraction that clamps instead of wrapping, and a fair coin.

#include <concepts>
#include <limits>
#include <utility>

namespace qel::cli {

// a − b clamped to the range of a's type: 0 for 2 − 3 on unsigned counts, the type's maximum or
// minimum where a signed difference would overflow.
template <std::integral A, std::integral B>
constexpr A saturating_sub(A a, B b) {
    A out{};
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return std::cmp_less(b, 0) ? std::numeric_limits<A>::max() : std::numeric_limits<A>::min();
}

// A fair coin, for the waits that pick at random which ready branch to take first.
bool coin_flip();

}  // namespace qel::cli

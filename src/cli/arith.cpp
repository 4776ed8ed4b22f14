/*
 * Implements the fair coin with one generator per thread, seeded from std::random_device.
 */
#include "cli/arith.hpp"

#include <random>

namespace qel::cli {

bool coin_flip() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1U) != 0;
}

}  // namespace qel::cli

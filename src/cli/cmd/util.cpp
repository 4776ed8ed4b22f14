/*
 * Reads the system clock as whole Unix seconds, clamping times before the epoch to zero.
 */
#include "cli/cmd/util.hpp"

#include <chrono>

namespace qel::cli {

std::uint64_t now_unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

}  // namespace qel::cli

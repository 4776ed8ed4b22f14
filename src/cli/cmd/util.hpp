#pragma once
// Helpers shared by the command handlers.

#include <cstdint>

namespace qel::cli {

// The wall clock in whole seconds since the Unix epoch (0 before it).
std::uint64_t now_unix_seconds();

}  // namespace qel::cli

#pragma once
// Pieces the `query` subcommands share beside the row renderer.

#include <string>
#include <string_view>

namespace qel::cli {

// The invalid-value check of the time options: empty when the value parses.
std::string time_value_check(const std::string& value);

// Refusal of a negative --from or --to by the subcommands that do not clamp them.
inline constexpr std::string_view kNegativeWindowMessage = "--from and --to must be non-negative Unix milliseconds";

}  // namespace qel::cli

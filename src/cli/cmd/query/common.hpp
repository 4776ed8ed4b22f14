#pragma once
// Pieces the `query` subcommands share beside the row renderer.

#include <string>
#include <string_view>

namespace qel::cli {

// The invalid-value check of the time options: empty when the value parses.
std::string time_value_check(const std::string& value);

// Refusal of a negative --from or --to by the subcommands that do not clamp them.
inline constexpr std::string_view kNegativeWindowMessage = "--from and --to must be non-negative Unix milliseconds";

// Refusal of a 0/0 window by the reads that need one.
inline constexpr std::string_view kEmptyWindowMessage =
    "pass --from/--to (Unix milliseconds): a 0/0 window is the EMPTY range [0,0], not a server-chosen tail — this "
    "read would return 0 rows however much data the series holds";

}  // namespace qel::cli

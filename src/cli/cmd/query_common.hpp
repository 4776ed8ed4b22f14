#pragma once
// Pieces the `query` subcommands share beside the row renderer.

#include "cli/exit_status.hpp"

#include <string>
#include <string_view>

namespace qel::protocol {
struct ReplyHeader;
}

namespace qel::cli {

// The invalid-value check of the time options: empty when the value parses.
std::string time_value_check(const std::string& value);

// "server error{where}: status={} code={} msg={}" with details {"status", "error_code", "error_msg"},
// status and code as signed 32-bit numbers; `where` is empty or " (chunk i/n)".
ExitStatus report_server_error(bool json, std::string_view label, const protocol::ReplyHeader& header,
                               std::string_view where = {});

// Refusal of a negative --from or --to by the subcommands that do not clamp them.
inline constexpr std::string_view kNegativeWindowMessage = "--from and --to must be non-negative Unix milliseconds";

}  // namespace qel::cli

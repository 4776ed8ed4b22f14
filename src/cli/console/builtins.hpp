#pragma once
// The console's built-in words. Each takes the state and the words after the built-in word.

#include "cli/console/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

using ConsoleArgsList = std::vector<std::string>;

ExitStatus builtin_help(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_clear(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_set(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_unset(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_show(ConsoleState& state, const ConsoleArgsList& args);

// Spawns the job on `ex`.
ExitStatus builtin_bg(ConsoleState& state, const ConsoleArgsList& args, const boost::asio::any_io_executor& ex);
ExitStatus builtin_jobs(ConsoleState& state, const ConsoleArgsList& args);
boost::asio::awaitable<ExitStatus> builtin_fg(ConsoleState& state, ConsoleArgsList args);
ExitStatus builtin_kill(ConsoleState& state, const ConsoleArgsList& args);

// Exactly one decimal u32 argument, else the usage message.
std::expected<std::uint32_t, std::string> parse_job_id(std::string_view word, const ConsoleArgsList& args);

// The warning of a host override that differs from the host stored in the session file; none when
// the session cannot be read.
std::optional<std::string> cluster_mismatch_warning(std::string_view key, std::string_view value);

}  // namespace qel::cli

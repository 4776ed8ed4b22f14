#pragma once
// The console's background jobs: bg, jobs, fg, kill. Each takes the state and the words after the
// built-in word.

#include "cli/console/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qel::cli {

// Spawns the job on `ex`.
ExitStatus builtin_bg(ConsoleState& state, const ConsoleArgsList& args, const boost::asio::any_io_executor& ex);
ExitStatus builtin_jobs(ConsoleState& state, const ConsoleArgsList& args);
boost::asio::awaitable<ExitStatus> builtin_fg(ConsoleState& state, ConsoleArgsList args);
ExitStatus builtin_kill(ConsoleState& state, const ConsoleArgsList& args);

// Exactly one decimal u32 argument, else the usage message.
std::expected<std::uint32_t, std::string> parse_job_id(std::string_view word, const ConsoleArgsList& args);

}  // namespace qel::cli

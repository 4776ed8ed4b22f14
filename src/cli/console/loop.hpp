#pragma once
// The console's loops: at a prompt with a line editor and a history file, or reading standard
// input line by line (`--batch`); and the rules of what the history keeps.

#include "cli/command_table.hpp"
#include "cli/console/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace qel::cli {

inline constexpr std::size_t CONSOLE_HISTORY_MAX_ENTRIES = 1000;
inline constexpr std::size_t BATCH_READER_CAPACITY = 8192;

// Lines at the prompt until `exit`, end of input or a failure of the line editor.
boost::asio::awaitable<ExitStatus> run_console_interactive(ConsoleState& state);
// Lines of standard input until its end, or until the first failing line unless `continue_on_error`.
boost::asio::awaitable<ExitStatus> run_console_batch(ConsoleState& state, bool continue_on_error);

// QEL_CONSOLE_HISTORY, else ~/.config/qel/console_history, else none (history disabled).
std::optional<std::filesystem::path> console_history_path(const Environment& env);

// A line that carries a password, a token, a share code or link, or a URL with "user:password@";
// it is run but never stored in the history. Judged on the console's words (blank-separated when
// the quoting does not close).
bool line_carries_secret(std::string_view line);
// Whether a read line (trimmed) goes into the history: not empty, no secret, and not a line that
// fails to parse while it carries a word after an option beginning with "-p" or "--pass" (the
// parser's error would have shown it, and it may be a mistyped password) or a secret option such
// as --token-stdin (a word it refuses may be the token).
bool history_keeps_line(std::span<const CommandRow> commands, std::string_view trimmed_line);

// A failure of the console loop itself: the error envelope (status 1) or "qel-cli console: {}".
void report_console_failure(const ConsoleState& state, std::string_view message);

}  // namespace qel::cli

#pragma once
// `console`: many commands in one process, at a prompt with a line editor and history, or read from
// standard input with `--batch`.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

struct ConsoleArgs {
    bool batch = false;
    bool batch_continue_on_error = false;
    bool json = false;
    bool lock_json = false;

    static void define_options(CommandDef& cmd);
    static std::expected<ConsoleArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

inline constexpr std::size_t CONSOLE_HISTORY_MAX_ENTRIES = 1000;
inline constexpr std::size_t BATCH_READER_CAPACITY = 8192;

boost::asio::awaitable<ExitStatus> run_console(ConsoleArgs args);

// QEL_CONSOLE_HISTORY, else ~/.config/qel/console_history, else none (history disabled).
std::optional<std::filesystem::path> console_history_path();

// A line that carries a password, a token, a share code or link, or a URL with "user:password@";
// it is run but never stored in the history. Judged on the console's words (blank-separated when
// the quoting does not close).
bool line_carries_secret(std::string_view line);
// Whether a read line (trimmed) goes into the history: not empty, no secret, and not a line that
// fails to parse while it carries a word after an option beginning with "-p" or "--pass" (the
// parser's error would have shown it, and it may be a mistyped password).
bool history_keeps_line(std::string_view trimmed_line);

// A failure of the console loop itself: the error envelope (status 1) or "qel-cli console: {}".
void report_console_failure(bool json, std::string_view message);

}  // namespace qel::cli

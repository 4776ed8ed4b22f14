#pragma once
// `console`: many commands in one process, at a prompt with a line editor and history, or read from
// standard input with `--batch`. The loops and the line handling are in cli/console/.

#include "cli/cmdline.hpp"
#include "cli/context.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace qel::cli {

struct ConsoleArgs {
    bool batch = false;
    bool batch_continue_on_error = false;
    bool lock_json = false;

    static void define_options(CommandDef& cmd);
    static std::expected<ConsoleArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Runs the commands of `ctx.commands` the console offers; `--json` (the reporter's choice) or
// `--lock-json` starts it in JSON mode.
boost::asio::awaitable<ExitStatus> run_console(ConsoleArgs args, CommandContext& ctx);

}  // namespace qel::cli

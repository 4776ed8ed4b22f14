/*
 * Defines the console command's options, fills its arguments from the parsed command line, and
 * starts either the batch loop or the interactive loop on a ConsoleState built from the command
 * context. The JSON mode and its lock are set on the state before either loop runs, so the very
 * first dispatched line already sees them.
 */
#include "cli/cmd/console.hpp"

#include "cli/console/loop.hpp"
#include "cli/console/state.hpp"

namespace qel::cli {

void ConsoleArgs::define_options(CommandDef& cmd) {
    auto batch = cmd.flag("batch",
                          "Read commands from stdin, one per line. Exits on EOF or first non-zero exit code (unless "
                          "`--batch-continue-on-error` is set). Prompts are suppressed; output goes straight to "
                          "stdout/stderr per dispatched subcommand");
    // requires_option ties this flag to `--batch`: it is refused on its own.
    cmd.flag("batch_continue_on_error",
             "In `--batch` mode, keep dispatching subsequent lines after a non-zero exit code. Final process exit = "
             "last line's exit code")
        .requires_option(batch);
    cmd.flag("json",
             "Force JSON output mode at console startup (equivalent to typing `set output=json` as the first line). "
             "Useful for scripted `--batch` invocations");
    cmd.flag("lock_json",
             "Lock the output mode to JSON for the console's lifetime. Implies `--json`; in addition, `set "
             "output=text` (or any non-json value) inside the console is refused with exit 4 (`Refused`). Scripted "
             "operators rely on the output mode not changing in the middle of a batch");
}

std::expected<ConsoleArgs, FillError> ConsoleArgs::from_parsed(const ParsedCommand& parsed) {
    ConsoleArgs args;
    args.batch = parsed.flag("batch");
    args.batch_continue_on_error = parsed.flag("batch_continue_on_error");
    // The `json` flag is not stored here; run_console takes it from the reporter's mode through
    // ctx.report.json().
    args.lock_json = parsed.flag("lock_json");
    return args;
}

boost::asio::awaitable<ExitStatus> run_console(ConsoleArgs args, CommandContext& ctx) {
    ConsoleState state(ctx);
    // Locking implies JSON, so `--lock-json` turns JSON on even when the reporter is in text mode.
    state.json = ctx.report.json() || args.lock_json;
    state.lock_json = args.lock_json;
    // The batch loop's status is the command's result; the interactive loop runs only without
    // `--batch`.
    if (args.batch) co_return co_await run_console_batch(state, args.batch_continue_on_error);
    co_return co_await run_console_interactive(state);
}

}  // namespace qel::cli

#pragma once
#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

namespace qel::cli {

struct CommandContext;

// `logout` takes only `--json`.
struct LogoutArgs {
    static void define_options(CommandDef& cmd);
    static std::expected<LogoutArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Deletes the session file; succeeds whether or not there was one.
ExitStatus run_logout(LogoutArgs args, CommandContext& ctx);

}  // namespace qel::cli

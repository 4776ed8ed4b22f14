#pragma once
#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

namespace qel::cli {

struct CommandContext;

// `whoami` takes only `--json`.
struct WhoamiArgs {
    static void define_options(CommandDef& cmd);
    static std::expected<WhoamiArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Prints the stored session's summary, never the token; 2 when there is no session.
ExitStatus run_whoami(WhoamiArgs args, CommandContext& ctx);

}  // namespace qel::cli

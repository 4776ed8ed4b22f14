#pragma once
#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

namespace qel::cli {

// `logout` and `whoami` take only `--json`; one parse function builds both records.
struct LogoutArgs {
    bool json = false;
    static void define_options(CommandDef& cmd);
    static std::expected<LogoutArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct WhoamiArgs {
    bool json = false;
    static void define_options(CommandDef& cmd) { LogoutArgs::define_options(cmd); }
    static std::expected<WhoamiArgs, FillError> from_parsed(const ParsedCommand& parsed) {
        return WhoamiArgs{LogoutArgs::from_parsed(parsed)->json};
    }
};

// Deletes the session file; succeeds whether or not there was one.
ExitStatus run_logout(bool json);
// Prints the stored session's summary, never the token; 2 when there is no session.
ExitStatus run_whoami(bool json);

}  // namespace qel::cli

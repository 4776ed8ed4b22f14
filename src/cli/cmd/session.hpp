#pragma once
// `session`: the saved session profiles (list, use, current, save, remove).

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace qel::cli {

struct CommandContext;
struct Session;

struct SessionCommand {
    enum class Kind { List, Use, Current, Save, Remove };
    Kind kind = Kind::List;
    std::string name;  // Use, Save, Remove: raw; every operation sanitizes it
};

struct SessionArgs {
    SessionCommand command;

    static void define_options(CommandDef& cmd);
    static std::expected<SessionArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// {"user_id","rails_host","ws_host","token_len","minted_at_unix_seconds"}: never the token itself,
// and the hosts with their user parts shown as "***@".
nlohmann::ordered_json session_summary_json(const Session& session);

ExitStatus run_session(SessionArgs args, CommandContext& ctx);

}  // namespace qel::cli

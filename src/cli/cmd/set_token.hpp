#pragma once
// `set-token`: stores a bearer token obtained elsewhere, creating or updating the session file.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::cli {

struct CommandContext;

struct SetTokenArgs {
    std::optional<std::string> token;
    bool token_stdin = false;  // wins over `token`
    std::optional<std::uint64_t> user_id;
    std::optional<std::string> rails_host;
    std::optional<std::string> ws_host;
    bool insecure = false;

    static void define_options(CommandDef& cmd);
    static std::expected<SetTokenArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Creates the session (both hosts required) or updates the stored one; learns the user from the
// Rails API unless `user_id` is given, and keeps the active profile in step while its hosts match.
boost::asio::awaitable<ExitStatus> run_set_token(SetTokenArgs args, CommandContext& ctx);

}  // namespace qel::cli

#pragma once
#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"
#include "cli/session/hosts.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace qel::cli {

struct CommandContext;

struct LoginArgs {
    std::string username;
    std::optional<std::string> password_sha1;
    std::optional<std::string> password;
    std::string rails_host = kDefaultRailsHost;
    std::string ws_host = kDefaultWsHost;
    bool force_cluster_override = false;
    bool insecure = false;

    static void define_options(CommandDef& cmd);
    static std::expected<LoginArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Exchanges the credentials for a token and stores the session; refuses to replace a session that
// targets other hosts unless forced.
boost::asio::awaitable<ExitStatus> run_login(LoginArgs args, CommandContext& ctx);

}  // namespace qel::cli

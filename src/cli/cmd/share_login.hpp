#pragma once
// `share-login`: turns a share-logon link (or a share code and a Rails base URL) into a session
// profile, or mints a short link for a full one.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace qel::cli {

struct CommandContext;

struct ShareLoginArgs {
    std::optional<std::string> url;
    std::optional<std::string> share_code;
    std::optional<std::string> server_base_url;
    std::optional<std::string> ws_host;
    std::optional<std::string> name;
    bool no_activate = false;
    bool insecure = false;
    bool shorten = false;

    static void define_options(CommandDef& cmd);
    static std::expected<ShareLoginArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// What the link and the options say: the code to exchange, where, and the hosts to store.
struct ShareTarget {
    std::string share_code;
    std::string server_base_url;         // before normalization
    std::string server_base_url_source;  // "flag", "link" or "derived"
    std::optional<std::string> code_type;     // the link's; "activated" for a short link
    std::optional<std::string> link_ws_host;  // the link's WebSocket host value
    std::string rails_host;                   // normalized "{scheme}://{authority}{prefix}"
    std::string ws_host;
    std::string ws_host_source;  // "flag", "link" or "derived"
};

// Reads `--url` (hash-route or short link) or `--share-code` with `--server-base-url`, applies the
// overrides and derives what is missing. The error is the message to report with status 3. A link
// that carries user credentials or a control character in a host value is refused.
std::expected<ShareTarget, std::string> read_share_target(const ShareLoginArgs& args);

boost::asio::awaitable<ExitStatus> run_share_login(ShareLoginArgs args, CommandContext& ctx);

}  // namespace qel::cli

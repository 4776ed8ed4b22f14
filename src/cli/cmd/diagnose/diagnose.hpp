#pragma once
// `diagnose`: six fixed health checks of a cluster run one after the other under one wall-clock
// budget: Rails reachability, login and an authenticated read; the vantrel handshake, its schema
// catalogue and the universe revision. Each ends PASS, FAIL or SKIP; the exit status tells a
// healthy cluster (0) from a partial run (5), missing credentials (2) and a failure (1).
// Nothing is written: a login made here serves only the later steps of the same run. The steps
// and the report are in steps.hpp.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::cli {

struct CommandContext;

struct DiagnoseArgs {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> password_sha1;
    std::optional<std::string> rails_host;
    std::optional<std::string> ws_host;
    std::uint64_t timeout = 30;  // seconds, for all six steps

    static void define_options(CommandDef& cmd);
    static std::expected<DiagnoseArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_diagnose(DiagnoseArgs args, CommandContext& ctx);

}  // namespace qel::cli

#pragma once
// The top-level grammar: the global option and the subcommands in their fixed order.

#include "cli/cmd/backtest/backtest.hpp"
#include "cli/cmd/console.hpp"
#include "cli/cmd/diagnose/diagnose.hpp"
#include "cli/cmd/login.hpp"
#include "cli/cmd/logout.hpp"
#include "cli/cmd/mon/mon_command.hpp"
#include "cli/cmd/ping.hpp"
#include "cli/cmd/profile/profile.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/cmd/rails.hpp"
#include "cli/cmd/schema.hpp"
#include "cli/cmd/session.hpp"
#include "cli/cmd/set_token.hpp"
#include "cli/cmd/share_login.hpp"
#include "cli/cmd/strategy.hpp"
#include "cli/cmd/subscribe.hpp"
#include "cli/cmd/universe.hpp"
#include "cli/cmdline.hpp"

#include <memory>
#include <string>
#include <variant>

namespace qel::cli {

// The chosen subcommand with its argument record.
struct Command {
    std::variant<LoginArgs, LogoutArgs, SetTokenArgs, ShareLoginArgs, SessionArgs, WhoamiArgs, PingArgs, ConsoleArgs,
                 SchemaArgs, QueryArgs, ProfileArgs, UniverseArgs, StrategyArgs, BacktestArgs, RailsArgs,
                 DiagnoseArgs, SubscribeArgs, MonArgs>
        args;
    // The command words ("query by-code") and the leaf's --json, which the records no longer hold.
    std::string label;
    bool json = false;

    // Adds the subcommands, in help order, to the root definition.
    static void define_subcommands(CommandDef& root);
    static std::expected<Command, FillError> from_parsed(const ParsedCommand& root);
};

struct Cli {
    std::string log_level = "warn";
    Command command;

    static inline const std::vector<std::string> kLogLevels = {"off", "error", "warn", "info", "debug", "trace"};

    // The complete command definition; `long_help` selects the long texts shown by `--help`.
    static std::unique_ptr<Grammar> define_command(bool long_help);
    static std::expected<Cli, FillError> from_parsed(const ParsedCommand& root);
};

}  // namespace qel::cli

#pragma once
// `strategy`: strategy instances and their operation logs from the vantrel service.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qel::cli {

struct CommandContext;

namespace strategy {

// Every filter is optional on the server: empty texts and zeros disable it.
struct ListArgs {
    std::optional<std::string> uuid;
    std::optional<std::string> strategy_uuid;
    std::int32_t backtest_id = 0;
    std::int32_t strategy_status = 0;
    std::int32_t page = 1;
    std::int32_t page_size = 100;

    static void define_options(CommandDef& cmd);
    static std::expected<ListArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct LogArgs {
    std::string uuid;

    static void define_options(CommandDef& cmd);
    static std::expected<LogArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

}  // namespace strategy

struct GetArgs {
    std::string uuid;

    static void define_options(CommandDef& cmd);
    static std::expected<GetArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

using StrategyCommand = std::variant<strategy::ListArgs, GetArgs, strategy::LogArgs>;

struct StrategyArgs {
    StrategyCommand command;

    static void define_options(CommandDef& cmd);
    static std::expected<StrategyArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_strategy(StrategyArgs args, CommandContext& ctx);

}  // namespace qel::cli

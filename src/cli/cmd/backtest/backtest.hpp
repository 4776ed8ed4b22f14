#pragma once
// `backtest`: the backtest catalogue (Rails) and a backtest session's workers, logs, files,
// relation graph and profiling URL, and the calculation service's summary (vantrel).

#include "cli/cmd/backtest_monitor/args.hpp"
#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::cli {

struct CommandContext;

namespace backtest {

// Rows shown by a bare `backtest list`, which reads only the first page of the regular catalogue.
inline constexpr std::size_t DEFAULT_LIST_LIMIT = 50;

// With a session id: the worker processes of that session. Without: the catalogue.
struct ListArgs {
    std::optional<std::uint32_t> session_id;
    std::uint64_t cols = 0;
    std::optional<std::string> name;
    // The catalogue_scope group: at most one of the three.
    bool deployed = false;
    bool regular = false;
    bool all = false;
    std::uint32_t page_size = 200;
    std::optional<std::uint64_t> limit;
    bool live = false;
    std::optional<std::string> state;  // checked by the handler

    static void define_options(CommandDef& cmd);
    static std::expected<ListArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct LogArgs {
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;
    std::uint64_t host_id = 0;
    std::string log_name;
    std::uint64_t lines = 100;
    std::uint8_t forever = 0;  // accepted, but the one-shot request always carries 0

    static void define_options(CommandDef& cmd);
    static std::expected<LogArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

}  // namespace backtest

struct RelationArgs {
    std::uint64_t session_id = 0;
    std::int32_t ns = 0;
    std::int32_t meta_id = 0;
    std::uint32_t revision = 0;
    std::string name;

    static void define_options(CommandDef& cmd);
    static std::expected<RelationArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct InfoArgs {
    static void define_options(CommandDef& cmd);
    static std::expected<InfoArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct ProfUrlArgs {
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;

    static void define_options(CommandDef& cmd);
    static std::expected<ProfUrlArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct DownloadArgs {
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;
    std::string log_name;

    static void define_options(CommandDef& cmd);
    static std::expected<DownloadArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// The chosen subcommand with its record.
struct BacktestCommand
    : std::variant<backtest::ListArgs, backtest::LogArgs, RelationArgs, InfoArgs, ProfUrlArgs, DownloadArgs,
                   MonitorArgs> {
    using variant::variant;

    // Declares the subcommands in help order, with the catalogue_scope group.
    static void define_subcommands(CommandDef& cmd);
};

struct BacktestArgs {
    BacktestCommand command;

    static void define_options(CommandDef& cmd);
    static std::expected<BacktestArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_backtest(BacktestArgs args, CommandContext& ctx);

// `backtest list`, both modes.
boost::asio::awaitable<ExitStatus> run_backtest_list(backtest::ListArgs args, CommandContext& ctx);

}  // namespace qel::cli

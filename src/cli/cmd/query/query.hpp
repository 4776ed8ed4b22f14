#pragma once
// `query`: historical rows and order history from the vantrel service.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qel::cli {

struct CommandContext;
class Reporter;

struct ByCodeArgs {
    std::string market_code;
    std::vector<std::string> field;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::uint32_t granularity = 86400;
    std::string qualified_name = "SampleQuote";
    std::string namespace_name = "global";
    std::optional<std::uint32_t> revision;

    static void define_options(CommandDef& cmd);
    static std::expected<ByCodeArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// One series over a required window, read in sub-windows of at most max_bars expected bars.
struct ByTimeRangeArgs {
    std::string market_code;
    std::vector<std::string> field;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::uint32_t granularity = 86400;
    std::string qualified_name = "SampleQuote";
    std::string namespace_name = "global";
    std::optional<std::uint32_t> revision;
    std::uint64_t max_bars = 0;  // 0: one read

    static void define_options(CommandDef& cmd);
    static std::expected<ByTimeRangeArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Order or transaction history of an account.
struct OrdersArgs {
    std::optional<std::string> account_uuid;
    std::optional<std::string> secondary_uuid;
    std::string category = "strategy";  // strategy, physical, virtual, basket
    std::string fetch_type = "order";   // order, transaction (the option is --type)
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<std::string> field;

    static void define_options(CommandDef& cmd);
    static std::expected<OrdersArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct QueryArgs {
    std::variant<ByCodeArgs, ByTimeRangeArgs, OrdersArgs> command;

    static void define_options(CommandDef& cmd);
    static std::expected<QueryArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

boost::asio::awaitable<ExitStatus> run_query(QueryArgs args, CommandContext& ctx);
boost::asio::awaitable<ExitStatus> run_by_time_range(ByTimeRangeArgs args, CommandContext& ctx);
boost::asio::awaitable<ExitStatus> run_orders(OrdersArgs args, CommandContext& ctx);

// Splits at the first '/'; both parts must be non-empty. The error is the message to report.
std::expected<std::pair<std::string, std::string>, std::string> split_market_code(std::string_view arg);
// The same, its error reported as a usage error with {"market_code": arg} as details.
std::expected<std::pair<std::string, std::string>, ExitStatus> split_market_code(const Reporter& report,
                                                                                std::string_view arg);
// "ns::name" overrides the namespace; otherwise both are returned unchanged.
std::pair<std::string, std::string> resolve_qualified_name(std::string namespace_name, std::string qualified_name);

}  // namespace qel::cli

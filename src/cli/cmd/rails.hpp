/*
 * Each `rails` word parses into its own record, and every record has the same three members: a
 * static define_options, a static from_parsed and a const query_pairs giving the request's
 * parameters as ordered name/value pairs. RailsArgs keeps the chosen record in the RailsCommand
 * variant, so one function, run_rails, takes every word. NoOptionRailsArgs gives these three
 * members to the words whose requests carry no parameters. The three paged listings share
 * PagedListArgs and differ only in the page size their constructors set. encode_market_list is
 * declared here for the `--markets` text of the market-history word.
 */
#pragma once
// `rails WORD`: the read-only Rails admin endpoints. Each word has its argument record (its own
// options; the `--json` flag is defined for every one by RailsArgs) and one row of the endpoint
// table in rails.cpp, run by one common frame.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::cli {

// Only ever used by reference in this header, so a forward declaration is enough.
struct CommandContext;

using RailsQueryPairs = std::vector<std::pair<std::string, std::string>>;

// Records without options of their own.
template <class Self>
struct NoOptionRailsArgs {
    // Registers nothing, so such a word accepts only what RailsArgs itself defines.
    static void define_options(CommandDef&) {}
    // Ignores the parsed command and cannot fail. The template parameter exists so that this can
    // return the derived type, default-constructed.
    static std::expected<Self, FillError> from_parsed(const ParsedCommand&) { return Self{}; }
    // An empty list: the request goes out with no query parameters.
    RailsQueryPairs query_pairs() const { return {}; }
};

// Each of these empty records is its own type only so the variant can tell the words apart; all of
// them inherit the same three members unchanged.
struct MeArgs : NoOptionRailsArgs<MeArgs> {};
struct MarketsArgs : NoOptionRailsArgs<MarketsArgs> {};
struct AccountsArgs : NoOptionRailsArgs<AccountsArgs> {};
struct TradeAccountsArgs : NoOptionRailsArgs<TradeAccountsArgs> {};
struct MarketsListArgs : NoOptionRailsArgs<MarketsListArgs> {};
struct BrokersArgs : NoOptionRailsArgs<BrokersArgs> {};
struct AccountsQueryArgs : NoOptionRailsArgs<AccountsQueryArgs> {};
struct UniverseRevArgs : NoOptionRailsArgs<UniverseRevArgs> {};
struct MeRailsArgs : NoOptionRailsArgs<MeRailsArgs> {};
struct FormulasArgs : NoOptionRailsArgs<FormulasArgs> {};
struct AppsArgs : NoOptionRailsArgs<AppsArgs> {};
struct AppDetailsArgs : NoOptionRailsArgs<AppDetailsArgs> {};
struct OrgsArgs : NoOptionRailsArgs<OrgsArgs> {};
struct SettingsArgs : NoOptionRailsArgs<SettingsArgs> {};
struct TimezonesArgs : NoOptionRailsArgs<TimezonesArgs> {};
struct SubscriptionBalanceArgs : NoOptionRailsArgs<SubscriptionBalanceArgs> {};

struct UsersArgs {
    // Unset when the option is absent, which std::optional keeps distinct from an empty pattern.
    std::optional<std::string> pattern;
    static void define_options(CommandDef& cmd);
    static std::expected<UsersArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

// The three paged listings: without `page` the whole listing is swept.
struct PagedListArgs {
    std::optional<std::uint32_t> page;
    // Zero is only the base value. Each derived record sets its own size in its constructor: 500
    // for source codes and 200 for each backtest listing.
    std::uint32_t page_size = 0;
    std::optional<std::string> name;
    // "page", "page_size", then "name" when given; `page` must be set.
    RailsQueryPairs query_pairs() const;
};

struct SourceCodesArgs : PagedListArgs {
    // page_size belongs to the base, so it cannot appear in this constructor's initializer list
    // and is assigned in the body instead.
    SourceCodesArgs() { page_size = 500; }
    static void define_options(CommandDef& cmd);
    static std::expected<SourceCodesArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct BacktestsListArgs : PagedListArgs {
    BacktestsListArgs() { page_size = 200; }
    static void define_options(CommandDef& cmd);
    static std::expected<BacktestsListArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct DeployedBacktestsArgs : PagedListArgs {
    DeployedBacktestsArgs() { page_size = 200; }
    static void define_options(CommandDef& cmd);
    static std::expected<DeployedBacktestsArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

struct SourceCodeGetArgs {
    std::string id;
    static void define_options(CommandDef& cmd);
    static std::expected<SourceCodeGetArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct BacktestLogArgs {
    std::string session_id;
    std::optional<std::uint32_t> n;
    static void define_options(CommandDef& cmd);
    static std::expected<BacktestLogArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct MarketHistoryInfoArgs {
    // Holds the comma-separated text as typed; encode_market_list gives the JSON array form the
    // request sends.
    std::string markets;
    std::string trade_day;
    static void define_options(CommandDef& cmd);
    static std::expected<MarketHistoryInfoArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct MarketVersionArgs {
    std::optional<std::string> pellan;
    static void define_options(CommandDef& cmd);
    static std::expected<MarketVersionArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct CommoditiesArgs {
    std::optional<std::string> market;
    static void define_options(CommandDef& cmd);
    static std::expected<CommoditiesArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct FuturesArgs {
    std::string market;
    std::optional<std::string> commodity;
    std::optional<std::string> query;
    static void define_options(CommandDef& cmd);
    static std::expected<FuturesArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct ReadConfigArgs {
    std::string section;
    static void define_options(CommandDef& cmd);
    static std::expected<ReadConfigArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct IndicatorTreeArgs {
    std::optional<std::string> name;
    std::optional<std::string> display_name;
    // Both page sizes here are kept as text, unlike the numeric page_size of PagedListArgs.
    std::optional<std::string> indicator_page_size;
    std::optional<std::string> backtest_page_size;
    static void define_options(CommandDef& cmd);
    static std::expected<IndicatorTreeArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

struct MasterStructuresArgs {
    std::optional<std::string> seq;
    static void define_options(CommandDef& cmd);
    static std::expected<MasterStructuresArgs, FillError> from_parsed(const ParsedCommand& parsed);
    RailsQueryPairs query_pairs() const;
};

// The 29 words in table order.
using RailsCommand =
    std::variant<MeArgs, MarketsArgs, AccountsArgs, TradeAccountsArgs, MarketsListArgs, BrokersArgs,
                 AccountsQueryArgs, UniverseRevArgs, UsersArgs, MeRailsArgs, SourceCodesArgs, SourceCodeGetArgs,
                 BacktestsListArgs, DeployedBacktestsArgs, BacktestLogArgs, FormulasArgs, AppsArgs, AppDetailsArgs,
                 OrgsArgs, MarketHistoryInfoArgs, MarketVersionArgs, SettingsArgs, TimezonesArgs, CommoditiesArgs,
                 FuturesArgs, ReadConfigArgs, IndicatorTreeArgs, SubscriptionBalanceArgs, MasterStructuresArgs>;

struct RailsArgs {
    // Holds exactly one word's record. Its alternative index follows the table order noted on
    // RailsCommand.
    RailsCommand command;

    static void define_options(CommandDef& cmd);
    static std::expected<RailsArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// args is taken by value so it lives in the coroutine frame across suspensions; ctx is a reference
// and must outlive the coroutine.
boost::asio::awaitable<ExitStatus> run_rails(RailsArgs args, CommandContext& ctx);

// `--markets` as the request sends it: the comma-separated codes trimmed of Unicode white space,
// empty pieces dropped, as a compact JSON array of strings.
std::string encode_market_list(std::string_view markets);

}  // namespace qel::cli

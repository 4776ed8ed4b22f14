/*
 * Runs the rails subcommand family. Each word is one HTTP GET endpoint, described by a row of
 * kEndpoints whose position equals the index of the matching RailsCommand alternative. The grammar
 * and the filling are both generated from that variant: one subcommand per alternative, and the
 * parsed word finds the typed record to fill. At run time the record picks either one GET with its
 * query pairs or, for a paged listing with no page given, a sweep of every page. Answers either
 * pass through as JSON or are redacted and drawn as text by the row's render function.
 */
#include "cli/cmd/rails.hpp"

#include "cli/context.hpp"
#include "cli/render/rails_output.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/peer_text.hpp"
#include "protocol/rails.hpp"
#include "text/control_chars.hpp"
#include "text/trim.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>

namespace qel::cli {

namespace {

using Render = void (*)(RailsText& out, const Json& answer);

// One row of the endpoint table. Every request is a GET with the token and the record's pairs;
// the client's named wrappers (user_me, query_users, source_code_query, the backtest pages) are
// this same GET followed by the status check.
struct RailsEndpoint {
    // The subcommand name, also compared with the parsed subcommand in RailsArgs::from_parsed to
    // find the row.
    std::string_view word;
    std::string_view description;
    std::string_view path;
    // Read only on the single-GET path in run_endpoint. Sweeps go through sweep_pages and never
    // consult it.
    bool check_status;
    std::string_view sweep_member;  // paged listings only: the member holding the records
    // Used only for text output, after secret members are redacted. The JSON path never calls it.
    Render render;
};

// In the order of the RailsCommand alternatives.
constexpr RailsEndpoint kEndpoints[] = {
    {"me", "GET /user/me: the session's user (ids, account, permissions count)", "/user/me", true, "",
     render_user_listing},
    {"markets", "GET /market_info/market_infos: markets and their data models", "/market_info/market_infos", true, "",
     render_markets_and_models},
    {"accounts", "GET /account/account_tree: brokers and their accounts", "/account/account_tree", true, "",
     render_account_tree},
    {"trade-accounts", "GET /api/query_trade_accounts: trade accounts with their brokers", "/api/query_trade_accounts",
     true, "", render_trade_accounts},
    {"markets-list", "GET /api/query_markets: the market list", "/api/query_markets", true, "",
     [](RailsText& out, const Json& a) {
         // print_record_table gets the member holding the records and the columns to show, in
         // display order.
         print_record_table(out, a, "markets", {"id", "code", "name", "country", "default_currency"});
     }},
    {"brokers", "GET /api/query_broker_companies: broker companies", "/api/query_broker_companies", true, "",
     [](RailsText& out, const Json& a) { print_record_table(out, a, "brokers", {"id", "name"}); }},
    {"accounts-query", "GET /api/cmd_ar_account_query: accounts", "/api/cmd_ar_account_query", true, "",
     [](RailsText& out, const Json& a) {
         print_record_table(out, a, "accounts", {"id", "broker_uuid", "code", "name"});
     }},
    {"universe-rev", "GET /api/cmd_ar_universe_rev: universe revisions per record kind", "/api/cmd_ar_universe_rev",
     true, "", render_revision_listing},
    {"users", "GET /api/cmd_ar_query_users: users, optionally filtered", "/api/cmd_ar_query_users", true, "",
     [](RailsText& out, const Json& a) {
         print_record_table(out, a, "users", {"id", "account", "uuid", "firstname", "lastname", "email"});
     }},
    {"me-rails", "GET /api/cmd_ar_me: the token's user as the admin API sees it", "/api/cmd_ar_me", true, "",
     render_me_listing},
    {"source-codes", "GET /api/cmd_ar_source_code_query2: source codes, one page or every page",
     "/api/cmd_ar_source_code_query2", true, "source_codes",
     [](RailsText& out, const Json& a) {
         print_record_table(out, a, "source_codes", {"id", "name", "category", "deployed", "deployed_backtest_id"});
     }},
    {"source-code-get", "GET /api/cmd_ar_source_code_code_query: one source code's code, ui and uo",
     "/api/cmd_ar_source_code_code_query", true, "", render_source_sections},
    {"backtests-list", "GET /api/cmd_ar_query_backtest: the backtest catalogue, one page or every page",
     "/api/cmd_ar_query_backtest", true, "backtests",
     [](RailsText& out, const Json& a) {
         print_record_table(out, a, "backtests", {"id", "name", "category", "back_test_state", "source_code_id"});
     }},
    {"deployed-backtests", "GET /api/cmd_ar_query_deployed_backtest: deployed backtests, one page or every page",
     "/api/cmd_ar_query_deployed_backtest", true, "backtests",
     [](RailsText& out, const Json& a) {
         print_record_table(out, a, "backtests", {"id", "name", "category", "source_code_id"});
     }},
    {"backtest-log", "GET /api/cmd_ar_query_backtest_log: a backtest session's log lines",
     "/api/cmd_ar_query_backtest_log", true, "", render_log_lines},
    {"formulas", "GET /api/cmd_ar_query_formula: formulas", "/api/cmd_ar_query_formula", true, "",
     [](RailsText& out, const Json& a) {
         print_record_table(out, a, "formulas", {"id", "name", "language_id", "private"});
     }},
    {"apps", "GET /api/cmd_ar_query_app: apps", "/api/cmd_ar_query_app", true, "",
     [](RailsText& out, const Json& a) { print_record_table(out, a, "apps", {"id", "name", "url", "icon_url"}); }},
    {"app-details", "GET /api/cmd_ar_query_app_details: app fields", "/api/cmd_ar_query_app_details", true, "",
     [](RailsText& out, const Json& a) {
         // This endpoint's records sit under a member named res rather than one named after their
         // kind.
         print_record_table(out, a, "res", {"id", "app_id", "name", "field_type"});
     }},
    {"orgs", "GET /api/cmd_ar_query_orgnizations: organisations", "/api/cmd_ar_query_orgnizations", true, "",
     [](RailsText& out, const Json& a) { print_record_table(out, a, "res", {"id", "name"}); }},
    {"market-history-info", "GET /api/cmd_dr_query_market_history_info: markets' history on one trade day",
     "/api/cmd_dr_query_market_history_info", true, "", render_market_sections},
    {"market-version", "GET /api/cmd_dr_query_market_version: market data versions",
     "/api/cmd_dr_query_market_version", true, "",
     [](RailsText& out, const Json& a) { print_record_table(out, a, "markets", {"market", "version", "revision"}); }},
    {"settings", "GET /settings/query: platform settings", "/settings/query", true, "", render_settings_listing},
    {"timezones", "GET /market_info/timezones: time zones", "/market_info/timezones", true, "",
     [](RailsText& out, const Json& a) { print_record_table(out, a, "records", {"offset", "name"}); }},
    {"commodities", "GET /market_info/list_commodities: commodities, optionally of one market",
     "/market_info/list_commodities", true, "", render_commodity_table},
    {"futures", "GET /market_info/list_futures: futures of one market", "/market_info/list_futures", true, "",
     [](RailsText& out, const Json& a) { print_record_table(out, a, "records", {"code", "name"}); }},
    {"read-config", "GET /api/cmd_ar_read_config: one config section's property", "/api/cmd_ar_read_config", true, "",
     render_property_line},
    {"indicator-tree", "GET /indicator/query_indicator_tree: indicator categories", "/indicator/query_indicator_tree",
     true, "", render_category_table},
    {"subscription-balance", "GET /subscription/cmd_er_query_balance: the subscription balance",
     "/subscription/cmd_er_query_balance", true, "", render_balance_line},
    // Any 2xx JSON answer is shown, whatever its "status" says.
    {"master-structures", "GET /master/structures: master structures and pellans", "/master/structures", false, "",
     render_structure_listing},
};
// A variant alternative added without a table row, or a row without an alternative, fails to
// compile. It cannot catch a row placed in the wrong position.
static_assert(std::size(kEndpoints) == std::variant_size_v<RailsCommand>);

// An absent optional adds no pair at all, so the server sees the parameter as missing rather than
// empty.
void add_text(RailsQueryPairs& pairs, const char* key, const std::optional<std::string>& value) {
    if (value) pairs.emplace_back(key, *value);
}

// The narrowing cast keeps the low 32 bits. The options read through it are declared U32.
std::optional<std::uint32_t> optional_u32(const ParsedCommand& parsed, std::string_view field) {
    auto v = parsed.u64(field);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Declares the three options every paged listing shares. Only the help texts and the default page
// size differ between listings.
void define_paged(CommandDef& cmd, const char* page_help, const char* default_size, const char* size_help,
                  const char* name_help) {
    cmd.integer("page", IntKind::U32, page_help);
    cmd.integer("page_size", IntKind::U32, size_help).default_value(default_size);
    cmd.text("name", name_help);
}

// Fills the members that PagedListArgs provides. page_size is assigned only when the parser yields
// a value, otherwise the record keeps its own initial value.
template <class Record>
std::expected<Record, FillError> fill_paged(const ParsedCommand& parsed) {
    Record args;
    args.page = optional_u32(parsed, "page");
    if (auto size = optional_u32(parsed, "page_size")) args.page_size = *size;
    args.name = parsed.text("name");
    return args;
}

// Shared by backtests-list and deployed-backtests, which differ only in endpoint and columns.
constexpr const char* kBacktestPageHelp = "0-based page to fetch. Omit to sweep EVERY page (the default)";
constexpr const char* kBacktestSizeHelp = "Rows per page (also the sweep's page size)";
constexpr const char* kBacktestNameHelp = "Server-side DERIVED-name filter (glob), forwarded as `&name=`";

}  // namespace

// ---- records ----

void UsersArgs::define_options(CommandDef& cmd) {
    cmd.text("pattern",
             "Optional substring pattern to filter users by account / name. Forwards to the Rails endpoint's "
             "`pattern` query param");
}

std::expected<UsersArgs, FillError> UsersArgs::from_parsed(const ParsedCommand& parsed) {
    UsersArgs args;
    args.pattern = parsed.text("pattern");
    return args;
}

// Every query_pairs builds the pairs sent with the single GET. Sweeps build their own query in
// request_of and never call these.
RailsQueryPairs UsersArgs::query_pairs() const {
    RailsQueryPairs pairs;
    add_text(pairs, "pattern", pattern);
    return pairs;
}

// request_of calls this only when a page was given. page_size is always included, and name only
// when set.
RailsQueryPairs PagedListArgs::query_pairs() const {
    RailsQueryPairs pairs;
    pairs.emplace_back("page", std::to_string(page.value_or(0)));
    pairs.emplace_back("page_size", std::to_string(page_size));
    add_text(pairs, "name", name);
    return pairs;
}

void SourceCodesArgs::define_options(CommandDef& cmd) {
    // Source codes default to 500 rows per page and the backtest listings to 200.
    define_paged(cmd, "0-based page to fetch. Omit to sweep EVERY page", "500",
                 "Rows per page, always sent (the server reads an absent value as zero rows)",
                 "Server-side name filter (glob), forwarded as `&name=`");
}

std::expected<SourceCodesArgs, FillError> SourceCodesArgs::from_parsed(const ParsedCommand& parsed) {
    return fill_paged<SourceCodesArgs>(parsed);
}

void BacktestsListArgs::define_options(CommandDef& cmd) {
    define_paged(cmd, kBacktestPageHelp, "200", kBacktestSizeHelp, kBacktestNameHelp);
}

std::expected<BacktestsListArgs, FillError> BacktestsListArgs::from_parsed(const ParsedCommand& parsed) {
    return fill_paged<BacktestsListArgs>(parsed);
}

void DeployedBacktestsArgs::define_options(CommandDef& cmd) {
    define_paged(cmd, kBacktestPageHelp, "200", kBacktestSizeHelp, kBacktestNameHelp);
}

std::expected<DeployedBacktestsArgs, FillError> DeployedBacktestsArgs::from_parsed(const ParsedCommand& parsed) {
    return fill_paged<DeployedBacktestsArgs>(parsed);
}

void SourceCodeGetArgs::define_options(CommandDef& cmd) {
    // The id is kept as text, so it is sent as typed with no numeric check here.
    cmd.text("id", "Source-code record id (numeric). REQUIRED").required();
}

std::expected<SourceCodeGetArgs, FillError> SourceCodeGetArgs::from_parsed(const ParsedCommand& parsed) {
    SourceCodeGetArgs args;
    auto id = parsed.required_text("id");
    if (!id) return std::unexpected(id.error());
    args.id = std::move(*id);
    return args;
}

// id is required, so this pair is always present.
RailsQueryPairs SourceCodeGetArgs::query_pairs() const { return {{"id", id}}; }

void BacktestLogArgs::define_options(CommandDef& cmd) {
    cmd.text("session_id", "Backtest session id (e.g. `S123`). REQUIRED").required();
    cmd.integer("n", IntKind::U32, "Optional max number of log lines to return");
}

std::expected<BacktestLogArgs, FillError> BacktestLogArgs::from_parsed(const ParsedCommand& parsed) {
    BacktestLogArgs args;
    auto session_id = parsed.required_text("session_id");
    if (!session_id) return std::unexpected(session_id.error());
    args.session_id = std::move(*session_id);
    args.n = optional_u32(parsed, "n");
    return args;
}

RailsQueryPairs BacktestLogArgs::query_pairs() const {
    // session_id always leads, and n follows only when given.
    RailsQueryPairs pairs{{"session_id", session_id}};
    if (n) pairs.emplace_back("n", std::to_string(*n));
    return pairs;
}

void MarketHistoryInfoArgs::define_options(CommandDef& cmd) {
    // The comma-separated text is stored as typed and turned into a JSON array only in
    // query_pairs.
    cmd.text("markets", "Comma-separated market codes (e.g. `SHFE,SSE`), sent as a JSON array. REQUIRED").required();
    // Kept as typed, with no check of the YYYY-MM-DD form here.
    cmd.text("trade_day", "Trade day in `YYYY-MM-DD` form. REQUIRED").required();
}

std::expected<MarketHistoryInfoArgs, FillError> MarketHistoryInfoArgs::from_parsed(const ParsedCommand& parsed) {
    MarketHistoryInfoArgs args;
    auto markets = parsed.required_text("markets");
    if (!markets) return std::unexpected(markets.error());
    auto trade_day = parsed.required_text("trade_day");
    if (!trade_day) return std::unexpected(trade_day.error());
    args.markets = std::move(*markets);
    args.trade_day = std::move(*trade_day);
    return args;
}

RailsQueryPairs MarketHistoryInfoArgs::query_pairs() const {
    // The market list travels as one pair whose value is JSON array text.
    return {{"markets", encode_market_list(markets)}, {"trade_day", trade_day}};
}

void MarketVersionArgs::define_options(CommandDef& cmd) {
    cmd.text("pellan", "Optional pellan filter (e.g. `quote`)");
}

std::expected<MarketVersionArgs, FillError> MarketVersionArgs::from_parsed(const ParsedCommand& parsed) {
    MarketVersionArgs args;
    args.pellan = parsed.text("pellan");
    return args;
}

RailsQueryPairs MarketVersionArgs::query_pairs() const {
    RailsQueryPairs pairs;
    add_text(pairs, "pellan", pellan);
    return pairs;
}

void CommoditiesArgs::define_options(CommandDef& cmd) {
    cmd.text("market", "Optional market filter (e.g. `SHFE`)");
}

std::expected<CommoditiesArgs, FillError> CommoditiesArgs::from_parsed(const ParsedCommand& parsed) {
    CommoditiesArgs args;
    args.market = parsed.text("market");
    return args;
}

RailsQueryPairs CommoditiesArgs::query_pairs() const {
    RailsQueryPairs pairs;
    add_text(pairs, "market", market);
    return pairs;
}

void FuturesArgs::define_options(CommandDef& cmd) {
    cmd.text("market", "Market code (e.g. `SHFE`). REQUIRED").required();
    cmd.text("commodity", "Optional commodity filter (e.g. `cu`)");
    cmd.text("query", "Optional substring filter forwarded to the Rails endpoint's `query` param");
}

std::expected<FuturesArgs, FillError> FuturesArgs::from_parsed(const ParsedCommand& parsed) {
    FuturesArgs args;
    auto market = parsed.required_text("market");
    if (!market) return std::unexpected(market.error());
    args.market = std::move(*market);
    args.commodity = parsed.text("commodity");
    args.query = parsed.text("query");
    return args;
}

RailsQueryPairs FuturesArgs::query_pairs() const {
    RailsQueryPairs pairs{{"market", market}};
    add_text(pairs, "commodity", commodity);
    add_text(pairs, "query", query);
    return pairs;
}

void ReadConfigArgs::define_options(CommandDef& cmd) {
    cmd.text("section", "Config section name. REQUIRED").required();
}

std::expected<ReadConfigArgs, FillError> ReadConfigArgs::from_parsed(const ParsedCommand& parsed) {
    ReadConfigArgs args;
    auto section = parsed.required_text("section");
    if (!section) return std::unexpected(section.error());
    args.section = std::move(*section);
    return args;
}

RailsQueryPairs ReadConfigArgs::query_pairs() const { return {{"section", section}}; }

void IndicatorTreeArgs::define_options(CommandDef& cmd) {
    cmd.text("name", "Optional indicator-name substring filter");
    cmd.text("display_name", "Optional display-name substring filter");
    // These two are declared as text rather than integers, so they are forwarded exactly as typed
    // with no range check.
    cmd.text("indicator_page_size", "Optional per-indicator page size override (forwarded verbatim)");
    cmd.text("backtest_page_size", "Optional per-backtest page size override (forwarded verbatim)");
}

std::expected<IndicatorTreeArgs, FillError> IndicatorTreeArgs::from_parsed(const ParsedCommand& parsed) {
    IndicatorTreeArgs args;
    args.name = parsed.text("name");
    args.display_name = parsed.text("display_name");
    args.indicator_page_size = parsed.text("indicator_page_size");
    args.backtest_page_size = parsed.text("backtest_page_size");
    return args;
}

RailsQueryPairs IndicatorTreeArgs::query_pairs() const {
    RailsQueryPairs pairs;
    add_text(pairs, "name", name);
    add_text(pairs, "display_name", display_name);
    add_text(pairs, "indicator_page_size", indicator_page_size);
    add_text(pairs, "backtest_page_size", backtest_page_size);
    return pairs;
}

void MasterStructuresArgs::define_options(CommandDef& cmd) {
    // Sent only when given, as the seq pair.
    cmd.text("seq",
             "Optional sequence number the server echoes back. Useful when polling — operators can diff successive "
             "`seq` values to detect topology shifts");
}

std::expected<MasterStructuresArgs, FillError> MasterStructuresArgs::from_parsed(const ParsedCommand& parsed) {
    MasterStructuresArgs args;
    args.seq = parsed.text("seq");
    return args;
}

RailsQueryPairs MasterStructuresArgs::query_pairs() const {
    RailsQueryPairs pairs;
    add_text(pairs, "seq", seq);
    return pairs;
}

// ---- market list ----

std::string encode_market_list(std::string_view markets) {
    // Splits on commas, trims white space from each piece and drops empty pieces. So " SHFE,
    // ,SSE," becomes ["SHFE","SSE"], and an empty input gives [].
    Json codes = Json::array();
    for (std::size_t start = 0;;) {
        const auto comma = markets.find(',', start);
        // With no further comma the last piece runs to the end, since npos as a substr length
        // means the rest of the view.
        const auto length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
        const auto piece = text::trim_white_space(markets.substr(start, length));
        if (!piece.empty()) codes.push_back(std::string(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return dump_json(codes);
}

// ---- grammar ----

namespace {

template <class Record>
void define_word(CommandDef& cmd, const RailsEndpoint& row) {
    // Name and help come from the table row, and the options come from the record type. Only the
    // `me` word gets help text for --json.
    CommandDef sub = cmd.subcommand(row.word, row.description);
    Record::define_options(sub);
    sub.flag("json", row.word == "me" ? kJsonHelp : "");
}

// Pairs the Ith variant type with kEndpoints[I] for every index. This is where table order must
// match variant order.
template <std::size_t... I>
void define_words(CommandDef& cmd, std::index_sequence<I...>) {
    (define_word<std::variant_alternative_t<I, RailsCommand>>(cmd, kEndpoints[I]), ...);
}

using Fill = std::expected<RailsCommand, FillError> (*)(const ParsedCommand&);

template <class Record>
std::expected<RailsCommand, FillError> fill_word(const ParsedCommand& parsed) {
    auto record = Record::from_parsed(parsed);
    if (!record) return std::unexpected(record.error());
    // Constructs the exact alternative through in_place_type, so the variant's index is that of
    // the record's own type.
    return RailsCommand(std::in_place_type<Record>, std::move(*record));
}

template <std::size_t... I>
constexpr std::array<Fill, sizeof...(I)> fillers(std::index_sequence<I...>) {
    return {&fill_word<std::variant_alternative_t<I, RailsCommand>>...};
}

constexpr auto kWordIndexes = std::make_index_sequence<std::variant_size_v<RailsCommand>>();

}  // namespace

void RailsArgs::define_options(CommandDef& cmd) { define_words(cmd, kWordIndexes); }

// The word is found by linear search of the table, and the matching index picks the filler. A word
// not in the table gives an unknown-subcommand error.
std::expected<RailsArgs, FillError> RailsArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.required_subcommand();
    if (!sub) return std::unexpected(sub.error());
    static constexpr auto kFill = fillers(kWordIndexes);
    for (std::size_t i = 0; i < std::size(kEndpoints); ++i) {
        if (kEndpoints[i].word != sub->first) continue;
        auto command = kFill[i](sub->second);
        if (!command) return std::unexpected(command.error());
        return RailsArgs{std::move(*command)};
    }
    return std::unexpected(unknown_subcommand(sub->first));
}

// ---- the common frame ----

namespace {

// What one run sends: the pairs of a single GET, or the listing to sweep.
struct EndpointRequest {
    RailsQueryPairs pairs;
    // Set only for a paged record with no page, and then pairs stay empty.
    std::optional<protocol::PagedQuery> sweep;
};

template <class Record>
EndpointRequest request_of(const Record& args, const RailsEndpoint& row) {
    EndpointRequest request;
    // The if constexpr spares non-paged records from needing page members. A paged record with a
    // page falls through to query_pairs like any other.
    if constexpr (std::is_base_of_v<PagedListArgs, Record>) {
        if (!args.page) {
            protocol::PagedQuery query;
            query.path = std::string(row.path);
            // The sweep carries the page size and name filter but no page number.
            query.page_size = args.page_size;
            query.name = args.name;
            request.sweep = std::move(query);
            return request;
        }
    }
    request.pairs = args.query_pairs();
    return request;
}

// Fetches every page through sweep_pages, collecting the records under the row's sweep_member. A
// sweep that stops early still prints what it collected and exits Ok. In text mode a warning
// naming the stop page, the record count and the last error goes to the error stream.
boost::asio::awaitable<ExitStatus> run_sweep(const RailsEndpoint& row, CommandContext& ctx,
                                             const protocol::RailsClient& client, protocol::PagedQuery query) {
    auto swept = co_await client.sweep_pages(std::move(query), std::string(row.sweep_member));
    if (!swept) co_return report_rails_error(ctx.report, swept.error());

    // The client has already hidden the session token in every error text.
    std::string warning;
    if (!swept->complete) {
        // Missing stop page or error text fall back to 0 and empty. Control characters in the
        // server's text are escaped before printing.
        warning = fmt::format("# WARNING: sweep stopped at page {} after {} records: {}\n",
                              swept->stopped_at_page.value_or(0), swept->records.size(),
                              text::escape_control_chars(swept->last_error_brief.value_or("")));
    }
    // In JSON mode the warning text built above is not written.
    if (ctx.report.json()) {
        print_paged_records_envelope(ctx.out, *swept, row.sweep_member);
        co_return ExitStatus::Ok;
    }
    Json data = paged_records_json(std::move(*swept), row.sweep_member);
    // Redaction applies to the text path only.
    redact_secret_member_values(data);
    RailsText out(ctx.out);
    row.render(out, data);
    out.flush();
    // The warning is written after the table has been flushed, so it follows the output.
    ctx.err.write(warning);
    co_return ExitStatus::Ok;
}

// A session and a built client are needed before anything is sent. The run then either hands off
// to run_sweep or performs one GET with the record's pairs.
boost::asio::awaitable<ExitStatus> run_endpoint(const RailsEndpoint& row, EndpointRequest request,
                                                CommandContext& ctx) {
    auto session = require_session(ctx);
    if (!session) co_return session.error();
    auto client = build_rails_client(ctx, *session);
    if (!client) co_return client.error();

    if (request.sweep) co_return co_await run_sweep(row, ctx, *client, std::move(*request.sweep));

    std::string path(row.path);
    auto response = co_await client->get_with_query(std::move(path), std::move(request.pairs));
    if (!response) co_return report_rails_error(ctx.report, response.error());
    // Rows with check_status false skip this, so any answer that reached here is rendered whatever
    // its status member holds.
    if (row.check_status) {
        auto ok = protocol::check_rails_status(*response);
        if (!ok) co_return report_rails_error(ctx.report, ok.error());
    }
    if (ctx.report.json()) {
        // The JSON answer is handed whole to the report rather than rendered.
        ctx.report.ok(std::move(response->json));
        co_return ExitStatus::Ok;
    }
    redact_secret_member_values(response->json);
    RailsText out(ctx.out);
    row.render(out, response->json);
    out.flush();
    co_return ExitStatus::Ok;
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_rails(RailsArgs args, CommandContext& ctx) {
    // The variant's active index selects the table row, and std::visit builds the request from the
    // concrete record type. Both rely on table order matching variant order.
    const RailsEndpoint& row = kEndpoints[args.command.index()];
    EndpointRequest request = std::visit([&row](const auto& record) { return request_of(record, row); }, args.command);
    co_return co_await run_endpoint(row, std::move(request), ctx);
}

}  // namespace qel::cli

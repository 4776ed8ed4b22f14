/*
 * Builds the `query` command: it declares the options of its three subcommands, turns a parsed
 * command line into a QueryArgs variant, and runs the by-code read. Setup calls define_options.
 * Next, from_parsed picks the subcommand by name and fills the matching args struct. Finally,
 * run_query dispatches on the variant's index to one coroutine per subcommand. run_by_code splits
 * MARKET/CODE, connects a session, resolves the namespace, refuses a 0/0 window, sends one
 * request, and renders the returned rows. The header exposes split_market_code and
 * resolve_qualified_name for other callers.
 */
#include "cli/cmd/query/query.hpp"

#include "cli/cmd/query/common.hpp"
#include "cli/context.hpp"
#include "cli/render/query_rows.hpp"
#include "cli/render/time_values.hpp"
#include "cli/reply.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/session/connect.hpp"
#include "client/ws_client.hpp"
#include "protocol/messages.hpp"
#include "protocol/peer_text.hpp"
#include "text/json_string.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

// --from and --to default to "0", so parsing succeeds without them. The rule that both be given is
// enforced only at run time, by the 0/0 check in run_by_code.
void ByCodeArgs::define_options(CommandDef& cmd) {
    cmd.positional("market_code", "`MARKET/CODE` — e.g. `NYMEX/CL<00>` or `SSE/600000`").required();
    cmd.repeated("field",
                 "Field name to fetch. Repeatable. Empty list (no `--field` passed) → server returns all fields of the "
                 "qualified-name");
    cmd.text("from",
             "`from_time_tag` — Unix milliseconds (UTC epoch × 1000), integer. REQUIRED together with `--to`: the "
             "server has NO default-tail behaviour for a by-code read — it fetches exactly the window it is given, so "
             "`--from 0 --to 0` is the EMPTY range `[0, 0]` and returns zero rows on a series with years of data")
        .check(time_value_check)
        .default_value("0");
    cmd.text("to",
             "`to_time_tag` — Unix milliseconds (UTC epoch × 1000), integer. REQUIRED together with `--from` (see "
             "`--from`)")
        .check(time_value_check)
        .default_value("0");
    // The 86400 (one day) default appears here, in the ByCodeArgs member initializer and in
    // from_parsed; the three must be changed together.
    cmd.integer("granularity", IntKind::U32, "Bar granularity in seconds. Default `86400` (daily)")
        .default_value("86400");
    cmd.text("qualified_name",
             "Qualified-name (a.k.a. table name) — e.g. `SampleQuote` or the full `global::SampleQuote` form (the "
             "`namespace::` prefix is auto-split, overriding `--namespace`). Default is `SampleQuote` (matches the "
             "daily-quotes example bin)")
        .default_value("SampleQuote");
    cmd.text("namespace", "Namespace — empty string = global. Default `global`").default_value("global");
    // No default is declared, so from_parsed leaves revision as nullopt unless the option is
    // given.
    cmd.integer("revision", IntKind::U32, "Override the catalog-derived revision (rarely needed)");
    cmd.flag("json", kJsonHelp);
}

// market_code is only checked for presence here; its MARKET/CODE shape is checked later in
// run_by_code.
std::expected<ByCodeArgs, FillError> ByCodeArgs::from_parsed(const ParsedCommand& parsed) {
    ByCodeArgs args;
    auto market_code = parsed.required_text("market_code");
    if (!market_code) return std::unexpected(market_code.error());
    args.market_code = std::move(*market_code);
    args.field = parsed.repeated("field");
    for (auto [name, target] : {std::pair{"from", &args.from}, std::pair{"to", &args.to}}) {
        auto ms = parse_time_value(parsed.text(name).value_or("0"));
        if (!ms) return std::unexpected(FillError{ms.error().message()});
        *target = *ms;
    }
    args.granularity = static_cast<std::uint32_t>(parsed.u64("granularity").value_or(86400));
    args.qualified_name = parsed.text("qualified_name").value_or("SampleQuote");
    args.namespace_name = parsed.text("namespace").value_or("global");
    // The u64 value is narrowed to uint32; the option is declared as IntKind::U32.
    if (auto rev = parsed.u64("revision")) args.revision = static_cast<std::uint32_t>(*rev);
    return args;
}

// The names registered here must match the strings from_parsed compares against, or a subcommand
// becomes unreachable.
void QueryArgs::define_options(CommandDef& cmd) {
    CommandDef by_code = cmd.subcommand(
        "by-code",
        "Query historical rows by `MARKET/CODE` over a time range. `--from`/`--to` are Unix ms and BOTH are required "
        "— there is no server-side default tail (see `by-code --help`)");
    ByCodeArgs::define_options(by_code);
    CommandDef by_time_range = cmd.subcommand(
        "by-time-range",
        "Query historical rows by `MARKET/CODE` over a required time range. `--from` and `--to` are both required");
    ByTimeRangeArgs::define_options(by_time_range);
    CommandDef orders = cmd.subcommand("orders",
                                       "Query order history. All filters are optional; with none, the server returns "
                                       "recent orders across all accessible accounts");
    OrdersArgs::define_options(orders);
}

// Each branch builds one variant alternative. run_query's switch depends on the variant's
// declaration order: index 0 is by-code, 1 is by-time-range and 2 is orders.
std::expected<QueryArgs, FillError> QueryArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.required_subcommand();
    if (!sub) return std::unexpected(sub.error());
    if (sub->first == "by-code") {
        auto args = ByCodeArgs::from_parsed(sub->second);
        if (!args) return std::unexpected(args.error());
        return QueryArgs{std::move(*args)};
    }
    if (sub->first == "by-time-range") {
        auto args = ByTimeRangeArgs::from_parsed(sub->second);
        if (!args) return std::unexpected(args.error());
        return QueryArgs{std::move(*args)};
    }
    if (sub->first == "orders") {
        auto args = OrdersArgs::from_parsed(sub->second);
        if (!args) return std::unexpected(args.error());
        return QueryArgs{std::move(*args)};
    }
    // A subcommand name that no branch knows becomes an unknown_subcommand error.
    return std::unexpected(unknown_subcommand(sub->first));
}

// Uses the first '/', so "NYMEX/CL/X" gives ("NYMEX", "CL/X"). "/CL", "NYMEX/" and "NYMEX" are all
// refused.
std::expected<std::pair<std::string, std::string>, std::string> split_market_code(std::string_view arg) {
    auto slash = arg.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == arg.size()) {
        return std::unexpected(fmt::format("expected MARKET/CODE (e.g. NYMEX/CL<00>), got: '{}'", text::cut_quoted_input(arg)));
    }
    return std::pair{std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

// The details object carries the raw argument, while the message quotes it through
// cut_quoted_input.
std::expected<std::pair<std::string, std::string>, ExitStatus> split_market_code(const Reporter& report,
                                                                                std::string_view arg) {
    auto split = split_market_code(arg);
    if (split) return std::move(*split);
    Json details = Json::object();
    details["market_code"] = arg;
    return std::unexpected(report.error(ExitStatus::Usage, split.error(), std::move(details)));
}

// Only the first "::" splits. "global::SampleQuote" gives ("global", "SampleQuote"), "a::b::c"
// gives ("a", "b::c") and "::X" gives an empty namespace.
std::pair<std::string, std::string> resolve_qualified_name(std::string namespace_name, std::string qualified_name) {
    auto sep = qualified_name.find("::");
    if (sep == std::string::npos) return {std::move(namespace_name), std::move(qualified_name)};
    return {qualified_name.substr(0, sep), qualified_name.substr(sep + 2)};
}


namespace {

boost::asio::awaitable<ExitStatus> run_by_code(ByCodeArgs args, CommandContext& ctx) {
    auto split = split_market_code(ctx.report, args.market_code);
    if (!split) co_return split.error();
    auto [market, code] = std::move(*split);

    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto [ns, name] = resolve_qualified_name(args.namespace_name, args.qualified_name);
    // Only the exact pair 0/0 is refused. A single zero bound, as in --from 0 --to 1700000000000,
    // passes.
    if (args.from == 0 && args.to == 0) {
        co_return ctx.report.error(ExitStatus::Usage, kEmptyWindowMessage);
    }

    protocol::WsQueryByCodeRequest request;
    request.namespace_name = ns;
    request.qualified_name = name;
    // An absent --revision is sent as -1.
    request.revision = args.revision ? static_cast<std::int32_t>(*args.revision) : -1;
    request.market = market;
    request.code = code;
    // Negative bounds are clamped to 0 before the unsigned cast, so --from -5 --to 1000 is sent as
    // [0, 1000].
    request.from_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(args.from, 0));
    request.to_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(args.to, 0));
    request.granularity = args.granularity;
    // The help text says an empty list makes the server return every field of the qualified name.
    request.fields = args.field;

    auto reply = co_await client->query_by_code(std::move(request));
    if (auto refused = reply_refused(ctx.report, reply, true)) co_return *refused;

    // The renderer receives the resolved namespace and the code part of MARKET/CODE, not the raw
    // --namespace value.
    render_query_rows(ctx.out, ctx.err, ctx.report.json(), ns, code, reply->reply_list, reply->rows,
                      &client->catalog());
    co_return ExitStatus::Ok;
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_query(QueryArgs args, CommandContext& ctx) {
    // One coroutine per subcommand, awaited through a plain switch: no lambda outlives this frame.
    switch (args.command.index()) {
    case 0:
        co_return co_await run_by_code(std::get<ByCodeArgs>(std::move(args.command)), ctx);
    case 1:
        co_return co_await run_by_time_range(std::get<ByTimeRangeArgs>(std::move(args.command)), ctx);
    default:
        // Index 2 (orders) takes this branch, as does any other index.
        co_return co_await run_orders(std::get<OrdersArgs>(std::move(args.command)), ctx);
    }
}

}  // namespace qel::cli

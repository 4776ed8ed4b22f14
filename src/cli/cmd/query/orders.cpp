// `query orders`: the order or transaction history of an account.

#include "cli/cmd/query/common.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/context.hpp"
#include "cli/render/query_rows.hpp"
#include "cli/render/time_values.hpp"
#include "cli/reply.hpp"
#include "cli/json_envelope.hpp"
#include "cli/session/connect.hpp"
#include "client/ws_client.hpp"
#include "protocol/messages.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <optional>

namespace qel::cli {

namespace {

// Maps the --category text to the protocol enum by exact match, so "Strategy" or any other text
// yields nullopt, which run_orders reports as a usage error.
std::optional<protocol::AccountCategory> category_code(std::string_view text) {
    if (text == "strategy") return protocol::AccountCategory::Strategy;
    if (text == "physical") return protocol::AccountCategory::Physical;
    if (text == "virtual") return protocol::AccountCategory::Virtual;
    if (text == "basket") return protocol::AccountCategory::Basket;
    return std::nullopt;
}

// Same exact-match mapping for --type: only "order" and "transaction" give a value.
std::optional<protocol::OrderFetchType> fetch_type_code(std::string_view text) {
    if (text == "order") return protocol::OrderFetchType::Order;
    if (text == "transaction") return protocol::OrderFetchType::Transaction;
    return std::nullopt;
}

}  // namespace

// Both time options default to "0" and pass through time_value_check, so unparsable text is
// refused at parse time. A 0/0 window is accepted for this subcommand, and run_orders never checks
// for it.
void OrdersArgs::define_options(CommandDef& cmd) {
    cmd.text("account_uuid",
             "Account UUID filter, of the kind `--category` names (default `strategy`: a strategy's uuid). Empty = "
             "no filter");
    cmd.text("secondary_uuid", "Sub-account UUID filter (empty = no filter)");
    cmd.text("category", "Category of `--account-uuid`. Default `strategy`")
        .choices({"strategy", "physical", "virtual", "basket"})
        .default_value("strategy");
    cmd.text("type", "Order vs transaction rows. Default `order`")
        .choices({"order", "transaction"})
        .default_value("order")
        .value_name("FETCH_TYPE");
    cmd.text("from", "`from_time_tag` — Unix milliseconds (UTC epoch × 1000), integer. Default `0`")
        .check(time_value_check)
        .default_value("0");
    cmd.text("to", "`to_time_tag` — Unix milliseconds (UTC epoch × 1000), integer. Default `0`")
        .check(time_value_check)
        .default_value("0");
    cmd.repeated("field", "Fields to fetch. Empty = server picks the default");
    cmd.flag("json", "");
}

// The value_or fallbacks repeat the declared defaults, so a ParsedCommand lacking an option still
// yields a valid record.
std::expected<OrdersArgs, FillError> OrdersArgs::from_parsed(const ParsedCommand& parsed) {
    OrdersArgs args;
    // Stays nullopt when the option is absent; run_orders then sends an empty string, which the
    // help text calls no filter.
    args.account_uuid = parsed.text("account_uuid");
    args.secondary_uuid = parsed.text("secondary_uuid");
    args.category = parsed.text("category").value_or("strategy");
    args.fetch_type = parsed.text("type").value_or("order");
    // Parses --from and then --to with the same parser. The first failure stops filling and its
    // message becomes the FillError, so --to is not examined once --from fails.
    for (auto [name, target] : {std::pair{"from", &args.from}, std::pair{"to", &args.to}}) {
        auto ms = parse_time_value(parsed.text(name).value_or("0"));
        if (!ms) return std::unexpected(FillError{ms.error().message()});
        *target = *ms;
    }
    args.field = parsed.repeated("field");
    return args;
}

boost::asio::awaitable<ExitStatus> run_orders(OrdersArgs args, CommandContext& ctx) {
    // Negative bounds are refused before any connection is opened, because the later cast to
    // uint64 would otherwise turn -1 into 18446744073709551615.
    if (args.from < 0 || args.to < 0) co_return ctx.report.error(ExitStatus::Usage, kNegativeWindowMessage);

    auto client = co_await connect_session_ws(ctx);
    // A failed connection carries the ExitStatus to return, so it is passed on unchanged.
    if (!client) co_return client.error();

    // The parser admits only the listed values; records built elsewhere (the console) are checked here.
    auto category = category_code(args.category);
    if (!category) {
        co_return ctx.report.error(ExitStatus::Usage, fmt::format("unknown category: {}", text::cut_quoted_input(args.category)));
    }
    auto fetch_type = fetch_type_code(args.fetch_type);
    if (!fetch_type) {
        co_return ctx.report.error(ExitStatus::Usage, fmt::format("unknown type: {}", text::cut_quoted_input(args.fetch_type)));
    }

    // Every field comes from a checked value: both enums were validated above, and the uint64
    // casts keep the number because negatives were already rejected.
    protocol::WsQueryOrdersRequest request;
    request.fetch_type = *fetch_type;
    request.account_uuid = args.account_uuid.value_or("");
    request.secondary_uuid = args.secondary_uuid.value_or("");
    request.category = *category;
    request.from_time_tag = static_cast<std::uint64_t>(args.from);
    request.to_time_tag = static_cast<std::uint64_t>(args.to);
    request.fields = std::move(args.field);

    // A non-empty result from reply_refused ends the command with that status. Only otherwise is
    // reply dereferenced for its rows.
    auto reply = co_await client->query_orders(std::move(request));
    if (auto refused = reply_refused(ctx.report, reply, true)) co_return *refused;

    // An empty namespace and no code are passed, since the request names no series. The session's
    // catalog is handed to the renderer with the rows.
    render_query_rows(ctx.out, ctx.err, ctx.report.json(), "", std::nullopt, reply->reply_list, reply->rows,
                      &client->catalog());
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

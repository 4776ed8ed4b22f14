/*
 * Implements the strategy command with its list, get and log subcommands, each answered over the
 * session's WebSocket connection. from_parsed reads the subcommand word and stores the matching
 * args record in StrategyArgs, and run_strategy dispatches on the alternative it holds. list sends
 * the filters as given, get queries by uuid and demands exactly one row, and log fetches an
 * instance's operation log. Each one prints either a tab-separated table or a JSON envelope.
 */
#include "cli/cmd/strategy.hpp"

#include "cli/context.hpp"
#include "cli/session/connect.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/reply.hpp"
#include "client/ws_client.hpp"
#include "protocol/backtest_messages.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

namespace qel::cli {

namespace {

constexpr const char* kNoUuid = "UUID positional argument is required";

// An option with no value yields the fallback, which matches the option's declared default.
std::int32_t i32_of(const ParsedCommand& parsed, std::string_view field, std::int32_t fallback) {
    return static_cast<std::int32_t>(parsed.i64(field).value_or(fallback));
}

// Fails with the parser's own error when the positional is absent.
std::expected<std::string, FillError> uuid_of(const ParsedCommand& parsed) { return parsed.required_text("uuid"); }

}  // namespace

void strategy::ListArgs::define_options(CommandDef& cmd) {
    cmd.text("uuid", "Instance-uuid filter (empty = no filter). Wire field `uuid`");
    cmd.text("strategy_uuid", "Strategy-uuid filter (empty = no filter). Wire field `strategy_uuid`");
    // The defaults given here agree with the fallbacks ListArgs::from_parsed uses, so the result
    // is the same whichever one applies.
    cmd.integer("backtest_id", IntKind::I32, "Backtest-id filter (`0` = no filter). Wire field `backtest_id`")
        .default_value("0");
    cmd.integer("strategy_status", IntKind::I32,
                "Strategy-status filter (`0` = no filter; server-specific semantics). Wire field `strategy_status`")
        .default_value("0");
    cmd.integer("page", IntKind::I32, "1-based page number. Wire field `page`. Default `1`").default_value("1");
    cmd.integer("page_size", IntKind::I32, "Entries per page. Wire field `page_size`. Default `100`")
        .default_value("100");
    cmd.flag("json", kJsonHelp);
}

std::expected<strategy::ListArgs, FillError> strategy::ListArgs::from_parsed(const ParsedCommand& parsed) {
    ListArgs args;
    args.uuid = parsed.text("uuid");
    args.strategy_uuid = parsed.text("strategy_uuid");
    args.backtest_id = i32_of(parsed, "backtest_id", 0);
    args.strategy_status = i32_of(parsed, "strategy_status", 0);
    args.page = i32_of(parsed, "page", 1);
    args.page_size = i32_of(parsed, "page_size", 100);
    return args;
}

void GetArgs::define_options(CommandDef& cmd) {
    cmd.positional("uuid", "Strategy-instance uuid (positional, required)").required();
    cmd.flag("json", kJsonHelp);
}

std::expected<GetArgs, FillError> GetArgs::from_parsed(const ParsedCommand& parsed) {
    auto uuid = uuid_of(parsed);
    if (!uuid) return std::unexpected(uuid.error());
    return GetArgs{std::move(*uuid)};
}

void strategy::LogArgs::define_options(CommandDef& cmd) {
    cmd.positional("uuid",
                   "Strategy-instance uuid (positional, required). Wire field `uuid` on "
                   "`WsQueryStrategyInstanceLogRequest`")
        .required();
    cmd.flag("json", kJsonHelp);
}

std::expected<strategy::LogArgs, FillError> strategy::LogArgs::from_parsed(const ParsedCommand& parsed) {
    auto uuid = uuid_of(parsed);
    if (!uuid) return std::unexpected(uuid.error());
    return LogArgs{std::move(*uuid)};
}

void StrategyArgs::define_options(CommandDef& cmd) {
    CommandDef list = cmd.subcommand(
        "list", "List strategy instances. All filters are optional; empty / zero values disable the filter on the server");
    strategy::ListArgs::define_options(list);
    CommandDef get = cmd.subcommand("get",
                                    "Fetch a single strategy instance by uuid. Convenience wrapper around `list --uuid "
                                    "UUID`. Errors if 0 or >1 rows return");
    GetArgs::define_options(get);
    CommandDef log = cmd.subcommand("log", "Fetch the operation log for a strategy instance by uuid");
    strategy::LogArgs::define_options(log);
}

std::expected<StrategyArgs, FillError> StrategyArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.required_subcommand();
    if (!sub) return std::unexpected(sub.error());
    const auto& [word, view] = *sub;
    // Forwards a subcommand's fill error unchanged; otherwise it moves the record into the
    // StrategyArgs variant.
    auto wrap = [](auto record) -> std::expected<StrategyArgs, FillError> {
        if (!record) return std::unexpected(record.error());
        return StrategyArgs{std::move(*record)};
    };
    if (word == "list") return wrap(strategy::ListArgs::from_parsed(view));
    if (word == "get") return wrap(GetArgs::from_parsed(view));
    if (word == "log") return wrap(strategy::LogArgs::from_parsed(view));
    // Any word other than the three defined subcommands is reported through unknown_subcommand.
    return std::unexpected(unknown_subcommand(word));
}

namespace {

// The count is emitted next to the array so a reader need not measure the list itself.
Json instances_json(const std::vector<protocol::StrategyInstanceRecord>& instances) {
    Json list = Json::array();
    for (const auto& x : instances) {
        Json obj = Json::object();
        obj["uuid"] = x.uuid;
        obj["strategy_uuid"] = x.strategy_uuid;
        obj["backtest_id"] = x.backtest_id;
        obj["status"] = x.status;
        list.push_back(std::move(obj));
    }
    Json data = Json::object();
    data["instance_count"] = instances.size();
    data["instances"] = std::move(list);
    return data;
}

std::string instances_text(const Sink& sink, const std::vector<protocol::StrategyInstanceRecord>& instances) {
    // The header row starts with '#'. Text fields pass through sink.field, while the numeric
    // fields are printed raw.
    std::string out = "# uuid\tstrategy_uuid\tbacktest_id\tstatus\n";
    for (const auto& x : instances) {
        out += fmt::format("{}\t{}\t{}\t{}\n", sink.field(x.uuid), sink.field(x.strategy_uuid), x.backtest_id,
                           x.status);
    }
    return out;
}

// The output of `list` and `get`: a tab-separated table, or one envelope with "instance_count"
// and "instances".
ExitStatus print_instances(CommandContext& ctx, const std::vector<protocol::StrategyInstanceRecord>& instances) {
    return print_result(
        ctx, [&] { return instances_json(instances); }, [&] { return instances_text(ctx.out, instances); });
}

boost::asio::awaitable<ExitStatus> run_strategy_list(strategy::ListArgs args, CommandContext& ctx) {
    // A failed connection has already been reported, and its status is returned as it is.
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    protocol::WsQueryStrategyInstanceRequest request;
    // An absent filter is sent as an empty string, which the option help describes as no filter.
    request.uuid = args.uuid.value_or("");
    request.strategy_uuid = args.strategy_uuid.value_or("");
    request.backtest_id = static_cast<std::uint32_t>(args.backtest_id);
    request.strategy_status = static_cast<std::uint32_t>(args.strategy_status);
    request.page = static_cast<std::uint32_t>(args.page);
    request.page_size = static_cast<std::uint32_t>(args.page_size);
    auto reply = co_await client->query_strategy_instances(std::move(request));
    if (auto refused = reply_refused(ctx.report, reply, true)) co_return *refused;
    co_return print_instances(ctx, reply->instances);
}

boost::asio::awaitable<ExitStatus> run_get(GetArgs args, CommandContext& ctx) {
    // An empty uuid is refused before connecting, because the server would read it as no filter
    // and return every instance.
    if (args.uuid.empty()) co_return ctx.report.error(ExitStatus::Usage, kNoUuid);
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    // A page large enough that a second match is seen, whatever the list defaults are.
    protocol::WsQueryStrategyInstanceRequest request;
    request.uuid = args.uuid;
    request.page = 1;
    // Asking for a large page on the first request lets a duplicate match show up, instead of
    // being hidden on a later page.
    request.page_size = 1000;
    auto reply = co_await client->query_strategy_instances(std::move(request));
    if (auto refused = reply_refused(ctx.report, reply, false)) co_return *refused;

    // Both the zero case and the many case fail with details carrying the uuid; the uuid quoted in
    // the message is cut by cut_quoted_input.
    const auto count = reply->instances.size();
    if (count == 0) {
        Json details = Json::object();
        details["uuid"] = args.uuid;
        co_return ctx.report.error(ExitStatus::Failure, fmt::format("no strategy instance found for uuid '{}'", text::cut_quoted_input(args.uuid)),
                                   std::move(details));
    }
    if (count > 1) {
        Json details = Json::object();
        details["uuid"] = args.uuid;
        details["count"] = count;
        co_return ctx.report.error(
            ExitStatus::Failure,
            fmt::format("expected exactly 1 strategy instance for uuid '{}', got {}", text::cut_quoted_input(args.uuid), count),
            std::move(details));
    }
    co_return print_instances(ctx, reply->instances);
}

boost::asio::awaitable<ExitStatus> run_log(strategy::LogArgs args, CommandContext& ctx) {
    if (args.uuid.empty()) co_return ctx.report.error(ExitStatus::Usage, kNoUuid);
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    // The log request carries only the uuid; it has no paging or filters.
    auto reply = co_await client->query_strategy_instance_log(args.uuid);
    co_return report_reply(
        ctx, reply, false,
        [&](const protocol::WsQueryStrategyInstanceLogReply& x) {
            Json entries = Json::array();
            for (const auto& e : x.entries) {
                Json obj = Json::object();
                obj["created_at"] = e.created_at;
                obj["operation"] = e.operation;
                obj["operator_id"] = e.operator_id;
                // JSON output carries the archive itself, while the text table below shows only
                // its size in bytes.
                obj["archive"] = e.archive;
                entries.push_back(std::move(obj));
            }
            Json data = Json::object();
            data["uuid"] = args.uuid;
            data["entry_count"] = x.entries.size();
            data["entries"] = std::move(entries);
            return data;
        },
        [&](const protocol::WsQueryStrategyInstanceLogReply& x) {
            std::string out = "# created_at\toperation\toperator_id\tarchive_bytes\n";
            for (const auto& e : x.entries) {
                out += fmt::format("{}\t{}\t{}\t{}\n", ctx.out.field(e.created_at), e.operation, e.operator_id,
                                   e.archive.size());
            }
            return out;
        });
}

}  // namespace

// Tries list, then get, and otherwise takes log, since from_parsed only ever builds one of these
// three.
boost::asio::awaitable<ExitStatus> run_strategy(StrategyArgs args, CommandContext& ctx) {
    if (auto* list = std::get_if<strategy::ListArgs>(&args.command)) {
        co_return co_await run_strategy_list(std::move(*list), ctx);
    }
    if (auto* get = std::get_if<GetArgs>(&args.command)) co_return co_await run_get(std::move(*get), ctx);
    co_return co_await run_log(std::move(std::get<strategy::LogArgs>(args.command)), ctx);
}

}  // namespace qel::cli

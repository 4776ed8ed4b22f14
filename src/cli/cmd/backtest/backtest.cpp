/*
 * Declares the backtest command's subcommands and their options, turns a parsed command line into
 * one typed record per subcommand, and runs the subcommands that send a single request.
 * BacktestCommand::define_subcommands registers each subcommand word and lets that record's
 * define_options add its options. BacktestArgs::from_parsed reads the chosen word, calls the
 * matching record's from_parsed, and stores the result in the BacktestCommand variant.
 * run_backtest then dispatches on which alternative the variant holds. The log, relation, info,
 * prof-url and download handlers each open a session WebSocket client, send one request, and pass
 * the reply to report_reply with a JSON builder and a text builder; list and monitor go to their
 * own handlers.
 */
#include "cli/cmd/backtest/backtest.hpp"

#include "cli/cmd/backtest_monitor/monitor_command.hpp"
#include "cli/context.hpp"
#include "cli/session/connect.hpp"
#include "cli/clock.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/reply.hpp"
#include "client/ws_client.hpp"
#include "protocol/backtest_messages.hpp"

#include <fmt/format.h>

namespace qel::cli {

namespace {

// Shared session_id help for log, prof-url and download. log writes its own worker_no help, so
// kWorkerNoHelp serves only prof-url and download.
constexpr const char* kSessionIdHelp = "Backtest session id. Wire field `session_id`. REQUIRED";
constexpr const char* kWorkerNoHelp = "Worker process number. Wire field `worker_no`. REQUIRED";

// Reads an optional unsigned option, using fallback when it is absent, then converts with
// static_cast. For an unsigned T this conversion reduces the 64-bit value modulo 2 to the width of
// T.
template <class T>
T narrow(const ParsedCommand& parsed, std::string_view field, T fallback) {
    return static_cast<T>(parsed.u64(field).value_or(fallback));
}

// For options declared required(): a missing value returns the parser's FillError unchanged, so
// each from_parsed can pass it straight back.
template <class T>
std::expected<T, FillError> required(const ParsedCommand& parsed, std::string_view field) {
    auto v = parsed.required_u64(field);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
}

// Signed counterpart of required, used for ns and meta_id, which RelationArgs keeps as int32.
template <class T>
std::expected<T, FillError> required_signed(const ParsedCommand& parsed, std::string_view field) {
    auto v = parsed.required_i64(field);
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
}

}  // namespace

// ---- records ----

void backtest::ListArgs::define_options(CommandDef& cmd) {
    // Not marked required: whether it is present alone decides, in run_backtest_list, between the
    // worker-process listing and the catalogue.
    cmd.integer("session_id", IntKind::U32,
                "Backtest session id (server-assigned at backtest START). Wire field `session_id`. OPTIONAL: present → "
                "worker-process listing; absent → catalogue-browse mode");
    // Passed through unchanged to query_back_test_procs; from_parsed also falls back to 0 when it
    // is absent.
    cmd.integer("cols", IntKind::U64,
                "`monitor::QueryCol` bitfield selecting which fields the server populates. Wire field `cols` "
                "(worker-process mode only). Default `0` = all (the binary serializer ignores `cols` in practice; see "
                "protocol module docs)")
        .default_value("0");
    cmd.text("name",
             "CATALOGUE mode: name filter sent with every catalogue page request (`name`); the server matches it "
             "case-insensitively against the backtest's derived name as a glob (`*` any run, `?` one character; a term "
             "without wildcards matches as a substring) and pages over the matches only");
    // The catalogue_scope group: at most one of the three.
    auto deployed = cmd.flag("deployed",
                             "CATALOGUE mode: list only the DEPLOYED subset (`cmd_ar_query_deployed_backtest`, "
                             "`status=1`, all authors)");
    auto regular = cmd.flag("regular",
                            "CATALOGUE mode: list only the REGULAR catalogue (`cmd_ar_query_backtest`, author-scoped)");
    auto all = cmd.flag("all",
                        "CATALOGUE mode (default): merge the regular catalogue with the deployed subset (deduped by id, "
                        "`deployed?` flagged)",
                        "CATALOGUE mode (default): merge the regular catalogue with the deployed subset (deduped by id, "
                        "`deployed?` flagged). Also lifts the bounded first page: every page of the regular catalogue "
                        "is read");
    // Conflicts are declared pairwise: deployed against regular and all, then regular against all,
    // which covers all three pairs. With none of them given, scope_name treats the scope as all.
    deployed.conflicts_with(regular).conflicts_with(all);
    regular.conflicts_with(all);
    // Kept as given in the record; run_catalogue raises a page size of 0 to 1 before sending any
    // request.
    cmd.integer("page_size", IntKind::U32,
                "CATALOGUE mode: per-page row cap passed to Rails (`page_size`); the fetch loops pages until exhausted "
                "regardless. Default 200")
        .default_value("200");
    // Has no default_value, so from_parsed keeps limit as an optional. display_plan needs that to
    // tell a bare list (absent, bounded first page) from --limit 0 (unbounded, no cap).
    cmd.integer("limit", IntKind::U64,
                "CATALOGUE mode: cap the number of DISPLAYED rows after filtering, and bound the regular-catalogue "
                "fetch. UNSET (bare `list`) → a bounded FIRST page only (`DEFAULT_LIST_LIMIT`) so a huge catalogue does "
                "not hang the CLI; `--limit 0` → NO cap + full all-pages enumeration; `--limit N` → cap the display to "
                "N rows")
        .leading_plus();
    cmd.flag("live",
             "CATALOGUE mode: keep only LIVE backtests, i.e. `back_test_state` STARTED (same as `--state STARTED`). "
             "Liveness is the state code, NOT the Rails `status=1` deployed flag: a deployed backtest may be in any "
             "state. Forces the full-catalogue scan, so a live backtest on a later page is never missed");
    cmd.text("state",
             "CATALOGUE mode: keep only backtests in this `back_test_state` (case-insensitive "
             "`STARTED|FINISHED|FAILED|ABORTED|STOPPED`). Composes (AND) with `--name`/`--deployed`/`--regular`/`--all`. "
             "Like `--live`, a state filter forces the full-catalogue scan");
    cmd.flag("json", kJsonHelp);
}

// Never returns an error: every list option is optional. The --state text is kept raw and
// validated later by run_catalogue.
std::expected<backtest::ListArgs, FillError> backtest::ListArgs::from_parsed(const ParsedCommand& parsed) {
    ListArgs args;
    // Narrowed with static_cast to the record's 32-bit field; an absent id leaves session_id
    // empty, which selects catalogue mode.
    if (auto id = parsed.u64("session_id")) args.session_id = static_cast<std::uint32_t>(*id);
    args.cols = parsed.u64("cols").value_or(0);
    args.name = parsed.text("name");
    args.deployed = parsed.flag("deployed");
    args.regular = parsed.flag("regular");
    args.all = parsed.flag("all");
    // Falls back to 200 when the option is absent, matching the declared default above.
    args.page_size = narrow<std::uint32_t>(parsed, "page_size", 200);
    args.limit = parsed.u64("limit");
    args.live = parsed.flag("live");
    args.state = parsed.text("state");
    return args;
}

void backtest::LogArgs::define_options(CommandDef& cmd) {
    // log requires four options (session_id, worker_no, host_id, log_name); from_parsed checks
    // them in that same order.
    cmd.integer("session_id", IntKind::U32, kSessionIdHelp).required();
    cmd.integer("worker_no", IntKind::U32, "Worker process number within the session. Wire field `worker_no`. REQUIRED")
        .required();
    cmd.integer("host_id", IntKind::U64, "Host id where the worker runs. Wire field `host_id`. REQUIRED").required();
    cmd.text("log_name", "Log file name on the worker host (e.g. `stdout.log`). Wire field `log_name`. REQUIRED")
        .required();
    cmd.integer("lines", IntKind::U64, "Maximum lines to return. Wire field `lines`. Default `100`").default_value("100");
    // Parsed as an 8-bit value and stored, but run_log's request comment notes the one-shot
    // operation sends 0 regardless.
    cmd.integer("forever", IntKind::U8,
                "`1` = keep-streaming log mode (server pushes continuation frames); `0` = one-shot. Wire field "
                "`forever`. Default `0` (one-shot) — the CLI returns the initial snapshot only; follow-up frames are "
                "not consumed here")
        .default_value("0");
    cmd.flag("json", kJsonHelp);
}

// Checks the four required options in declaration order and returns the error of the first missing
// one. Optional lines and forever are read only once all four are present.
std::expected<backtest::LogArgs, FillError> backtest::LogArgs::from_parsed(const ParsedCommand& parsed) {
    LogArgs args;
    auto session_id = required<std::uint32_t>(parsed, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto worker_no = required<std::uint32_t>(parsed, "worker_no");
    if (!worker_no) return std::unexpected(worker_no.error());
    auto host_id = required<std::uint64_t>(parsed, "host_id");
    if (!host_id) return std::unexpected(host_id.error());
    auto log_name = parsed.required_text("log_name");
    if (!log_name) return std::unexpected(log_name.error());
    args.session_id = *session_id;
    args.worker_no = *worker_no;
    args.host_id = *host_id;
    args.log_name = std::move(*log_name);
    // Absent means 100, the same default declared for the option.
    args.lines = parsed.u64("lines").value_or(100);
    args.forever = narrow<std::uint8_t>(parsed, "forever", 0);
    return args;
}

void RelationArgs::define_options(CommandDef& cmd) {
    // Unlike the other subcommands, relation takes a 64-bit session id, and the record keeps it as
    // uint64.
    cmd.integer("session_id", IntKind::U64, "Backtest session id. Wire field `session_id` (`u64`). REQUIRED").required();
    cmd.integer("ns", IntKind::I32, "Namespace id of the lookup target. Wire field `ns`. REQUIRED").required();
    cmd.integer("meta_id", IntKind::I32, "Meta-table id within `ns`. Wire field `meta_id`. REQUIRED").required();
    cmd.integer("revision", IntKind::U32, "Universe revision pin. Wire field `revision`. Default `0` (server picks)")
        .default_value("0");
    cmd.text("name", "Lookup name. Wire field `name`. Default empty");
    cmd.flag("json", kJsonHelp);
}

// Same pattern as LogArgs::from_parsed: the first missing required option ends parsing with its
// error, then the defaults are filled in.
std::expected<RelationArgs, FillError> RelationArgs::from_parsed(const ParsedCommand& parsed) {
    RelationArgs args;
    auto session_id = required<std::uint64_t>(parsed, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto ns = required_signed<std::int32_t>(parsed, "ns");
    if (!ns) return std::unexpected(ns.error());
    auto meta_id = required_signed<std::int32_t>(parsed, "meta_id");
    if (!meta_id) return std::unexpected(meta_id.error());
    args.session_id = *session_id;
    args.ns = *ns;
    args.meta_id = *meta_id;
    args.revision = narrow<std::uint32_t>(parsed, "revision", 0);
    // An absent name becomes the empty string rather than staying optional, because the request
    // takes a plain string.
    args.name = parsed.text("name").value_or("");
    return args;
}

void InfoArgs::define_options(CommandDef& cmd) { cmd.flag("json", kJsonHelp); }

// info has no payload options, so the parsed command is ignored and parsing cannot fail.
std::expected<InfoArgs, FillError> InfoArgs::from_parsed(const ParsedCommand&) { return InfoArgs{}; }

void ProfUrlArgs::define_options(CommandDef& cmd) {
    cmd.integer("session_id", IntKind::U32, kSessionIdHelp).required();
    cmd.integer("worker_no", IntKind::U32, kWorkerNoHelp).required();
    cmd.flag("json", kJsonHelp);
}

std::expected<ProfUrlArgs, FillError> ProfUrlArgs::from_parsed(const ParsedCommand& parsed) {
    auto session_id = required<std::uint32_t>(parsed, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto worker_no = required<std::uint32_t>(parsed, "worker_no");
    if (!worker_no) return std::unexpected(worker_no.error());
    // Aggregate initialisation follows the struct's field order: session_id, then worker_no.
    return ProfUrlArgs{*session_id, *worker_no};
}

void DownloadArgs::define_options(CommandDef& cmd) {
    cmd.integer("session_id", IntKind::U32, kSessionIdHelp).required();
    cmd.integer("worker_no", IntKind::U32, kWorkerNoHelp).required();
    cmd.text("log_name", "Log file name. Wire field `log_name`. REQUIRED").required();
    cmd.flag("json", kJsonHelp);
}

std::expected<DownloadArgs, FillError> DownloadArgs::from_parsed(const ParsedCommand& parsed) {
    auto session_id = required<std::uint32_t>(parsed, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    auto worker_no = required<std::uint32_t>(parsed, "worker_no");
    if (!worker_no) return std::unexpected(worker_no.error());
    auto log_name = parsed.required_text("log_name");
    if (!log_name) return std::unexpected(log_name.error());
    // Field order session_id, worker_no, log_name; log_name is moved out of the parser's result.
    return DownloadArgs{*session_id, *worker_no, std::move(*log_name)};
}

// Each word given here must match the word BacktestArgs::from_parsed compares against, or that
// subcommand parses but falls to unknown_subcommand.
void BacktestCommand::define_subcommands(CommandDef& cmd) {
    CommandDef list = cmd.subcommand("list", "List backtest worker processes for a session");
    backtest::ListArgs::define_options(list);
    CommandDef log = cmd.subcommand("log", "Fetch a worker process's log snapshot");
    backtest::LogArgs::define_options(log);
    CommandDef relation = cmd.subcommand("relation", "Fetch the relation graph for a backtest session");
    RelationArgs::define_options(relation);
    CommandDef info = cmd.subcommand("info", "Fetch the QEL calculate-info snapshot (no payload args)");
    InfoArgs::define_options(info);
    CommandDef prof_url = cmd.subcommand("prof-url", "Fetch the profile URL for a backtest worker");
    ProfUrlArgs::define_options(prof_url);
    CommandDef download = cmd.subcommand("download", "Download a worker-log file inline (text or JSON)");
    DownloadArgs::define_options(download);
    // Its options come from MonitorArgs in the backtest_monitor module; run_backtest hands it to
    // run_backtest_monitor.
    CommandDef monitor = cmd.subcommand("monitor",
                                        "Live-follow a deployed backtest: interleave the worker stdout tail (0x502C) "
                                        "with each produced output SV (subscribe / poll fallback)");
    MonitorArgs::define_options(monitor);
}

void BacktestArgs::define_options(CommandDef& cmd) { BacktestCommand::define_subcommands(cmd); }

// A missing subcommand word returns the parser's error before any record is built.
std::expected<BacktestArgs, FillError> BacktestArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.required_subcommand();
    if (!sub) return std::unexpected(sub.error());
    const auto& [word, view] = *sub;
    // A generic lambda, so one body serves every record type: an error passes through, and a value
    // is moved into the matching BacktestCommand alternative.
    auto wrap = [](auto record) -> std::expected<BacktestArgs, FillError> {
        if (!record) return std::unexpected(record.error());
        return BacktestArgs{BacktestCommand(std::move(*record))};
    };
    if (word == "list") return wrap(backtest::ListArgs::from_parsed(view));
    if (word == "log") return wrap(backtest::LogArgs::from_parsed(view));
    if (word == "relation") return wrap(RelationArgs::from_parsed(view));
    if (word == "info") return wrap(InfoArgs::from_parsed(view));
    if (word == "prof-url") return wrap(ProfUrlArgs::from_parsed(view));
    if (word == "download") return wrap(DownloadArgs::from_parsed(view));
    if (word == "monitor") return wrap(MonitorArgs::from_parsed(view));
    // Reached only by a word not in the list above.
    return std::unexpected(unknown_subcommand(word));
}

// ---- handlers of the one-request subcommands ----

namespace {

// A worker's log file as the envelope's data: where it is, its size, and its text under `key`
// (invalid UTF-8 is written as U+FFFD).
Json worker_file_json(std::uint32_t session_id, std::uint32_t worker_no, const std::string& log_name,
                      const char* key, std::string text) {
    Json data = Json::object();
    data["session_id"] = session_id;
    data["worker_no"] = worker_no;
    data["log_name"] = log_name;
    // Read before text is moved into data on the next line. It counts bytes of the received text,
    // not characters.
    data["byte_count"] = text.size();
    data[key] = std::move(text);
    return data;
}

boost::asio::awaitable<ExitStatus> run_log(backtest::LogArgs args, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    // A connection failure returns its exit status without sending a request.
    if (!client) co_return client.error();

    protocol::WsQueryBackTestProcLogRequest request;
    request.session_id = args.session_id;
    request.worker_no = args.worker_no;
    request.host_id = args.host_id;
    request.log_name = args.log_name;
    request.lines = args.lines;
    request.forever = args.forever;  // the one-shot operation sends 0 whatever this holds
    auto reply = co_await client->query_back_test_proc_log(std::move(request));
    co_return report_reply(
        ctx, reply, false,
        [&](protocol::WsQueryBackTestProcLogReply& x) {
            return worker_file_json(args.session_id, args.worker_no, args.log_name, "lines", std::move(x.log));
        },
        [&](const protocol::WsQueryBackTestProcLogReply& x) {
            std::string out(ctx.out.lines(x.log).view());
            // The line-end check looks at the raw log, not at the lines() output. A log "a\nb"
            // gets one '\n' added, "a\n" gets none, and an empty log prints a single empty line.
            if (x.log.empty() || x.log.back() != '\n') out += '\n';
            return out;
        });
}

// Mirrors every node field and the from/to pairs of each edge. The counts come from the reply
// vectors, which are not moved.
Json relation_json(std::uint64_t session_id, const protocol::WsQueryBackTestRelationReply& reply) {
    Json nodes = Json::array();
    for (const auto& n : reply.nodes) {
        Json obj = Json::object();
        obj["id"] = n.id;
        obj["ns"] = n.ns;
        obj["meta_id"] = n.meta_id;
        obj["revision"] = n.revision;
        obj["category"] = n.category;
        obj["name"] = n.name;
        obj["backtest_id"] = n.backtest_id;
        obj["backtest_state"] = n.backtest_state;
        obj["status"] = n.status;
        obj["task_status"] = n.task_status;
        obj["strategy_uuid"] = n.strategy_uuid;
        nodes.push_back(std::move(obj));
    }
    Json edges = Json::array();
    for (const auto& e : reply.edges) {
        Json obj = Json::object();
        obj["from"] = e.from;
        obj["to"] = e.to;
        edges.push_back(std::move(obj));
    }
    Json data = Json::object();
    data["session_id"] = session_id;
    data["node_count"] = reply.nodes.size();
    data["edge_count"] = reply.edges.size();
    data["nodes"] = std::move(nodes);
    data["edges"] = std::move(edges);
    return data;
}

// The text form shows six of the eleven node fields. Ids, names and uuids go through sink.field,
// while ns, meta_id and backtest_id are printed as numbers.
std::string relation_text(const Sink& sink, const protocol::WsQueryBackTestRelationReply& reply) {
    std::string out =
        fmt::format("# nodes ({}): id\tns\tmeta_id\tname\tbacktest_id\tstrategy_uuid\n", reply.nodes.size());
    for (const auto& n : reply.nodes) {
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", sink.field(n.id), n.ns, n.meta_id, sink.field(n.name),
                           n.backtest_id, sink.field(n.strategy_uuid));
    }
    out += fmt::format("# edges ({}): from\tto\n", reply.edges.size());
    for (const auto& e : reply.edges) out += fmt::format("{}\t{}\n", sink.field(e.from), sink.field(e.to));
    return out;
}

boost::asio::awaitable<ExitStatus> run_relation(RelationArgs args, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    // ns and meta_id are parsed as signed 32-bit values, but the request takes unsigned ones. The
    // conversion keeps the bit pattern, so -1 is sent as 4294967295.
    auto reply = co_await client->query_back_test_relation(args.session_id, static_cast<std::uint32_t>(args.ns),
                                                           static_cast<std::uint32_t>(args.meta_id), args.revision,
                                                           args.name);
    co_return report_reply(
        ctx, reply, false, [&](const auto& x) { return relation_json(args.session_id, x); },
        [&](const auto& x) { return relation_text(ctx.out, x); });
}

// The nine summary counters and times go in as top-level fields; each failed record becomes an
// object in failed_records.
Json calculate_info_json(const protocol::WsQueryCalculateInfoReply& x) {
    Json failed = Json::array();
    for (const auto& r : x.failed_records) {
        Json obj = Json::object();
        obj["op_id"] = r.op_id;
        obj["op_type"] = r.op_type;
        obj["begin_time"] = r.begin_time;
        obj["end_time"] = r.end_time;
        obj["ns"] = r.ns;
        obj["session_id"] = r.session_id;
        obj["category"] = r.category;
        obj["meta_id"] = r.meta_id;
        obj["revision"] = r.revision;
        obj["name"] = r.name;
        obj["related_to_strategy"] = r.related_to_strategy;
        obj["task_status"] = r.task_status;
        obj["error_message"] = r.error_message;
        failed.push_back(std::move(obj));
    }
    Json data = Json::object();
    data["timestamp"] = x.timestamp;
    data["boot_start_time"] = x.boot_start_time;
    data["boot_end_time"] = x.boot_end_time;
    data["total_deploy_count"] = x.total_deploy_count;
    data["total_finished_count"] = x.total_finished_count;
    data["working_count"] = x.working_count;
    data["deploying_count"] = x.deploying_count;
    data["pending_count"] = x.pending_count;
    data["failed_count"] = x.failed_count;
    data["failed_records"] = std::move(failed);
    return data;
}

std::string calculate_info_text(const Sink& sink, const protocol::WsQueryCalculateInfoReply& x) {
    std::string out;
    // {:<25} left-aligns each label in a 25-column field, so "timestamp:" (10 characters) is
    // followed by 15 spaces before its value.
    auto line = [&out](std::string_view label, std::uint64_t value) { out += fmt::format("{:<25}{}\n", label, value); };
    line("timestamp:", x.timestamp);
    line("boot_start_time:", x.boot_start_time);
    line("boot_end_time:", x.boot_end_time);
    line("total_deploy_count:", x.total_deploy_count);
    line("total_finished_count:", x.total_finished_count);
    line("working_count:", x.working_count);
    line("deploying_count:", x.deploying_count);
    line("pending_count:", x.pending_count);
    line("failed_count:", x.failed_count);
    // The failed-records table and its header appear only when the reply lists at least one
    // record; otherwise the text is just the nine labelled lines.
    if (!x.failed_records.empty()) {
        out += fmt::format("# failed_records ({}): op_id\top_type\tns\tsession_id\tname\ttask_status\terror_message\n",
                           x.failed_records.size());
        for (const auto& r : x.failed_records) {
            out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.op_id, r.op_type, r.ns, r.session_id,
                               sink.field(r.name), r.task_status, sink.field(r.error_message));
        }
    }
    return out;
}

boost::asio::awaitable<ExitStatus> run_info(InfoArgs, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    // query_calculate_info takes no arguments, since InfoArgs carries none.
    auto reply = co_await client->query_calculate_info();
    co_return report_reply(
        ctx, reply, false, [](const auto& x) { return calculate_info_json(x); },
        [&](const auto& x) { return calculate_info_text(ctx.out, x); });
}

boost::asio::awaitable<ExitStatus> run_prof_url(ProfUrlArgs args, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto reply = co_await client->query_back_test_prof_url(args.session_id, args.worker_no);
    // Text mode prints just the URL on one line. JSON mode also echoes the session and worker it
    // was asked for.
    co_return report_reply(
        ctx, reply, false,
        [&](const protocol::WsQueryBackTestProfUrlReply& x) {
            Json data = Json::object();
            data["session_id"] = args.session_id;
            data["worker_no"] = args.worker_no;
            data["prof_url"] = x.prof_url;
            return data;
        },
        [&](const protocol::WsQueryBackTestProfUrlReply& x) { return fmt::format("{}\n", ctx.out.field(x.prof_url)); });
}

boost::asio::awaitable<ExitStatus> run_download(DownloadArgs args, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto reply = co_await client->download_back_test_file(args.session_id, args.worker_no, args.log_name);
    co_return report_reply(
        ctx, reply, false,
        [&](protocol::WsDownloadBackTestFileReply& x) {
            // Same envelope shape as log, but the text goes under "log_content" where log uses
            // "lines".
            return worker_file_json(args.session_id, args.worker_no, args.log_name, "log_content",
                                    std::move(x.content));
        },
        // The content as received, no line end added.
        [](const protocol::WsDownloadBackTestFileReply& x) { return std::string_view(x.content); });
}

}  // namespace

// Tests the alternatives with get_if one at a time; each handler gets its record moved out of
// args.
boost::asio::awaitable<ExitStatus> run_backtest(BacktestArgs args, CommandContext& ctx) {
    auto& command = args.command;
    if (auto* list = std::get_if<backtest::ListArgs>(&command)) {
        co_return co_await run_backtest_list(std::move(*list), ctx);
    }
    if (auto* log = std::get_if<backtest::LogArgs>(&command)) co_return co_await run_log(std::move(*log), ctx);
    if (auto* relation = std::get_if<RelationArgs>(&command)) {
        co_return co_await run_relation(std::move(*relation), ctx);
    }
    if (auto* info = std::get_if<InfoArgs>(&command)) co_return co_await run_info(std::move(*info), ctx);
    if (auto* prof = std::get_if<ProfUrlArgs>(&command)) co_return co_await run_prof_url(std::move(*prof), ctx);
    if (auto* monitor = std::get_if<MonitorArgs>(&command)) co_return co_await run_backtest_monitor(std::move(*monitor), ctx);
    // DownloadArgs is the only one of the seven alternatives left unchecked, so std::get cannot
    // find another type here.
    co_return co_await run_download(std::move(std::get<DownloadArgs>(command)), ctx);
}

}  // namespace qel::cli

/*
 * Turns a `backtest monitor` target into a MonitorPlan. resolve_monitor_plan classifies the target
 * and fetches catalogue records, by session id when it can and by enumerating deployed and then
 * regular backtests when it must. It picks the first record that match_backtest_target accepts,
 * then takes the worker number from the options or from the server's proc list. build_monitor_plan
 * merges that record with the command's overrides, and print_monitor_plan reports the result as a
 * JSON envelope or as a text block on the error sink. The id parser, code-probe test and
 * series-name join and split are also used by the series follower.
 */
#include "cli/cmd/backtest_monitor/plan.hpp"

#include "cli/context.hpp"
#include "cli/session/connect.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "client/ws_client.hpp"
#include "protocol/rails.hpp"
#include "text/control_chars.hpp"
#include "text/trim.hpp"
#include "text/ascii.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace qel::cli {

namespace {

// Page size handed to both full-catalogue sweeps.
constexpr std::uint32_t kCataloguePageSize = 200;

using text::is_ascii_digit;

// Moves each element of `records` onto the end of `into` in order, so records fetched first stay
// ahead for the first-match rule.
void append_records(std::vector<Json>& into, std::vector<Json>&& records) {
    into.insert(into.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

}  // namespace

std::optional<std::uint32_t> parse_session_id(std::string_view text) {
    text = text::trim_ascii_space(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
    }
    std::uint32_t v = 0;
    // The digit loop has already rejected signs, spaces and letters, so only range can fail here:
    // 4294967295 parses, while 4294967296 makes from_chars report out of range and the result is
    // none; ' +42 ' gives 42, and '' or '+' alone give none.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

MonitorTarget classify_monitor_target(std::string_view text) {
    // A numeric target keeps its trimmed text and its number; any other target keeps its text
    // exactly as typed, with id 0.
    if (auto id = parse_session_id(text)) return {MonitorTarget::Kind::SessionId, std::string(text::trim_ascii_space(text)), *id};
    return {MonitorTarget::Kind::Name, std::string(text), 0};
}

std::optional<BacktestEntry> match_backtest_target(const std::vector<Json>& records, std::string_view target) {
    const auto id = parse_session_id(target);
    for (const auto& record : records) {
        BacktestEntry entry = BacktestEntry::from_json(record);
        // The id test uses the trimmed number, but the string comparisons use the untrimmed
        // target, so ' foo' never matches a record named 'foo'. A target such as '42' can match
        // one record by id and another by a name equal to '42'; whichever comes first in `records`
        // wins.
        if ((id && *id == entry.id) || target == entry.output_name || target == entry.strategy_name ||
            target == entry.unique_id || target == entry.strategy_uuid) {
            return entry;
        }
    }
    return std::nullopt;
}

bool needs_code_probe(std::string_view code, bool code_pinned) {
    // Examples: an unpinned 'IF' gives true; an empty code, a pinned code, or any code containing
    // '<' gives false.
    return !code.empty() && !code_pinned && code.find('<') == std::string_view::npos;
}

std::string series_qualified_name(const MonitorPlan& plan) {
    // Examples: 'a::b' is returned unchanged, while namespace 'private' with qualified name 'foo'
    // gives 'private::foo'.
    if (plan.qualified_name.find("::") != std::string::npos) return plan.qualified_name;
    return fmt::format("{}::{}", plan.namespace_name, plan.qualified_name);
}

std::pair<std::string, std::string> split_qualified_name(std::string_view name) {
    const auto sep = name.find("::");
    // Examples: 'a::b::c' gives ('a', 'b::c') because only the first separator splits; 'foo' gives
    // ('global', 'foo').
    if (sep == std::string_view::npos) return {"global", std::string(name)};
    return {std::string(name.substr(0, sep)), std::string(name.substr(sep + 2))};
}

MonitorPlan build_monitor_plan(const BacktestEntry& entry, std::string_view target, const MonitorArgs& args,
                               std::uint32_t worker_no) {
    MonitorPlan plan;
    if (!entry.output_name.empty()) {
        plan.name = entry.output_name;
    } else if (!entry.strategy_name.empty()) {
        plan.name = entry.strategy_name;
    } else {
        plan.name = std::string(target);
    }
    plan.namespace_name = args.namespace_name.value_or(entry.output_namespace);
    plan.qualified_name = args.qualified_name.value_or(entry.output_name);
    // An empty --field list keeps the record's own fields.
    plan.fields = args.field.empty() ? entry.fields : args.field;
    plan.market = args.market.value_or(entry.market);
    // An empty --code counts as absent: the record's code is used and code_pinned stays false.
    plan.code_pinned = args.code && !args.code->empty();
    plan.code = plan.code_pinned ? *args.code : entry.code;
    plan.created_at = entry.created_at;
    plan.updated_at = entry.updated_at;
    plan.begin_time = entry.begin_time;
    plan.end_time = entry.end_time;
    plan.back_test_state = entry.back_test_state;
    plan.status = entry.status;
    // Without --host-id the plan's host is 0.
    plan.host_id = args.host_id.value_or(0);
    plan.session_id = entry.id;
    plan.granularity = args.granularity.value_or(entry.granularity);
    plan.worker_no = worker_no;
    return plan;
}

boost::asio::awaitable<std::expected<MonitorPlan, ExitStatus>> resolve_monitor_plan(Session session,
                                                                                  std::string target,
                                                                                  MonitorArgs args,
                                                                                  const CommandContext& ctx) {
    auto rails = build_rails_client(ctx, session);
    // A failure to build the rails client is passed back with its status unchanged.
    if (!rails) co_return std::unexpected(rails.error());
    const MonitorTarget classified = classify_monitor_target(target);

    std::vector<Json> records;
    // The first catalogue call that failed, or sweep that stopped early: an unmatched target is then
    // a failed lookup, not a missing backtest.
    std::optional<std::string> lookup_error;
    auto note_failure = [&lookup_error](const protocol::RailsError& e) {
        if (!lookup_error) lookup_error = e.message();
    };

    // Only a SessionId target tries the two targeted queries; a name always sweeps the whole
    // catalogue.
    bool full_catalogue = classified.kind == MonitorTarget::Kind::Name;
    if (!full_catalogue) {
        // Both targeted queries run even when the first returns records, with deployed records
        // appended first; a failed query is noted and the lookup goes on.
        auto deployed = co_await rails->query_deployed_backtest_by_id(classified.id);
        if (deployed) {
            append_records(records, std::move(*deployed));
        } else {
            note_failure(deployed.error());
        }
        auto regular = co_await rails->query_backtest_by_id(classified.id);
        if (regular) {
            append_records(records, std::move(*regular));
        } else {
            note_failure(regular.error());
        }
        // When the id yields nothing, either because both queries failed or because they found no
        // record, the lookup falls back to the full sweep. The note is written to standard error
        // only outside JSON mode.
        if (records.empty()) {
            if (!ctx.report.json()) {
                ctx.err.write(fmt::format(
                    "# targeted query for '{}' returned no record; falling back to full-catalogue enumeration\n",
                    target));
            }
            full_catalogue = true;
        }
    }
    if (full_catalogue) {
        // An incomplete sweep still contributes the records it fetched, but it marks the lookup as
        // failed with its last error, or a fixed message when it has none. A failure already noted
        // by a targeted query also stays recorded, so a miss is then reported as a lookup failure.
        auto absorb = [&](std::expected<protocol::BacktestSweep, protocol::RailsError>& sweep) {
            if (!sweep) {
                note_failure(sweep.error());
                return;
            }
            if (!sweep->complete && !lookup_error) lookup_error = sweep->last_error.value_or("page fetch error");
            append_records(records, std::move(sweep->records));
        };
        // Deployed records are swept first, so they come before regular ones in first-match order.
        auto deployed = co_await rails->query_deployed_backtests_all(kCataloguePageSize, std::nullopt);
        absorb(deployed);
        auto regular = co_await rails->query_backtests_all(kCataloguePageSize, std::nullopt);
        absorb(regular);
    }

    auto entry = match_backtest_target(records, target);
    // A miss after any failed call is a Failure; a miss over a complete catalogue is a Usage error
    // whose details carry the target and the number of records seen.
    if (!entry) {
        if (lookup_error) {
            co_return std::unexpected(ctx.report.error(
                ExitStatus::Failure, fmt::format("backtest catalogue lookup failed: {}", *lookup_error)));
        }
        Json details = Json::object();
        details["target"] = target;
        details["records_seen"] = records.size();
        co_return std::unexpected(ctx.report.error(
            ExitStatus::Usage,
            fmt::format("no backtest matched '{}' among {} deployed/listed records (match is by numeric session id, "
                        "output qualified-name, strategy name, unique_id, or strategy_uuid)",
                        text::cut_quoted_input(target), records.size()),
            std::move(details)));
    }
    // The matched entry is a separate value returned by match_backtest_target, so the fetched
    // records can be released before the websocket work.
    records.clear();

    std::uint32_t worker_no = 0;
    // A given --worker-no is used as is, without being checked against the running procs.
    if (args.worker_no) {
        worker_no = *args.worker_no;
    } else {
        auto client = co_await connect_ws(ctx, session);
        if (!client) co_return std::unexpected(client.error());
        auto procs = co_await client->query_back_test_procs(entry->id, 0);
        // The connection is closed before the reply is inspected, so every return below leaves it
        // closed.
        co_await client->close();
        if (!procs) {
            co_return std::unexpected(
                ctx.report.error(ExitStatus::Failure, fmt::format("proc enumeration failed: {}", procs.error().message())));
        }
        if (!procs->header.is_success()) {
            co_return std::unexpected(ctx.report.error(
                ExitStatus::Failure,
                fmt::format("server error on proc enumeration: status={} code={} msg={}", procs->header.status,
                            procs->header.code, procs->header.msg)));
        }
        std::vector<std::uint32_t> workers;
        workers.reserve(procs->procs.size());
        for (const auto& p : procs->procs) workers.push_back(static_cast<std::uint32_t>(p.work_no));
        // pick_worker_index, called with no preferred worker, chooses among the procs' work
        // numbers; when it returns none, no worker can be tailed and a Usage error is reported.
        auto index = pick_worker_index(workers, std::nullopt);
        if (!index) {
            Json details = Json::object();
            details["session_id"] = entry->id;
            details["proc_count"] = procs->procs.size();
            co_return std::unexpected(ctx.report.error(
                ExitStatus::Usage,
                fmt::format("no worker proc for session {} (the backtest may not be running yet, or --worker-no did "
                            "not match any proc)",
                            entry->id),
                std::move(details)));
        }
        worker_no = workers[*index];
    }
    co_return build_monitor_plan(*entry, target, args, worker_no);
}

void print_monitor_plan(const CommandContext& ctx, const MonitorPlan& plan) {
    // The phase is computed once and used by both output forms.
    const ProgressPhase phase = progress_phase(plan.status, plan.back_test_state);
    // JSON mode sends one object, tagged with event 'plan', through report.ok and writes nothing
    // to the error sink.
    if (ctx.report.json()) {
        Json fields = Json::array();
        for (const auto& f : plan.fields) fields.push_back(f);
        Json data = Json::object();
        data["event"] = "plan";
        data["session_id"] = plan.session_id;
        data["name"] = plan.name;
        data["output_struct"] = series_qualified_name(plan);
        data["fields"] = std::move(fields);
        data["granularity"] = plan.granularity;
        data["market"] = plan.market;
        data["code"] = plan.code;
        data["worker_no"] = plan.worker_no;
        data["host_id"] = plan.host_id;
        data["begin_time"] = plan.begin_time;
        data["end_time"] = plan.end_time;
        data["created_at"] = plan.created_at;
        data["updated_at"] = plan.updated_at;
        data["back_test_state"] = plan.back_test_state;
        data["back_test_state_name"] = BacktestState::name(plan.back_test_state);
        data["status"] = plan.status;
        data["progress_phase"] = progress_phase_name(phase, plan.back_test_state);
        ctx.report.ok(std::move(data));
        return;
    }
    std::string fields;
    // Fields are joined with commas and no spaces, e.g. ['close', 'vol'] gives 'close,vol'.
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        if (i > 0) fields += ',';
        fields += plan.fields[i];
    }
    // The catalogue's names, escaped as every peer text on standard error is.
    using qel::text::escape_control_chars;
    // Every string that comes from the catalogue or the options is escaped; numbers are printed as
    // they are.
    ctx.err.write(fmt::format("# monitor plan:\n"
                              "#   session_id     {}\n"
                              "#   output_struct  {}\n"
                              "#   fields         {}\n"
                              "#   granularity    {}\n"
                              "#   market/code    {}/{}\n"
                              "#   worker/host    {}/{}\n"
                              "#   state          {} ({})\n"
                              "#   status/phase   {} ({})\n",
                              plan.session_id, escape_control_chars(series_qualified_name(plan)),
                              escape_control_chars(fields), plan.granularity, escape_control_chars(plan.market),
                              escape_control_chars(plan.code), plan.worker_no, plan.host_id, plan.back_test_state,
                              BacktestState::name(plan.back_test_state), plan.status,
                              progress_phase_name(phase, plan.back_test_state)));
}

}  // namespace qel::cli

// `backtest list`: the worker processes of one backtest session (vantrel), or the backtest
// catalogue (Rails): the regular catalogue, scoped by the server to the logged-in author, and the
// deployed subset of all authors, merged without duplicates, filtered, sorted and capped.

#include "cli/cmd/backtest/backtest.hpp"

#include "cli/backtests/entry.hpp"
#include "cli/context.hpp"
#include "cli/session/connect.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/reply.hpp"
#include "client/ws_client.hpp"
#include "protocol/backtest_messages.hpp"
#include "protocol/rails.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace qel::cli {

namespace {

// Used only to name the endpoint in error messages and in ScanStop; the requests themselves go
// through the rails client's query methods.
constexpr const char* kRegularEndpoint = "cmd_ar_query_backtest";
constexpr const char* kDeployedEndpoint = "cmd_ar_query_deployed_backtest";

// One display row, built after dedupe and the state filter. deployed comes from deployed_ids, so
// an id present in both catalogues is flagged even though its other fields come from the regular
// record.
struct CatalogueRow {
    std::uint32_t id = 0;
    std::string name;
    bool deployed = false;
    std::string market;
    std::string code;
    std::uint32_t granularity = 0;
    // Holds what BacktestState::name returned for the entry's state code.
    std::string_view state;
};

// The first sweep that stopped early: its endpoint, page and error.
struct ScanStop {
    // Points at kRegularEndpoint or kDeployedEndpoint. page and error are copied from the sweep
    // and may be empty; they print as "?" and "page fetch error".
    const char* endpoint = nullptr;
    std::optional<std::uint32_t> page;
    std::optional<std::string> error;
};

// --deployed wins over --regular. With neither flag, the scope is "all", the default, and both
// catalogues are read.
std::string_view scope_name(const backtest::ListArgs& args) {
    if (args.deployed) return "deployed";
    if (args.regular) return "regular";
    return "all";
}

// unbounded makes run_catalogue sweep every page; cap trims the sorted rows.
struct DisplayPlan {
    bool unbounded = false;
    std::uint64_t cap = 0;  // 0: no cap
};

// Traces: --all gives {true, limit or 0}; no --limit gives {false, 50}; --limit 0 gives {true, 0};
// --limit 7 gives {false, 7}, so only the first regular page is fetched and seven rows are shown.
DisplayPlan display_plan(const backtest::ListArgs& args) {
    if (args.all) return {true, args.limit.value_or(0)};
    if (!args.limit) return {false, backtest::DEFAULT_LIST_LIMIT};
    if (*args.limit == 0) return {true, 0};
    return {false, *args.limit};
}

void print_catalogue_text(Sink& sink, const std::vector<CatalogueRow>& rows, const std::optional<ScanStop>& stop,
                          bool bounded) {
    std::string out;
    if (stop) {
        out += fmt::format(
            "# WARNING: catalogue scan stopped early at page {} ({}); results may be INCOMPLETE — a live/state filter "
            "may miss backtests on unscanned pages\n",
            stop->page ? fmt::format("{}", *stop->page) : std::string("?"),
            sink.field(stop->error.value_or("page fetch error")));
    }
    // Still written after the early-stop warning, if any, so a partial scan that found nothing
    // shows both lines.
    if (rows.empty()) {
        out += "# no backtests match — the regular catalogue (cmd_ar_query_backtest) is author_id-scoped, so an empty "
               "result usually means you are logged in as a DIFFERENT user than the backtests' author (not \"no "
               "backtests\").\n";
        sink.write(out);
        return;
    }
    out += "# id\tname\tdeployed\tmarket\tcode\tgranularity\tstate\n";
    // The buffer is written out once it reaches 1 MiB (1048576 bytes), so it never grows much past
    // that plus one row, however large the catalogue.
    constexpr std::size_t kFlushAt = 1 << 20;
    for (const auto& r : rows) {
        fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.id, sink.field(r.name),
                       r.deployed ? "yes" : "no", sink.field(r.market), sink.field(r.code), r.granularity, r.state);
        if (out.size() >= kFlushAt) {
            sink.write(out);
            out.clear();
        }
    }
    // Only when the first page alone was read (no full scan) is the reader told how to get
    // everything.
    if (bounded) {
        out += fmt::format("# showing first {} (bounded); pass --limit 0 (or --all) for the complete catalogue\n",
                           rows.size());
    }
    sink.write(out);
}

// The same bytes Reporter::ok would write, produced row by row: a full catalogue is never held
// twice, once as rows and once as a JSON document.
void print_catalogue_json(Sink& sink, const std::vector<CatalogueRow>& rows, std::string_view scope,
                          const std::optional<std::string>& name_filter, std::optional<std::int64_t> state_filter,
                          bool bounded, bool scan_complete) {
    // count is the number of rows after the cap. scan_complete is false when either sweep stopped
    // early.
    Json head = Json::object();
    head["scope"] = scope;
    head["name_filter"] = name_filter ? Json(*name_filter) : Json(nullptr);
    head["state_filter"] = state_filter ? Json(BacktestState::name(*state_filter)) : Json(nullptr);
    head["bounded"] = bounded;
    head["scan_complete"] = scan_complete;
    head["count"] = rows.size();
    // Hand-written envelope prefix. The rows are then appended one object at a time with the same
    // 1 MiB flush as the text form.
    std::string out = R"({"status":"ok","exit_code":0,"data":)";
    std::string head_text = dump_json(head);
    head_text.pop_back();  // the closing brace: the rows follow
    out += head_text;
    out += R"(,"backtests":[)";
    constexpr std::size_t kFlushAt = 1 << 20;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        Json obj = Json::object();
        obj["id"] = r.id;
        obj["name"] = r.name;
        obj["deployed"] = r.deployed;
        obj["market"] = r.market;
        obj["code"] = r.code;
        obj["granularity"] = r.granularity;
        obj["state"] = r.state;
        // A comma goes before every object but the first, so an empty rows vector yields
        // "backtests":[].
        if (i > 0) out += ',';
        out += dump_json(obj);
        if (out.size() >= kFlushAt) {
            sink.write(out);
            out.clear();
        }
    }
    // Closes the backtests array, the data object and the envelope, in that order.
    out += "]}}\n";
    sink.write(out);
}

boost::asio::awaitable<ExitStatus> run_catalogue(backtest::ListArgs args, CommandContext& ctx) {
    const bool json = ctx.report.json();
    auto session = require_session(ctx);
    if (!session) co_return session.error();
    auto rails = build_rails_client(ctx, *session);
    if (!rails) co_return rails.error();

    const std::string_view scope = scope_name(args);
    const DisplayPlan plan = display_plan(args);

    std::optional<std::int64_t> state_filter;
    // --state is validated before any request, and an unknown name is a usage error. --live only
    // adds STARTED when no --state was given.
    if (args.state) {
        state_filter = BacktestState::from_name(*args.state);
        if (!state_filter) {
            co_return ctx.report.error(ExitStatus::Usage,
                                   fmt::format("invalid --state '{}': expected one of "
                                               "STARTED|FINISHED|FAILED|ABORTED|STOPPED (case-insensitive)",
                                               text::cut_quoted_input(*args.state)));
        }
        // --live together with --state STARTED is accepted; any other state conflicts.
        if (args.live && *state_filter != BacktestState::Started) {
            co_return ctx.report.error(
                ExitStatus::Usage,
                fmt::format("--live (STARTED) conflicts with --state {}", BacktestState::name(*state_filter)));
        }
    } else if (args.live) {
        state_filter = BacktestState::Started;
    }
    // A state filter forces every page, so a matching backtest on a later page is not missed even
    // when display is bounded.
    const bool full_scan = plan.unbounded || state_filter.has_value();
    // Written only in text mode, so JSON output stays a single document.
    if (state_filter && !json) ctx.out.write("# scanning full catalogue for state filter…\n");

    // A page size of 0 becomes 1.
    const std::uint32_t page_size = std::max<std::uint32_t>(args.page_size, 1);
    std::optional<ScanStop> stop;
    // Records only the first sweep that stopped early; later incomplete sweeps leave stop as it
    // is.
    auto note_partial = [&stop](const protocol::BacktestSweep& sweep, const char* endpoint) {
        if (sweep.complete || stop) return;
        stop = ScanStop{endpoint, sweep.stopped_at_page, sweep.last_error};
    };

    std::vector<Json> regular;
    if (scope != "deployed") {
        if (full_scan) {
            auto sweep = co_await rails->query_backtests_all(page_size, args.name);
            if (!sweep) {
                co_return ctx.report.error(ExitStatus::Failure,
                                       fmt::format("{} failed: {}", kRegularEndpoint, sweep.error().message()));
            }
            note_partial(*sweep, kRegularEndpoint);
            regular = std::move(sweep->records);
        } else {
            // Bounded mode reads one page of the regular catalogue; no completeness is tracked for
            // it, so it never sets stop.
            protocol::BacktestPageQuery query(args.name, 0, page_size);
            auto page = co_await rails->query_backtest_page(std::move(query));
            if (!page) {
                co_return ctx.report.error(ExitStatus::Failure,
                                       fmt::format("{} failed: {}", kRegularEndpoint, page.error().message()));
            }
            regular = protocol::take_records(*page, "backtests");
        }
    }

    std::vector<BacktestEntry> deployed;
    std::unordered_set<std::uint32_t> deployed_ids;
    // The deployed subset is always swept in full, whatever the display plan.
    if (scope != "regular") {
        auto sweep = co_await rails->query_deployed_backtests_all(page_size, args.name);
        if (!sweep) {
            co_return ctx.report.error(ExitStatus::Failure,
                                   fmt::format("{} failed: {}", kDeployedEndpoint, sweep.error().message()));
        }
        note_partial(*sweep, kDeployedEndpoint);
        deployed.reserve(sweep->records.size());
        // Each record goes once read: the entries are what the merge needs.
        for (auto& record : sweep->records) {
            deployed.push_back(BacktestEntry::from_json(record));
            // Id 0 is not recorded, matching add, which drops id-0 entries.
            if (deployed.back().id != 0) deployed_ids.insert(deployed.back().id);
            // Each record is cleared as soon as its entry is built, so the JSON and the entries
            // are not both held in full.
            record = Json();
        }
    }

    // Regular objects first, then deployed ones: an id in both keeps its regular object.
    std::vector<CatalogueRow> rows;
    std::unordered_set<std::uint32_t> seen;
    rows.reserve(regular.size() + deployed.size());
    seen.reserve(regular.size() + deployed.size());
    auto add = [&](const BacktestEntry& entry) {
        // An id already seen is dropped before the state check. A regular object therefore decides
        // the row even if the deployed copy differs.
        if (entry.id == 0 || !seen.insert(entry.id).second) return;
        if (state_filter && entry.back_test_state != *state_filter) return;
        rows.push_back(CatalogueRow{entry.id, entry.display_name(), deployed_ids.contains(entry.id), entry.market,
                                    entry.code, entry.granularity, BacktestState::name(entry.back_test_state)});
    };
    for (auto& record : regular) {
        add(BacktestEntry::from_json(record));
        record = Json();
    }
    regular.clear();
    regular.shrink_to_fit();
    // Deployed entries come after the regular ones, so they add only ids the regular catalogue
    // lacked.
    for (const auto& entry : deployed) add(entry);

    // Deployed rows first, then each group by descending id. For example, ids 5 (deployed), 9 and
    // 3 order as 5, 9, 3.
    std::stable_sort(rows.begin(), rows.end(), [](const CatalogueRow& a, const CatalogueRow& b) {
        if (a.deployed != b.deployed) return a.deployed;
        return a.id > b.id;
    });
    // The cap applies after sorting, so a limit keeps the deployed rows and then the highest ids.
    if (plan.cap > 0 && rows.size() > plan.cap) rows.resize(static_cast<std::size_t>(plan.cap));

    // A scan that stopped early and left nothing to show is a failure, never an empty catalogue.
    if (stop && rows.empty()) {
        // An early stop with no rows to show is reported as the stopped endpoint's failure, not as
        // an empty catalogue.
        co_return ctx.report.error(ExitStatus::Failure,
                               fmt::format("{} failed: {}", stop->endpoint, stop->error.value_or("page fetch error")));
    }

    if (json) {
        // bounded is true only without a full scan, matching the text form's footer.
        print_catalogue_json(ctx.out, rows, scope, args.name, state_filter, !full_scan, !stop);
    } else {
        print_catalogue_text(ctx.out, rows, stop, !full_scan);
    }
    co_return ctx.out.finish(ctx.report.label(), ExitStatus::Ok, ctx.err);
}

// Every field of each process goes into the JSON, while procs_text prints eight of these fourteen.
Json procs_json(std::uint32_t session_id, const protocol::WsQueryBackTestProcsReply& reply) {
    Json procs = Json::array();
    for (const auto& p : reply.procs) {
        Json obj = Json::object();
        obj["pid"] = p.pid;
        obj["cmd"] = p.cmd;
        obj["cpu"] = p.cpu;
        obj["threads"] = p.threads;
        obj["mem"] = p.mem;
        obj["memp"] = p.memp;
        obj["time"] = p.time;
        obj["io_read_rate"] = p.io_read_rate;
        obj["io_write_rate"] = p.io_write_rate;
        obj["host_id"] = p.host_id;
        obj["host"] = p.host;
        obj["source_code"] = p.source_code;
        obj["work_no"] = p.work_no;
        obj["profile"] = p.profile;
        procs.push_back(std::move(obj));
    }
    Json data = Json::object();
    data["session_id"] = session_id;
    data["proc_count"] = reply.procs.size();
    data["procs"] = std::move(procs);
    return data;
}

std::string procs_text(const Sink& sink, const protocol::WsQueryBackTestProcsReply& reply) {
    std::string out = "# pid\tcmd\tcpu\tthreads\tmem\thost_id\thost\twork_no\n";
    for (const auto& p : reply.procs) {
        // cpu is printed with two decimals; cmd and host go through sink.field.
        fmt::format_to(std::back_inserter(out), "{}\t{}\t{:.2f}\t{}\t{}\t{}\t{}\t{}\n", p.pid, sink.field(p.cmd), p.cpu,
                       p.threads, p.mem, p.host_id, sink.field(p.host), p.work_no);
    }
    return out;
}

boost::asio::awaitable<ExitStatus> run_procs(backtest::ListArgs args, CommandContext& ctx) {
    // run_backtest_list calls this only when session_id is present, so the dereference has a
    // value.
    const std::uint32_t session_id = *args.session_id;
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto reply = co_await client->query_back_test_procs(session_id, args.cols);
    co_return report_reply(
        ctx, reply, true, [&](const auto& x) { return procs_json(session_id, x); },
        [&](const auto& x) { return procs_text(ctx.out, x); });
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_backtest_list(backtest::ListArgs args, CommandContext& ctx) {
    // The presence of --session_id alone picks between the worker-process listing and the
    // catalogue.
    if (args.session_id) co_return co_await run_procs(std::move(args), ctx);
    co_return co_await run_catalogue(std::move(args), ctx);
}

}  // namespace qel::cli

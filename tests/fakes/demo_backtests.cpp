/*
 * Fills a fake backend with demo backtest data for tests. install_demo_backtests loads the
 * catalogue served through FakeRails with regular and deployed records. Each record is generated
 * deterministically from an index, and the DemoRun record is put first in both lists. It then
 * registers fake vantrel handlers for the instance, process, log, download, relation,
 * calculation-info and profiler-URL commands. The handlers decide which sessions exist through
 * lists_session over copied catalogue sizes, and they hand DEMO_RUN_SESSION_ID to the shared
 * DemoRun. demo_output_series and demo_output_rows serve data for the output names the catalogue
 * generates by mapping a name's kind and version back to its catalogue index.
 */
#include "fakes/demo_backtests.hpp"

#include "fakes/backtest_encode.hpp"
#include "fakes/demo_quotes.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "protocol/codec.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

namespace qel::fakes {

namespace {

using Json = nlohmann::ordered_json;
using protocol::WsFrame;

// Regular catalogue index i has id kFirstId + i, so index 0 is 1001.
constexpr std::uint32_t kFirstId = 1001;
// Deployed-only records use ids kDeployedBase + i for index i > 0.
constexpr std::uint32_t kDeployedBase = 900000;
constexpr std::uint64_t kDemoHost = 1;
// Where every demo backtest's output history ends: the end of 2024, as its record says.
constexpr std::uint64_t kOutputEndMs = 1'735'603'200'000;
// Each output series has this many bars, the last at kOutputEndMs.
constexpr std::uint32_t kOutputBars = 48;

struct StrategyKind {
    const char* strategy;
    const char* output;
    const char* market;
    const char* code;
    std::uint32_t granularity;
};
// Index i uses kind i % 6 and version 1 + i / 6; for example, index 7 is MeanRevBands_v2.
constexpr StrategyKind kKinds[] = {
    {"momentum", "MomentumSignal", "NYMEX", "CL<00>", 300},  {"meanrev", "MeanRevBands", "SSE", "600000", 60},
    {"breakout", "BreakoutLevels", "CME", "ES<00>", 900},    {"carry", "CarryCurve", "NYMEX", "NG<00>", 86400},
    {"pairs", "PairsSpread", "SSE", "601318", 300},          {"volatility", "VolSurface", "CME", "ES<00>", 3600},
};

// One catalogue record; the shapes vary the way the server's versions do (numbers as texts, times
// as texts, universe_out embedded as a JSON document in a text).
FakeBacktestCatalog::Record backtest_record(std::uint32_t id, std::uint64_t i, bool deployed) {
    const StrategyKind& k = kKinds[i % std::size(kKinds)];
    const std::string output = fmt::format("{}_v{}", k.output, 1 + i / std::size(kKinds));
    Json out_section = {{"private", {{"export", {{output, {{"fields", {"signal", "position", "pnl"}}}}}}}}};
    Json in_section = {{"feed", {{"markets", {k.market}}, {"securities", {{k.code}}}}}};
    Json r = Json::object();
    // Records with i % 7 == 3 send their id as a string; all others send it as a number.
    r["id"] = i % 7 == 3 ? Json(std::to_string(id)) : Json(id);
    r["unique_id"] = fmt::format("bt-{:06}", id);
    r["strategy_uuid"] = fmt::format("strat-{}-{:04}", k.strategy, i % 97);
    r["strategy"] = {{"name", k.strategy}};
    r["name"] = output;
    r["category"] = k.strategy;
    r["source_code_id"] = 1 + i % std::size(kKinds);
    r["granularity"] = k.granularity;
    // Deployed records always have state 0; the others cycle through 0 to 4.
    r["back_test_state"] = deployed ? 0 : static_cast<int>(i % 5);
    r["status"] = deployed ? 1 : 0;
    // begin_time steps one day per index and wraps every 300 indices. It is a number for even
    // indices and a string for odd ones.
    const std::int64_t begin_ms = 1704153600000 + static_cast<std::int64_t>(i % 300) * 86400000;
    r["begin_time"] = i % 2 == 0 ? Json(begin_ms) : Json(fmt::format("{}", begin_ms));
    r["end_time"] = "2024-12-31T00:00:00Z";
    r["created_at"] = "2024-03-01 10:00:00";
    r["updated_at"] = "2024-03-02 08:30:00";
    r["universe_in"] = in_section;
    // Every third record carries universe_out as serialised JSON text; the rest carry it as an
    // object.
    r["universe_out"] = i % 3 == 0 ? Json(out_section.dump()) : out_section;
    return {output, std::move(r)};
}

std::vector<FakeBacktestCatalog::Record> regular_catalogue(std::uint64_t n) {
    std::vector<FakeBacktestCatalog::Record> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::uint32_t>(kFirstId + i);
        // Only the record whose id equals DEMO_SESSION_ID is marked deployed, and only when n is
        // large enough to reach it.
        out.push_back(backtest_record(id, i, id == DEMO_SESSION_ID));
    }
    return out;
}

// The demo session first (also in the regular catalogue when it is large enough), then ids of
// other authors, which only the deployed catalogue shows.
std::vector<FakeBacktestCatalog::Record> deployed_catalogue(std::uint64_t n) {
    std::vector<FakeBacktestCatalog::Record> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // The literal 900000 is the same value as kDeployedBase.
        const std::uint32_t id = i == 0 ? DEMO_SESSION_ID : static_cast<std::uint32_t>(900000 + i);
        // Index 0 is generated from the demo session's regular index, so it gets the same kind,
        // version and output name in both catalogues.
        out.push_back(backtest_record(id, i == 0 ? DEMO_SESSION_ID - kFirstId : i, true));
    }
    return out;
}

// The catalogue index of each listed backtest (its kind and version follow from it): regular ids
// kFirstId + i for i < regular; deployed, the demo session and kDeployedBase + i for 0 < i < deployed.
bool lists_index(const DemoBacktestOptions& o, std::uint64_t i) {
    // Mirrors both catalogues: a regular index below o.regular, a deployed index from 1 to
    // deployed - 1, or the demo session's index when any deployed record exists. For example, with
    // regular 5 and deployed 0, only indices 0 to 4 are listed.
    return i < o.regular || (i > 0 && i < o.deployed) || (o.deployed > 0 && i == DEMO_SESSION_ID - kFirstId);
}

bool lists_session(const DemoBacktestOptions& o, std::uint32_t id) {
    // The subtraction runs only after id >= kFirstId, so it cannot wrap.
    if (id >= kFirstId && id - kFirstId < o.regular) return true;
    if (id == DEMO_SESSION_ID && o.deployed > 0) return true;
    // With deployed = 3, ids 900001 and 900002 are listed, and 900000 itself is not.
    return id > kDeployedBase && id - kDeployedBase < o.deployed;
}

// Request bodies: u32 seq and the token first, then the fields.
struct RequestReader {
    // ok starts true only if the seq and token are present. Each later read ANDs into it, so one
    // short read leaves ok false for the whole request while later reads still return 0 or an
    // empty string.
    explicit RequestReader(const protocol::Bytes& body) : r(body) {
        ok = r.read_u32().has_value() && r.read_string().has_value();
    }
    std::uint32_t u32() {
        auto v = r.read_u32();
        ok = ok && v.has_value();
        return v.value_or(0);
    }
    std::uint64_t u64() {
        auto v = r.read_u64();
        ok = ok && v.has_value();
        return v.value_or(0);
    }
    std::uint8_t u8() {
        auto v = r.read_u8();
        ok = ok && v.has_value();
        return v.value_or(0);
    }
    std::string str() {
        auto v = r.read_string();
        ok = ok && v.has_value();
        return v.value_or("");
    }

    protocol::WireReader r;
    bool ok = false;
};

FakeScript reply(const FakeRequest& req, Bytes body) {
    // One frame that echoes the request's seq and command.
    return {FakeAction::frame(WsFrame{4, req.frame.seq, 0, req.frame.cmd, std::move(body)})};
}

HeaderSpec ok_header(const FakeRequest& req) { return {req.frame.seq, 0, 0, ""}; }
// A refusal sets the header's second field to 1 and carries the given code and message; ok_header
// sends 0, 0 and an empty message.
HeaderSpec refused(const FakeRequest& req, std::uint32_t code, std::string msg) {
    return {req.frame.seq, 1, code, std::move(msg)};
}

std::vector<InstanceSpec> demo_instances() {
    // The third instance's status of -1 can only be matched by a u32 status filter of 0xFFFFFFFF.
    return {{DEMO_INSTANCE_UUID, "strat-momentum-0006", static_cast<std::int32_t>(DEMO_SESSION_ID), 1},
            {"inst-7f3a-0002", "strat-momentum-0006", 1013, 2},
            {"inst-9c21-0001", "strat-meanrev-0001", 1002, -1}};
}

std::vector<InstanceLogSpec> demo_instance_log() {
    return {{"2024-03-01 09:58:12", 1, 1001, R"({"action":"create","params":{"window":20,"threshold":1.5}})"},
            {"2024-03-01 10:00:00", 2, 1001, R"({"action":"start","session_id":1007})"},
            {"2024-03-02 08:30:00", 5, 1002, R"({"action":"adjust","params":{"threshold":1.8}})"}};
}

// The worker's stdout: one line per step, the most recent `lines` of them.
std::string worker_log(std::uint32_t worker, std::uint64_t lines, std::uint64_t first_step = 0, std::uint64_t steps = 12) {
    std::string out;
    const std::uint64_t from = steps > lines ? steps - lines : 0;
    for (std::uint64_t s = from; s < steps; ++s) {
        const std::uint64_t step = first_step + s;
        // Everything is derived from the step number alone, so chunks starting at a later
        // first_step continue the same sequence. For example, step 13 prints 10:00:13, bars=165,
        // signal=-0.750.
        out += fmt::format("2024-03-01 10:{:02}:{:02} [worker {}] step {} bars={} signal={:.3f}\n", (step / 60) % 60,
                           step % 60, worker, step, 100 + step * 5, 0.25 * static_cast<double>((step * 7) % 9) - 1.0);
    }
    return out;
}

// A large, mostly repetitive text (as worker logs are), so that it compresses well on the wire.
std::string bench_file(std::uint64_t bytes) {
    std::string out;
    out.reserve(bytes);
    std::uint64_t n = 0;
    // Whole lines are appended until the size is reached, then the last line is cut so the text is
    // exactly `bytes` long.
    while (out.size() < bytes) {
        out += fmt::format("2024-03-01 10:00:00.000 [worker 0] heartbeat ok: queue depth 0, bars on time, no orders "
                           "pending, risk checks passed seq={:012}\n",
                           n++);
    }
    out.resize(bytes);
    return out;
}

void install_worker_requests(FakeVantrel& vantrel, const DemoBacktestOptions& options,
                             std::shared_ptr<const std::string> big_file, std::shared_ptr<DemoRun> run) {
    // Only the sizes: the handlers outlive the options they were given.
    DemoBacktestOptions sizes;
    sizes.regular = options.regular;
    sizes.deployed = options.deployed;
    auto listed = [sizes](std::uint32_t session) { return lists_session(sizes, session); };
    vantrel.on_request(0x5019, [](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::string uuid = in.str(), strategy_uuid = in.str();
        // Every field is read before ok is checked, so a short body still yields a refusal. A zero
        // number or an empty string in a filter matches every instance.
        const std::uint32_t backtest_id = in.u32(), status = in.u32(), page = in.u32(), page_size = in.u32();
        if (!in.ok) return reply(req, strategy_instance_reply(refused(req, 400, "malformed request"), {}));
        std::vector<InstanceSpec> matches;
        for (const auto& x : demo_instances()) {
            if (!uuid.empty() && x.uuid != uuid) continue;
            if (!strategy_uuid.empty() && x.strategy_uuid != strategy_uuid) continue;
            if (backtest_id != 0 && static_cast<std::uint32_t>(x.backtest_id) != backtest_id) continue;
            if (status != 0 && static_cast<std::uint32_t>(x.status) != status) continue;
            matches.push_back(x);
        }
        // Pages are 1-based, and page 0 is treated as page 1. Page 2 with page_size 2 starts at
        // match 2, and page_size 0 gives an empty page.
        const std::uint64_t first = std::uint64_t{std::max<std::uint32_t>(page, 1) - 1} * page_size;
        std::vector<InstanceSpec> slice;
        for (std::uint64_t i = first; i < matches.size() && slice.size() < page_size; ++i) slice.push_back(matches[i]);
        return reply(req, strategy_instance_reply(ok_header(req), slice));
    });
    vantrel.on_request(0x501A, [](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::string uuid = in.str();
        std::vector<InstanceLogSpec> entries;
        // Any other uuid, including the empty one a short body yields, gets an ok reply with no
        // entries.
        if (uuid == DEMO_INSTANCE_UUID) entries = demo_instance_log();
        return reply(req, strategy_instance_log_reply(ok_header(req), entries));
    });
    vantrel.on_request(0x502B, [run, listed](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::uint32_t session = in.u32();
        // The run's session goes to DemoRun before the listing check, whether or not a catalogue
        // lists it.
        if (session == DEMO_RUN_SESSION_ID) return run->procs(req);
        if (!listed(session)) {
            return reply(req, procs_reply(refused(req, 404, fmt::format("backtest session {} not found", session)), {}));
        }
        std::vector<ProcSpec> procs;
        // Every listed session has exactly workers 0 and 1, which is why the log, download and
        // profile handlers accept only worker <= 1.
        for (std::uint32_t w = 0; w < 2; ++w) {
            procs.push_back({.pid = 41230 + w,
                             .cmd = fmt::format("calc-worker --session {} --worker {}", session, w),
                             .cpu = 37.5 + 12.25 * w,
                             .threads = 8,
                             .mem = 512ull * 1024 * 1024 + w * 64ull * 1024 * 1024,
                             .memp = 3.2 + w,
                             .time = 5423.5,
                             .io_read_rate = 1024.0,
                             .io_write_rate = 256.0,
                             .host_id = kDemoHost,
                             .host = "calc-01.demo",
                             .source_code = "momentum.py",
                             .work_no = w,
                             .profile = "default"});
        }
        return reply(req, procs_reply(ok_header(req), procs));
    });
    vantrel.on_request(0x502C, [run, listed](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::uint32_t session = in.u32(), worker = in.u32();
        in.u64();  // host_id: every route serves the same log here
        const std::string log_name = in.str();
        const std::uint64_t lines = in.u64();
        const std::uint8_t forever = in.u8();
        // DemoRun serves only the stdout log; other names for the run's session fall through to
        // the checks below.
        if (in.ok && session == DEMO_RUN_SESSION_ID && worker <= 1 && (log_name == "stdout" || log_name == "stdout.log")) {
            return run->log(req, worker, lines, forever != 0);
        }
        if (!in.ok || !listed(session) || worker > 1) {
            return reply(req, proc_log_reply(refused(req, 404, "Can not find instance"), ""));
        }
        // The first chunk holds the last `lines` of the 12 initial steps.
        FakeScript script = reply(req, proc_log_reply(ok_header(req), worker_log(worker, lines)));
        // A stream goes on with a few continuation chunks of new lines.
        for (std::uint64_t chunk = 0; forever != 0 && chunk < 3; ++chunk) {
            script.push_back(FakeAction::pause(std::chrono::milliseconds(500)));
            // Chunk c carries steps 12 + 2c and 13 + 2c, continuing after the first 12. With 500
            // ms before each chunk, a stream ends about 1.5 s after its first reply.
            Bytes body = proc_log_reply(ok_header(req), worker_log(worker, 2, 12 + chunk * 2, 2));
            script.push_back(FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x502C, std::move(body)}));
        }
        return script;
    });
    vantrel.on_request(0x5032, [](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::uint64_t session = in.u64();
        // The session is a u64 here. Any session other than the demo one, including 0 from a short
        // body, gets an empty graph rather than a refusal.
        if (session != DEMO_SESSION_ID) return reply(req, relation_reply(ok_header(req), {}, {}));
        // Three nodes joined by two edges: the input feeds the backtest, which feeds its output.
        std::vector<NodeSpec> nodes = {
            {"in:global::SampleQuote", 1, 100, 3, 1, "SampleQuote", 0, 0, 1, 0, ""},
            {"bt:1007", 3, 501, 3, 2, "MomentumSignal_v2", 1007, 0, 1, 2, "strat-momentum-0006"},
            {"out:private::MomentumSignal_v2", 3, 502, 3, 3, "MomentumSignal_v2", 1007, 0, 1, 2, "strat-momentum-0006"}};
        std::vector<EdgeSpec> edges = {{"in:global::SampleQuote", "bt:1007"},
                                       {"bt:1007", "out:private::MomentumSignal_v2"}};
        return reply(req, relation_reply(ok_header(req), nodes, edges));
    });
    vantrel.on_request(0x5033, [big_file, run, listed](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::uint32_t session = in.u32(), worker = in.u32();
        const std::string log_name = in.str();
        if (in.ok && session == DEMO_RUN_SESSION_ID && worker <= 1 && (log_name == "stdout" || log_name == "stdout.log")) {
            return run->download(req, worker);
        }
        if (!in.ok || !listed(session) || worker > 1) {
            return reply(req, download_reply(refused(req, 404, "Can not find instance"), ""));
        }
        // bench.log exists only when download_bytes > 0. Otherwise it gets the unknown-file
        // refusal with code 2.
        if (log_name == "bench.log" && big_file) return reply(req, download_reply(ok_header(req), *big_file));
        if (log_name != "stdout.log" && log_name != "stdout") {
            return reply(req, download_reply(refused(req, 2, fmt::format("no such file: {}", log_name)), ""));
        }
        // Asking for 1000 lines of the 12 steps returns the full 12-line log.
        return reply(req, download_reply(ok_header(req), worker_log(worker, 1000)));
    });
    vantrel.on_request(0x5034, [](const FakeRequest& req) {
        // A fixed snapshot; the request body is not read.
        CalcInfoSpec info{.timestamp = 1709287200000,
                          .boot_start_time = 1709251200000,
                          .boot_end_time = 1709251260000,
                          .total_deploy_count = 42,
                          .total_finished_count = 35,
                          .working_count = 4,
                          .deploying_count = 1,
                          .pending_count = 1,
                          .failed_count = 1,
                          .failed_records = {{.op_id = 88001,
                                              .op_type = 2,
                                              .begin_time = 1709280000000,
                                              .end_time = 1709280042000,
                                              .ns = 3,
                                              .session_id = 1019,
                                              .category = 2,
                                              .meta_id = 519,
                                              .revision = 3,
                                              .name = "CarryCurve_v4",
                                              .related_to_strategy = 1,
                                              .task_status = 3,
                                              .error_message = "universe revision 3 not loaded"}}};
        return reply(req, calculate_info_reply(ok_header(req), info));
    });
    vantrel.on_request(0x5035, [listed](const FakeRequest& req) {
        RequestReader in(req.frame.body);
        const std::uint32_t session = in.u32(), worker = in.u32();
        if (!in.ok || !listed(session) || worker > 1) {
            return reply(req, prof_url_reply(refused(req, 404, "Can not find instance"), ""));
        }
        // The URL carries the session and worker back as query parameters.
        return reply(req, prof_url_reply(ok_header(req), fmt::format("http://calc-01.demo:6060/debug/pprof/"
                                                                     "?session={}&worker={}",
                                                                     session, worker)));
    });
}

}  // namespace

void install_demo_backtests(FakeRails& rails, FakeVantrel& vantrel, const DemoBacktestOptions& options,
                            std::shared_ptr<DemoRun> run) {
    FakeBacktestCatalog catalog(rails);
    auto with_run = [&run](std::vector<FakeBacktestCatalog::Record> records) {
        // The record is built now, and the third member is a callable that returns the run's
        // current record.
        FakeBacktestCatalog::Record moving{DEMO_RUN_NAME, run->record(), [run] { return run->record(); }};
        records.insert(records.begin(), std::move(moving));
        return records;
    };
    catalog.set(FakeBacktestCatalog::Scope::Regular, with_run(regular_catalogue(options.regular)));
    auto deployed = with_run(deployed_catalogue(options.deployed));
    for (const auto& record : options.extra_deployed) {
        auto strategy = record.find("strategy");
        // extra_deployed records are appended unchanged after the generated ones. They are named
        // by strategy.name when strategy is an object, otherwise by an empty string, and they get
        // no callable.
        std::string name = strategy != record.end() && strategy->is_object() ? strategy->value("name", "") : "";
        deployed.push_back({std::move(name), record, {}});
    }
    catalog.set(FakeBacktestCatalog::Scope::Deployed, deployed);
    std::shared_ptr<const std::string> big_file;
    // The bench file is generated once and shared by the download handler through the shared
    // pointer.
    if (options.download_bytes > 0) big_file = std::make_shared<const std::string>(bench_file(options.download_bytes));
    install_worker_requests(vantrel, options, std::move(big_file), std::move(run));
}

std::optional<DemoOutputSeries> demo_output_series(const DemoBacktestOptions& options, std::string_view qualified_name) {
    constexpr std::string_view kPrivate = "private::";
    // Only private:: names have data. For example, private::MeanRevBands_v2 is kind 1 at version
    // 2, which gives index (2 - 1) * 6 + 1 = 7; it is found only if lists_index accepts 7.
    if (!qualified_name.starts_with(kPrivate)) return std::nullopt;
    const std::string_view name = qualified_name.substr(kPrivate.size());
    for (std::size_t j = 0; j < std::size(kKinds); ++j) {
        const std::string prefix = std::string(kKinds[j].output) + "_v";
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = name.substr(prefix.size());
        std::uint64_t version = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
        // The check rejects trailing non-digits, version 0 and versions above 2^30, which keeps
        // the index arithmetic small.
        if (ec != std::errc() || end != digits.data() + digits.size() || version == 0 || version > (1u << 30)) continue;
        if (!lists_index(options, (version - 1) * std::size(kKinds) + j)) continue;
        return DemoOutputSeries{kKinds[j].market, kKinds[j].code, kKinds[j].granularity};
    }
    return std::nullopt;
}

std::vector<RowSpec> demo_output_rows(const DemoOutputSeries& series, const std::string& market,
                                      const std::string& code, std::uint64_t from, std::uint64_t to) {
    std::vector<RowSpec> rows;
    // A different market or code gives no rows.
    if (market != series.market || code != series.code) return rows;
    const std::uint64_t bar_ms = std::uint64_t{series.granularity} * 1000;
    for (std::uint32_t k = 1; k <= kOutputBars; ++k) {
        // Bar k lies 48 - k bars before kOutputEndMs, so bar 48 is at kOutputEndMs itself. With
        // granularity 300, bar 47 is 300000 ms earlier. Only bars with times in [from, to],
        // inclusive, are kept.
        const std::uint64_t t = kOutputEndMs - (kOutputBars - k) * bar_ms;
        if (t >= from && t <= to) rows.push_back(DemoRun::output_row(t, market, code, k));
    }
    return rows;
}

SchemaSpec demo_output_schema() {
    // Every output series shares this one schema, built from the same field specs that DemoRun's
    // rows use.
    return schema(DEMO_NAMESPACE, DEMO_OUTPUT_META, "private::BacktestOutput", DemoRun::output_field_specs());
}

}  // namespace qel::fakes

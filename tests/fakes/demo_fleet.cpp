/*
 * Builds the fleet descriptions the fake platform serves. demo_fleet assembles a fixed set of
 * deployments, each with a Rails record, the shared relation graph and its worker processes, and
 * adds their output series, failed-calculation records, users, worker logs and one strategy
 * account. bench_fleet generates n uniform deployments whose records can be padded or made to
 * share session ids. Times are read from the wall clock when a description is built. Live series
 * instead work out their newest rows again at each request, through a stored closure. The
 * "n-<session>" node ids that relation_node builds must match the ids the edge lists name in both
 * builders.
 */
#include "fakes/demo_fleet.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qel::fakes {

namespace {

using Json = nlohmann::ordered_json;
// Fifteen minutes in milliseconds. It matches the 900-second granularity written into every record
// and sets the step between the two rows a live series returns.
constexpr std::uint64_t kBucketMs = 900'000;

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The end of the 15-minute bucket holding now: where an on-time series has its newest row.
std::uint64_t bucket_end_now() {
    const std::uint64_t now = wall_ms();
    // Rounds up to the next bucket boundary, and a time already on a boundary stays where it is.
    // For example, now = 1,000,000 gives 1,899,999 / 900,000 = 2, so the result is 1,800,000,
    // while now = 900,000 stays 900,000. The result can lie up to one bucket ahead of now.
    return (now + kBucketMs - 1) / kBucketMs * kBucketMs;
}

// The output name serves as both the record name and its only export, with the fields close and
// signal. An empty strategy_uuid falls back to "uuid-<output>". An empty code leaves "universe_in"
// out, so such a record names no input series.
Json deployment_record(std::uint32_t session, const std::string& output, int category, std::uint64_t author,
                       const std::string& code, int state = 0, const std::string& strategy_uuid = "") {
    Json record = Json::object();
    record["id"] = session;
    record["category"] = category;
    record["back_test_state"] = state;
    record["status"] = 1;
    record["granularity"] = 900;
    record["author_id"] = author;
    record["strategy_uuid"] = strategy_uuid.empty() ? fmt::format("uuid-{}", output) : strategy_uuid;
    record["strategy"] = Json{{"name", "strat_" + output}};
    record["name"] = output;
    record["created_at"] = "2026-11-02T08:00:00Z";
    record["universe_out"] =
        Json{{"private", Json{{"export", Json{{output, Json{{"fields", Json::array({"close", "signal"})}}}}}}}};
    if (!code.empty()) {
        record["universe_in"] =
            Json{{"quotes", Json{{"markets", Json::array({"CME"})}, {"securities", Json::array({Json::array({code})})}}}};
    }
    return record;
}

// The id "n-<session>" is what the edge lists refer to. meta_id is 600 plus the session's last two
// digits, so session 3001 gives 601; the failed record built in demo_fleet repeats this formula.
NodeSpec relation_node(std::uint32_t session, const std::string& name, int category, int state = 0,
                       std::int32_t task_status = 7) {
    NodeSpec n;
    n.id = fmt::format("n-{}", session);
    n.ns = 1;
    n.meta_id = static_cast<std::int32_t>(600 + session % 100);
    n.category = category;
    n.name = name;
    n.backtest_id = static_cast<std::int32_t>(session);
    n.backtest_state = state;
    n.status = 1;
    n.task_status = task_status;
    return n;
}

// `mem_mib`: the worker's memory in MiB; the service reports it in bytes.
ProcSpec worker(std::uint64_t work_no, std::uint64_t host, double cpu, std::uint64_t mem_mib) {
    ProcSpec p;
    // The pid is derived from the worker number and host, so the workers of one deployment get
    // distinct pids. For example, worker 1 on host 2 gets 40000 + 7 + 2 = 40009.
    p.pid = 40000 + work_no * 7 + host;
    p.cmd = "calc-worker";
    p.cpu = cpu;
    // For example, 512 MiB becomes 536,870,912 bytes.
    p.mem = mem_mib * 1024 * 1024;
    p.host_id = host;
    p.host = fmt::format("calc-{:02}.demo", host);
    p.work_no = work_no;
    return p;
}

// A series whose newest row is `behind_ms` before now at every request: it keeps advancing.
FleetSeries live_series(const std::string& output, const std::string& code, std::uint64_t behind_ms) {
    FleetSeries s{"private::" + output, "CME", code, {}, {}};
    s.live = [behind_ms] {
        // A lag of 0 pins the newest row to the current bucket end, which makes an on-time series.
        // Any other lag is subtracted from raw wall time, so a 45-minute lag puts the newest row
        // 2,700,000 ms before each request. Because this runs inside the closure, the rows advance
        // at every call rather than being fixed at construction.
        const std::uint64_t newest = behind_ms == 0 ? bucket_end_now() : wall_ms() - behind_ms;
        // Two rows one bucket apart; the older one sits at newest minus 900,000 ms.
        return std::vector<std::uint64_t>{newest - kBucketMs, newest};
    };
    return s;
}

FleetAccount demo_account() {
    FleetAccount a;
    a.strategy_uuid = DEMO_FLEET_STRATEGY_UUID;
    // Every account-plane time is an offset from this single reading, so the events keep their
    // order. The signal is 3,700,000 ms old, then the first order 3,600,000, then its fill
    // 3,500,000.
    const std::uint64_t now = wall_ms();
    const auto order = [&](std::uint64_t ago, const char* uuid, const char* account, int buy_sell, int volume,
                           std::int64_t price) {
        return row(now - ago, "CME", "CL",
                   {cell::String{uuid}, cell::String{"sig-0001"}, cell::String{"basket-1"}, cell::String{account},
                    cell::String{"CME"}, cell::String{"CL"}, cell::Int{3}, cell::Int{buy_sell}, cell::Int{0},
                    cell::Int{'1'}, cell::Int{volume}, cell::Double{price}, cell::Double{12000}});
    };
    // Two buy orders on different paper accounts. The transaction below fills ord-0001 with the
    // same volume of 3.
    a.orders = {order(3'600'000, "ord-0001", "acct-paper-02", 0, 3, 7512), order(1'800'000, "ord-0002", "acct-paper-01", 0, 2, 7530)};
    a.txns = {row(now - 3'500'000, "CME", "CL",
                  {cell::String{"txn-0001"}, cell::String{"ord-0001"}, cell::String{"sig-0001"}, cell::String{"basket-1"},
                   cell::String{"acct-paper-02"}, cell::String{"CME"}, cell::String{"CL"}, cell::Int{0}, cell::Int{0},
                   cell::Int{3}, cell::Int{3}, cell::Double{7513}, cell::Double{7512}})};
    // The signal, status, capital, position and mtm rows are keyed by the market "STRATEGY" or
    // "MTM", with the strategy uuid as the code, rather than by a traded contract.
    a.signals = {row(now - 3'700'000, "STRATEGY", DEMO_FLEET_STRATEGY_UUID,
                     {cell::String{"sig-0001"}, cell::Int{1}, cell::String{"CME"}, cell::String{"CL"},
                      cell::String{"basket-1"}, cell::Double{200}, cell::Double{50}, cell::Double{7510}, cell::Int{'1'},
                      cell::Int{0}, cell::Int{0}, cell::Int{5}})};
    a.statuses = {row(now - 3'600'000, "STRATEGY", DEMO_FLEET_STRATEGY_UUID,
                      {cell::String{"acct-paper-01"}, cell::String{"CME"}, cell::String{"CL"}, cell::Int{0},
                       cell::Double{200}, cell::Double{50}, cell::Double{7510}}),
                  row(now - 3'600'000, "STRATEGY", DEMO_FLEET_STRATEGY_UUID,
                      {cell::String{"acct-paper-02"}, cell::String{"CME"}, cell::String{"CL"}, cell::Int{1},
                       cell::Double{150}, cell::Double{50}, cell::Double{7510}})};
    // The capital, position and mtm rows sit one minute before build time, the newest rows of the
    // account plane.
    a.capitals = {row(now - 60'000, "STRATEGY", DEMO_FLEET_STRATEGY_UUID,
                      {cell::Double{84000000}, cell::Double{1200000}, cell::Double{-35000}, cell::Double{0},
                       cell::Double{100000000}, cell::Double{-125}, cell::Double{101500000}})};
    a.positions = {row(now - 60'000, "MTM", DEMO_FLEET_STRATEGY_UUID,
                       {cell::String{"CME"}, cell::VString{{"CL"}}, cell::VInt{{0}}, cell::VDouble{{7512}},
                        cell::VInt64{{5}}, cell::Double{1200000}, cell::Double{-35000}})};
    a.mtms = {row(now - 60'000, "MTM", DEMO_FLEET_STRATEGY_UUID,
                  {cell::Double{99650000}, cell::Double{-35000}, cell::Double{3756000}, cell::Double{1200000},
                   cell::Double{84000000}, cell::Double{-35}})};
    return a;
}

}  // namespace

FleetDescription demo_fleet() {
    FleetDescription d;
    const std::uint32_t s0 = DEMO_FLEET_FIRST_SESSION;
    // task_status defaults to 7; only breadth overrides it, with 10.
    struct Member {
        std::uint32_t session;
        std::string name;
        int category;
        std::uint64_t author;
        std::string code;
        int state;
        std::int32_t task_status = 7;  // Working
    };
    // Sessions run consecutively from DEMO_FLEET_FIRST_SESSION. Only mm_strategy has category 2,
    // which gives it DEMO_FLEET_STRATEGY_UUID below and so the account plane. Only spread_model
    // has state 3.
    const Member members[] = {
        {s0, "ema_fast", 1, 7, "CL", 0},       {s0 + 1, "ema_slow", 1, 7, "NG", 0},
        {s0 + 2, "vol_surface", 1, 8, "CL", 0}, {s0 + 3, "spread_model", 1, 8, "CL", 3},
        {s0 + 4, "alpha_combo", 1, 9, "GC", 0}, {s0 + 5, "mm_strategy", 2, 7, "CL", 0},
        {s0 + 6, "breadth", 1, 9, "ES", 0, 10}, {s0 + 7, "carry_basis", 1, 8, "ZN", 0},
        {s0 + 8, "fx_overlay", 1, 9, "6E", 0},
    };
    std::vector<NodeSpec> nodes;
    // The quote node lies in namespace 0 and has no backtest id. The indicators' edges start from
    // it.
    NodeSpec quote;
    quote.id = "g-quote";
    quote.ns = 0;
    quote.meta_id = 11;
    quote.category = 1;
    quote.name = "SampleQuote";
    quote.status = 1;
    nodes.push_back(quote);
    for (const auto& m : members) nodes.push_back(relation_node(m.session, m.name, m.category, m.state, m.task_status));
    const auto id = [](std::uint32_t session) { return fmt::format("n-{}", session); };
    // Each edge runs from source to dependent. The quote node feeds ema_fast, ema_slow and
    // vol_surface; both emas feed mm_strategy; vol_surface feeds spread_model, which feeds
    // alpha_combo. breadth, carry_basis and fx_overlay have no edges.
    const std::vector<EdgeSpec> edges = {{"g-quote", id(s0)},          {"g-quote", id(s0 + 1)},
                                         {id(s0), id(s0 + 5)},         {id(s0 + 1), id(s0 + 5)},
                                         {id(s0 + 2), id(s0 + 3)},     {id(s0 + 3), id(s0 + 4)},
                                         {"g-quote", id(s0 + 2)}};
    for (const auto& m : members) {
        FleetDeployment dep;
        dep.record = deployment_record(m.session, m.name, m.category, m.author, m.code, m.state,
                                       m.category == 2 ? DEMO_FLEET_STRATEGY_UUID : "");
        // Every deployment carries the whole graph, not only its own node.
        dep.relation_nodes = nodes;
        dep.relation_edges = edges;
        // The first worker's host cycles with the session mod 3, and its cpu and memory vary with
        // the session. For example, session 3001 lands on host 2 with cpu 3.5 + 5 = 8.5 and memory
        // 512 + 1 × 64 = 576 MiB. Every second worker is on host 2. alpha_combo's stderr log entry
        // repeats this host formula, so the two must change together.
        dep.procs = std::vector<ProcSpec>{worker(1, 1 + m.session % 3, 3.5 + m.session % 7, 512 + m.session % 5 * 64),
                                          worker(2, 2, 1.25, 300)};
        d.deployments.push_back(std::move(dep));
    }

    // Read once here, unlike the live series, so alpha_combo's single row time is fixed when the
    // description is built.
    const std::uint64_t started = wall_ms();
    // Only seven of the nine deployments get a series; carry_basis and fx_overlay get none.
    d.series.push_back(live_series("ema_fast", "CL", 0));
    d.series.push_back(live_series("ema_slow", "NG", 45 * 60'000));
    d.series.push_back(live_series("vol_surface", "CL", 0));
    d.series.push_back(live_series("spread_model", "CL", 0));
    // Stale since the platform started: behind, and not advancing from the second refresh on.
    d.series.push_back({"private::alpha_combo", "CME", "GC<00>", {started - 2 * 3'600'000}, {}});
    d.series.push_back(live_series("mm_strategy", "CL", 0));
    d.series.push_back(live_series("breadth", "ES", 0));

    FailedCalcSpec failed;
    failed.op_id = 90001;
    failed.ns = 1;
    failed.session_id = s0 + 2;
    failed.category = 1;
    // This repeats relation_node's meta formula, so the failed record points at vol_surface's
    // node.
    failed.meta_id = static_cast<std::int32_t>(600 + (s0 + 2) % 100);
    failed.name = "vol_surface";
    failed.task_status = 10;
    failed.error_message = "ZeroDivisionError: float division by zero in factor 'vol_surface'";
    // A copy moved to ema_fast's session whose error text is a single space.
    FailedCalcSpec blank = failed;
    blank.session_id = s0;
    blank.error_message = " ";
    d.failed_records = {failed, blank};

    // Ids 7, 8 and 9 are the authors the members name. User 9 has an account and an email instead
    // of names.
    d.users = Json::parse(R"([{"id":7,"firstname":"Ada","lastname":"Lovelace"},
                              {"id":8,"firstname":"Grace","lastname":"Hopper"},
                              {"id":9,"account":"quant9","email":"quant9@demo.invalid"}])");

    // Every deployment's first worker has a stdout on the worker route, the log the backtest
    // monitor opens on; the other streams show mon's routes.
    d.logs = {
        {s0, 1, 0, "stdout", "2026-12-09 12:00:01 INFO ema_fast warmed up\n2026-12-09 12:15:00 INFO bar CL 75.12\n"},
        {s0, 1, 0, "stderr", "2026-12-09 09:00:00 WARN late tick CL\n"},
        {s0 + 1, 1, 0, "stdout",
         "2026-12-09 11:15:00 INFO ema_slow bar NG 3.41\n2026-12-09 11:30:00 WARN NG ticks arrive 45 min late\n"},
        {s0 + 2, 1, 0, "stdout",
         "2026-12-09 11:58:01 INFO vol_surface refitting CL surface, 14 strikes\n"
         "2026-12-09 11:58:02 ERROR factor vol_surface failed (stderr has the traceback)\n"},
        {s0 + 2, 1, 0, "stderr",
         "2026-12-09 11:58:02 ERROR ZeroDivisionError: float division by zero\n2026-12-09 11:58:02 FATAL worker exits\n"},
        {s0 + 3, 1, 0, "stdout",
         "2026-12-09 11:58:05 INFO spread_model waiting for vol_surface\n"
         "2026-12-09 11:59:05 ERROR vol_surface silent for 60 s, backtest aborted\n"},
        {s0 + 4, 1, 0, "stdout", "2026-12-09 10:00:00 INFO waiting for spread_model\n"},
        // Its stderr answers on the batch route (by host) only.
        {s0 + 4, 1, 1 + (s0 + 4) % 3, "stderr", "2026-12-09 10:05:00 WARN spread_model output 2 h old\n"},
        {s0 + 5, 1, 0, "stdout", "2026-12-09 11:00:00 INFO mm_strategy quoting CL 75.10 / 75.14\n"},
        {s0 + 5, 1, 0, "log", "2026-12-09 11:00:00 INFO signal sig-0001 BUY 5 CL\n2026-12-09 11:00:01 INFO order ord-0002\n"},
        // The control plane aborted breadth's task; its worker did not hear and writes on.
        {s0 + 6, 1, 0, "stdout",
         "2026-12-09 11:45:00 INFO breadth ES advancers 312 decliners 188\n"
         "2026-12-09 12:00:00 INFO breadth ES advancers 298 decliners 202\n"},
        {s0 + 7, 1, 0, "stdout", "2026-12-09 12:00:00 INFO carry_basis ZN basis 0.42 written\n"},
        {s0 + 8, 1, 0, "stdout", "2026-12-09 08:00:00 WARN fx_overlay: no input series CME 6E, nothing to compute\n"},
    };
    d.accounts = {demo_account()};
    return d;
}

FleetDescription bench_fleet(std::size_t n, const BenchFleetShape& shape) {
    FleetDescription d;
    d.deployments.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A non-zero sessions value folds deployments onto that many session ids. With sessions =
        // 4, deployment 5 gets 50001 + 1 = 50002. With 0, deployment i gets 50001 + i.
        const auto session = static_cast<std::uint32_t>(50001 + (shape.sessions > 0 ? i % shape.sessions : i));
        const std::string name = fmt::format("bench_{:05}", i);
        FleetDeployment dep;
        dep.record = deployment_record(session, name, 1, 7, "CL");
        if (shape.sessions > 0) {
            // Its own catalogue id, so that the listing sees a new record.
            dep.record["id"] = 50001 + i;
            // id stays unique while session_id carries the shared session; in the example above,
            // deployment 5 keeps id 50006.
            dep.record["session_id"] = session;
        }
        // For example, "bench_00005" is 11 bytes, so name_bytes = 16 exports "bench_00005xxxxx".
        // Names already at or above the size stay as they are.
        if (name.size() < shape.name_bytes) {
            std::string exported = name;
            exported.append(shape.name_bytes - name.size(), 'x');
            dep.record["universe_out"] = Json{
                {"private", Json{{"export", Json{{exported, Json{{"fields", Json::array({"close", "signal"})}}}}}}}};
        }
        // This step runs after the name_bytes one and replaces "universe_out" wholesale, so when
        // both are set, text_chars wins.
        if (shape.text_chars > 0) {
            const auto padded = [&](std::string text) {
                if (text.size() < shape.text_chars) text.append(shape.text_chars - text.size(), 'x');
                return text;
            };
            dep.record["universe_out"] =
                Json{{padded("private"),
                      Json{{"export", Json{{padded(name), Json{{"fields", Json::array({"close", "signal"})}}}}}}}};
            dep.record["universe_in"] = Json{{"quotes", Json{{"markets", Json::array({padded("CME")})},
                                                             {"securities", Json::array({Json::array({padded("CL")})})}}}};
        }
        dep.relation_nodes = {relation_node(session, name, 1)};
        // Every deployment except each tenth links from the previous session's node. Deployments 0
        // to 9 therefore form one chain and 10 to 19 the next.
        if (i % 10 != 0) dep.relation_edges = {{fmt::format("n-{}", session - 1), fmt::format("n-{}", session)}};
        dep.procs = std::vector<ProcSpec>{worker(1, 1, 2.0, 256)};
        d.deployments.push_back(std::move(dep));
        d.series.push_back(live_series(name, "CL", 0));
    }
    d.users = Json::parse(R"([{"id":7,"firstname":"Ada","lastname":"Lovelace"}])");
    std::size_t bytes = 0;
    for (std::uint64_t id = 100; id < 100 + shape.users; ++id) {
        // "{:x<{}}" left-aligns the id and pads it with 'x' to first_name_bytes; id 100 with width
        // 6 gives "100xxx". A width smaller than the id's digit count leaves the id unpadded.
        d.users.push_back(Json{{"id", id}, {"firstname", fmt::format("{:x<{}}", id, shape.first_name_bytes)},
                               {"lastname", "Bench"}});
    }
    // Ids continue after the fixed-width users. The loop stops once the counted bytes reach
    // users_bytes, so 0 adds none.
    for (std::uint64_t id = 100 + shape.users; bytes < shape.users_bytes; ++id) {
        // Long names: a reply of short values would hold more than a reply may once parsed.
        Json user = {{"id", id}, {"firstname", fmt::format("first{:0>60}", id)}, {"lastname", fmt::format("last{:0>60}", id)}};
        // Each user counts its serialized size plus one for a separating comma. The last user
        // added can overshoot the target by up to one user's size.
        bytes += user.dump().size() + 1;
        d.users.push_back(std::move(user));
    }
    return d;
}

}  // namespace qel::fakes

// The fleet data layer against the in-process fake Rails and vantrel servers: the fetch with its
// connection pool, budget and fault session, stale replies, calc-info failures, worker logs and
// the account plane. The clock and the QEL_MON_* values are injected through FleetContext.

#include "cli/cmd/mon/account_plane.hpp"
#include "cli/cmd/mon/fetch.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "cli/cmd/mon/refresh.hpp"
#include "cli/cmd/mon/worker_log.hpp"
#include "fakes/demo_fleet.hpp"
#include "fakes/fake_fleet.hpp"
#include "fakes/run_async.hpp"
#include "protocol/codec.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using namespace qel::cli;
namespace fk = qel::fakes;
namespace asio = boost::asio;
namespace cell = qel::fakes::cell;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// kExpected lies 480 000 ms (eight minutes) after kNow.
constexpr std::int64_t kNow = 1796818020000;       // Wednesday 2026-12-09 12:07:00 UTC
constexpr std::uint64_t kExpected = 1796818500000;  // end of the 12:00-12:15 bucket
constexpr std::uint64_t kMinute = 60'000;

// A deployed-list record as the fake Rails server returns it. The output sits under the private
// namespace with a single field "close", and universe_in, with CME and the code as its one
// security, is left out when the code is empty.
Json deployment(std::uint32_t id, const std::string& output, const std::string& code, int state = 0) {
    Json out_fields = Json::array({"close"});
    Json record = Json::object();
    record["id"] = id;
    record["category"] = 1;
    record["back_test_state"] = state;
    record["status"] = 1;
    record["granularity"] = 900;
    record["author_id"] = 7;
    record["strategy_uuid"] = "uuid-" + output;
    record["strategy"] = Json{{"name", "strat-" + output}};
    record["universe_out"] = Json{{"private", Json{{"export", Json{{output, Json{{"fields", out_fields}}}}}}}};
    if (!code.empty()) {
        record["universe_in"] = Json{{"in", Json{{"markets", Json::array({"CME"})}, {"securities", Json::array({Json::array({code})})}}}};
    }
    return record;
}

// The cpu 12.5 and memory 2048 reappear in the telemetry the first fetch test expects.
fk::ProcSpec proc(std::uint64_t work_no, std::uint64_t host_id = 3) {
    fk::ProcSpec p;
    p.work_no = work_no;
    p.host_id = host_id;
    p.cpu = 12.5;
    p.mem = 2048;
    return p;
}

// A deployment with a single worker, number 1 on host 3.
fk::FleetDeployment plain(std::uint32_t id, const std::string& output, const std::string& code = "CL") {
    fk::FleetDeployment d;
    d.record = deployment(id, output, code);
    d.procs = std::vector<fk::ProcSpec>{proc(1)};
    return d;
}

// The series name "private::" + output matches the namespace and output that `deployment` writes,
// so the series belongs to that deployment.
fk::FleetSeries series(const std::string& output, const std::string& code, std::vector<std::uint64_t> times) {
    return {"private::" + output, "CME", code, std::move(times), {}};
}

struct Servers {
    // rails and vantrel are declared before fleet, so they are built before the fake fleet that
    // takes them and destroyed after it.
    explicit Servers(fk::FleetDescription d) : fleet(std::make_unique<fk::FakeFleet>(rails, vantrel, std::move(d))) {}

    // A session pointing both the websocket and the Rails side at the fakes.
    Session session() const {
        Session s;
        s.token = "tok";
        s.ws_host = vantrel.host();
        s.rails_host = rails.base_url();
        return s;
    }

    fk::FakeRails rails;
    fk::FakeVantrel vantrel;
    std::unique_ptr<fk::FakeFleet> fleet;
};

// Environment lookups read a copy of the map, so the context outlives the caller's map. The clock
// always returns kNow.
FleetContext context(std::map<std::string, std::string> env = {}) {
    return FleetContext{[env](std::string_view name) -> std::optional<std::string> {
                            auto it = env.find(std::string(name));
                            if (it == env.end()) return std::nullopt;
                            return it->second;
                        },
                        [] { return kNow; }};
}

// The session id a request names right after seq and token (relation's is 64-bit).
std::uint64_t requested_session(std::uint16_t cmd, const qel::protocol::Bytes& body) {
    qel::protocol::WireReader r(body);
    (void)r.read_u32();
    (void)r.read_string();
    if (cmd == 0x5032) return r.read_u64().value_or(0);
    return r.read_u32().value_or(0);
}

struct Fetched {
    // Starts as a failure, so a fetch that never assigns its result reads as failed.
    std::expected<FleetSnapshot, ExitStatus> result = std::unexpected(ExitStatus::Failure);
    std::vector<FleetSnapshot> progress;
};

// Drained as the live view does: every snapshot taken as soon as it comes.
asio::awaitable<void> collect_progress(FleetProgressReceiver receiver, std::vector<FleetSnapshot>& into) {
    for (;;) {
        auto s = co_await receiver.recv();
        if (!s) co_return;
        into.push_back(std::move(*s));
    }
}

Fetched fetch_as(FleetProgressForm form, const Servers& servers, const FleetContext& ctx,
                 PreviousNewest previous = {}) {
    Fetched out;
    // The collector is spawned detached on the same executor, so progress snapshots are taken
    // while the fetch runs, not after it.
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = FleetProgressQueue::make(ex, FLEET_PROGRESS_CAPACITY);
        // The sender goes to `fetch_fleet` inside an optional, and the receiver goes to the
        // collector.
        std::optional<FleetProgressSender> sender(std::move(tx));
        asio::co_spawn(ex, collect_progress(std::move(rx), out.progress), asio::detached);
        out.result = co_await fetch_fleet(servers.session(), previous, std::move(sender), ctx, form);
    });
    return out;
}

// The i of "enriching i/n", or 0.
std::size_t enriched_count(const FleetSnapshot& s) {
    const auto at = s.status_line.find("enriching ");
    if (at == std::string::npos) return 0;
    // Skips the ten characters of "enriching " and parses the leading digits, which stop at the
    // slash. For example, "enriching 12/200 (" gives 12.
    return static_cast<std::size_t>(std::stoul(s.status_line.substr(at + 10)));
}

Fetched fetch(const Servers& servers, const FleetContext& ctx, PreviousNewest previous = {}) {
    return fetch_as(FleetProgressForm::Snapshots, servers, ctx, std::move(previous));
}

// Throws on a missing id, so the test fails with the id instead of reading a missing node.
const FleetNode& node(const FleetSnapshot& s, const std::string& id) {
    auto it = s.nodes.find(id);
    if (it == s.nodes.end()) throw std::runtime_error("no node " + id);
    return it->second;
}

// Three deployments: a relation-backed healthy one feeding a lagging one, and one that calc-info
// reports failed.
fk::FleetDescription three() {
    fk::FleetDescription d;
    auto a = plain(101, "Alpha");
    fk::NodeSpec ra;
    ra.id = "rel-alpha";
    ra.ns = 1;
    ra.meta_id = 501;
    ra.category = 1;
    ra.name = "Alpha";
    ra.backtest_id = 101;
    ra.status = 1;
    ra.task_status = 7;
    fk::NodeSpec rb = ra;
    rb.id = "rel-beta";
    rb.name = "Beta";
    rb.meta_id = 502;
    rb.backtest_id = 102;
    a.relation_nodes = {ra, rb};
    a.relation_edges = {{"rel-alpha", "rel-beta"}};
    auto b = plain(102, "Beta");
    b.relation_nodes = {ra, rb};
    b.relation_edges = {{"rel-alpha", "rel-beta"}};
    auto c = plain(103, "Gamma");
    d.deployments = {a, b, c};
    d.series = {series("Alpha", "CL", {kExpected - 15 * kMinute, kExpected}),
                series("Beta", "CL", {kExpected - 60 * kMinute}), series("Gamma", "CL<00>", {kExpected})};
    fk::FailedCalcSpec failed;
    failed.ns = 1;
    failed.session_id = 103;
    failed.category = 1;
    failed.meta_id = 777;
    failed.task_status = 10;
    failed.error_message = "segfault in user code";
    fk::FailedCalcSpec blank = failed;
    blank.session_id = 101;
    blank.error_message = "   ";
    d.failed_records = {failed, blank};
    d.users = Json::parse(R"([{"id":7,"firstname":"Ada","lastname":"Lovelace"}])");
    return d;
}

TEST(FleetFetch, EnrichesClassifiesAndLaysOutTheFleet) {
    Servers servers(three());
    const auto fetched = fetch(servers, context());
    ASSERT_TRUE(fetched.result);
    const FleetSnapshot& s = *fetched.result;
    // The notes, then the counts, with the elapsed time matched as any number with one decimal.
    EXPECT_THAT(s.status_line, MatchesRegex("calc-info ok \\(2 failed-records\\); users ok \\(1 name\\(s\\)\\); "
                                            "enriched 3/3 · 0 unreadable \\(3 rel, 3 procs, 3 fresh, 3 conns, [0-9]+\\.[0-9]s\\)"));
    // Deployments with their own relation node live under its id; the third keeps "dep:103".
    ASSERT_EQ(s.nodes.size(), 3u);
    const FleetNode& alpha = node(s, "rel-alpha");
    EXPECT_TRUE(alpha.has_deployment);
    // 101 has a failed record too, but its message is blank, and alpha still comes out healthy.
    EXPECT_EQ(alpha.health, Health::Healthy);
    EXPECT_EQ(alpha.reason, fmt::format("newest bucket on time (CME CL @{}), advancing", kExpected));
    EXPECT_EQ(alpha.telemetry, (WorkerTelemetry{12.5, 2048, 1, 1}));
    EXPECT_EQ(alpha.layer, 1u);
    EXPECT_EQ(alpha.author_id, 7u);
    const FleetNode& beta = node(s, "rel-beta");
    // Beta's only row is 60 minutes before kExpected, which is 4 buckets of 15 minutes.
    EXPECT_EQ(beta.health, Health::Lagging);  // 4 buckets behind, but no earlier refresh: advancing
    EXPECT_EQ(beta.freshness->buckets_behind_neg, -4);
    EXPECT_EQ(beta.layer, 2u);
    EXPECT_EQ(s.upstream.at("rel-beta"), std::vector<std::string>{"rel-alpha"});
    // The code "CL" returned nothing; its continuous contract answered.
    const FleetNode& gamma = node(s, "dep:103");
    EXPECT_EQ(gamma.freshness->code, "CL<00>");
    EXPECT_EQ(gamma.health, Health::Aborted);
    EXPECT_EQ(gamma.reason, "fleet failedRecord: segfault in user code");
    EXPECT_EQ(gamma.root_cause, "dep:103");
    EXPECT_EQ(s.user_names(), (UsersIndex{{7, "Ada Lovelace"}}));

    // One progress snapshot per result, each with the notes and its count.
    ASSERT_EQ(fetched.progress.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_THAT(fetched.progress[i].status_line, HasSubstr(fmt::format("enriching {}/3 (", i + 1)));
    }
    // Four connections: calc-info, then one per deployment.
    EXPECT_EQ(servers.vantrel.connection_count(), 4u);

    // With the same newest rows at the previous refresh, the lagging node is stuck.
    const auto again = fetch(servers, context(), {{"rel-beta", static_cast<std::int64_t>(kExpected - 60 * kMinute)}});
    ASSERT_TRUE(again.result);
    EXPECT_EQ(node(*again.result, "rel-beta").health, Health::Stuck);
    EXPECT_EQ(node(*again.result, "rel-beta").root_cause, "rel-beta");
}

TEST(FleetFetch, ConnectionCounts) {
    struct Case {
        std::optional<std::string> conns;
        std::size_t connections;  // calc-info included
    };
    // Total connections, calc-info included. Unset, "40" and "abc" all give three worker
    // connections for three deployments, "0" still gives one, and "2" gives two.
    const Case cases[] = {{std::nullopt, 4}, {"0", 2}, {"40", 4}, {"abc", 4}, {"2", 3}};
    for (const auto& c : cases) {
        Servers servers(three());
        std::map<std::string, std::string> env;
        if (c.conns) env["QEL_MON_FETCH_CONNS"] = *c.conns;
        const auto fetched = fetch(servers, context(env));
        ASSERT_TRUE(fetched.result);
        EXPECT_EQ(servers.vantrel.connection_count(), c.connections) << c.conns.value_or("(unset)");
        // The status line counts worker connections only, one fewer than the server saw.
        EXPECT_THAT(fetched.result->status_line, HasSubstr(fmt::format("{} conns", c.connections - 1)));
    }
}

// No deployments: only the calc-info connection opens, and no progress snapshot is sent.
TEST(FleetFetch, NoDeployments) {
    Servers servers(fk::FleetDescription{});
    const auto fetched = fetch(servers, context());
    ASSERT_TRUE(fetched.result);
    EXPECT_TRUE(fetched.result->nodes.empty());
    EXPECT_THAT(fetched.result->status_line,
                MatchesRegex(".*enriched 0/0 · 0 unreadable \\(0 rel, 0 procs, 0 fresh, 1 conns, [0-9.]+s\\)"));
    EXPECT_TRUE(fetched.progress.empty());
    // The calc-info connection is the only one.
    EXPECT_EQ(servers.vantrel.connection_count(), 1u);
}

TEST(FleetFetch, LinesFormSendsTheStatusLineAloneAfterEveryResult) {
    Servers servers(three());
    const auto fetched = fetch_as(FleetProgressForm::Lines, servers, context());
    ASSERT_TRUE(fetched.result);
    ASSERT_EQ(fetched.progress.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const FleetSnapshot& p = fetched.progress[i];
        EXPECT_THAT(p.status_line,
                    MatchesRegex(fmt::format("calc-info ok \\(2 failed-records\\); users ok \\(1 name\\(s\\)\\); "
                                             "enriching {}/3 \\([0-9] rel, [0-9] fresh, 3 conns\\)",
                                             i + 1)));
        // In the lines form, a progress entry carries the status line and nothing else.
        EXPECT_TRUE(p.nodes.empty() && p.edges.empty() && p.upstream.empty() && p.downstream.empty());
        EXPECT_TRUE(p.user_names().empty());
    }
    // The final snapshot is the one the snapshots form ends with (catalogue objects aside, which
    // each fetch reads anew).
    const auto whole = fetch(servers, context());
    ASSERT_TRUE(whole.result);
    // Takes the map by value, so clearing deployment_json touches copies only.
    auto without_catalogue = [](std::map<std::string, FleetNode> nodes) {
        for (auto& [id, n] : nodes) n.deployment_json.reset();
        return nodes;
    };
    EXPECT_EQ(without_catalogue(fetched.result->nodes), without_catalogue(whole.result->nodes));
    EXPECT_EQ(fetched.result->edges, whole.result->edges);
}

// Snapshots of a large fleet come in steps: each shows exactly the results it counts, and the
// last one shows them all and is the final pass's graph.
TEST(FleetFetch, LargeFleetSnapshotsComeInStepsAndEndWithEveryResult) {
    constexpr std::size_t kDeployments = 200;
    // The ceiling of deployments over steps; the static_assert checks that a step holds more than
    // one result, which the bounds below need.
    constexpr std::size_t kStep = (kDeployments + FLEET_PROGRESS_STEPS - 1) / FLEET_PROGRESS_STEPS;
    static_assert(kStep > 1);
    Servers servers(fk::bench_fleet(kDeployments));
    const auto fetched = fetch_as(FleetProgressForm::Snapshots, servers, context());
    ASSERT_TRUE(fetched.result);
    EXPECT_THAT(fetched.result->status_line, HasSubstr("enriched 200/200 · 0 unreadable ("));
    // At least one snapshot per step, and fewer than one per result.
    ASSERT_GE(fetched.progress.size(), kDeployments / kStep);
    EXPECT_LT(fetched.progress.size(), kDeployments);
    std::size_t before = 0;
    for (const auto& p : fetched.progress) {
        const std::size_t count = enriched_count(p);
        // Counts must rise strictly from one snapshot to the next, so no snapshot repeats
        // another's count.
        EXPECT_GT(count, before) << p.status_line;
        before = count;
        // Every deployment's node is there; those with a result have their relation id.
        EXPECT_EQ(p.nodes.size(), kDeployments);
        const auto related =
            std::count_if(p.nodes.begin(), p.nodes.end(), [](const auto& n) { return n.first.starts_with("n-"); });
        EXPECT_EQ(static_cast<std::size_t>(related), count) << p.status_line;
    }
    const FleetSnapshot& last = fetched.progress.back();
    EXPECT_EQ(enriched_count(last), kDeployments);
    EXPECT_EQ(last.nodes, fetched.result->nodes);
    EXPECT_EQ(last.edges, fetched.result->edges);
    EXPECT_EQ(last.upstream, fetched.result->upstream);
    EXPECT_EQ(last.downstream, fetched.result->downstream);
}

// A result that comes in between two steps, with the next one long in coming, is shown after a
// pause rather than held back until the end.
TEST(FleetFetch, ResultsBetweenStepsAreShownAfterAPause) {
    // Steps from the first result on (1, 1 + step, …), and the last but one result not on one.
    constexpr std::size_t kDeployments = 131;
    constexpr std::size_t kStep = (kDeployments + FLEET_PROGRESS_STEPS - 1) / FLEET_PROGRESS_STEPS;
    // With 131 deployments, the second-to-last result (130) is not on a step, so only the pause
    // can make it show before the last one.
    static_assert((kDeployments - 2) % kStep != 0);
    Servers servers(fk::bench_fleet(kDeployments));
    // The last session's id, given that bench_fleet numbers sessions from 50001.
    const std::uint32_t last_session = 50001 + kDeployments - 1;
    // Only the last session's relation reply waits 1.5 s. This leaves the result before it between
    // steps for that long, while the 10 s read timeout keeps the delayed read from giving up.
    servers.fleet->set_delay_rule([last_session](std::uint16_t cmd, const qel::protocol::Bytes& body) {
        return cmd == 0x5032 && requested_session(cmd, body) == last_session ? std::chrono::milliseconds(1500)
                                                                           : std::chrono::milliseconds(0);
    });
    const auto fetched =
        fetch_as(FleetProgressForm::Snapshots, servers, context({{"QEL_MON_READ_TIMEOUT_MS", "10000"}}));
    ASSERT_TRUE(fetched.result);
    std::vector<std::size_t> counts;
    for (const auto& p : fetched.progress) counts.push_back(enriched_count(p));
    ASSERT_GE(counts.size(), 2u);
    // The snapshot before the last shows 130 results, sent during the pause instead of waiting for
    // the end.
    EXPECT_EQ(counts[counts.size() - 2], kDeployments - 1);
    EXPECT_EQ(counts.back(), kDeployments);
}

TEST(FleetFetch, FaultSessionStallsOneReadTimeoutThenReadsTheRest) {
    Servers servers(three());
    // Session 102 is named by QEL_MON_FAULT_SESSION. With one connection and a 250 ms read
    // timeout, every deployment waits on the same connection behind that stall.
    const auto fetched =
        fetch(servers, context({{"QEL_MON_FAULT_SESSION", "102"}, {"QEL_MON_FETCH_CONNS", "1"},
                                {"QEL_MON_READ_TIMEOUT_MS", "250"}}));
    ASSERT_TRUE(fetched.result);
    const FleetSnapshot& s = *fetched.result;
    // 102 read nothing itself; its node comes from 101's relation.
    const FleetNode& faulted = node(s, "rel-beta");
    EXPECT_FALSE(faulted.telemetry);
    EXPECT_TRUE(faulted.output_unreadable);
    EXPECT_EQ(faulted.reason, "output stream(s) unreadable (author-scoped) — cannot confirm freshness");
    // 103 is read on the same connection after the stall and still gets its telemetry.
    EXPECT_TRUE(node(s, "dep:103").telemetry);  // read after the stall, on the same connection
    // Nothing was asked about the faulted session.
    for (const auto& r : servers.vantrel.requests()) {
        // The relation request and the other command counted here must never name session 102.
        if (r.frame.cmd == 0x5032 || r.frame.cmd == 0x502B) {
            EXPECT_NE(requested_session(r.frame.cmd, r.frame.body), 102u);
        }
    }
}

TEST(FleetFetch, BudgetSpentLeavesTheRestUnreadable) {
    Servers servers(three());
    // Session 103's relation reply waits 3 s against a 1 s budget, so its enrichment cannot
    // finish.
    servers.fleet->set_delay_rule([](std::uint16_t cmd, const qel::protocol::Bytes& body) {
        return cmd == 0x5032 && requested_session(cmd, body) == 103 ? std::chrono::milliseconds(3000)
                                                                    : std::chrono::milliseconds(0);
    });
    const auto fetched = fetch(servers, context({{"QEL_MON_ENRICH_BUDGET_MS", "1000"}}));
    ASSERT_TRUE(fetched.result);
    const FleetSnapshot& s = *fetched.result;
    // 103's result is counted as unreadable, not as enriched.
    EXPECT_THAT(s.status_line, HasSubstr("enriched 2/3 · 1 unreadable ("));
    // Still Aborted by its calc-info failure; the timed-out reason goes to Unknown nodes only.
    EXPECT_EQ(node(s, "dep:103").health, Health::Aborted);
}

TEST(FleetFetch, BudgetReasonOnAnUnknownNode) {
    auto d = three();
    // Without calc-info failures, 103 has nothing to make it Aborted, so the timed-out reason
    // shows.
    d.failed_records.clear();
    Servers servers(d);
    servers.fleet->set_delay_rule([](std::uint16_t cmd, const qel::protocol::Bytes& body) {
        return cmd == 0x5032 && requested_session(cmd, body) == 103 ? std::chrono::milliseconds(3000)
                                                                    : std::chrono::milliseconds(0);
    });
    const auto fetched = fetch(servers, context({{"QEL_MON_ENRICH_BUDGET_MS", "1000"}}));
    ASSERT_TRUE(fetched.result);
    const FleetNode& late = node(*fetched.result, "dep:103");
    EXPECT_EQ(late.health, Health::Unknown);
    EXPECT_EQ(late.reason, "unreadable (enrichment timed out — link degraded)");
}

TEST(FleetFetch, FailingWorkerConnection) {
    Servers servers(three());
    // The first connection (calc-info) is answered with the catalogue frame, and every later
    // connection is refused with a text reply and a close.
    servers.vantrel.on_auth([&](const fk::FakeAuth& auth) {
        if (auth.connection == 0) {
            return fk::FakeScript{fk::FakeAction::frame({4, 0, 0, 0x6668, fk::catalog_body(fk::fleet_schemas())})};
        }
        return fk::FakeScript{fk::FakeAction::text("INVALID_TOKEN_ERROR"), fk::FakeAction::close()};
    });
    testing::internal::CaptureStderr();
    const auto fetched = fetch(servers, context());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fetched.result);
    // All three still count as enriched with nothing unreadable, but no relation, procs or fresh
    // reads succeeded.
    EXPECT_THAT(fetched.result->status_line, HasSubstr("enriched 3/3 · 0 unreadable (0 rel, 0 procs, 0 fresh, 3 conns"));
    EXPECT_THAT(err, StartsWith("qel-cli mon: ws connect+handshake failed: "));
    // Without a relation node, the deployment keeps its dep: id, and its task status is
    // Created(0).
    EXPECT_EQ(node(*fetched.result, "dep:101").reason, "deployed but task_status = Created(0); freshness not computable");
}

TEST(FleetFetch, FirstConnectionOrDeploymentListFailing) {
    Servers servers(three());
    // The deployed list fails with HTTP 500, so the whole fetch fails, unlike a worker connection
    // failing.
    servers.fleet->fail_deployed_page(0, 2);
    testing::internal::CaptureStderr();
    auto fetched = fetch(servers, context());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(), ExitStatus::Failure);
    EXPECT_THAT(err, StartsWith("qel-cli mon: enumerate deployed backtests failed: http status 500"));

    Servers refused(three());
    // Calc-info's own connection refused also fails the whole fetch.
    refused.vantrel.on_auth(fk::FakeScript{fk::FakeAction::text("INVALID_TOKEN_ERROR"), fk::FakeAction::close()});
    testing::internal::CaptureStderr();
    fetched = fetch(refused, context());
    err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(fetched.result);
    EXPECT_THAT(err, StartsWith("qel-cli mon: ws connect+handshake failed: "));
}

TEST(FleetInventory, QuickSnapshotAndAPartialList) {
    fk::FleetDescription d;
    // 201 deployments. The quick snapshot holds 200 nodes once the second page fails, so the first
    // page carries 200 of them.
    for (std::uint32_t i = 0; i < 201; ++i) d.deployments.push_back(plain(1000 + i, fmt::format("O{}", i)));
    Servers servers(d);
    servers.fleet->fail_deployed_page(1, 2);
    std::expected<FleetSnapshot, ExitStatus> quick = std::unexpected(ExitStatus::Failure);
    fk::run_async([&]() -> asio::awaitable<void> { quick = co_await fetch_fleet_inventory(servers.session(), context()); });
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status_line,
              "inventory partial; calc-info ok (0 failed-records); users ok (0 name(s)); 200 row(s); enriching…");
    EXPECT_EQ(quick->nodes.size(), 200u);
    // Until enrichment runs, each node carries the awaiting reason.
    EXPECT_EQ(node(*quick, "dep:1000").reason, AWAITING_REASON);
}

// Deployed lists a server never lets end, whose records would hold more than a listing may, or
// whose first page would take more memory than a reply may: a partial inventory whose note names
// the bound that stopped it, or the fetch's failure naming why.
TEST(FleetInventory, HostileDeployedListsArePartialOrFail) {
    struct Row {
        std::string what;
        std::function<std::string(int page, int size)> page;
        std::size_t requests;
        // The expected node count, with 0 meaning the fetch itself must fail.
        std::size_t nodes;     // 0: the fetch fails
        std::string err;
        std::string notes;  // how the status line starts
    };
    auto listing = [](int n, const std::function<Json(int)>& record) {
        Json page = {{"status", 0}, {"backtests", Json::array()}};
        for (int i = 0; i < n; ++i) page["backtests"].push_back(record(i));
        return page.dump();
    };
    // First row: every page repeats the first records, so the second request brings nothing new,
    // the listing stops at page 1, and a page's worth (200) remains.
    const Row rows[] = {
        {"always the same records",
         [&](int, int n) {
             // Ids depend only on the position on the page, so every page repeats the same ids.
             return listing(n, [](int i) { return plain(1000 + static_cast<std::uint32_t>(i), "O").record; });
         },
         2, 200, "", "inventory partial: no new records on page 1; calc-info ok"},
        {"pages of 6000 new records, each counted as the 2 KiB a record takes at least",
         [&](int page, int) {
             std::string body = R"({"status":0,"backtests":[)";
             // Ids 1000 + page * 6000 + i are new on every page. At 2 KiB a record, 6000 records
             // count 12 000 KiB. Ten pages (120 000 KiB) fit under 128 MiB (131 072 KiB), and the
             // eleventh (132 000 KiB) does not: 11 requests, and 60 000 nodes are kept.
             for (int i = 0; i < 6000; ++i) body += fmt::format(R"({}{{"id":{}}})", i ? "," : "", 1000 + page * 6000 + i);
             return body + "]}";
         },
         11, 60000, "", "inventory partial: listing holds more than 128 MiB of records; calc-info ok"},
        {"a dense first page",
         [&](int, int) {
             std::string body = R"({"status":0,"backtests":[)";
             // 2.5 million empty strings in one reply, which the JSON value limit refuses before
             // any record is read.
             for (int i = 0; i < 2'500'000; ++i) body += i ? R"(,"")" : R"("")";
             return body + "]}";
         },
         2, 0,
         "qel-cli mon: enumerate deployed backtests failed: json parse: reply holds more than 128 MiB of JSON "
         "values",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fk::FleetDescription d;
        for (std::uint32_t i = 0; i < 3; ++i) d.deployments.push_back(plain(1000 + i, fmt::format("O{}", i)));
        Servers servers(d);
        // The handler replaces the fake fleet's deployed list. It reads page and page_size from
        // the query, with 0 and 1 when absent.
        servers.rails.handle("GET", "/api/cmd_ar_query_deployed_backtest", [&row](const fk::RecordedRequest& req) {
            return fk::FakeReply::json(row.page(std::stoi(req.query_param("page").value_or("0")),
                                                std::stoi(req.query_param("page_size").value_or("1"))));
        });
        std::expected<FleetSnapshot, ExitStatus> quick = std::unexpected(ExitStatus::Failure);
        testing::internal::CaptureStderr();
        fk::run_async([&]() -> asio::awaitable<void> {
            quick = co_await fetch_fleet_inventory(servers.session(), context());
        }, std::chrono::seconds(120));  // 128 MiB of records through the sanitizers: slow on a loaded machine
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, StartsWith(row.err));
        // When no error is expected, nothing at all may reach stderr.
        if (row.err.empty()) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(servers.rails.count("GET", "/api/cmd_ar_query_deployed_backtest"), row.requests);
        if (row.nodes == 0) {
            EXPECT_FALSE(quick);
            continue;
        }
        ASSERT_TRUE(quick);
        EXPECT_THAT(quick->status_line, StartsWith(row.notes));
        EXPECT_EQ(quick->nodes.size(), row.nodes);
    }
}

// A refresh of the live view reads the deployed list beside the one on screen: records that come
// back with the same shown members are the objects already held, names, market and code included;
// a record whose shown members changed is read anew, and so is every record without the view's
// objects.
TEST(FleetInventory, ARefreshHoldsUnchangedRecordsOnce) {
    fk::FleetDescription d;
    Servers servers(d);
    int round = 0;
    // Three records. On the second listing, record 1 gains a go_live_at and record 2 a different
    // status.
    servers.rails.handle("GET", "/api/cmd_ar_query_deployed_backtest", [&round](const fk::RecordedRequest&) {
        Json page = {{"status", 0}, {"backtests", Json::array()}};
        for (std::uint32_t i = 0; i < 3; ++i) {
            Json record = plain(1000 + i, fmt::format("O{}", i)).record;
            if (round > 0 && i == 1) record["go_live_at"] = "2026-12-01";
            if (round > 0 && i == 2) record["status"] = 0;  // not a member the screens read
            page["backtests"].push_back(std::move(record));
        }
        return fk::FakeReply::json(page.dump());
    });
    // Lists twice with the same context, resetting the round first so each call starts with
    // unchanged records.
    auto list_twice = [&](FleetContext ctx) {
        std::vector<std::vector<DeploymentRecord>> lists;
        round = 0;
        fk::run_async([&]() -> asio::awaitable<void> {
            for (int k = 0; k < 2; ++k) {
                std::string notes;
                auto listed = co_await list_deployments(servers.session(), notes, ctx);
                if (listed) lists.push_back(std::move(*listed));
                round = 1;
            }
        });
        return lists;
    };
    FleetContext live = context();
    // The deployment objects let the second listing find the objects the first one built.
    live.deployment_objects = std::make_shared<DeploymentObjects>();
    const auto lists = list_twice(live);
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[1].size(), 3u);
    const auto& [first, second] = std::tie(lists[0], lists[1]);
    EXPECT_EQ(second[0].json, first[0].json);
    // Addresses, not values, are compared: the strings must be the very objects already held, not
    // equal copies.
    EXPECT_EQ(&second[0].output_name.str(), &first[0].output_name.str());
    EXPECT_EQ(&second[0].output_namespace.str(), &first[0].output_namespace.str());
    EXPECT_EQ(&second[0].market.str(), &first[0].market.str());
    EXPECT_EQ(&second[0].code.str(), &first[0].code.str());
    EXPECT_EQ(second[0].output_name, "O0");
    // Record 1 changed a shown member, so it is read anew.
    EXPECT_NE(second[1].json, first[1].json);
    EXPECT_EQ(second[1].json->at("go_live_at"), "2026-12-01");
    EXPECT_EQ(second[1].output_name, "O1");
    // Record 2 changed only its status, so its object is the one already held.
    EXPECT_EQ(second[2].json, first[2].json);

    const auto once = list_twice(context());
    ASSERT_EQ(once.size(), 2u);
    // Without deployment objects, every listing builds its own JSON.
    EXPECT_NE(once[1][0].json, once[0][0].json);
}

TEST(FleetReads, LateReplyAfterATimeOutAnswersNothingElse) {
    // The relation reply of 101 comes after its read gave up; the procs read that follows must
    // not take it, and the next deployment gets its own relation.
    // Replies after the late one wait behind it on the one connection: the 600 ms between its
    // arrival and the next read's limit leaves room for a loaded machine.
    Servers servers(three());
    // 101's relation reply comes 1400 ms late against a 1000 ms read timeout on the single
    // connection.
    servers.fleet->set_delay_rule([](std::uint16_t cmd, const qel::protocol::Bytes& body) {
        return cmd == 0x5032 && requested_session(cmd, body) == 101 ? std::chrono::milliseconds(1400)
                                                                    : std::chrono::milliseconds(0);
    });
    const auto fetched =
        fetch(servers, context({{"QEL_MON_FETCH_CONNS", "1"}, {"QEL_MON_READ_TIMEOUT_MS", "1000"}}));
    ASSERT_TRUE(fetched.result);
    const FleetSnapshot& s = *fetched.result;
    // Only 2 relation reads succeeded, yet procs and freshness read all three.
    EXPECT_THAT(s.status_line, HasSubstr("(2 rel, 3 procs, 3 fresh, 1 conns"));
    // 101's own relation was lost: it shows under 102's relation (which also lists 101's node).
    EXPECT_TRUE(node(s, "rel-alpha").telemetry);
    EXPECT_TRUE(node(s, "rel-alpha").has_deployment);
}

TEST(FleetReads, CalcInfoFailureSurvivesEnrichment) {
    // 103's deployment is merged into a relation node whose meta id does not match the failed
    // record: the failure still applies by session id, in every pass.
    auto d = three();
    // A relation node for 103 with meta id 503, unlike the failed record's 777.
    fk::NodeSpec rg;
    rg.id = "rel-gamma";
    rg.ns = 1;
    rg.meta_id = 503;
    rg.category = 1;
    rg.name = "Gamma";
    rg.backtest_id = 103;
    rg.task_status = 7;
    d.deployments[2].relation_nodes = {rg};
    Servers servers(d);
    const auto fetched = fetch(servers, context());
    ASSERT_TRUE(fetched.result);
    const FleetNode& gamma = node(*fetched.result, "rel-gamma");
    EXPECT_EQ(gamma.health, Health::Aborted);
    EXPECT_EQ(gamma.reason, "fleet failedRecord: segfault in user code");
    // The same check on every progress snapshot that already holds rel-gamma.
    for (const auto& p : fetched.progress) {
        auto it = p.nodes.find("rel-gamma");
        if (it != p.nodes.end()) {
            EXPECT_EQ(it->second.health, Health::Aborted);
        }
    }
}

// ---- worker logs ----

std::vector<std::string> worker_log(const Servers& servers, std::uint32_t session, std::uint8_t stream,
                                    const FleetContext& ctx) {
    std::vector<std::string> lines;
    // Runs the log fetch to completion and returns its lines.
    fk::run_async([&]() -> asio::awaitable<void> { lines = co_await fetch_worker_log(servers.session(), session, stream, ctx); });
    return lines;
}

TEST(WorkerLog, RoutesHeadersAndFallbacks) {
    fk::FleetDescription d;
    auto resolved = plain(201, "W");
    // Two workers on two hosts for 201.
    resolved.procs = std::vector<fk::ProcSpec>{proc(2, 8), proc(1, 9)};  // worker 1 on host 9 is chosen
    auto unresolved = plain(202, "U");
    // No procs for 202, so its worker stays unresolved.
    unresolved.procs.reset();
    auto batch_only = plain(203, "B");
    batch_only.procs = std::vector<fk::ProcSpec>{proc(4, 5)};
    auto host_zero = plain(204, "Z");
    host_zero.procs = std::vector<fk::ProcSpec>{proc(1, 0)};
    d.deployments = {resolved, unresolved, batch_only, host_zero};
    // 201's stderr text holds a CRLF and a blank line. It comes back as e1, an empty line and e2,
    // so the carriage return is dropped and the blank line kept. 203 has a whitespace-only text
    // under host 0 and a real one under host 5.
    d.logs = {{201, 1, 0, "stderr", "e1\r\n\ne2\n"},
              {202, 1, 0, "stdout", "legacy line\n"},
              {203, 4, 0, "stdout", "  \n\t\n"},
              {203, 4, 5, "stdout", "from batch\n"}};
    Servers servers(d);
    const auto ctx = context({{"QEL_MON_READ_TIMEOUT_MS", "250"}});
    EXPECT_EQ(worker_log(servers, 201, 1, ctx), (std::vector<std::string>{"(worker w1 · stderr · worker route)", "e1", "", "e2"}));
    EXPECT_EQ(worker_log(servers, 202, 0, ctx),
              (std::vector<std::string>{"(worker w1 · stdout · worker route · unresolved, legacy worker_no=1)",
                                        "legacy line"}));
    // The whitespace-only text on the worker route counts as nothing, and the batch route on host
    // 5 answers.
    EXPECT_EQ(worker_log(servers, 203, 0, ctx),
              (std::vector<std::string>{"(worker w4 · stdout · host 5 · batch route)", "from batch"}));
    // Stream 2 is named "log" in the reply; nothing is held for 204, so every route comes back
    // empty.
    EXPECT_EQ(worker_log(servers, 204, 2, ctx),
              std::vector<std::string>{"(log unavailable for w1 · log — routes empty/timed out)"});
    // A resolved worker on host 0 never tries the batch route: one request per attempt.
    std::size_t host_zero_asks = 0;
    for (const auto& r : servers.vantrel.requests()) {
        if (r.frame.cmd == 0x502C && requested_session(r.frame.cmd, r.frame.body) == 204) ++host_zero_asks;
    }
    // Three attempts, one request each, so no second route was asked.
    EXPECT_EQ(host_zero_asks, 3u);
}

TEST(WorkerLog, UnreachableService) {
    Servers servers(fk::FleetDescription{});
    Session s = servers.session();
    // Port 1 on the loopback address, where the connection cannot be made.
    s.ws_host = "127.0.0.1:1";
    std::vector<std::string> lines;
    testing::internal::CaptureStderr();
    fk::run_async([&]() -> asio::awaitable<void> { lines = co_await fetch_worker_log(s, 5, 0, context()); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, std::vector<std::string>{"(log: WS connect failed — degraded handshake)"});
    // One attempt to resolve the worker, three to read.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
}

// ---- account plane ----

fk::FleetAccount strategy_account() {
    fk::FleetAccount a;
    a.strategy_uuid = "strat-uuid-0001";
    // Orders share signal "sig-1", market CME and code CL. Only the order uuid and account change:
    // o-1 on acc-zeta, o-2 on acc-alpha.
    const auto order = [](std::uint64_t t, const char* uuid, const char* account) {
        return fk::row(t, "", "", {cell::String{uuid}, cell::String{"sig-1"}, cell::String{""}, cell::String{account},
                                   cell::String{"CME"}, cell::String{"CL"}, cell::Int{3}, cell::Int{0}, cell::Int{0},
                                   cell::Int{'0'}, cell::Int{2}, cell::Double{7500}});
    };
    a.orders = {order(1, "o-1", "acc-zeta"), order(2, "o-2", "acc-alpha")};
    // One transaction for order o-1 on acc-zeta.
    a.txns = {fk::row(3, "", "", {cell::String{"t-1"}, cell::String{"o-1"}, cell::String{"sig-1"}, cell::String{""},
                                  cell::String{"acc-zeta"}})};
    a.signals = {fk::row(4, "STRATEGY", a.strategy_uuid, {cell::String{"sig-1"}, cell::Int{1}})};
    // A status only for acc-alpha, so acc-zeta is left with no intent to compare.
    a.statuses = {fk::row(5, "STRATEGY", a.strategy_uuid,
                          {cell::String{"acc-alpha"}, cell::String{"CME"}, cell::String{"CL"}, cell::Int{0},
                           cell::Double{200}})};
    // The tests read capital 100 000 as cash 1000.0 and MTM 101 000 as net value 1010.0.
    a.capitals = {fk::row(6, "STRATEGY", a.strategy_uuid, {cell::Double{100000}})};
    a.positions = {fk::row(7, "MTM", a.strategy_uuid,
                           {cell::String{"CME"}, cell::VString{{"CL", "NG"}}, cell::VInt{{0, 0}}, cell::VDouble{{1, 2}},
                            cell::VInt64{{2, 1}}})};
    a.mtms = {fk::row(8, "MTM", a.strategy_uuid, {cell::Double{101000}})};
    return a;
}

AccountPlane account_plane(const Servers& servers, const std::string& uuid, const FleetContext& ctx) {
    AccountPlane plane;
    fk::run_async([&]() -> asio::awaitable<void> { plane = co_await fetch_account_plane(servers.session(), uuid, ctx); });
    return plane;
}

TEST(AccountPlaneFetch, WholePlane) {
    fk::FleetDescription d;
    d.accounts = {strategy_account()};
    Servers servers(d);
    const AccountPlane plane = account_plane(servers, "strat-uuid-0001", context());
    // Counts from the plane in the order the note lists them.
    EXPECT_EQ(plane.note, "2 order(s); 1 txn(s); 1 signal(s), 1 status(es), 2 position(s)");
    // acc-alpha sorts before acc-zeta, though acc-zeta's order comes first.
    ASSERT_EQ(plane.accounts.size(), 2u);  // in uuid order
    EXPECT_EQ(plane.accounts[0].account_uuid, "acc-alpha");
    EXPECT_EQ(plane.accounts[0].intent.kind, IntentCheck::Kind::Aligned);  // long 3 held, long intended
    EXPECT_EQ(plane.accounts[0].capital->cash, 1000.0);
    EXPECT_EQ(plane.accounts[0].mtm->net_value, 1010.0);
    EXPECT_EQ(plane.accounts[1].account_uuid, "acc-zeta");
    EXPECT_EQ(plane.accounts[1].intent.kind, IntentCheck::Kind::NoStatus);
    EXPECT_EQ(plane.transactions.size(), 1u);
    EXPECT_EQ(plane.transactions[0].order_uuid, "o-1");
    EXPECT_EQ(order_type_state(plane.orders[0].order_type), OrderTypeState::First);

    // The reads asked for the last 30 days, orders first.
    std::vector<std::uint16_t> cmds;
    for (const auto& r : servers.vantrel.requests()) cmds.push_back(r.frame.cmd);
    // Two requests of 0x501C, then five of 0x5031.
    EXPECT_EQ(cmds, (std::vector<std::uint16_t>{0x501C, 0x501C, 0x5031, 0x5031, 0x5031, 0x5031, 0x5031}));
}

TEST(AccountPlaneFetch, NotesForMissingUuidAndConnection) {
    Servers servers(fk::FleetDescription{});
    EXPECT_EQ(account_plane(servers, "", context()).note,
              "account plane: node carries no strategy_uuid (cat=1 or unbound)");
    Servers down(fk::FleetDescription{});
    down.vantrel.on_auth(fk::FakeScript{fk::FakeAction::close()});
    testing::internal::CaptureStderr();
    EXPECT_EQ(account_plane(down, "x", context()).note, "account plane: WS connect failed");
    testing::internal::GetCapturedStderr();
}

TEST(AccountPlaneFetch, LateOrdersAreNeverReadAsTransactions) {
    fk::FleetDescription d;
    d.accounts = {strategy_account()};
    Servers servers(d);
    servers.fleet->set_delay_rule([](std::uint16_t cmd, const qel::protocol::Bytes& body) {
        // fetch type 0 (orders) comes right after seq and token.
        qel::protocol::WireReader r(body);
        (void)r.read_u32();
        (void)r.read_string();
        // A missing fetch-type byte reads as 1, so only a body that says orders is delayed.
        const bool orders = cmd == 0x501C && r.read_u8().value_or(1) == 0;
        // 1400 ms against a 1000 ms read timeout, so the orders reply arrives after the read of
        // transactions has begun.
        return orders ? std::chrono::milliseconds(1400) : std::chrono::milliseconds(0);
    });
    const AccountPlane plane = account_plane(servers, "strat-uuid-0001", context({{"QEL_MON_READ_TIMEOUT_MS", "1000"}}));
    EXPECT_THAT(plane.note, StartsWith("orders unreadable (timeout); 1 txn(s); "));
    ASSERT_EQ(plane.transactions.size(), 1u);
    EXPECT_EQ(plane.transactions[0].uuid, "t-1");
    // The late orders reply is dropped rather than read as transactions.
    EXPECT_TRUE(plane.orders.empty());
}



// ---- refresh task ----

namespace refresh {

// Classifies an update for the expected sequence by its status line. The quick check comes first,
// because its line also mentions enriching.
std::string kind_of(const FleetUpdate& u) {
    if (auto* s = std::get_if<FleetSnapshotUpdate>(&u)) {
        const auto& line = s->snapshot.status_line;
        if (line.find("row(s); enriching…") != std::string::npos) return "quick";
        if (line.find("enriching ") != std::string::npos) return "progress";
        if (line.find("enriched ") != std::string::npos) return "final";
        return "snapshot?";
    }
    if (std::holds_alternative<FleetWorkerLogUpdate>(u)) return "log";
    if (std::holds_alternative<FleetAccountPlaneUpdate>(u)) return "account";
    return "error:" + std::get<FleetFetchErrorUpdate>(u).text;
}

TEST(RefreshTask, FirstRefreshAtOnceThenQueuedRequestsInOrderAndEndWithTheQueue) {
    auto d = three();
    d.logs = {{101, 1, 0, "stdout", "hello\n"}};
    d.accounts = {strategy_account()};
    Servers servers(d);
    // A refresh that takes a while, so that the requests wait in their queue.
    servers.fleet->set_delay_rule([](std::uint16_t cmd, const qel::protocol::Bytes& body) {
        // A 300 ms wait on 103's relation keeps the refresh running while the requests are queued.
        return cmd == 0x5032 && requested_session(cmd, body) == 103 ? std::chrono::milliseconds(300)
                                                                    : std::chrono::milliseconds(0);
    });
    std::vector<FleetUpdate> updates;
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [req_tx, req_rx] = FleetRequestQueue::make(ex, FLEET_QUEUE_CAPACITY);
        auto [up_tx, up_rx] = FleetUpdateQueue::make(ex, FLEET_QUEUE_CAPACITY);
        std::optional<FleetRequestQueue::Sender> requests(std::move(req_tx));
        // A period far longer than the test: only the first tick fires.
        asio::co_spawn(ex, refresh_task(servers.session(), std::chrono::hours(1), std::move(req_rx), std::move(up_tx), context()),
                       asio::detached);
        for (;;) {
            auto u = co_await up_rx.recv();
            if (!u) break;
            updates.push_back(std::move(*u));
            // The first update is the quick snapshot, so the refresh is still under way when both
            // requests are sent.
            if (updates.size() == 1) {
                // The refresh is running: these wait and are served after it, in this order.
                EXPECT_TRUE(requests->try_send(FleetWorkerLogRequest{"dep:101", 101, 0}));
                EXPECT_TRUE(requests->try_send(FleetAccountPlaneRequest{"dep:101", "strat-uuid-0001"}));
            }
            // Dropping the sender after the account update lets the task's request loop end, which
            // in turn ends the update queue.
            if (std::holds_alternative<FleetAccountPlaneUpdate>(updates.back())) requests.reset();  // the loop quits
        }
    });
    std::vector<std::string> kinds;
    for (const auto& u : updates) kinds.push_back(kind_of(u));
    // The quick snapshot, one progress snapshot per deployment and the final one, then the queued
    // requests in the order sent.
    EXPECT_EQ(kinds, (std::vector<std::string>{"quick", "progress", "progress", "progress", "final", "log", "account"}));
    ASSERT_EQ(updates.size(), 7u);
    EXPECT_EQ(std::get<FleetWorkerLogUpdate>(updates[5]).lines,
              (std::vector<std::string>{"(worker w1 · stdout · worker route)", "hello"}));
    EXPECT_EQ(std::get<FleetAccountPlaneUpdate>(updates[6]).node_id, "dep:101");
    EXPECT_EQ(std::get<FleetAccountPlaneUpdate>(updates[6]).plane.orders.size(), 2u);
}

TEST(RefreshTask, FailedFetchBecomesAFetchError) {
    Servers servers(three());
    // Enough page failures that the deployed list never loads.
    servers.fleet->fail_deployed_page(0, 100);
    std::vector<std::string> kinds;
    testing::internal::CaptureStderr();
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [req_tx, req_rx] = FleetRequestQueue::make(ex, FLEET_QUEUE_CAPACITY);
        auto [up_tx, up_rx] = FleetUpdateQueue::make(ex, FLEET_QUEUE_CAPACITY);
        std::optional<FleetRequestQueue::Sender> requests(std::move(req_tx));
        asio::co_spawn(ex, refresh_task(servers.session(), std::chrono::hours(1), std::move(req_rx), std::move(up_tx), context()),
                       asio::detached);
        auto u = co_await up_rx.recv();
        if (u) kinds.push_back(kind_of(*u));
        // Dropping the sender right after the first update lets the task end. The remaining
        // updates are drained to show the error was the only one.
        requests.reset();
        for (;;) {
            auto more = co_await up_rx.recv();
            if (!more) break;
            kinds.push_back(kind_of(*more));
        }
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kinds, std::vector<std::string>{"error:data-layer fetch failed (see stderr)"});
}

TEST(RefreshTask, PeriodIsAtLeastTwoSeconds) {
    // Periods below 2 s are raised to 2 s, and larger ones are kept.
    EXPECT_EQ(refresh_period(0), std::chrono::seconds(2));
    EXPECT_EQ(refresh_period(1), std::chrono::seconds(2));
    EXPECT_EQ(refresh_period(30), std::chrono::seconds(30));
}

}  // namespace refresh

}  // namespace

// The incremental enrichment against the full rebuild: after every result, the progress snapshot
// must be the one `enrich` builds from the same results, node for node and in the same order, on
// hand-made sequences that move nodes, edges and deployments between sessions, and on randomized
// fleets with shared relation nodes, cycles, repeated sessions and calc-info failures.

#include "cli/cmd/mon/fleet_enricher.hpp"
#include "cli/cmd/mon/inventory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace qel::cli;

namespace {

// Wednesday 2026-12-09 12:05:00 UTC: the round-the-clock calendar is in session.
constexpr std::int64_t kEnricherNow = 1'796'817'900'000;
// Passed unchanged to both the enricher and `enrich`, so anything either derives from the
// connection count must agree between the two for the comparisons to hold.
constexpr std::uint32_t kConns = 4;

// Every name, the uuid and the JSON carry the session number. So two deployments of one session
// differ only by the market and code passed in. The defaults match the "CL" code that `result`
// reports, and author 7 is the id the user index holds in the tests that set one.
DeploymentRecord session_deployment(std::uint32_t session, std::string market = "CME", std::string code = "CL") {
    DeploymentRecord d;
    d.session_id = session;
    d.strategy_name = fmt::format("strat_{}", session);
    d.output_name = fmt::format("out_{}", session);
    d.output_namespace = "private";
    d.market = std::move(market);
    d.code = std::move(code);
    d.strategy_uuid = fmt::format("uuid-{}", session);
    d.granularity = 900;
    d.author_id = 7;
    // Each call makes its own shared JSON object, so deployments of one session never share one by
    // construction.
    d.json = std::make_shared<const Json>(Json{{"id", session}});
    return d;
}

// The session passed here may differ from the session of the result that carries the node, which
// is how the sequences move a node from one session to another. The tests pass task_status 10 for
// the nodes they mean to be broken and leave the default 7 otherwise. The meta id 600 + session
// matches the meta id the failed-record test gives session 3 (603).
RelationNodeRecord relation_node(std::string id, std::uint32_t session, std::uint32_t task_status = 7) {
    RelationNodeRecord r;
    r.id = std::move(id);
    r.name = "name_" + r.id;
    r.session_id = session;
    r.category = 1;
    r.namespace_no = 1;
    r.meta_id = 600 + session;
    r.status = 1;
    r.task_status = task_status;
    return r;
}

// A successful relation read with fixed telemetry and a fresh "CL" row behind_ms before
// kEnricherNow. With the one-minute default, the newest row is at kEnricherNow - 60 000.
EnrichmentResult result(std::uint32_t session, std::vector<RelationNodeRecord> nodes, std::vector<FleetEdge> edges,
                        std::int64_t behind_ms = 60'000) {
    EnrichmentResult r;
    r.session_id = session;
    r.relation_ok = true;
    r.relation_nodes = std::move(nodes);
    r.relation_edges = std::move(edges);
    r.telemetry = WorkerTelemetry{2.0, 256, 1, 1};
    // For example, a behind_ms of 3 * 3 600 000 puts the newest row three hours before
    // kEnricherNow.
    r.freshness = FreshnessOutcome{FreshnessOutcome::Kind::Code, "CL", kEnricherNow - behind_ms};
    return r;
}

// The first difference between two snapshots, for a failure message; empty when equal.
std::string first_difference(const FleetSnapshot& got, const FleetSnapshot& want) {
    if (got.edges != want.edges) return "edges";
    if (got.upstream != want.upstream) return "upstream";
    if (got.downstream != want.downstream) return "downstream";
    if (got.users != want.users) return "users";
    if (got.status_line != want.status_line) return "status line";
    // The walk goes on while either map has nodes left. The check below returns as soon as one
    // side has ended, so neither iterator is ever advanced past its end.
    for (auto g = got.nodes.begin(), w = want.nodes.begin(); g != got.nodes.end() || w != want.nodes.end(); ++g, ++w) {
        // A node present on only one side, or a different id at the same position, shows up here.
        // This is because both maps iterate in id order.
        if (g == got.nodes.end() || w == want.nodes.end() || g->first != w->first) return "node ids";
        if (!(g->second == w->second)) {
            const FleetNode& a = g->second;
            const FleetNode& b = w->second;
            return fmt::format("node {}: health {}/{} reason '{}'/'{}' layer {}/{} root {}/{} label {}/{}", g->first,
                               health_name(a.health), health_name(b.health), a.reason, b.reason, a.layer, b.layer,
                               a.root_cause.value_or("-"), b.root_cause.value_or("-"), a.label, b.label);
        }
    }
    // Catches a difference in any field not listed above, so an empty string means the snapshots
    // are fully equal.
    return got == want ? "" : "other fields";
}

// Feeds the results one at a time, comparing every progress pass and the final pass with `enrich`
// over the same results.
void expect_passes_match(const FleetInventory& inventory, const std::vector<EnrichmentResult>& arrivals,
                         const PreviousNewest& previous = {}) {
    // One start instant for the enricher and every rebuild, so anything derived from the elapsed
    // time starts from the same point.
    const auto started = std::chrono::steady_clock::now();
    FleetEnricher enricher(inventory, previous, kEnricherNow, kConns, started);
    EnrichmentResults results;
    for (std::size_t k = 0; k < arrivals.size(); ++k) {
        enricher.add(arrivals[k]);
        // A later result for the same session replaces the earlier one. The rebuild therefore sees
        // exactly what the enricher should be left with after taking the earlier result back.
        results.insert_or_assign(arrivals[k].session_id, arrivals[k]);
        const EnrichPass got = enricher.progress();
        // Built from scratch over every result so far, with the final flag off, as a progress pass
        // is.
        const EnrichPass want = enrich(inventory, results, previous, kEnricherNow, kConns, false, started);
        // ASSERT stops at the first result after which the two disagree, so the message names the
        // earliest step that went wrong.
        ASSERT_EQ(got.line, want.line) << "after result " << k;
        ASSERT_EQ(first_difference(got.snapshot, want.snapshot), "") << "after result " << k;
    }
    // Only the final snapshot is compared, not its line. The final status lines in the fetch tests
    // end with an elapsed time in seconds, which two passes taken at different moments need not
    // share.
    const EnrichPass got = enricher.finish();
    const EnrichPass want = enrich(inventory, results, previous, kEnricherNow, kConns, true, started);
    EXPECT_EQ(first_difference(got.snapshot, want.snapshot), "") << "final pass";
}

// Feeds the results in batches of one to four, asking after each batch for the line alone or for
// the whole pass, as the collector does when it hands out a snapshot only now and then: every
// pass must still be the rebuild over the results added so far.
void expect_batched_passes_match(const FleetInventory& inventory, const std::vector<EnrichmentResult>& arrivals,
                                 const PreviousNewest& previous, std::mt19937& rng) {
    // Same start instant for every pass, as in `expect_passes_match`.
    const auto started = std::chrono::steady_clock::now();
    FleetEnricher enricher(inventory, previous, kEnricherNow, kConns, started);
    EnrichmentResults results;
    std::size_t k = 0;
    while (k < arrivals.size()) {
        // Batch sizes of 1 to 4 from the shared generator; the inner condition cuts the last batch
        // short at the end of the arrivals.
        for (std::size_t n = 1 + rng() % 4; n > 0 && k < arrivals.size(); --n, ++k) {
            enricher.add(arrivals[k]);
            results.insert_or_assign(arrivals[k].session_id, arrivals[k]);
        }
        // The rebuild is made after every batch, even when only the line is checked, because the
        // line alone must match it too.
        const EnrichPass want = enrich(inventory, results, previous, kEnricherNow, kConns, false, started);
        // About one batch in three asks for the whole pass; the others ask for the line only. This
        // leaves the enricher's snapshot untouched for several batches before the next full pass
        // must catch up.
        if (rng() % 3 == 0) {
            const EnrichPass got = enricher.progress();
            ASSERT_EQ(got.line, want.line) << "after result " << k;
            ASSERT_EQ(first_difference(got.snapshot, want.snapshot), "") << "after result " << k;
        } else {
            ASSERT_EQ(enricher.progress_line(), want.line) << "after result " << k;
        }
    }
    // One whole progress pass after the last batch, since the loop may have ended on line-only
    // requests and the snapshot must still equal the rebuild.
    const EnrichPass got = enricher.progress();
    const EnrichPass want = enrich(inventory, results, previous, kEnricherNow, kConns, false, started);
    ASSERT_EQ(first_difference(got.snapshot, want.snapshot), "") << "last progress pass";
    // `finish` comes after a progress pass here, unlike in `expect_passes_match`, so both orders
    // of the last calls are exercised.
    const EnrichPass last = enricher.finish();
    const EnrichPass final_want = enrich(inventory, results, previous, kEnricherNow, kConns, true, started);
    EXPECT_EQ(first_difference(last.snapshot, final_want.snapshot), "") << "final pass";
}

// A named case: the sessions in the inventory and the results in the order they arrive, which may
// repeat a session or name one that is not deployed.
struct Sequence {
    const char* name;
    std::vector<std::uint32_t> deployed;
    std::vector<EnrichmentResult> arrivals;
};

TEST(FleetEnricher, HandMadeSequencesMatchTheFullRebuild) {
    // Deployment nodes are named "dep:<session>" (as "dep:103" in the fetch tests). So an edge
    // naming "dep:2", or a relation node with that id, touches the deployment node of session 2.
    // Results from undeployed sessions such as 7 and 3 still bring relation nodes for deployed
    // session 2.
    const std::vector<Sequence> table{
        {"a chain arriving out of order, each relation node replacing its deployment node",
         {1, 2, 3, 4},
         {result(3, {relation_node("n3", 3)}, {{"n2", "n3"}}), result(1, {relation_node("n1", 1)}, {}),
          result(4, {relation_node("n4", 4)}, {{"n3", "n4"}}), result(2, {relation_node("n2", 2)}, {{"n1", "n2"}})}},
        {"a smaller session describes a node first and names an edge earlier",
         {1, 5},
         {result(5, {relation_node("shared", 9, 12), relation_node("n5", 5)}, {{"a", "b"}, {"shared", "n5"}}),
          result(1, {relation_node("shared", 1)}, {{"shared", "n5"}, {"b", "c"}})}},
        {"a deployment moves to a relation node whose id sorts first",
         {2},
         {result(7, {relation_node("z2", 2)}, {}), result(2, {relation_node("a2", 2)}, {{"a2", "z2"}}),
          result(3, {relation_node("0", 2)}, {})}},
        {"a relation node changes the session it carries",
         {1, 2},
         {result(2, {relation_node("x", 2)}, {}), result(1, {relation_node("x", 1, 10)}, {{"x", "dep:2"}})}},
        {"broken nodes on a cycle and a tail behind it",
         {1, 2, 3},
         {result(1, {relation_node("a", 1, 10)}, {{"b", "a"}, {"c", "b"}}),
          result(2, {relation_node("b", 2, 10)}, {{"a", "b"}}), result(3, {relation_node("c", 3)}, {{"b", "c"}})}},
        {"a second result for one session",
         {1, 2},
         {result(1, {relation_node("n1", 1)}, {{"n1", "n2"}}), result(2, {relation_node("n2", 2)}, {}),
          result(1, {relation_node("m1", 1)}, {{"m1", "n2"}}), result(2, {}, {})}},
        {"a relation node with a deployment node's id",
         {1, 2},
         {result(1, {relation_node("dep:2", 1)}, {}), result(2, {relation_node("n2", 2)}, {{"dep:2", "n2"}})}},
    };
    // Each sequence gets a fresh inventory holding only its deployments, with no failed records,
    // users or previous newest rows.
    for (const auto& seq : table) {
        // The trace names the case in every failure that follows inside this loop.
        SCOPED_TRACE(seq.name);
        FleetInventory inventory;
        for (auto s : seq.deployed) inventory.deployments.push_back(session_deployment(s));
        expect_passes_match(inventory, seq.arrivals);
    }
}

// Session 1 is deployed twice with different codes, session 2 without a market, and session 3 has
// a failed record. A second failed record names session 9, which has no deployment.
TEST(FleetEnricher, FailedRecordsDuplicateDeploymentsAndMissingMarkets) {
    FleetInventory inventory;
    inventory.deployments = {session_deployment(1), session_deployment(2, ""), session_deployment(1, "CME", "NG"), session_deployment(3)};
    CalcFailedRecord failed;
    failed.session_id = 3;
    failed.ns = 1;
    // 603 is the meta id `relation_node` gives session 3.
    failed.meta_id = 603;
    failed.category = 1;
    failed.task_status = 10;
    failed.error_message = "ZeroDivisionError in factor";
    // A copy of the first record differing only by session, to check that a failure for an
    // undeployed session adds nothing.
    CalcFailedRecord undeployed = failed;
    undeployed.session_id = 9;
    inventory.failed_records = {failed, undeployed};
    // The index is built from the records after both are in place, so it sees the undeployed one
    // too.
    inventory.failed_index = index_failed_records(inventory.failed_records);
    inventory.users = std::make_shared<const UsersIndex>(UsersIndex{{7, "Ada Lovelace"}});
    // A session-2 result whose freshness read found no rows and whose worker gave no cpu or memory
    // figures.
    EnrichmentResult unreadable = result(2, {relation_node("n2", 2)}, {});
    unreadable.freshness = FreshnessOutcome{FreshnessOutcome::Kind::NoRows, {}, 0};
    unreadable.telemetry = WorkerTelemetry{std::nullopt, std::nullopt, 0, 0};
    // Session 3's result describes node n1 for session 1 before session 1 reports. Session 1 then
    // arrives three hours behind, while the previous refresh recorded n1's newest row at
    // kEnricherNow.
    expect_passes_match(inventory,
                        {result(3, {relation_node("n3", 3), relation_node("n1", 1)}, {{"n1", "n3"}}), unreadable,
                         result(1, {relation_node("n1", 1)}, {{"n2", "n1"}}, 3 * 3'600'000)},
                        PreviousNewest{{"n1", kEnricherNow}});
}

// Random fleets over small id pools, so that results share nodes, edges and sessions.
std::vector<EnrichmentResult> random_fleet(std::mt19937& rng, FleetInventory& inventory, PreviousNewest& previous) {
    // Uniform over 0 to n - 1. Every call here passes n of at least 1: the last one is guarded by
    // a non-empty check.
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    // Nine ids, two of them shaped like deployment node ids, so relation nodes and edges can
    // collide with deployment nodes.
    const std::vector<std::string> ids{"a", "b", "c", "d", "e", "f", "x", "dep:3", "dep:4"};
    // From 2 to 9 sessions, and 0 to 9 deployments drawn among them. So some sessions have several
    // deployments and some have none.
    const std::uint32_t sessions = 2 + pick(8);
    const std::uint32_t deployments = pick(10);
    for (std::uint32_t i = 0; i < deployments; ++i) {
        // One deployment in five has no market, and half carry the code "CL<00>" instead of "CL".
        DeploymentRecord d = session_deployment(1 + pick(sessions), pick(5) == 0 ? "" : "CME", pick(2) == 0 ? "CL" : "CL<00>");
        d.granularity = pick(3) == 0 ? 0 : 900;
        d.back_test_state = pick(6) == 0 ? 3 : 0;
        if (pick(3) == 0) d.strategy_uuid.clear();
        if (pick(3) == 0) d.output_name = SharedText();
        inventory.deployments.push_back(std::move(d));
    }
    for (std::uint32_t k = pick(4); k > 0; --k) {
        CalcFailedRecord f;
        // Sessions run from -1 to sessions: pick gives 0 to sessions + 1 before the subtraction.
        // So some failed records name no deployed session, or a negative id.
        f.session_id = static_cast<std::int64_t>(pick(sessions + 2)) - 1;
        f.ns = static_cast<std::int32_t>(pick(2));
        f.meta_id = static_cast<std::int32_t>(600 + pick(sessions));
        f.category = 1;
        f.task_status = pick(2) == 0 ? 10 : 7;
        // One record in three has a message of a single space.
        f.error_message = pick(3) == 0 ? " " : fmt::format("failure {}", k);
        inventory.failed_records.push_back(std::move(f));
    }
    inventory.failed_index = index_failed_records(inventory.failed_records);
    inventory.users = std::make_shared<const UsersIndex>(UsersIndex{{7, "Ada Lovelace"}});
    for (const auto& id : ids) {
        // About a third of the ids get a previous newest row 0 to 3 buckets of 900 000 ms before
        // kEnricherNow.
        if (pick(3) == 0) previous[id] = kEnricherNow - static_cast<std::int64_t>(pick(4)) * 900'000;
    }
    std::vector<EnrichmentResult> arrivals;
    for (std::uint32_t s = 1; s <= sessions; ++s) {
        // Such a session never appears in the arrivals, so its deployments stay without a result.
        if (pick(5) == 0) continue;  // a worker that never reported
        EnrichmentResult r;
        r.session_id = s;
        // One result in four reports the relation read as failed, even though it may still carry
        // nodes.
        r.relation_ok = pick(4) != 0;
        for (std::uint32_t k = pick(4); k > 0; --k) {
            // Mostly ids without the deployment node prefix, so that most runs stay incremental.
            std::string id = ids[pick(pick(8) == 0 ? 9 : 7)];
            // A third of the nodes carry a random session rather than the result's own, so a node
            // can belong to a session that did not report it.
            RelationNodeRecord n = relation_node(std::move(id), pick(3) == 0 ? 1 + pick(sessions) : s,
                                                 pick(4) == 0 ? 10 : 7);
            n.back_test_state = pick(8) == 0 ? 4 : 0;
            r.relation_nodes.push_back(std::move(n));
        }
        // Up to four edges between any of the nine ids, so self-loops, cycles and edges to nodes
        // no result describes all occur.
        for (std::uint32_t k = pick(5); k > 0; --k) r.relation_edges.emplace_back(ids[pick(9)], ids[pick(9)]);
        // A quarter of the results keep default telemetry.
        if (pick(4) != 0) r.telemetry = WorkerTelemetry{1.0, 128, pick(3), pick(3)};
        switch (pick(3)) {
            case 0: r.freshness.kind = FreshnessOutcome::Kind::NotAttempted; break;
            case 1: r.freshness.kind = FreshnessOutcome::Kind::NoRows; break;
            default:
                // The fresh code may be "CL<00>" while the deployment's code is "CL", and the
                // newest row lies 0 to 5 buckets back.
                r.freshness = FreshnessOutcome{FreshnessOutcome::Kind::Code, pick(2) == 0 ? "CL" : "CL<00>",
                                               kEnricherNow - static_cast<std::int64_t>(pick(6)) * 900'000};
        }
        arrivals.push_back(std::move(r));
    }
    // Arrival order is shuffled with the same generator, so a seed fixes both the fleet and its
    // order.
    std::shuffle(arrivals.begin(), arrivals.end(), rng);
    // In one run out of ten, a copy of one result arrives a second time at the end.
    if (!arrivals.empty() && pick(10) == 0) arrivals.push_back(arrivals[pick(static_cast<std::uint32_t>(arrivals.size()))]);
    return arrivals;
}

// `check` on 400 random fleets, each from its own seed, until one fails fatally.
template <typename Check>
void for_random_fleets(Check check) {
    // Seeds 1 to 400 make every fleet reproducible; the trace names the seed of any failure.
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937 rng(seed);
        FleetInventory inventory;
        PreviousNewest previous;
        const auto arrivals = random_fleet(rng, inventory, previous);
        check(inventory, arrivals, previous, rng);
        // An ASSERT inside a helper returns only from that helper, so the loop checks for a fatal
        // failure and stops at the first failing seed.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(FleetEnricher, RandomFleetsMatchTheFullRebuild) {
    for_random_fleets([](const FleetInventory& inventory, const std::vector<EnrichmentResult>& arrivals,
                         const PreviousNewest& previous, std::mt19937&) {
        expect_passes_match(inventory, arrivals, previous);
    });
}

TEST(FleetEnricher, PassesAfterBatchesAndLineOnlyPassesMatchTheFullRebuild) {
    // The helper's signature matches what `for_random_fleets` passes, including the generator it
    // continues to draw from.
    for_random_fleets(expect_batched_passes_match);
}

// Sessions that report again with other relation nodes, edges and outcomes, as deployments sharing
// a session id do: what the earlier result brought is taken back, its nodes pass to the next
// session that names them and its edges move down or go.
TEST(FleetEnricher, SessionsReportingAgainWithOtherResultsMatchTheFullRebuild) {
    for_random_fleets([](const FleetInventory& inventory, const std::vector<EnrichmentResult>& arrivals,
                         const PreviousNewest& previous, std::mt19937& rng) {
        // With no arrivals there is no session id to give the added results.
        if (arrivals.empty()) return;
        std::vector<EnrichmentResult> again = arrivals;
        FleetInventory other_inventory;
        PreviousNewest other_previous;
        // The second fleet's generator is seeded from the first, so each seed still fixes the
        // whole case.
        std::mt19937 other_rng(rng());
        // The other fleet's results are taken by value and relabelled with session ids from the
        // arrivals. So each one is a second report for a session that already reports, carrying
        // unrelated nodes, edges and outcomes.
        for (EnrichmentResult r : random_fleet(other_rng, other_inventory, other_previous)) {
            r.session_id = arrivals[rng() % arrivals.size()].session_id;
            // Positions from 0 to size inclusive, so an added result may come first, last or
            // between any two.
            again.insert(again.begin() + static_cast<std::ptrdiff_t>(rng() % (again.size() + 1)), std::move(r));
        }
        expect_passes_match(inventory, again, previous);
        // Skips the batched run when the one-at-a-time run has already failed fatally.
        if (::testing::Test::HasFatalFailure()) return;
        expect_batched_passes_match(inventory, again, previous, rng);
    });
}

// Many deployments on one session id fold into one node whose fresh count is theirs together.
TEST(FleetEnricher, ManyDeploymentsOfOneSessionMatchTheFullRebuild) {
    // Forty deployments on session 5. Every seventh has no market, codes alternate between CL and
    // NG, and every third has granularity 0 (others 60 * (i + 1)). Deployment 9 has back-test
    // state 3, the first four have empty names and uuid, and author ids run 0 to 39, with only 7
    // named in the user index.
    FleetInventory inventory;
    for (std::uint32_t i = 0; i < 40; ++i) {
        DeploymentRecord d = session_deployment(5, i % 7 == 0 ? "" : "CME", i % 2 == 0 ? "CL" : "NG");
        d.granularity = i % 3 == 0 ? 0 : 60 * (i + 1);
        d.back_test_state = i == 9 ? 3 : 0;
        if (i < 4) d.strategy_name = d.output_name = d.strategy_uuid = "";
        d.author_id = i;
        inventory.deployments.push_back(std::move(d));
    }
    inventory.deployments.push_back(session_deployment(6));
    inventory.users = std::make_shared<const UsersIndex>(UsersIndex{{7, "Ada Lovelace"}});
    std::vector<EnrichmentResult> arrivals;
    // Results 2 and 5 are session 6. The rest are session 5 with n5 broken only at k = 4 and
    // behind by k buckets, so session 5 reports four times with different outcomes.
    for (std::uint32_t k = 0; k < 6; ++k) {
        arrivals.push_back(k % 3 == 2 ? result(6, {relation_node("n6", 6)}, {{"n5", "n6"}})
                                      : result(5, {relation_node("n5", 5, k == 4 ? 10 : 7)}, {{"n6", "n5"}},
                                               static_cast<std::int64_t>(k) * 900'000));
    }
    // Result 3 (session 5, since 3 % 3 is 0) comes back with no relation nodes and no freshness
    // rows, so n5 must vanish and return.
    arrivals[3].relation_nodes.clear();
    arrivals[3].freshness.kind = FreshnessOutcome::Kind::NoRows;
    expect_passes_match(inventory, arrivals);
}

// Chains of ten as large fleets have them, arriving one connection's bucket after another, so
// that most edges name a node that has not come yet.
TEST(FleetEnricher, ALargeChainedFleetAskedNowAndThenMatchesTheFullRebuild) {
    FleetInventory inventory;
    std::vector<EnrichmentResult> arrivals;
    constexpr std::uint32_t kDeployments = 300;
    // Sessions 1000 to 1299, each with its own node n<session>. Each carries an edge from the
    // previous session's node except when i is a multiple of ten, giving chains of ten.
    for (std::uint32_t i = 0; i < kDeployments; ++i) {
        const std::uint32_t s = 1000 + i;
        inventory.deployments.push_back(session_deployment(s));
        std::vector<FleetEdge> edges;
        if (i % 10 != 0) edges.emplace_back(fmt::format("n{}", s - 1), fmt::format("n{}", s));
        // Every 37th node is broken, and the newest row is 0 to 4 buckets behind.
        arrivals.push_back(result(s, {relation_node(fmt::format("n{}", s), s, i % 37 == 0 ? 10 : 7)}, std::move(edges),
                                  static_cast<std::int64_t>(i % 5) * 900'000));
    }
    inventory.users = std::make_shared<const UsersIndex>(UsersIndex{{7, "Ada Lovelace"}});
    std::vector<EnrichmentResult> by_bucket;
    // Bucket c takes deployments c, c + 16, c + 32, … For example, bucket 0 holds 1000, 1016,
    // 1032. So consecutive chain members land in different buckets, and an edge usually names a
    // node whose result comes later.
    for (std::uint32_t c = 0; c < 16; ++c) {
        for (std::uint32_t i = c; i < kDeployments; i += 16) by_bucket.push_back(arrivals[i]);
    }
    // A fixed seed makes the batch sizes and the choice between line-only and whole passes
    // reproducible.
    std::mt19937 rng(7);
    expect_batched_passes_match(inventory, by_bucket, {}, rng);
}

}  // namespace

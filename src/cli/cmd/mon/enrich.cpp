/*
 * Builds one fleet snapshot per enrichment pass and works out how fresh each deployed node's
 * output is. read_freshness asks the node's output series for rows in a window around now. It
 * tries the deployment's code and, unless that code contains '<', its continuous contract code,
 * keeping the first code whose reply has a timed row. compute_freshness sets that newest time
 * against the expected bucket end of a round-the-clock calendar and counts whole buckets behind.
 * enrich merges relation nodes and edges from all results and ties each deployment to a node by
 * session id. It then applies failures, freshness, classification and topology in that order, and
 * formats the progress line for partial or final passes.
 */
#include "cli/cmd/mon/enrich.hpp"

#include "cli/backtests/rules.hpp"
#include "cli/cmd/mon/fleet_read.hpp"
#include "cli/cmd/mon/topology.hpp"
#include "tradetime/calendar.hpp"
#include "tradetime/market_status.hpp"
#include "tradetime/sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace qel::cli {

namespace {

// A row time equal to the maximum value means the row carries no time.
constexpr std::uint64_t NO_TIME = std::numeric_limits<std::uint64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Saturates instead of wrapping; e.g. INT64_MAX - 5 plus 10 gives INT64_MAX, and a negative b
    // saturates to INT64_MIN.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

// The newest row time of a reply, ignoring rows without a time; 0 when none.
std::int64_t newest_time(const protocol::IndexRows& rows) {
    std::uint64_t newest = 0;
    for (const auto row : rows) {
        const std::uint64_t t = row.time();
        if (t != NO_TIME && t > newest) newest = t;
    }
    // Times above INT64_MAX are clamped to it in the signed result.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(newest, INT64_MAX));
}

}  // namespace

RelationNodeRecord relation_node_record(const protocol::RelationNode& node) {
    RelationNodeRecord r;
    r.id = node.id;
    r.name = node.name;
    r.strategy_uuid = node.strategy_uuid;
    r.namespace_no = static_cast<std::uint32_t>(node.ns);
    r.meta_id = static_cast<std::uint32_t>(node.meta_id);
    r.revision = node.revision;
    r.category = static_cast<std::uint32_t>(node.category);
    // backtest_id becomes session_id, the key enrich uses to tie deployments to relation nodes;
    // the numeric fields are narrowed to 32 bits by cast.
    r.session_id = static_cast<std::uint32_t>(node.backtest_id);
    r.back_test_state = static_cast<std::uint32_t>(node.backtest_state);
    r.status = static_cast<std::uint32_t>(node.status);
    r.task_status = static_cast<std::uint32_t>(node.task_status);
    return r;
}

OutputSeries output_series_of(const DeploymentRecord& deployment, const std::vector<RelationNodeRecord>& relation) {
    for (const auto& n : relation) {
        // The first relation node with the deployment's session names the series, and namespace 0
        // is global. Without such a node, output_name falls back to strategy_name, and the
        // namespace comes from the deployment's output_namespace.
        if (n.session_id == deployment.session_id) return {n.name, n.namespace_no == 0 ? "global" : "private"};
    }
    return {deployment.output_name.empty() ? deployment.strategy_name : deployment.output_name,
            is_global_namespace(deployment.output_namespace) ? "global" : "private"};
}

boost::asio::awaitable<FreshnessOutcome> read_freshness(client::WsClient& client, const DeploymentRecord& deployment,
                                                        const std::vector<RelationNodeRecord>& relation,
                                                        std::int64_t now_ms, std::chrono::milliseconds read_timeout) {
    const OutputSeries series = output_series_of(deployment, relation);
    if (deployment.market.empty() || deployment.code.empty() || series.qualified_name.empty()) {
        // Without market, code or series name no query is sent and a default-constructed outcome
        // is returned.
        co_return FreshnessOutcome{};
    }
    // Granularity 0 means DEFAULT_PERIOD_S.
    const std::uint32_t period = deployment.granularity == 0 ? DEFAULT_PERIOD_S : deployment.granularity;
    std::vector<std::string> codes{deployment.code.str()};
    // A code with no '<' is also tried in its continuous contract form, after the raw code.
    if (deployment.code.str().find('<') == std::string::npos) codes.push_back(continuous_contract_code(deployment.code));
    for (const auto& code : codes) {
        protocol::WsQueryByTimeRangeRequest request;
        request.namespace_name = series.namespace_name;
        request.qualified_name = series.qualified_name;
        request.revision = -1;
        request.markets = {deployment.market.str()};
        request.codes = {code};
        // The window runs from now - LOOKBACK_MS to now + LOOKAHEAD_MS, each end saturated and
        // then raised to at least 0.
        request.from_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_add(now_ms, -LOOKBACK_MS), 0));
        request.to_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_add(now_ms, LOOKAHEAD_MS), 0));
        request.granularity = period;
        auto reply = co_await within(read_timeout, client.query_by_time_range(std::move(request)));
        // An empty result from within ends the whole read as NoRows without trying the remaining
        // codes.
        if (!reply) co_return FreshnessOutcome{FreshnessOutcome::Kind::NoRows, {}, 0};
        // A failed reply, or a nonzero status or code, moves on to the next code.
        if (!*reply || (*reply)->header.status != 0 || (*reply)->header.code != 0) continue;
        const std::int64_t newest = newest_time((*reply)->rows);
        // newest_time gives 0 when no row has a time, so the next code is tried.
        if (newest >= 1) co_return FreshnessOutcome{FreshnessOutcome::Kind::Code, code, newest};
    }
    co_return FreshnessOutcome{FreshnessOutcome::Kind::NoRows, {}, 0};
}

Freshness compute_freshness(std::string_view market, std::string_view code, std::int64_t newest_ms,
                            std::uint32_t granularity, std::int64_t now_ms, const PreviousNewest& previous,
                            const std::string& node_id) {
    const auto calendar = tradetime::MarketCalendar::round_the_clock(std::string(market));
    const std::uint32_t period = granularity == 0 ? DEFAULT_PERIOD_S : granularity;
    Freshness f;
    f.market = std::string(market);
    f.code = std::string(code);
    f.newest_ms = newest_ms;
    f.period_s = period;
    auto it = previous.find(node_id);
    // advancing is true when no previous newest is known for the node or the new one is strictly
    // later; an equal value, e.g. 1000 then 1000, is not advancing.
    f.advancing = it == previous.end() || it->second < newest_ms;
    auto status = tradetime::market_status(calendar, now_ms, tradetime::TradeDayMode::RollWithGrace);
    if (!status) return f;  // expected_ms 0: not computable
    f.market_open = status->in_session;
    // In session the reference is now; outside it, the earlier of now and the session close, at
    // least 1 ms.
    const std::int64_t reference = status->in_session ? now_ms : std::max<std::int64_t>(std::min(now_ms, status->close_ms), 1);
    auto expected = tradetime::bucket_of(calendar, reference, period);
    if (!expected) return f;
    f.expected_ms = expected->end_ms;
    std::int64_t steps = 0;
    // A newest time of 0, or one at or past the expected end, counts as 0 buckets behind.
    if (newest_ms > 0 && newest_ms < f.expected_ms) {
        std::int64_t p = f.expected_ms;
        // Walks back one bucket per step from the expected end while newest is still before p, up
        // to MAX_BEHIND_STEPS. If bucket_of(p) returns the 60 s bucket ending at p, expected
        // 10:05:00 and newest 10:03:30 step to 10:04:00, then 10:03:00, and stop at 2.
        while (steps < MAX_BEHIND_STEPS) {
            auto bucket = tradetime::bucket_of(calendar, p, period);
            if (!bucket) break;
            const std::int64_t start = bucket->start_ms;
            // A bucket whose start is not before p or not positive also ends the walk, so p never
            // stays in place.
            if (!(newest_ms < p && start < p && start > 0)) break;
            ++steps;
            p = start;
        }
    }
    // Stored negated, so 2 buckets behind becomes -2.
    f.buckets_behind_neg = -steps;
    return f;
}

FleetNode relation_fleet_node(const RelationNodeRecord& r) {
    FleetNode n;
    n.id = r.id;
    n.label = r.name;
    n.strategy_uuid = r.strategy_uuid;
    n.namespace_no = r.namespace_no;
    n.meta_id = r.meta_id;
    n.revision = r.revision;
    n.category = r.category;
    n.kind = node_kind_of(r.category);
    n.session_id = r.session_id;
    n.back_test_state = r.back_test_state;
    n.status = r.status;
    n.task_status = r.task_status;
    return n;
}

bool apply_deployment(FleetNode& node, const DeploymentRecord& d, const EnrichmentResult* result) {
    // Telemetry is replaced or cleared on each pass, so none from an earlier pass survives a
    // result without it; enrich counts a true return as one of procs.
    const bool telemetry = result != nullptr && result->telemetry;
    if (telemetry) {
        node.telemetry = result->telemetry;
    } else {
        node.telemetry.reset();
    }
    node.has_deployment = true;
    node.author_id = d.author_id;
    if (d.granularity != 0) node.granularity = d.granularity;
    if (!d.market.empty()) node.market_code.emplace(d.market, d.code);
    // Label, strategy uuid and back-test state from the relation node take precedence; the
    // deployment only fills them when empty or 0.
    if (node.label.empty()) node.label = d.strategy_name.empty() ? d.output_name : d.strategy_name;
    if (node.strategy_uuid.empty()) node.strategy_uuid = d.strategy_uuid;
    if (node.back_test_state == 0) node.back_test_state = d.back_test_state;
    node.deployment_json = d.json;
    return telemetry;
}

bool apply_freshness_outcome(FleetNode& node, const FreshnessOutcome& outcome, const PreviousNewest& previous_newest,
                             std::int64_t now_ms, FreshnessMemo* memo) {
    // Without a market nothing changes and false is returned.
    if (!node.market_code || node.market_code->first.empty()) return false;
    switch (outcome.kind) {
        case FreshnessOutcome::Kind::Code: {
            const std::string& market = node.market_code->first;
            Freshness f;
            if (memo != nullptr) {
                // now_ms and previous_newest are not part of the key, so a hit reuses the result
                // computed at the first miss for the same node, market, code, newest time and
                // granularity.
                FreshnessMemo::Key key{node.id, market, outcome.code, outcome.newest_ms, node.granularity};
                auto hit = memo->entries.find(key);
                if (hit == memo->entries.end()) {
                    hit = memo->entries
                              .emplace(std::move(key), compute_freshness(market, outcome.code, outcome.newest_ms,
                                                                         node.granularity, now_ms, previous_newest,
                                                                         node.id))
                              .first;
                }
                f = hit->second;
            } else {
                f = compute_freshness(market, outcome.code, outcome.newest_ms, node.granularity, now_ms,
                                      previous_newest, node.id);
            }
            node.freshness_streams = {f};
            node.freshness = std::move(f);
            node.output_unreadable = false;
            return true;
        }
        case FreshnessOutcome::Kind::NoRows:
            // NoRows drops earlier freshness and marks the output unreadable; NotAttempted leaves
            // the node's freshness as it was.
            node.freshness.reset();
            node.freshness_streams.clear();
            node.output_unreadable = true;
            return false;
        case FreshnessOutcome::Kind::NotAttempted: break;
    }
    return false;
}

EnrichPass enrich(const FleetInventory& inventory, const EnrichmentResults& results,
                  const PreviousNewest& previous_newest, std::int64_t now_ms, std::uint32_t conns, bool final,
                  std::chrono::steady_clock::time_point started, FreshnessMemo* memo) {
    EnrichPass out;
    FleetSnapshot& snap = out.snapshot;
    snap.users = inventory.users;

    std::size_t rel = 0;
    std::size_t procs = 0;
    std::size_t fresh = 0;
    std::set<std::pair<std::string_view, std::string_view>> seen_edges;
    for (const auto& [session, result] : results) {
        if (result.relation_ok) ++rel;
        for (const auto& r : result.relation_nodes) {
            // The first node seen under an id is kept; later results do not overwrite it.
            if (snap.nodes.contains(r.id)) continue;
            snap.nodes.emplace(r.id, relation_fleet_node(r));
        }
        for (const auto& edge : result.relation_edges) {
            // Edges are deduplicated by their endpoint pair and kept in first-seen order.
            if (seen_edges.emplace(edge.first, edge.second).second) snap.edges.push_back(edge);
        }
    }

    // The first node in map order carrying each session id; deployment nodes join as they are made.
    std::unordered_map<std::uint32_t, FleetNode*> by_session;
    for (auto& [id, node] : snap.nodes) by_session.emplace(node.session_id, &node);
    std::vector<FleetNode*> node_of(inventory.deployments.size(), nullptr);
    for (std::size_t i = 0; i < inventory.deployments.size(); ++i) {
        const DeploymentRecord& d = inventory.deployments[i];
        FleetNode* node = nullptr;
        if (auto it = by_session.find(d.session_id); it != by_session.end()) {
            node = it->second;
        } else {
            // A deployment whose session has no node gets one from deployment_node, registered so
            // later deployments with the same session share it.
            FleetNode made = deployment_node(d);
            std::string id = made.id;
            node = &snap.nodes.insert_or_assign(std::move(id), std::move(made)).first->second;
            by_session.emplace(d.session_id, node);
        }
        node_of[i] = node;
        auto r = results.find(d.session_id);
        if (apply_deployment(*node, d, r == results.end() ? nullptr : &r->second)) ++procs;
    }

    // Calc-info failures stay on the deployment's node in every pass, as in the inventory.
    if (!inventory.failed_records.empty()) {
        std::set<std::uint32_t> deployed;
        for (const auto& d : inventory.deployments) deployed.insert(d.session_id);
        for (const auto& record : inventory.failed_records) {
            // Session ids outside 0..UINT32_MAX cannot match a node and are skipped; failures of
            // sessions no deployment lists are ignored too.
            if (record.session_id < 0 || record.session_id > UINT32_MAX) continue;
            const auto session = static_cast<std::uint32_t>(record.session_id);
            if (!deployed.contains(session)) continue;
            if (auto it = by_session.find(session); it != by_session.end()) apply_failed_record(*it->second, record);
        }
    }

    // Freshness runs after failed records are applied; deployments without a result keep their
    // freshness as is.
    for (std::size_t i = 0; i < inventory.deployments.size(); ++i) {
        const DeploymentRecord& d = inventory.deployments[i];
        FleetNode& node = *node_of[i];
        auto r = results.find(d.session_id);
        if (r == results.end()) continue;
        if (apply_freshness_outcome(node, r->second.freshness, previous_newest, now_ms, memo)) ++fresh;
    }

    // The third argument is true on every pass except the final one.
    classify_nodes(snap, inventory.failed_index, !final);

    std::size_t unreadable = 0;
    // Deployments with no result count as unreadable; on the final pass those still Unknown get
    // the timeout reason.
    for (std::size_t i = 0; i < inventory.deployments.size(); ++i) {
        if (results.contains(inventory.deployments[i].session_id)) continue;
        ++unreadable;
        if (final && node_of[i]->health == Health::Unknown) node_of[i]->reason = std::string(UNREADABLE_TIMED_OUT_REASON);
    }

    // Topology is built after classification, over the merged nodes and edges.
    build_topology(snap);

    if (final) {
        // Elapsed seconds since started appear only in the final line, together with the
        // unreadable and procs counts.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        out.line = fmt::format("enriched {}/{} · {} unreadable ({} rel, {} procs, {} fresh, {} conns, {:.1f}s)",
                               results.size(), inventory.deployments.size(), unreadable, rel, procs, fresh, conns, secs);
    } else {
        out.line = fmt::format("enriching {}/{} ({} rel, {} fresh, {} conns)", results.size(),
                               inventory.deployments.size(), rel, fresh, conns);
    }
    return out;
}

}  // namespace qel::cli

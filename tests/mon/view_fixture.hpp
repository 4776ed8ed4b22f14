/*
 * Builds the fleet that view tests start from, plus small helpers to drive a view. fleet_node
 * fills the fields every node needs. sample_fleet adds the per-node details, links the nodes into
 * a chain and runs build_topology, so layers and root causes are set. sample_view hands the result
 * to a FleetView with a fixed clock text, and press sends keys to handle_key in the order given.
 */
#pragma once
// A small fleet for the fleet monitor's view tests: a global source, two indicators and a strategy
// in one chain, the middle indicator aborted and the strategy stuck below it.
//
//   g:1 global-src (graph-only, layer 0)
//    └ dep:11 alpha-ind  Healthy  (layer 1)
//       └ dep:12 beta-ind  Aborted (layer 2, root cause itself)
//          └ dep:13 gamma-strat Stuck (layer 3, root cause dep:12)

#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/topology.hpp"
#include "cli/json_envelope.hpp"
#include "tui/keys.hpp"

#include <initializer_list>
#include <memory>
#include <string>

namespace qel::cli::test {

// Keys as the view receives them.
inline tui::KeyEvent ch(char32_t c) { return tui::KeyEvent::character(c); }
inline tui::KeyEvent key(tui::KeyCode code) { return tui::KeyEvent::key(code); }

inline void press(FleetView& v, std::initializer_list<tui::KeyEvent> keys) {
    for (const auto& k : keys) handle_key(v, k);
}

// Category is 2 for strategies and 1 otherwise. A session of 0 marks the node graph-only, and the
// reason text is built from the label so tests can look for it.
inline FleetNode fleet_node(std::string id, std::string label, Health health, NodeKind kind, std::uint32_t session) {
    FleetNode n;
    n.id = std::move(id);
    n.label = std::move(label);
    n.health = health;
    n.kind = kind;
    n.category = kind == NodeKind::Strategy ? 2 : 1;
    n.namespace_no = 1;
    n.session_id = session;
    n.has_deployment = session != 0;
    n.reason = "reason of " + n.label.str();
    return n;
}

// A raw deployment object with mixed shapes: end_time as text, an empty market, a securities row
// with two codes, two granularities and an import section.
inline Json deployment_record() {
    return Json::parse(R"({
        "id": 11, "category": 1, "source_code_id": 5, "revision": 3, "manage": 0, "granularity": 60,
        "begin_time": 1000, "end_time": "2000", "restore_length": 4, "author_id": 42,
        "universe_in": {"n": {"markets": ["SHFE", ""], "securities": [["rb", "cu<00>"], ["x"]],
                              "granularities": [300, 60],
                              "imports": {"imp": {"markets": ["CME"], "securities": [["CL"]]}}}},
        "universe_out": {"private": {"export": {"Sig": {"fields": ["close", "volume"]}}}},
        "display_configuration": {"k": 1}
    })");
}

inline FleetSnapshot sample_fleet() {
    FleetSnapshot s;
    FleetNode g = fleet_node("g:1", "global-src", Health::Healthy, NodeKind::Other, 0);
    g.namespace_no = 0;
    g.category = 0;
    FleetNode a = fleet_node("dep:11", "alpha-ind", Health::Healthy, NodeKind::Indicator, 11);
    a.author_id = 7;
    a.market_code = std::make_pair(std::string("SHFE"), std::string("rb<00>"));
    a.telemetry = WorkerTelemetry{12.6, 512'000'000, 2, 2};
    a.freshness = Freshness{"SHFE", "rb<00>", 3'600'000, 3'600'000, 0, 60, true, true};
    a.freshness_streams = {*a.freshness};
    a.deployment_json = std::make_shared<const Json>(deployment_record());
    a.task_status = 7;
    a.status = 1;
    FleetNode b = fleet_node("dep:12", "beta-ind", Health::Aborted, NodeKind::Indicator, 12);
    b.failure_text = "boom: calc failed";
    b.back_test_state = 3;
    FleetNode c = fleet_node("dep:13", "gamma-strat", Health::Stuck, NodeKind::Strategy, 13);
    c.strategy_uuid = "strategy-uuid-0001";
    // Nodes are stored by id, and the edges below form the chain from g:1 to dep:13.
    for (auto* n : {&g, &a, &b, &c}) s.nodes[n->id] = *n;
    s.edges = {{"g:1", "dep:11"}, {"dep:11", "dep:12"}, {"dep:12", "dep:13"}};
    s.users = std::make_shared<const UsersIndex>(UsersIndex{{7, "Ada Lovelace"}});
    s.status_line = "3 row(s); enriched";
    // This runs after nodes and edges are in place, because it reads both.
    build_topology(s);
    return s;
}

inline FleetView sample_view() {
    FleetView v("demo-private");
    v.apply_snapshot(sample_fleet(), "2026-12-13 12:00:00 CST");
    return v;
}

}  // namespace qel::cli::test

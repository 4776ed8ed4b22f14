#pragma once
// The topology pass: adjacency lists from a snapshot's edges, which nodes take part in the graph,
// a layer per node for the layered screen, and for each broken node its topmost broken ancestor.
// Runs after classification, since root causes depend on health.
//
// An edge (from, to) means `to` consumes `from`'s output. A node backed by a deployment with no
// deployment-backed ancestor is in layer 1, graph-only nodes in layer 0, and each
// deployment-backed node one layer below its deepest deployment-backed parent. Walks are
// iterative: a chain from a peer of any length cannot exhaust the stack.

#include "cli/cmd/mon/fleet.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// A snapshot's graph by number, for the layer and root-cause walks: every id a node or an edge
// names has a number; `up` and `down` list neighbours in edge order.
struct TopologyGraph {
    std::vector<std::string_view> ids;
    std::vector<FleetNode*> node;  // null for ids that are not nodes
    std::vector<std::vector<std::uint32_t>> up;
    std::vector<std::vector<std::uint32_t>> down;
};

// The working arrays of the walks. A caller that walks again and again keeps one, so that the
// walks allocate nothing once it has grown.
struct TopologyWalkArrays {
    struct Frame {
        std::uint32_t id = 0;
        std::size_t next = 0;
        std::uint32_t result = 0;
    };
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> path;
    std::vector<std::uint8_t> on_path;
    std::vector<Frame> stack;
};

// Sets layer and root_cause of the nodes numbered in `order`, which lists every node of the graph
// in the snapshot's map order (cycles make layers depend on the order of the walks).
void assign_layers(const TopologyGraph& graph, std::span<const std::uint32_t> order, TopologyWalkArrays& arrays);
void assign_root_causes(const TopologyGraph& graph, std::span<const std::uint32_t> order, TopologyWalkArrays& arrays);

// The topology screen's two views of the graph: indicators (with strategies and graph-only
// nodes), or the strategies with everything up- and downstream of them.
enum class TopologyLens : std::uint8_t { Indicator = 0, StrategyAccount = 1 };

// Ids reachable from `id` over `map`; the start itself is never included.
std::set<std::string> reachable(const std::map<std::string, std::vector<std::string>>& map, const std::string& id);
// Non-empty layers of the lens's node ids in layer order, each ordered by label and then id.
std::vector<std::vector<std::string>> lens_layers(const FleetSnapshot& snapshot, TopologyLens lens);

struct RootCauseTrace {
    std::vector<std::string> chain;  // first broken ancestor … start; empty when start is not broken
    std::string start;
    std::optional<std::string> root;
};
// From a broken node up its broken parents, each step to the one of lowest layer (then label);
// empty when the node is missing or not broken.
RootCauseTrace trace_root_cause(const FleetSnapshot& snapshot, const std::string& id);
bool has_distinct_root(const RootCauseTrace& trace);

// Fills upstream, downstream, connected, layer and root_cause.
void build_topology(FleetSnapshot& snapshot);

// The ids grouped by their node's layer, in layer order, each layer ordered by label and then by
// id, so that nodes sharing a label are all listed. Ids that are not nodes are skipped (as are
// repeats) and layers without nodes dropped.
std::vector<std::vector<std::string>> group_layers(const FleetSnapshot& snapshot, const std::vector<std::string>& ids);

}  // namespace qel::cli

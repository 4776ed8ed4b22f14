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

#include <string>
#include <vector>


namespace qel::cli {

// Fills upstream, downstream, connected, layer and root_cause.
void build_topology(FleetSnapshot& snapshot);

// The ids grouped by their node's layer, in layer order, each layer ordered by label and then by
// id, so that nodes sharing a label are all listed. Ids that are not nodes are skipped (as are
// repeats) and layers without nodes dropped.
std::vector<std::vector<std::string>> group_layers(const FleetSnapshot& snapshot, const std::vector<std::string>& ids);

}  // namespace qel::cli

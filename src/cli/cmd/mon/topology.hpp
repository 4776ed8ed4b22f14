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
#include <set>
#include <string>
#include <vector>

namespace qel::cli {

using AdjacencyMap = std::map<std::string, std::vector<std::string>>;

// Fills upstream, downstream, connected, layer and root_cause.
void build_topology(FleetSnapshot& snapshot);

// The layer of `id`: memo holds finished ids (shared by one pass), on_path the ids of the walk in
// progress (a cycle back onto the path counts 1). deployment_flags maps id -> has_deployment; an
// id it names as false is layer 0, an id it does not name counts as deployment-backed.
std::uint32_t layer_of(const std::string& id, const AdjacencyMap& upstream,
                       const std::map<std::string, bool>& deployment_flags, std::map<std::string, std::uint32_t>& memo,
                       std::set<std::string>& on_path);

}  // namespace qel::cli

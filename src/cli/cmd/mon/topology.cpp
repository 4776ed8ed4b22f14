/*
 * Derives a snapshot's topology from its edge list. build_topology numbers every id, fills the
 * upstream and downstream name maps, marks connected nodes, then computes each node's layer and
 * root cause with iterative walks that reuse the scratch arrays in one TopologyWalkArrays. The
 * remaining functions read those results: group_layers buckets ids by layer, reachable follows one
 * adjacency map transitively, lens_layers picks the node set of a topology lens, and
 * trace_root_cause walks the upstream chain of a broken node for display.
 */
#include "cli/cmd/mon/topology.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <string_view>
#include <unordered_map>

namespace qel::cli {

namespace {

// Ids 0..nodes-1 are the snapshot's nodes in map order, the rest are ids that only edges name.
TopologyGraph index_graph(FleetSnapshot& snapshot) {
    TopologyGraph g;
    // The string_view keys point into the snapshot's node ids and edge strings, which must stay
    // unchanged while the map is used; reserving twice the node count leaves room for ids that
    // only edges name.
    std::unordered_map<std::string_view, std::uint32_t> number;
    number.reserve(snapshot.nodes.size() * 2);
    for (auto& [id, n] : snapshot.nodes) {
        number.emplace(id, static_cast<std::uint32_t>(g.ids.size()));
        g.ids.push_back(id);
        g.node.push_back(&n);
    }
    const auto number_of = [&](const std::string& id) {
        // emplace returns the number already held by a known id; a new id takes the next number
        // and a null node pointer.
        auto [it, added] = number.emplace(id, static_cast<std::uint32_t>(g.ids.size()));
        if (added) {
            g.ids.push_back(id);
            g.node.push_back(nullptr);
        }
        return it->second;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    edges.reserve(snapshot.edges.size());
    for (const auto& [from, to] : snapshot.edges) {
        const auto f = number_of(from);
        const auto t = number_of(to);
        edges.emplace_back(f, t);
    }
    // An edge a to b puts a in up[b] and b in down[a]; a duplicated edge is listed twice.
    g.up.resize(g.ids.size());
    g.down.resize(g.ids.size());
    for (const auto& [f, t] : edges) {
        g.up[t].push_back(f);
        g.down[f].push_back(t);
    }
    return g;
}

// Every node has an entry in both maps; an id that only edges name has one where it gets items.
void fill_adjacency(FleetSnapshot& snapshot, const TopologyGraph& g) {
    snapshot.upstream.clear();
    snapshot.downstream.clear();
    const auto names = [&](const std::vector<std::uint32_t>& list) {
        std::vector<std::string> out;
        out.reserve(list.size());
        for (auto k : list) out.emplace_back(g.ids[k]);
        return out;
    };
    const std::size_t nodes = snapshot.nodes.size();
    for (std::size_t k = 0; k < nodes; ++k) {
        // Hinting at the end keeps each insert cheap when the ids arrive in the maps' key order.
        snapshot.upstream.emplace_hint(snapshot.upstream.end(), g.ids[k], names(g.up[k]));
        snapshot.downstream.emplace_hint(snapshot.downstream.end(), g.ids[k], names(g.down[k]));
    }
    for (std::size_t k = nodes; k < g.ids.size(); ++k) {
        if (!g.up[k].empty()) snapshot.upstream.emplace(g.ids[k], names(g.up[k]));
        if (!g.down[k].empty()) snapshot.downstream.emplace(g.ids[k], names(g.down[k]));
    }
}

}  // namespace

// layer_of for every node, sharing one memo; a cycle back onto the walk in progress counts 1.
void assign_layers(const TopologyGraph& g, std::span<const std::uint32_t> order, TopologyWalkArrays& arrays) {
    constexpr std::uint32_t kUnset = UINT32_MAX;
    const std::size_t n = g.ids.size();
    const bool flags_known = !order.empty();
    // Ids that are not nodes carry no flag and count as deployment-backed.
    const auto lacks_deployment = [&](std::uint32_t k) {
        return flags_known && g.node[k] != nullptr && !g.node[k]->has_deployment;
    };
    using Frame = TopologyWalkArrays::Frame;
    auto& memo = arrays.values;
    auto& on_path = arrays.on_path;
    auto& stack = arrays.stack;
    memo.assign(n, kUnset);
    on_path.assign(n, 0);
    stack.clear();
    for (const std::uint32_t start : order) {
        // A node without a deployment is pinned to layer 0 before any walk, and as a parent it is
        // skipped, so it never raises a child's layer.
        if (memo[start] == kUnset && lacks_deployment(start)) memo[start] = 0;
        if (memo[start] != kUnset) {
            g.node[start]->layer = memo[start];
            continue;
        }
        // An iterative depth-first walk up the parents; each Frame keeps the index of its next
        // parent and the highest value seen among its finished parents.
        stack.push_back(Frame{start});
        on_path[start] = 1;
        while (!stack.empty()) {
            Frame& f = stack.back();
            const auto& parents = g.up[f.id];
            bool descended = false;
            while (f.next < parents.size()) {
                const std::uint32_t p = parents[f.next++];
                if (lacks_deployment(p)) continue;
                if (memo[p] != kUnset) {
                    f.result = std::max(f.result, memo[p]);
                } else if (on_path[p] != 0) {
                    f.result = std::max<std::uint32_t>(f.result, 1);
                } else {
                    on_path[p] = 1;
                    stack.push_back(Frame{p});
                    descended = true;
                    break;
                }
            }
            if (descended) continue;
            const Frame done = stack.back();
            stack.pop_back();
            on_path[done.id] = 0;
            // A node's layer is one more than its highest parent value, saturating at kUnset minus
            // 1 so a memo entry never reads as unset; parents at layers 2 and 4 give 5.
            const std::uint32_t value = done.result >= kUnset - 1 ? kUnset - 1 : done.result + 1;
            memo[done.id] = value;
            // The finished value feeds the frame below, which then resumes its parent loop where
            // f.next left off.
            if (!stack.empty()) stack.back().result = std::max(stack.back().result, value);
        }
        g.node[start]->layer = memo[start];
    }
}

// The walk from a broken node follows, at each step, the first broken id of the upstream list and
// stops at a node without one or at the first node met twice. That step depends on the node
// alone, so answers are shared: a node with no next step or on a cycle is its own cause, any
// other has the cause of its next step.
void assign_root_causes(const TopologyGraph& g, std::span<const std::uint32_t> order, TopologyWalkArrays& arrays) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    const std::size_t n = g.ids.size();
    // Ids that only edges name have no node, so they are never broken and never a step of the
    // walk.
    const auto broken = [&](std::uint32_t k) { return g.node[k] != nullptr && is_broken(g.node[k]->health); };
    auto& cause = arrays.values;
    auto& walk_pos = arrays.positions;
    auto& path = arrays.path;
    cause.assign(n, kNone);
    walk_pos.assign(n, kNone);
    const auto next_step = [&](std::uint32_t k) {
        for (auto p : g.up[k]) {
            if (broken(p)) return p;
        }
        return kNone;
    };
    for (const std::uint32_t start : order) {
        if (!broken(start)) {
            // A node that is not broken has its root cause cleared.
            g.node[start]->root_cause.reset();
            continue;
        }
        if (cause[start] == kNone) {
            path.clear();
            std::uint32_t current = start;
            std::uint32_t resolved = kNone;
            for (;;) {
                // walk_pos records where each id sits on this walk, so reaching it again shows a
                // cycle.
                walk_pos[current] = static_cast<std::uint32_t>(path.size());
                path.push_back(current);
                const std::uint32_t next = next_step(current);
                // With no broken parent, current is its own cause; it is popped because its cause
                // is already set.
                if (next == kNone) {
                    cause[current] = current;
                    resolved = current;
                    path.pop_back();
                    break;
                }
                // Stepping into an id answered by an earlier walk stops here and reuses that
                // answer.
                if (cause[next] != kNone) {
                    resolved = next;
                    break;
                }
                // On a cycle every id from the repeated one onward becomes its own cause and is
                // cut from path, leaving only the lead-in to fill.
                if (walk_pos[next] != kNone) {
                    for (std::size_t i = walk_pos[next]; i < path.size(); ++i) cause[path[i]] = path[i];
                    path.resize(walk_pos[next]);
                    resolved = next;
                    break;
                }
                current = next;
            }
            // Positions left in walk_pos are never read again: every node walked now has a cause,
            // which is looked at first.
            for (std::size_t i = path.size(); i-- > 0;) {
                // Filling backward gives each remaining id the cause of its next step: for A to B
                // to C where C has no broken parent, C gets C, then B and A get C.
                const std::uint32_t after = i + 1 < path.size() ? path[i + 1] : resolved;
                cause[path[i]] = cause[after];
            }
        }
        g.node[start]->root_cause = g.ids[cause[start]];
    }
}

void build_topology(FleetSnapshot& snapshot) {
    // g holds pointers into snapshot.nodes, so the nodes map must not change until layers and
    // causes are set.
    const TopologyGraph g = index_graph(snapshot);
    fill_adjacency(snapshot, g);
    std::vector<std::uint32_t> order(snapshot.nodes.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) {
        order[k] = k;
        // A node counts as connected when any edge touches it, including an edge to an id outside
        // the snapshot.
        g.node[k]->connected = !g.up[k].empty() || !g.down[k].empty();
    }
    TopologyWalkArrays arrays;
    // Both walks share the same scratch arrays; each one resets what it reads before it starts.
    assign_layers(g, order, arrays);
    assign_root_causes(g, order, arrays);
}

std::vector<std::vector<std::string>> group_layers(const FleetSnapshot& snapshot, const std::vector<std::string>& ids) {
    std::map<std::uint32_t, std::vector<const FleetNode*>> layers;
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
        auto it = snapshot.nodes.find(id);
        // Unknown ids and repeats are dropped; seen holds views of the map's own keys, which stay
        // valid while the snapshot lives.
        if (it == snapshot.nodes.end() || !seen.insert(it->first).second) continue;
        // The map keeps layers in ascending order, so out lists the lowest layer first.
        layers[it->second.layer].push_back(&it->second);
    }
    std::vector<std::vector<std::string>> out;
    out.reserve(layers.size());
    for (auto& [layer, nodes] : layers) {
        std::sort(nodes.begin(), nodes.end(), [](const FleetNode* a, const FleetNode* b) {
            // Within a layer nodes sort by label, then by id, so equal labels still get a fixed
            // order.
            return std::tie(a->label, a->id) < std::tie(b->label, b->id);
        });
        auto& ids_out = out.emplace_back();
        ids_out.reserve(nodes.size());
        for (const FleetNode* n : nodes) ids_out.push_back(n->id);
    }
    return out;
}

std::set<std::string> reachable(const std::map<std::string, std::vector<std::string>>& map, const std::string& id) {
    std::set<std::string> seen;
    std::vector<const std::string*> stack{&id};
    while (!stack.empty()) {
        const std::string* current = stack.back();
        stack.pop_back();
        auto it = map.find(*current);
        if (it == map.end()) continue;
        for (const auto& next : it->second) {
            // The start id is never added even when a cycle leads back to it, and seen stops
            // revisits, so cycles end.
            if (next == id || !seen.insert(next).second) continue;
            stack.push_back(&next);
        }
    }
    return seen;
}

std::vector<std::vector<std::string>> lens_layers(const FleetSnapshot& snap, TopologyLens lens) {
    std::set<std::string> members;
    // The Indicator lens takes indicators, strategies and nodes with namespace_no 0; any other
    // lens takes every strategy plus everything it reaches upstream and downstream.
    if (lens == TopologyLens::Indicator) {
        for (const auto& [id, n] : snap.nodes)
            if (n.kind == NodeKind::Indicator || n.kind == NodeKind::Strategy || n.namespace_no == 0)
                members.insert(id);
    } else {
        for (const auto& [id, n] : snap.nodes) {
            if (n.kind != NodeKind::Strategy) continue;
            members.insert(id);
            members.merge(reachable(snap.upstream, id));
            members.merge(reachable(snap.downstream, id));
        }
    }
    // members is a sorted set, so the ids passed on are unique and in key order.
    return group_layers(snap, std::vector<std::string>(members.begin(), members.end()));
}

RootCauseTrace trace_root_cause(const FleetSnapshot& snapshot, const std::string& id) {
    auto node = [&snapshot](const std::string& key) -> const FleetNode* {
        auto it = snapshot.nodes.find(key);
        return it == snapshot.nodes.end() ? nullptr : &it->second;
    };
    RootCauseTrace trace;
    trace.start = id;
    const FleetNode* start = node(id);
    // A missing or unbroken node returns with only start set; root stays empty, so
    // has_distinct_root is false.
    if (start == nullptr || !is_broken(start->health)) return trace;
    std::vector<std::string> reversed{id};
    std::set<std::string> visited{id};
    std::string current = id;
    for (;;) {
        const FleetNode* best = nullptr;
        if (auto up = snapshot.upstream.find(current); up != snapshot.upstream.end()) {
            for (const auto& cand : up->second) {
                const FleetNode* n = node(cand);
                if (n == nullptr || !is_broken(n->health) || visited.contains(cand)) continue;
                // The next step is the unvisited broken upstream node with the lowest layer, ties
                // broken by label; assign_root_causes instead takes the first broken id in list
                // order, so the two can differ.
                if (best == nullptr || n->layer < best->layer || (n->layer == best->layer && n->label < best->label))
                    best = n;
            }
        }
        if (best == nullptr) break;
        reversed.push_back(best->id);
        visited.insert(best->id);
        current = best->id;
    }
    // The chain runs from the root to start, so the root is its first entry.
    trace.chain.assign(reversed.rbegin(), reversed.rend());
    trace.root = trace.chain.front();
    return trace;
}

// False when there is no root or when start is its own root.
bool has_distinct_root(const RootCauseTrace& trace) { return trace.root && *trace.root != trace.start; }

}  // namespace qel::cli

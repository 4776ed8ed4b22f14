#include "cli/cmd/mon/fleet_enricher.hpp"

#include "cli/cmd/mon/health.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "cli/cmd/mon/topology.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::cli {

namespace {

// Where an edge first appears when results are read in session order: (session, place in that
// result's edge list). The snapshot lists edges by this key.
using EdgeKey = std::pair<std::uint32_t, std::uint32_t>;

// The result whose relation reply describes a node: the smallest session that names the id.
struct RelationSource {
    std::uint32_t result_session = 0;
    const RelationNodeRecord* record = nullptr;  // inside that result, which is never replaced
};

template <typename T>
void insert_at_key(std::vector<EdgeKey>& keys, std::vector<T>& values, EdgeKey key, T value) {
    const auto pos = std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
    keys.insert(keys.begin() + pos, key);
    values.insert(values.begin() + pos, std::move(value));
}

template <typename T>
T erase_at_key(std::vector<EdgeKey>& keys, std::vector<T>& values, EdgeKey key) {
    const auto pos = std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
    T value = std::move(values[static_cast<std::size_t>(pos)]);
    keys.erase(keys.begin() + pos);
    values.erase(values.begin() + pos);
    return value;
}

}  // namespace

struct FleetEnricher::State {
    const FleetInventory& inventory;
    PreviousNewest previous_newest;
    std::int64_t now_ms;
    std::uint32_t conns;
    std::chrono::steady_clock::time_point started;
    FreshnessMemo memo;
    EnrichmentResults results;
    std::vector<std::uint32_t> pending;  // sessions added since the last progress pass
    bool started_up = false;
    bool rebuild_only = false;  // a shape the incremental update cannot follow was seen

    FleetSnapshot snapshot;  // status line empty
    std::size_t rel = 0;
    std::size_t fresh = 0;

    // Deployments and calc-info failures by session.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> deployments_of;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> failed_of;
    std::unordered_map<std::string, std::uint32_t> dep_node_session;  // "dep:{s}" -> s, deployed s
    std::unordered_map<std::uint32_t, std::string> target;             // deployed session -> its node id
    std::vector<char> fresh_of;                                        // per deployment

    // Relation nodes: the describing result by id, and the ids by the session they carry.
    std::map<std::string, RelationSource, std::less<>> relation;
    std::unordered_map<std::uint32_t, std::set<std::string, std::less<>>> relation_ids_of;

    // Edges with their keys, and by key: the snapshot's list in order. snapshot.edges stays empty;
    // results that come out of session order would otherwise insert into the middle of a list.
    std::map<FleetEdge, EdgeKey> edge_key;
    std::map<EdgeKey, FleetEdge> edge_at;

    // The graph by number; a number outlives its node, and an id without node or edges is never
    // reached by a walk. `up_keys`/`down_keys` run beside graph.up/graph.down.
    TopologyGraph graph;
    std::deque<std::string> id_store;
    std::unordered_map<std::string_view, std::uint32_t> number;
    std::vector<std::vector<EdgeKey>> up_keys;
    std::vector<std::vector<EdgeKey>> down_keys;
    // The nodes' numbers in id order, as the snapshot lists them; redone by the next lay-out once
    // nodes came or went, since keeping it sorted node by node moves the whole list each time.
    std::vector<std::uint32_t> order;
    bool order_stale = true;
    TopologyWalkArrays walk_arrays;
    std::set<std::uint32_t> adjacency_dirty;

    State(const FleetInventory& inv, const PreviousNewest& previous, std::int64_t now, std::uint32_t c,
          std::chrono::steady_clock::time_point s)
        : inventory(inv), previous_newest(previous), now_ms(now), conns(c), started(s) {}

    std::uint32_t number_of(std::string_view id) {
        if (auto it = number.find(id); it != number.end()) return it->second;
        const auto k = static_cast<std::uint32_t>(graph.ids.size());
        const std::string_view kept = id_store.emplace_back(id);
        number.emplace(kept, k);
        graph.ids.push_back(kept);
        graph.node.push_back(nullptr);
        graph.up.emplace_back();
        graph.down.emplace_back();
        up_keys.emplace_back();
        down_keys.emplace_back();
        return k;
    }

    // The node a deployed session's deployments apply to: its relation node first in id order,
    // else its deployment node.
    std::string target_of(std::uint32_t session) const {
        if (auto it = relation_ids_of.find(session); it != relation_ids_of.end() && !it->second.empty()) {
            return *it->second.begin();
        }
        return deployment_node_id(session);
    }

    // The node `id` as a pass builds it, classified, without its topology fields; none when the
    // id names no node now.
    void rebuild_node(const std::string& id) {
        FleetNode node;
        std::optional<std::uint32_t> mapped;
        if (auto r = relation.find(id); r != relation.end()) {
            node = relation_fleet_node(*r->second.record);
            auto t = target.find(node.session_id);
            if (t != target.end() && t->second == id) mapped = node.session_id;
        } else if (auto d = dep_node_session.find(id); d != dep_node_session.end() && target.at(d->second) == id) {
            mapped = d->second;
            node = deployment_node(inventory.deployments[deployments_of.at(d->second).front()]);
        } else {
            erase_node(id);
            return;
        }
        if (mapped) {
            const auto& indices = deployments_of.at(*mapped);
            auto r = results.find(*mapped);
            const EnrichmentResult* result = r == results.end() ? nullptr : &r->second;
            for (std::size_t i : indices) apply_deployment(node, inventory.deployments[i], result);
            if (auto f = failed_of.find(*mapped); f != failed_of.end()) {
                for (std::size_t k : f->second) apply_failed_record(node, inventory.failed_records[k]);
            }
            for (std::size_t i : indices) {
                const bool counted =
                    result != nullptr && apply_freshness_outcome(node, result->freshness, previous_newest, now_ms, &memo);
                if (counted != (fresh_of[i] != 0)) {
                    fresh += counted ? 1 : 0;
                    fresh -= counted ? 0 : 1;
                    fresh_of[i] = counted ? 1 : 0;
                }
            }
        }
        classify_node(node, inventory.failed_index, true);
        const std::uint32_t k = number_of(id);
        auto [it, inserted] = snapshot.nodes.insert_or_assign(id, std::move(node));
        graph.node[k] = &it->second;
        if (inserted) {
            order_stale = true;
            adjacency_dirty.insert(k);
        }
    }

    void erase_node(const std::string& id) {
        if (snapshot.nodes.erase(id) == 0) return;
        const std::uint32_t k = number_of(id);
        graph.node[k] = nullptr;
        order_stale = true;
        adjacency_dirty.insert(k);
    }

    void add_edge(const FleetEdge& edge, EdgeKey key) {
        auto [it, added] = edge_key.try_emplace(edge, key);
        const std::uint32_t from = number_of(edge.first);
        const std::uint32_t to = number_of(edge.second);
        if (!added) {
            if (it->second < key) return;
            // A smaller session names the edge too: it moves up in every list.
            const EdgeKey old = it->second;
            it->second = key;
            auto moved = edge_at.extract(old);
            moved.key() = key;
            edge_at.insert(std::move(moved));
            insert_at_key(up_keys[to], graph.up[to], key, erase_at_key(up_keys[to], graph.up[to], old));
            insert_at_key(down_keys[from], graph.down[from], key, erase_at_key(down_keys[from], graph.down[from], old));
        } else {
            edge_at.emplace(key, edge);
            insert_at_key(up_keys[to], graph.up[to], key, from);
            insert_at_key(down_keys[from], graph.down[from], key, to);
        }
        adjacency_dirty.insert(from);
        adjacency_dirty.insert(to);
    }

    // Every node has both entries; an id that only edges name has one where it has neighbours.
    void refresh_adjacency(std::map<std::string, std::vector<std::string>>& lists, std::uint32_t k,
                           const std::vector<std::uint32_t>& neighbours) {
        std::string id(graph.ids[k]);
        if (graph.node[k] == nullptr && neighbours.empty()) {
            lists.erase(id);
            return;
        }
        auto& names = lists[std::move(id)];
        names.resize(neighbours.size());
        for (std::size_t j = 0; j < neighbours.size(); ++j) names[j].assign(graph.ids[neighbours[j]]);
    }

    void lay_out() {
        for (std::uint32_t k : adjacency_dirty) {
            refresh_adjacency(snapshot.upstream, k, graph.up[k]);
            refresh_adjacency(snapshot.downstream, k, graph.down[k]);
        }
        adjacency_dirty.clear();
        if (order_stale) {
            order.clear();
            order.reserve(snapshot.nodes.size());
            for (const auto& [id, node] : snapshot.nodes) order.push_back(number.at(id));
            order_stale = false;
        }
        for (const std::uint32_t k : order) graph.node[k]->connected = !graph.up[k].empty() || !graph.down[k].empty();
        assign_layers(graph, order, walk_arrays);
        assign_root_causes(graph, order, walk_arrays);
    }

    // The pass over no results: every deployment on its deployment node.
    void start_up() {
        started_up = true;
        snapshot.users = inventory.users;
        for (std::size_t i = 0; i < inventory.deployments.size(); ++i) {
            deployments_of[inventory.deployments[i].session_id].push_back(i);
        }
        for (const auto& [session, indices] : deployments_of) {
            dep_node_session.emplace(deployment_node_id(session), session);
            target.emplace(session, deployment_node_id(session));
        }
        for (std::size_t k = 0; k < inventory.failed_records.size(); ++k) {
            const auto session = inventory.failed_records[k].session_id;
            if (session < 0 || session > UINT32_MAX) continue;
            if (auto d = deployments_of.find(static_cast<std::uint32_t>(session)); d != deployments_of.end()) {
                failed_of[d->first].push_back(k);
            }
        }
        fresh_of.assign(inventory.deployments.size(), 0);
        for (const auto& [session, id] : target) rebuild_node(id);
    }

    // Takes the results added since the last pass; false when only a rebuild can follow them.
    bool advance() {
        if (!rebuild_only) {
            if (!started_up) start_up();
            for (std::uint32_t session : pending) {
                take(session);
                if (rebuild_only) break;
            }
        }
        pending.clear();
        return !rebuild_only;
    }

    std::string line() const {
        return fmt::format("enriching {}/{} ({} rel, {} fresh, {} conns)", results.size(), inventory.deployments.size(),
                           rel, fresh, conns);
    }

    EnrichPass rebuild() { return enrich(inventory, results, previous_newest, now_ms, conns, false, started, &memo); }

    void take(std::uint32_t session) {
        const EnrichmentResult& result = results.at(session);
        if (result.relation_ok) ++rel;
        std::set<std::string> rebuild;
        std::vector<std::uint32_t> remap;
        std::unordered_set<std::string_view> seen;
        for (const auto& r : result.relation_nodes) {
            if (!seen.insert(r.id).second) continue;
            if (r.id.starts_with("dep:")) {
                rebuild_only = true;
                return;
            }
            auto [it, added] = relation.try_emplace(r.id, RelationSource{session, &r});
            if (added) {
                relation_ids_of[r.session_id].insert(r.id);
                remap.push_back(r.session_id);
                rebuild.insert(r.id);
                continue;
            }
            if (it->second.result_session < session) continue;
            const std::uint32_t carried = it->second.record->session_id;
            it->second = RelationSource{session, &r};
            rebuild.insert(r.id);
            if (carried != r.session_id) {
                relation_ids_of[carried].erase(r.id);
                relation_ids_of[r.session_id].insert(r.id);
                remap.push_back(carried);
                remap.push_back(r.session_id);
            }
        }
        remap.push_back(session);
        for (std::uint32_t s : remap) {
            auto t = target.find(s);
            if (t == target.end()) continue;
            std::string now = target_of(s);
            rebuild.insert(now);
            if (t->second != now) {
                rebuild.insert(t->second);
                t->second = std::move(now);
            }
        }
        for (const auto& id : rebuild) rebuild_node(id);
        for (std::size_t k = 0; k < result.relation_edges.size(); ++k) {
            add_edge(result.relation_edges[k], EdgeKey{session, static_cast<std::uint32_t>(k)});
        }
    }
};

FleetEnricher::FleetEnricher(const FleetInventory& inventory, const PreviousNewest& previous_newest,
                             std::int64_t now_ms, std::uint32_t conns, std::chrono::steady_clock::time_point started)
    : state_(std::make_unique<State>(inventory, previous_newest, now_ms, conns, started)) {}

FleetEnricher::~FleetEnricher() = default;

void FleetEnricher::add(EnrichmentResult result) {
    State& s = *state_;
    const std::uint32_t session = result.session_id;
    auto [it, added] = s.results.try_emplace(session, std::move(result));
    if (!added) {
        // The replaced result's relation records are gone; only rebuilds follow that.
        it->second = std::move(result);
        s.rebuild_only = true;
    }
    s.pending.push_back(session);
}

const EnrichmentResults& FleetEnricher::results() const { return state_->results; }

EnrichPass FleetEnricher::progress() {
    State& s = *state_;
    if (!s.advance()) return s.rebuild();
    s.lay_out();
    EnrichPass out;
    // The edge list, the one large block, last: its allocation makes malloc merge the small
    // chunks that the previous snapshot freed, which the nodes and lists can reuse first.
    out.snapshot.nodes = s.snapshot.nodes;
    out.snapshot.upstream = s.snapshot.upstream;
    out.snapshot.downstream = s.snapshot.downstream;
    out.snapshot.users = s.snapshot.users;
    out.snapshot.edges.reserve(s.edge_at.size());
    for (const auto& [key, edge] : s.edge_at) out.snapshot.edges.push_back(edge);
    out.line = s.line();
    return out;
}

std::string FleetEnricher::progress_line() {
    State& s = *state_;
    if (!s.advance()) return s.rebuild().line;
    return s.line();
}

EnrichPass FleetEnricher::finish() {
    State& s = *state_;
    return enrich(s.inventory, s.results, s.previous_newest, s.now_ms, s.conns, true, s.started, &s.memo);
}

}  // namespace qel::cli

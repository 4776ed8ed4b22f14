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
    const RelationNodeRecord* record = nullptr;  // inside that result, which is kept until retracted
    std::set<std::uint32_t> namers;              // every session whose taken result names the id
};

// The first record of `id` in a result.
const RelationNodeRecord* first_record(const EnrichmentResult& result, std::string_view id) {
    for (const auto& r : result.relation_nodes)
        if (r.id == id) return &r;
    return nullptr;
}

// What apply_deployment over each of one session's deployments in turn leaves on a node, as one
// record: the last author, record object, non-zero granularity and market; the first label
// source, strategy uuid and non-zero state. A session many deployments share is applied at once.
DeploymentRecord fold_deployments(const std::vector<DeploymentRecord>& all, const std::vector<std::size_t>& indices) {
    DeploymentRecord out = all[indices.front()];
    bool named = !(out.strategy_name.empty() ? out.output_name : out.strategy_name).empty();
    for (std::size_t k = 1; k < indices.size(); ++k) {
        const DeploymentRecord& d = all[indices[k]];
        out.author_id = d.author_id;
        out.json = d.json;
        if (d.granularity != 0) out.granularity = d.granularity;
        if (!d.market.empty()) {
            out.market = d.market;
            out.code = d.code;
        }
        if (!named && !(d.strategy_name.empty() ? d.output_name : d.strategy_name).empty()) {
            named = true;
            out.strategy_name = d.strategy_name;
            out.output_name = d.output_name;
        }
        if (out.strategy_uuid.empty()) out.strategy_uuid = d.strategy_uuid;
        if (out.back_test_state == 0) out.back_test_state = d.back_test_state;
    }
    return out;
}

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
    std::vector<std::uint32_t> pending;  // sessions added since the last progress pass, each once
    std::unordered_set<std::uint32_t> pending_set;
    // Taken results that a later result for the same session replaced: retracted when that one is
    // taken, and kept until then, since relation sources point into them.
    std::unordered_map<std::uint32_t, EnrichmentResult> retired;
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
    // Sessions of several deployments: their deployments folded into one record.
    std::unordered_map<std::uint32_t, DeploymentRecord> folded;
    std::unordered_map<std::uint32_t, char> fresh_of;  // per deployed session: its deployments count as fresh

    // Relation nodes: the describing result by id, and the ids by the session they carry.
    std::map<std::string, RelationSource, std::less<>> relation;
    std::unordered_map<std::uint32_t, std::set<std::string, std::less<>>> relation_ids_of;

    // Edges with every key that names them (the first is the edge's), and by key: the snapshot's
    // list in order. snapshot.edges stays empty; results that come out of session order would
    // otherwise insert into the middle of a list.
    std::map<FleetEdge, std::set<EdgeKey>> edge_key;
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
            const std::size_t deployments = deployments_of.at(*mapped).size();
            auto r = results.find(*mapped);
            const EnrichmentResult* result = r == results.end() ? nullptr : &r->second;
            apply_deployment(node, deployments_of_session(*mapped), result);
            if (auto f = failed_of.find(*mapped); f != failed_of.end()) {
                for (std::size_t k : f->second) apply_failed_record(node, inventory.failed_records[k]);
            }
            // Each deployment of the session applies the same outcome to the same node, and counts alike.
            const bool counted =
                result != nullptr && apply_freshness_outcome(node, result->freshness, previous_newest, now_ms, &memo);
            char& was = fresh_of[*mapped];
            if (counted != (was != 0)) {
                fresh += counted ? deployments : 0;
                fresh -= counted ? 0 : deployments;
                was = counted ? 1 : 0;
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

    const DeploymentRecord& deployments_of_session(std::uint32_t session) const {
        if (auto f = folded.find(session); f != folded.end()) return f->second;
        return inventory.deployments[deployments_of.at(session).front()];
    }

    // The taken result of a session: the retired one while its replacement waits to be taken.
    const EnrichmentResult& taken_result(std::uint32_t session) const {
        if (auto r = retired.find(session); r != retired.end()) return r->second;
        return results.at(session);
    }

    void erase_node(const std::string& id) {
        if (snapshot.nodes.erase(id) == 0) return;
        const std::uint32_t k = number_of(id);
        graph.node[k] = nullptr;
        order_stale = true;
        adjacency_dirty.insert(k);
    }

    // The edge's key in the lists becomes `key`, or the edge leaves them (none).
    void move_edge(const FleetEdge& edge, std::optional<EdgeKey> old, std::optional<EdgeKey> key) {
        const std::uint32_t from = number_of(edge.first);
        const std::uint32_t to = number_of(edge.second);
        if (old) {
            edge_at.erase(*old);
            erase_at_key(up_keys[to], graph.up[to], *old);
            erase_at_key(down_keys[from], graph.down[from], *old);
        }
        if (key) {
            edge_at.emplace(*key, edge);
            insert_at_key(up_keys[to], graph.up[to], *key, from);
            insert_at_key(down_keys[from], graph.down[from], *key, to);
        }
        adjacency_dirty.insert(from);
        adjacency_dirty.insert(to);
    }

    void add_edge(const FleetEdge& edge, EdgeKey key) {
        auto& keys = edge_key[edge];
        const std::optional<EdgeKey> old = keys.empty() ? std::nullopt : std::optional<EdgeKey>(*keys.begin());
        keys.insert(key);
        // A smaller key (an earlier session) names the edge too: it moves up in every list.
        if (!old || key < *old) move_edge(edge, old, key);
    }

    void remove_edge_key(const FleetEdge& edge, EdgeKey key) {
        auto it = edge_key.find(edge);
        if (it == edge_key.end()) return;
        const EdgeKey old = *it->second.begin();
        it->second.erase(key);
        if (it->second.empty()) {
            edge_key.erase(it);
            move_edge(edge, old, std::nullopt);
        } else if (*it->second.begin() != old) {
            move_edge(edge, old, *it->second.begin());
        }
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
            if (indices.size() > 1) folded.emplace(session, fold_deployments(inventory.deployments, indices));
        }
        for (std::size_t k = 0; k < inventory.failed_records.size(); ++k) {
            const auto session = inventory.failed_records[k].session_id;
            if (session < 0 || session > UINT32_MAX) continue;
            if (auto d = deployments_of.find(static_cast<std::uint32_t>(session)); d != deployments_of.end()) {
                failed_of[d->first].push_back(k);
            }
        }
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
        pending_set.clear();
        if (rebuild_only) retired.clear();
        return !rebuild_only;
    }

    std::string line() const {
        return fmt::format("enriching {}/{} ({} rel, {} fresh, {} conns)", results.size(), inventory.deployments.size(),
                           rel, fresh, conns);
    }

    EnrichPass rebuild() { return enrich(inventory, results, previous_newest, now_ms, conns, false, started, &memo); }

    // Takes back what a session's earlier result brought: its relation nodes pass to the next
    // session that names them (or go), its edge keys leave their edges.
    void retract(std::uint32_t session, const EnrichmentResult& old, std::set<std::string>& rebuild,
                 std::vector<std::uint32_t>& remap) {
        if (old.relation_ok) --rel;
        std::unordered_set<std::string_view> seen;
        for (const auto& r : old.relation_nodes) {
            if (!seen.insert(r.id).second) continue;
            auto it = relation.find(r.id);
            if (it == relation.end()) continue;
            it->second.namers.erase(session);
            if (it->second.result_session != session) continue;
            const std::uint32_t carried = it->second.record->session_id;
            rebuild.insert(r.id);
            remap.push_back(carried);
            if (it->second.namers.empty()) {
                relation_ids_of[carried].erase(r.id);
                relation.erase(it);
                continue;
            }
            const std::uint32_t next = *it->second.namers.begin();
            it->second.result_session = next;
            it->second.record = first_record(taken_result(next), r.id);
            if (it->second.record->session_id != carried) {
                relation_ids_of[carried].erase(r.id);
                relation_ids_of[it->second.record->session_id].insert(r.id);
                remap.push_back(it->second.record->session_id);
            }
        }
        for (std::size_t k = 0; k < old.relation_edges.size(); ++k) {
            remove_edge_key(old.relation_edges[k], EdgeKey{session, static_cast<std::uint32_t>(k)});
        }
    }

    void take(std::uint32_t session) {
        const EnrichmentResult& result = results.at(session);
        std::set<std::string> rebuild;
        std::vector<std::uint32_t> remap;
        // The replaced result goes once this one is in: relation sources may move between them.
        std::optional<EnrichmentResult> replaced;
        if (auto old = retired.find(session); old != retired.end()) {
            retract(session, old->second, rebuild, remap);
            replaced.emplace(std::move(old->second));
            retired.erase(old);
        }
        if (result.relation_ok) ++rel;
        std::unordered_set<std::string_view> seen;
        for (const auto& r : result.relation_nodes) {
            if (!seen.insert(r.id).second) continue;
            if (r.id.starts_with("dep:")) {
                rebuild_only = true;
                return;
            }
            auto [it, added] = relation.try_emplace(r.id, RelationSource{session, &r, {}});
            it->second.namers.insert(session);
            if (added) {
                relation_ids_of[r.session_id].insert(r.id);
                remap.push_back(r.session_id);
                rebuild.insert(r.id);
                continue;
            }
            if (it->second.result_session < session) continue;
            const std::uint32_t carried = it->second.record->session_id;
            it->second.result_session = session;
            it->second.record = &r;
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
    const bool taken = !added && !s.pending_set.contains(session);
    if (!added) {
        // A taken result is retracted when its replacement is taken; one not taken yet just goes.
        // Moving it keeps its records where the relation sources point.
        if (taken && !s.rebuild_only) s.retired.insert_or_assign(session, std::move(it->second));
        it->second = std::move(result);
    }
    if (s.pending_set.insert(session).second) s.pending.push_back(session);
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
    // The summary pass builds its own snapshot: the progress pass's goes first, and any later pass
    // is a rebuild.
    s.snapshot = FleetSnapshot();
    s.rebuild_only = true;
    s.retired.clear();
    return enrich(s.inventory, s.results, s.previous_newest, s.now_ms, s.conns, true, s.started, &s.memo);
}

}  // namespace qel::cli

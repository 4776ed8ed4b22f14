#include "cli/cmd/mon/topology.hpp"

#include <algorithm>
#include <unordered_map>

namespace qel::cli {

std::uint32_t layer_of(const std::string& id, const AdjacencyMap& upstream,
                       const std::map<std::string, bool>& deployment_flags, std::map<std::string, std::uint32_t>& memo,
                       std::set<std::string>& on_path) {
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    const auto lacks_deployment = [&](const std::string& x) {
        auto f = deployment_flags.find(x);
        return f != deployment_flags.end() && !f->second;
    };
    if (!deployment_flags.empty() && lacks_deployment(id)) {
        memo[id] = 0;
        return 0;
    }
    if (on_path.contains(id)) return 1;

    // The recursion of the definition, with its frames on the heap.
    struct Frame {
        const std::string* id;
        const std::vector<std::string>* parents;  // null when the id has no entry
        std::size_t next = 0;
        std::uint32_t result = 0;
    };
    const auto parents_of = [&](const std::string& x) -> const std::vector<std::string>* {
        auto it = upstream.find(x);
        return it == upstream.end() ? nullptr : &it->second;
    };
    std::vector<Frame> stack;
    stack.push_back({&id, parents_of(id)});
    on_path.insert(id);
    std::uint32_t value = 0;
    while (!stack.empty()) {
        bool descended = false;
        while (stack.back().parents != nullptr && stack.back().next < stack.back().parents->size()) {
            Frame& f = stack.back();
            const std::string& parent = (*f.parents)[f.next++];
            if (lacks_deployment(parent)) continue;
            if (auto m = memo.find(parent); m != memo.end()) {
                f.result = std::max(f.result, m->second);
                continue;
            }
            if (on_path.contains(parent)) {
                f.result = std::max<std::uint32_t>(f.result, 1);
                continue;
            }
            on_path.insert(parent);
            stack.push_back({&parent, parents_of(parent)});
            descended = true;
            break;
        }
        if (descended) continue;
        const Frame done = stack.back();
        stack.pop_back();
        on_path.erase(*done.id);
        value = done.result == UINT32_MAX ? UINT32_MAX : done.result + 1;
        memo[*done.id] = value;
        if (!stack.empty()) stack.back().result = std::max(stack.back().result, value);
    }
    return value;
}

void build_topology(FleetSnapshot& snapshot) {
    snapshot.upstream.clear();
    snapshot.downstream.clear();
    for (const auto& [id, node] : snapshot.nodes) {
        snapshot.upstream.emplace_hint(snapshot.upstream.end(), id, std::vector<std::string>{});
        snapshot.downstream.emplace_hint(snapshot.downstream.end(), id, std::vector<std::string>{});
    }
    for (const auto& [from, to] : snapshot.edges) {
        snapshot.upstream[to].push_back(from);
        snapshot.downstream[from].push_back(to);
    }
    for (auto& [id, node] : snapshot.nodes) {
        node.connected = !snapshot.upstream[id].empty() || !snapshot.downstream[id].empty();
    }

    std::map<std::string, bool> deployment_flags;
    for (const auto& [id, node] : snapshot.nodes) {
        deployment_flags.emplace_hint(deployment_flags.end(), id, node.has_deployment);
    }
    std::map<std::string, std::uint32_t> memo;
    for (auto& [id, node] : snapshot.nodes) {
        std::set<std::string> on_path;
        node.layer = layer_of(id, snapshot.upstream, deployment_flags, memo, on_path);
    }

    // Root causes. The walk from a broken node follows, at each step, the first broken id of the
    // upstream list, and stops at a node without one or at the first node met twice. That step
    // depends on the node alone, so the answer is shared along the way: a node with no next step
    // or on a cycle is its own cause, any other has the cause of its next step.
    const auto is_broken_id = [&](const std::string& x) {
        auto it = snapshot.nodes.find(x);
        return it != snapshot.nodes.end() && is_broken(it->second.health);
    };
    const auto next_step = [&](const std::string& x) -> const std::string* {
        auto it = snapshot.upstream.find(x);
        if (it == snapshot.upstream.end()) return nullptr;
        for (const auto& parent : it->second) {
            if (is_broken_id(parent)) return &parent;
        }
        return nullptr;
    };
    std::unordered_map<std::string, std::string> cause;
    std::vector<const std::string*> path;
    std::unordered_map<std::string, std::size_t> on_walk;  // id -> position in path
    for (auto& [id, node] : snapshot.nodes) {
        if (!is_broken(node.health)) {
            node.root_cause.reset();
            continue;
        }
        if (!cause.contains(id)) {
            path.clear();
            on_walk.clear();
            const std::string* current = &id;
            const std::string* resolved_from = nullptr;  // a node whose cause is known
            for (;;) {
                on_walk.emplace(*current, path.size());
                path.push_back(current);
                const std::string* next = next_step(*current);
                if (next == nullptr) {
                    cause[*current] = *current;
                    resolved_from = current;
                    path.pop_back();
                    break;
                }
                if (cause.contains(*next)) {
                    resolved_from = next;
                    break;
                }
                if (auto w = on_walk.find(*next); w != on_walk.end()) {
                    for (std::size_t i = w->second; i < path.size(); ++i) cause[*path[i]] = *path[i];
                    path.resize(w->second);
                    resolved_from = next;
                    break;
                }
                current = next;
            }
            // What is left on the path has the cause of the node after it; the last one leads
            // to `resolved_from`.
            for (std::size_t i = path.size(); i-- > 0;) {
                const std::string& after = i + 1 < path.size() ? *path[i + 1] : *resolved_from;
                const std::string value = cause.at(after);
                cause[*path[i]] = value;
            }
        }
        node.root_cause = cause.at(id);
    }
}

}  // namespace qel::cli

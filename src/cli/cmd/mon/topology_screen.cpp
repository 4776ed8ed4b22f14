#include "cli/cmd/mon/topology_screen.hpp"

#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/topology.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

std::set<std::string> reachable(const std::map<std::string, std::vector<std::string>>& map, const std::string& id) {
    std::set<std::string> seen;
    std::vector<const std::string*> stack{&id};
    while (!stack.empty()) {
        const std::string* current = stack.back();
        stack.pop_back();
        auto it = map.find(*current);
        if (it == map.end()) continue;
        for (const auto& next : it->second) {
            if (next == id || !seen.insert(next).second) continue;
            stack.push_back(&next);
        }
    }
    return seen;
}

std::vector<std::vector<std::string>> topology_layers(const FleetView& view) {
    const auto& snap = view.snapshot;
    std::set<std::string> members;
    if (view.lens == TopologyLens::Indicator) {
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
    return group_layers(snap, std::vector<std::string>(members.begin(), members.end()));
}

RootCauseTrace trace_root_cause(const FleetView& view, const std::string& id) {
    RootCauseTrace trace;
    trace.start = id;
    const FleetNode* start = view.node(id);
    if (start == nullptr || !is_broken(start->health)) return trace;
    std::vector<std::string> reversed{id};
    std::set<std::string> visited{id};
    std::string current = id;
    for (;;) {
        const FleetNode* best = nullptr;
        if (auto up = view.snapshot.upstream.find(current); up != view.snapshot.upstream.end()) {
            for (const auto& cand : up->second) {
                const FleetNode* n = view.node(cand);
                if (n == nullptr || !is_broken(n->health) || visited.contains(cand)) continue;
                if (best == nullptr || n->layer < best->layer || (n->layer == best->layer && n->label < best->label))
                    best = n;
            }
        }
        if (best == nullptr) break;
        reversed.push_back(best->id);
        visited.insert(best->id);
        current = best->id;
    }
    trace.chain.assign(reversed.rbegin(), reversed.rend());
    trace.root = trace.chain.front();
    return trace;
}

bool has_distinct_root(const RootCauseTrace& trace) { return trace.root && *trace.root != trace.start; }

RootCauseTrace root_cause_of_focus(const FleetView& view) {
    if (!view.focus) return {};
    return trace_root_cause(view, *view.focus);
}

std::vector<TopologyRow> topology_rows(const FleetView& view) {
    std::vector<TopologyRow> out;
    const auto layers = topology_layers(view);
    const auto chain = view.focus_chain();
    const auto trace = root_cause_of_focus(view);
    const std::optional<std::string> highlighted = has_distinct_root(trace) ? trace.root : std::nullopt;
    const bool self_root = trace.root && view.focus && *trace.root == *view.focus;
    auto text_row = [](TopologyRow::Kind kind, std::string text) {
        TopologyRow r;
        r.kind = kind;
        r.text = std::move(text);
        return r;
    };
    bool layer0_private = false;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        if (k == 0) {
            layer0_private = std::any_of(layers[0].begin(), layers[0].end(), [&](const std::string& id) {
                const FleetNode* n = view.node(id);
                return n != nullptr && n->namespace_no != 0;
            });
            out.push_back(text_row(TopologyRow::Kind::Band,
                                   layer0_private ? "ns=1 PRIVATE ─ computed" : "ns=0 GLOBAL ─ shared inputs"));
        } else if (k == 1 && !layer0_private) {
            out.push_back(text_row(TopologyRow::Kind::Band, "ns=1 PRIVATE ─ computed"));
        }
        for (const auto& id : layers[k]) {
            const FleetNode* n = view.node(id);
            if (n == nullptr) {
                out.push_back(text_row(TopologyRow::Kind::Missing, fmt::format("  (missing node {})", id)));
                continue;
            }
            const bool focused = view.focus && *view.focus == id;
            TopologyRow r;
            r.kind = TopologyRow::Kind::Node;
            r.health = n->health;
            r.text = fmt::format("{}{} {} ({} t{})", focused ? "▶ " : "  ", health_badge(n->health), n->label,
                                 n->namespace_no == 0 ? "ns0" : "ns1", n->layer);
            r.first_broken = highlighted && *highlighted == id;
            if (focused) {
                if (!is_broken(n->health))
                    r.focus_suffix = "  ◀ focused";
                else
                    r.focus_suffix = self_root ? "  ◀ focused symptom · root-cause SELF" : "  ◀ focused symptom";
            } else {
                r.dim = view.focus.has_value() && !chain.contains(id);
            }
            out.push_back(std::move(r));
        }
        if (k + 1 < layers.size()) out.push_back(text_row(TopologyRow::Kind::Connector, "   │"));
    }
    return out;
}

std::vector<std::string> topology_lines(const FleetView& view) {
    std::vector<std::string> out;
    out.push_back(fmt::format("qel-mon   cluster: {}   market-time: {}", view.cluster_label,
                              view.market_time.empty() ? "—" : view.market_time));
    const bool ind = view.lens == TopologyLens::Indicator;
    out.push_back(fmt::format("TOPOLOGY   lens ▸ [i]ndicator{}  [s]trategy/account{}   focus: {}", ind ? "*" : " ",
                              ind ? " " : "*", view.focus_label()));
    out.push_back(
        "layered DAG · roots top / leaves bottom · focus chain highlit, siblings dimmed · broken path traced to "
        "first-broken-ancestor");
    const auto rows = topology_rows(view);
    if (rows.empty()) {
        out.emplace_back();
        out.push_back(fmt::format("  (no nodes in the {} lens — the live fleet may be 100% cat=1)", lens_label(view.lens)));
        out.emplace_back(legend_line());
        out.emplace_back(topology_keys_line());
        return out;
    }
    for (const auto& r : rows) {
        std::string line = r.text;
        if (r.first_broken) line += "  ◀ first broken ancestor";
        line += r.focus_suffix;
        if (r.dim) line += "   ·dim";
        out.push_back(std::move(line));
    }
    out.emplace_back();
    out.emplace_back(legend_line());
    out.emplace_back(topology_keys_line());
    return out;
}

}  // namespace qel::cli

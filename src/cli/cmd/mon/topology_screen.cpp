/*
 * Turns the view's snapshot into the topology screen's text. topology_rows takes the layers from
 * lens_layers under the view's lens, along with the focus chain and the focus's root-cause trace.
 * From these it builds one row per band, node, missing id or connector. topology_lines writes
 * three caption lines, then each row with its suffixes, then the legend and the key line.
 */
#include "cli/cmd/mon/topology_screen.hpp"

#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/topology.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

std::vector<std::vector<std::string>> topology_layers(const FleetView& view) {
    return lens_layers(view.snapshot, view.lens);
}

RootCauseTrace trace_root_cause(const FleetView& view, const std::string& id) {
    return trace_root_cause(view.snapshot, id);
}

// An empty trace has no root, so with no focus self_root below is false and has_distinct_root
// decides on a trace without a root.
RootCauseTrace root_cause_of_focus(const FleetView& view) {
    if (!view.focus) return {};
    return trace_root_cause(view, *view.focus);
}

std::vector<TopologyRow> topology_rows(const FleetView& view) {
    std::vector<TopologyRow> out;
    const auto layers = topology_layers(view);
    const auto chain = view.focus_chain();
    const auto trace = root_cause_of_focus(view);
    // Only a root that has_distinct_root accepts is marked on its own row; a focus that is its own
    // root is shown through self_root in the focus suffix instead.
    const std::optional<std::string> highlighted = has_distinct_root(trace) ? trace.root : std::nullopt;
    const bool self_root = trace.root && view.focus && *trace.root == *view.focus;
    auto text_row = [](TopologyRow::Kind kind, std::string text) {
        TopologyRow r;
        r.kind = kind;
        r.text = std::move(text);
        return r;
    };
    // Layer 0 gets the GLOBAL band only when none of its nodes has a non-zero namespace_no.
    // Otherwise layer 0 opens the PRIVATE band itself and layer 1 gets none, so PRIVATE appears
    // once. For layers [[a ns0], [b]] the rows are Band GLOBAL, a, Connector, Band PRIVATE, b.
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
            // An id the view cannot find still gets a row of its own in its layer rather than
            // being dropped.
            if (n == nullptr) {
                out.push_back(text_row(TopologyRow::Kind::Missing, fmt::format("  (missing node {})", id)));
                continue;
            }
            const bool focused = view.focus && *view.focus == id;
            TopologyRow r;
            r.kind = TopologyRow::Kind::Node;
            r.health = n->health;
            // Any non-zero namespace_no prints as ns1, and t shows the node's own layer field.
            r.text = fmt::format("{}{} {} ({} t{})", focused ? "▶ " : "  ", health_badge(n->health), n->label,
                                 n->namespace_no == 0 ? "ns0" : "ns1", n->layer);
            r.first_broken = highlighted && *highlighted == id;
            if (focused) {
                if (!is_broken(n->health))
                    r.focus_suffix = "  ◀ focused";
                else
                    r.focus_suffix = self_root ? "  ◀ focused symptom · root-cause SELF" : "  ◀ focused symptom";
            } else {
                // The focused row is never dimmed. With no focus nothing is dimmed; with one,
                // every node outside the focus chain is.
                r.dim = view.focus.has_value() && !chain.contains(id);
            }
            out.push_back(std::move(r));
        }
        // Connectors go only between layers, never after the last one.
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
    // Rows are empty only when there are no layers, since a first layer always adds its band row;
    // the screen then explains the empty lens instead of drawing.
    if (rows.empty()) {
        out.emplace_back();
        out.push_back(fmt::format("  (no nodes in the {} lens — the live fleet may be 100% cat=1)", lens_label(view.lens)));
        out.emplace_back(legend_line());
        out.emplace_back(topology_keys_line());
        return out;
    }
    for (const auto& r : rows) {
        // Suffixes go on in a fixed order: the first-broken marker, then the focus suffix, then
        // the dim tag.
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

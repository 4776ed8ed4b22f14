#pragma once
// The topology screen: the fleet as a layered dependency graph, roots on top, with the focused
// node's lineage highlighted and the broken path traced up to its first broken ancestor.

#include "cli/cmd/mon/fleet.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel::cli {

class FleetView;

// Non-empty layers of the lens's node ids in layer order, each ordered by label and then id.
std::vector<std::vector<std::string>> topology_layers(const FleetView& view);

struct RootCauseTrace {
    std::vector<std::string> chain;  // first broken ancestor … start; empty when start is not broken
    std::string start;
    std::optional<std::string> root;
};
RootCauseTrace trace_root_cause(const FleetView& view, const std::string& id);
bool has_distinct_root(const RootCauseTrace& trace);
RootCauseTrace root_cause_of_focus(const FleetView& view);

// Ids reachable from `id` over `map`; the start itself is never included.
std::set<std::string> reachable(const std::map<std::string, std::vector<std::string>>& map, const std::string& id);

// One row of the drawing between the caption and the legend.
struct TopologyRow {
    enum class Kind : std::uint8_t { Band, Node, Missing, Connector };
    Kind kind = Kind::Node;
    std::string text;  // Node: "{▶ |  }{badge} {label} ({ns} t{layer})"; others: the whole line
    Health health = Health::Unknown;
    bool first_broken = false;  // "  ◀ first broken ancestor"
    std::string focus_suffix;   // "  ◀ focused…" on the focused node
    bool dim = false;           // outside the focus chain while a focus exists
};
std::vector<TopologyRow> topology_rows(const FleetView& view);

std::vector<std::string> topology_lines(const FleetView& view);

}  // namespace qel::cli

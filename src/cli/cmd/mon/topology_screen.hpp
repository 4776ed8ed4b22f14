#pragma once
// The topology screen: the fleet as a layered dependency graph, roots on top, with the focused
// node's lineage highlighted and the broken path traced up to its first broken ancestor.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/topology.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel::cli {

class FleetView;

// lens_layers of the view's snapshot under its lens.
std::vector<std::vector<std::string>> topology_layers(const FleetView& view);
// trace_root_cause over the view's snapshot.
RootCauseTrace trace_root_cause(const FleetView& view, const std::string& id);
RootCauseTrace root_cause_of_focus(const FleetView& view);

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

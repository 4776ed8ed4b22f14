#pragma once
// The configuration pane: a read-only JSON viewer of a deployed node's universe and launch
// documents, its editable anchor set and the launch footer. Edits are saved through the node
// configuration store; writes, clipboard copies and launches are requests the main loop runs.

#include "cli/cmd/mon/node_config.hpp"

#include <string>
#include <vector>

namespace qel::tui {
struct KeyEvent;
}

namespace qel::cli {

class FleetView;

std::vector<std::string> config_pane_lines(const FleetView& view);
// A key while the pane is open and its dialog closed.
void config_pane_key(FleetView& view, const tui::KeyEvent& key);
// The fields joined by ","; beyond `shown`, the first `shown` and "… (+{rest})".
std::string anchor_fields_text(const std::vector<std::string>& fields, std::size_t shown);
// The stored configuration of `key` applied to the view: its anchors, and the pane's launch
// entries when the pane is open on that node (entries saved meanwhile are kept after them).
void apply_stored_config(FleetView& view, const std::string& key, const NodeConfigStore& store);
// A launch entry the main loop has written under `key`: appended to the pane's list, with the
// pane status "saved launch entry '{}' ({} total)", when the pane is still open on that node.
void add_saved_launch_entry(FleetView& view, const std::string& key, LaunchEntry entry);

}  // namespace qel::cli

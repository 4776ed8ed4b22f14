#pragma once
// Freshness anchors of a deployed node: the choices its deployment record offers, the derived
// default set, and the ADD ANCHOR dialog of the configuration pane.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/node_config.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::tui {
struct KeyEvent;
}

namespace qel::cli {

class FleetView;
struct AnchorChoices;
struct AnchorDialog;

AnchorChoices anchor_choices(const Json& record);
// Per market and code, one anchor with every field and the first granularity (0 without one).
std::vector<Anchor> derive_default_anchors(const AnchorChoices& choices);

std::optional<std::string> current_market(const AnchorDialog& dialog);
std::vector<std::pair<std::string, bool>> filtered_codes(const AnchorDialog& dialog);
std::vector<std::string> picked_fields(const AnchorDialog& dialog);
void cycle_market(AnchorDialog& dialog, int delta);
void move_code_cursor(AnchorDialog& dialog, int delta);

std::vector<std::string> dialog_lines(const FleetView& view);
// A key while the dialog is open; adding closes it and queues the node's save.
void dialog_key(FleetView& view, const tui::KeyEvent& key);

}  // namespace qel::cli

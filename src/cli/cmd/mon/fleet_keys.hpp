#pragma once
// The fleet monitor's key table: one key press applied to the view. While the configuration pane
// or its anchor dialog is open, every key but Ctrl-C goes to it; Ctrl-C quits from anywhere.

namespace qel::tui {
struct KeyEvent;
}

namespace qel::cli {

class FleetView;

void handle_key(FleetView& view, const tui::KeyEvent& key);

}  // namespace qel::cli

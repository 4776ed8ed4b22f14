#pragma once
// The live view's frame: a header with the cluster, the market time and the health counts, the
// body of the open screen, overlays for the modal, the configuration pane and the anchor dialog,
// and one line of key help. Rebuilt whole from the view at every draw.

#include "cli/cmd/mon/fleet.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

#include <string_view>

namespace qel::tui {
class Frame;
}

namespace qel::cli {

class FleetView;
enum class TopologyLens : std::uint8_t;

tui::Color health_color(Health h);
// "{glyph} {count} {Name}  " in the health's colour.
tui::Span health_badge_span(const FleetView& view, Health h);
tui::Span lens_tab(std::string_view label, TopologyLens current, TopologyLens tab);
tui::Line styled_legend();
// The key help line for the view's situation.
std::string_view key_help(const FleetView& view);

void draw_fleet_frame(tui::Frame& frame, const FleetView& view);

}  // namespace qel::cli

#pragma once
// The frame's content as plain lines: the open screen's lines, then the modal's, then the
// configuration pane's and its anchor dialog's. Also the Fleet Summary screen (the
// severity-ranked table of every deployment).

#include "cli/cmd/mon/fleet.hpp"

#include <string>
#include <vector>

namespace qel::cli {

class FleetView;

std::vector<std::string> screen_lines(const FleetView& view);
std::vector<std::string> fleet_summary_lines(const FleetView& view);
std::vector<std::string> modal_lines(const FleetView& view);

// One cell texts of a summary row, uncut (the capture applies its own cuts, the live table its).
struct SummaryCells {
    std::string badge, name, category, author, tier, market, expected_actual, age, worker, note;
    bool root_cause_note = false;  // note is "▲ root-cause: {root_cause_name}"
    bool note_is_peer_text = false;  // the failure text or the health reason: cut by the renderers
    std::string root_cause_name;
};
SummaryCells summary_cells(const FleetView& view, const FleetNode& node);

}  // namespace qel::cli

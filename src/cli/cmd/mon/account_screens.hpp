#pragma once
// The strategy/account screen (a strategy node, the accounts it feeds, the timeline of its
// signals with the order and fill that followed each) and the signal event screen (one signal
// explained: values joined by uuid, a one-line story and the log lines around its time).

#include "cli/cmd/mon/account_plane.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

class FleetView;

// "(flat)", or "{code} {direction}{volume}" of the net position.
std::string positions_label(const std::vector<PositionRow>& positions);
// "TRADE", "ADJUST", "SYNC", else "?{code}".
std::string signal_type_name(std::optional<std::int64_t> code);
// Previous or next signal of the selected account on the signal event screen.
void step_signal(FleetView& view, int delta);

std::vector<std::string> strategy_account_lines(const FleetView& view, const std::string& id);
std::vector<std::string> signal_event_lines(const FleetView& view, const std::string& strategy,
                                            const std::string& signal);

}  // namespace qel::cli

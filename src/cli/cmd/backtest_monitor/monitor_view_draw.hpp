#pragma once
// Drawing of the monitor view: tab bar, the Log or SV grid tab with the row-detail popup, the
// criteria popup, and the status line. Drawing writes the visible heights (and a detail scroll
// past the end) back into the view for paging; nothing else in the view changes.

#include "cli/cmd/backtest_monitor/monitor_view.hpp"
#include "tui/terminal.hpp"

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// Control characters as blanks; cut to w − 1 characters and "…" when wider than w.
std::string fit_cell(std::string_view text, std::size_t width);
// "live" for the live tag, else "YYYY-MM-DD HH:MM:SS" of the tag as UTC milliseconds.
std::string format_datetime_ms(std::uint64_t time_tag);
// Width of a grid column by its name.
std::size_t sv_column_width(std::string_view name);
// The popup lines of one (name, value) pair at inner width `width`.
std::vector<std::string> detail_pair_lines(std::string_view name, std::string_view value, std::size_t width);
// The rectangle of both popups: 70% × 80% of `area`, centred.
tui::Rect centered_popup(tui::Rect area);

void draw_monitor_view(tui::Frame& frame, MonitorView& view);
// The view drawn on an in-memory screen, one line per row with trailing blanks removed.
std::string capture_frame_text(MonitorView& view, std::uint16_t width, std::uint16_t height);

}  // namespace qel::cli

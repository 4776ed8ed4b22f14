#pragma once
// The live view's main loop: waits for the first of a terminal event, an update from the refresh
// task and the 120 ms tick; applies it; carries out the view's requests in a fixed order (refresh,
// worker log, account plane, anchor load, config save, clipboard, file write, launch staging);
// draws the frame. It ends when the view's quit is set, without waiting for the refresh task.

#include "cli/cmd/mon/refresh.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel::tui {
class Terminal;
class TerminalEvents;
}  // namespace qel::tui

namespace qel::cli {

class FleetView;

struct FleetLoopIo {
    // The clipboard sequence goes here (standard output in the live view).
    std::function<void(std::string_view)> write_terminal;
    std::filesystem::path config_path;  // the node configuration store
    std::filesystem::path work_dir;     // where exports, writes and staged launches go (empty: cwd)
    std::int64_t pid = 0;
    std::optional<std::string> local_ws;  // QEL_MON_LOCAL_WS
    std::function<std::string()> clock;   // market time of the first snapshot
    std::chrono::milliseconds tick{120};
};

// The OSC 52 clipboard sequence for `text`: ESC "]52;c;" base64 BEL.
std::string osc52(std::string_view text);
std::string base64(std::string_view bytes);

// One turn's requests, in order. Offers never wait: a full request queue drops the request.
void run_side_effects(FleetView& view, FleetRequestQueue::Sender& requests, std::uint64_t& sent_generation,
                      const FleetLoopIo& io);
// One update from the refresh task.
void apply_update(FleetView& view, FleetUpdate update, const FleetLoopIo& io);

boost::asio::awaitable<void> run_fleet_loop(FleetView& view, tui::Terminal& terminal, tui::TerminalEvents& events,
                                            FleetRequestQueue::Sender requests, FleetUpdateQueue::Receiver updates,
                                            FleetLoopIo io);

}  // namespace qel::cli

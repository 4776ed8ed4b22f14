#pragma once
// Line mode: the single consumer of the monitor's event queue that prints every event as a line
// (or a JSON envelope) until Ctrl-C, the --duration budget, or a terminal state with --once.

#include "cli/cmd/backtest_monitor/producer_support.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace qel::cli {

struct CommandContext;

struct LineModeOptions {
    bool once = false;                // the first Terminal event ends line mode
    std::uint64_t duration_secs = 0;  // 0: until Ctrl-C, which is then watched
};

// Returns Ok; Failure only when the output could not be written (reported under the label).
boost::asio::awaitable<ExitStatus> run_line_mode(MonitorEventReceiver events, MonitorPlan plan, LineModeOptions options,
                                                 CommandContext& ctx);

}  // namespace qel::cli

#pragma once
// The full-screen monitor's headless captures: QEL_MONITOR_TUI_CAPTURE runs the producers for a
// window of seconds and prints the log and SV grid frames as text; its companions add a sustained
// series table (…_SERIES), a log search (…_SEARCH) and a criteria re-issue (…_REISSUE*).

#include "cli/cmd/backtest_monitor/view_loop.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

struct CommandContext;

// `window_value` is QEL_MONITOR_TUI_CAPTURE's value; the frames go to the context's output.
boost::asio::awaitable<ExitStatus> run_view_capture(const MonitorArgs& args, const Session& session,
                                                    const MonitorPlan& plan, const std::optional<ViewCriteria>& criteria,
                                                    std::string_view window_value, CommandContext& ctx);

// The seconds of QEL_MONITOR_TUI_CAPTURE's value: a number above 0, else 8.
std::uint64_t capture_window_secs(const char* value);
// The newest log line for the sustained-series table: control characters blanked, then cut to at
// most 68 bytes without splitting a character.
std::string sustained_log_text(std::string_view line);
// ["a", "b"]
std::string column_list_text(const std::vector<std::string>& columns);

}  // namespace qel::cli

#pragma once
// The configure screen: after the picker, the series criteria of the chosen backtest and the path
// of a monitor profile; saving writes the profile and opens the full-screen view on exactly those
// criteria. Plain state and drawing here; run_configure_flow resolves the plan and runs the screen
// (or its headless capture, QEL_MONITOR_CONFIGURE_CAPTURE and companions).

#include "cli/cmd/backtest_monitor/args.hpp"
#include "cli/cmd/backtest_monitor/criteria_form.hpp"
#include "cli/cmd/backtest_monitor/monitor_profile.hpp"
#include "cli/cmd/backtest_monitor/picker.hpp"
#include "cli/exit_status.hpp"
#include "tui/keys.hpp"
#include "tui/terminal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::cli {

// The size of the screens written as text instead of drawn (captures).
inline constexpr std::uint16_t kScreenWidth = 120;
inline constexpr std::uint16_t kScreenHeight = 30;

struct CommandContext;

struct ConfigureScreen {
    std::optional<MonitorProfileValues> saved;
    MonitorPlan plan;
    CriteriaEditor editor;
    std::string save_path;
    std::optional<std::string> error;
    std::uint64_t interval_secs = 1;
    bool save_path_focused = false;
    bool cancelled = false;
    // With `saved`: the criteria the view opens with and the trimmed path written.
    std::optional<ValidatedCriteria> accepted;
    std::string accepted_path;
};

ConfigureScreen open_configure_screen(const MonitorPlan& plan, std::string save_path, std::uint64_t interval_secs);
// Checks the path, then the criteria; sets `saved` or `error`.
void save_configure(ConfigureScreen& screen);
void handle_configure_key(ConfigureScreen& screen, const tui::KeyEvent& key);
void render_configure(tui::Frame& frame, tui::Rect area, const ConfigureScreen& screen);

// From the picker's chosen row: plan, code probe, plan printed, then the screen and the view.
boost::asio::awaitable<ExitStatus> run_configure_flow(MonitorArgs args, Session session, PickerRow row,
                                                      CommandContext& ctx);

}  // namespace qel::cli

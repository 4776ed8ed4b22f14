#pragma once
// What the backtest monitor's producers report (worker-log lines, series rows, notes, progress,
// the terminal state, the settled series code) and how line mode prints it: data on standard
// output, everything the monitor says about itself on standard error, or one JSON envelope per
// event on standard output.

#include "cli/cmd/backtest_monitor/plan.hpp"
#include "cli/json_envelope.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel::cli {

class Sink;
struct CommandContext;

struct MonitorEvent {
    struct Log {
        std::string line;  // without its line end
    };
    struct Sv {
        std::string text;  // the tab-separated row
        Json row;          // "time", "market", "code", then one key per shown field
    };
    struct Notice {
        std::string msg;
    };
    struct Progress {
        std::optional<double> fraction;  // 0..1
        // Remaining seconds; for phase Terminal the seconds since the backtest finished.
        std::optional<std::int64_t> eta_secs;
        std::optional<std::int64_t> consumed_secs;
        ProgressPhase phase = ProgressPhase::Backfill;
        std::int64_t back_test_state = 0;
        std::string reached;  // "YYYY-MM-DD HH:MM:SS" UTC
    };
    struct Terminal {
        std::int64_t back_test_state = 0;
    };
    struct CodeResolved {
        std::string market;
        std::string code;
    };

    // In this order: the index is the variant's number.
    std::variant<Log, Sv, Notice, Progress, Terminal, CodeResolved> value;

    std::string_view source_label() const;  // "LOG", "SV", "NOTICE", "PROGRESS", "TERMINAL", "CODE_RESOLVED"
};

// Events are built by these plain functions rather than by aggregate initialisation inside the
// producers' coroutines (see docs/coroutines.md).
MonitorEvent log_event(std::string line);
MonitorEvent sv_event(std::string text, Json row);
MonitorEvent notice_event(std::string msg);
MonitorEvent terminal_event(std::int64_t back_test_state);
MonitorEvent code_resolved_event(std::string market, std::string code);

// "HH:MM:SS" of a UTC time of day; midnight for times before the epoch.
std::string time_of_day_text(std::int64_t unix_secs);
// "YYYY-MM-DD HH:MM:SS" in UTC, days counted backwards before the epoch.
std::string utc_datetime_text(std::int64_t unix_secs);
// Whole seconds as "HH:MM:SS" (hours not capped); "?" when absent or negative.
std::string duration_text(std::optional<std::int64_t> secs);

struct PrintedEvent {
    bool to_stdout = false;
    std::string text;  // with its newline
};
// The line print_monitor_event writes for the event at wall-clock time `unix_secs`; peer text in
// a LOG or SV line is shown as `out` shows it.
PrintedEvent format_monitor_event(const Sink& out, bool json, const MonitorEvent& event, std::int64_t unix_secs);
// Writes the event stamped with the current time: LOG, SV and envelopes on the output, the rest on
// the error sink.
void print_monitor_event(const CommandContext& ctx, const MonitorEvent& event);

// The note line mode prints in place of a Terminal event it keeps following through.
std::string terminal_follow_notice(const MonitorPlan& plan, std::int64_t back_test_state);

}  // namespace qel::cli

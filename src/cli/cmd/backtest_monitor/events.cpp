/*
 * Builds MonitorEvent values and renders them for line mode, together with the UTC time and
 * duration texts the renderer needs. format_monitor_event visits the event's variant once: with
 * JSON it fills a data object and wraps it in an ok envelope, and without JSON it builds a
 * tab-separated line with a chosen destination. print_monitor_event stamps an event with the
 * current system time and writes it to the output or error sink that the formatted result names.
 * terminal_follow_notice supplies the text shown in place of a terminal state when following goes
 * on.
 */
#include "cli/cmd/backtest_monitor/events.hpp"

#include "cli/output.hpp"
#include "cli/render/time_values.hpp"
#include "text/control_chars.hpp"
#include "cli/context.hpp"
#include "protocol/peer_text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qel::cli {

namespace {

// Rounds toward negative infinity. floor_div(-1, 86400) gives a quotient of 0 with a non-zero
// remainder and mixed signs, so the result is -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// An absent value becomes JSON null rather than a missing key.
Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Each builder moves its arguments into the matching variant alternative.
MonitorEvent log_event(std::string line) { return MonitorEvent{MonitorEvent::Log{std::move(line)}}; }
MonitorEvent sv_event(std::string text, Json row) { return MonitorEvent{MonitorEvent::Sv{std::move(text), std::move(row)}}; }
MonitorEvent notice_event(std::string msg) { return MonitorEvent{MonitorEvent::Notice{std::move(msg)}}; }
MonitorEvent terminal_event(std::int64_t back_test_state) { return MonitorEvent{MonitorEvent::Terminal{back_test_state}}; }
MonitorEvent code_resolved_event(std::string market, std::string code) {
    return MonitorEvent{MonitorEvent::CodeResolved{std::move(market), std::move(code)}};
}

// The variant index picks the label, so kLabels must list the alternatives in the variant's order
// and gain an entry whenever an alternative is added.
std::string_view MonitorEvent::source_label() const {
    static constexpr std::string_view kLabels[] = {"LOG", "SV", "NOTICE", "PROGRESS", "TERMINAL", "CODE_RESOLVED"};
    return kLabels[value.index()];
}

// The date is dropped: 3661 gives "01:01:01", 90061 gives "01:01:01" too, and any negative time
// gives "00:00:00".
std::string time_of_day_text(std::int64_t unix_secs) {
    const std::int64_t s = unix_secs < 0 ? 0 : unix_secs % 86400;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Flooring keeps s in [0, 86400) even before the epoch. With -1 the day count is -1 and s is
// 86399, so the text is the day before the epoch at 23:59:59.
std::string utc_datetime_text(std::int64_t unix_secs) {
    const std::int64_t days = floor_div(unix_secs, 86400);
    const std::int64_t s = unix_secs - days * 86400;
    const YearMonthDay c = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, s / 3600, (s / 60) % 60,
                       s % 60);
}

// Hours are not wrapped at 24, so 90000 gives "25:00:00".
std::string duration_text(std::optional<std::int64_t> secs) {
    if (!secs || *secs < 0) return "?";
    return fmt::format("{:02}:{:02}:{:02}", *secs / 3600, (*secs / 60) % 60, *secs % 60);
}

// In JSON mode every event goes to standard output with status "ok" and exit code 0. Otherwise
// each alternative picks its own sink.
PrintedEvent format_monitor_event(const Sink& out, bool json, const MonitorEvent& event, std::int64_t unix_secs) {
    const std::string ts = time_of_day_text(unix_secs);
    if (json) {
        Json data = Json::object();
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                // An SV row that is a JSON object becomes the data itself, with ts and src written
                // over any keys of the same name. A row that is not an object is dropped and only
                // ts and src remain.
                if constexpr (std::is_same_v<T, MonitorEvent::Sv>) {
                    if (e.row.is_object()) data = e.row;
                    data["ts"] = ts;
                    data["src"] = "SV";
                    return;
                }
                data["ts"] = ts;
                data["src"] = event.source_label();
                if constexpr (std::is_same_v<T, MonitorEvent::Log>) {
                    data["line"] = e.line;
                } else if constexpr (std::is_same_v<T, MonitorEvent::Notice>) {
                    data["msg"] = e.msg;
                } else if constexpr (std::is_same_v<T, MonitorEvent::Progress>) {
                    data["reached"] = e.reached;
                    data["phase"] = progress_phase_name(e.phase, e.back_test_state);
                    data["consumed_secs"] = optional_json(e.consumed_secs);
                    data["eta_secs"] = optional_json(e.eta_secs);
                    data["fraction"] = e.fraction ? Json(*e.fraction) : Json(nullptr);
                    // In the Terminal phase eta_secs holds the time since the backtest finished,
                    // and this flag tells JSON readers so.
                    data["eta_is_elapsed"] = e.phase == ProgressPhase::Terminal;
                } else if constexpr (std::is_same_v<T, MonitorEvent::Terminal>) {
                    data["back_test_state"] = e.back_test_state;
                } else if constexpr (std::is_same_v<T, MonitorEvent::CodeResolved>) {
                    data["market"] = e.market;
                    data["code"] = e.code;
                }
            },
            event.value);
        Json env = Json::object();
        env["status"] = "ok";
        env["exit_code"] = 0;
        env["data"] = std::move(data);
        return {true, dump_json(env) + "\n"};
    }
    // Text lines are "ts<TAB>source<TAB>payload". Notes printed by the monitor itself use "#" as
    // the source.
    return std::visit(
        [&](const auto& e) -> PrintedEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MonitorEvent::Log>) {
                // LOG and SV payloads come from the peer, so they pass through out.lines. Notices
                // and resolved codes are escaped with escape_control_chars instead.
                return {true, fmt::format("{}\tLOG\t{}\n", ts, out.lines(e.line))};
            } else if constexpr (std::is_same_v<T, MonitorEvent::Sv>) {
                return {true, fmt::format("{}\tSV\t{}\n", ts, out.lines(e.text))};
            } else if constexpr (std::is_same_v<T, MonitorEvent::Notice>) {
                // Standard error: a notice may quote a server's message.
                return {false, fmt::format("{}\t#\t{}\n", ts, text::escape_control_chars(e.msg))};
            } else if constexpr (std::is_same_v<T, MonitorEvent::Progress>) {
                // Live shows no percentage or ETA. Backfill shows the fraction to one decimal, so
                // 0.4567 prints "45.7%", and absent values print "?". Terminal, like any phase
                // value not listed, falls through to the state line below.
                switch (e.phase) {
                    case ProgressPhase::Live:
                        return {false, fmt::format("{}\tPROGRESS\treached={} state=LIVE eta=live\n", ts, e.reached)};
                    case ProgressPhase::Backfill: {
                        const std::string pct = e.fraction ? fmt::format("{:.1f}%", *e.fraction * 100.0) : "?";
                        return {false, fmt::format("{}\tPROGRESS\treached={} pct={} consumed={} eta={}\n", ts,
                                                   e.reached, pct, duration_text(e.consumed_secs),
                                                   duration_text(e.eta_secs))};
                    }
                    case ProgressPhase::Terminal: break;
                }
                const auto name = BacktestState::name(e.back_test_state);
                // Here eta_secs is elapsed time, so it is printed as "finished=… ago".
                if (e.eta_secs) {
                    return {false, fmt::format("{}\tPROGRESS\treached={} state={} finished={} ago\n", ts, e.reached,
                                               name, duration_text(e.eta_secs))};
                }
                return {false, fmt::format("{}\tPROGRESS\treached={} state={}\n", ts, e.reached, name)};
            } else if constexpr (std::is_same_v<T, MonitorEvent::Terminal>) {
                return {false, fmt::format("{}\tTERMINAL\tstate={} ({})\n", ts, e.back_test_state,
                                           BacktestState::name(e.back_test_state))};
            } else {
                // CodeResolved is the only alternative left, so it takes the final branch and goes
                // to standard error.
                return {false, fmt::format("{}\t#\tSV effective code resolved: {}/{}\n", ts,
                                           text::escape_control_chars(e.market),
                                           text::escape_control_chars(e.code))};
            }
        },
        event.value);
}

// Seconds since the epoch by the system clock, truncated by duration_cast.
void print_monitor_event(const CommandContext& ctx, const MonitorEvent& event) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto printed = format_monitor_event(ctx.out, ctx.report.json(), event,
                                              std::chrono::duration_cast<std::chrono::seconds>(now).count());
    (printed.to_stdout ? ctx.out : ctx.err).write(printed.text);
}

std::string terminal_follow_notice(const MonitorPlan& plan, std::int64_t back_test_state) {
    // A plan whose status is 1 gets a fixed text. Any other status names the state by number and
    // by BacktestState::name.
    if (plan.status == 1) {
        return "deployed + live (backfill complete; the indicator keeps producing) — continuing to follow";
    }
    return fmt::format(
        "backtest state is {} ({}) — continuing to follow (log follow is unconditional; use --once to snapshot)",
        back_test_state, BacktestState::name(back_test_state));
}

}  // namespace qel::cli

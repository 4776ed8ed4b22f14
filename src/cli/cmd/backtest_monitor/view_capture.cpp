/*
 * Runs the full-screen monitor's producers without a terminal and prints text frames in place of
 * drawing. run_view_capture applies producer events to a MonitorView until the window passes or
 * every producer ends, optionally printing one table row per tick. It then renders the log tab,
 * after an optional search, and the SV grid tab at a fixed 120 by 36 size. An optional criteria
 * re-issue restarts the series through the same producers, applies events for another window and
 * prints the grid again. The producers are stopped before the output is finished.
 */
#include "cli/cmd/backtest_monitor/view_capture.hpp"

#include "cli/cmd/backtest_monitor/monitor_view_draw.hpp"
#include "cli/context.hpp"
#include "cli/session/require.hpp"
#include "protocol/rails.hpp"
#include "text/ascii.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace qel::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Fixed capture frame size, independent of any real terminal.
constexpr std::uint16_t kCaptureWidth = 120;
constexpr std::uint16_t kCaptureHeight = 36;

using text::equals_ignore_ascii_case;

// Applies events until `deadline`, or until every producer has ended.
asio::awaitable<void> apply_until(MonitorView& view, ViewProducers& producers, Clock::time_point deadline) {
    while (!producers.ended()) {
        // An empty result means the deadline passed. Source-ended wakes are consumed inside next,
        // and wakes of other kinds are ignored here.
        auto wake = co_await producers.next(deadline);
        if (!wake) co_return;
        if (wake->kind == ViewWake::Kind::Event) view.apply_event(*wake->event);
    }
}

}  // namespace

// A null, empty, non-numeric, partly numeric, overflowing or zero value falls back to 8 seconds.
// For example "15" gives 15, while "15s" and "0" give 8.
std::uint64_t capture_window_secs(const char* value) {
    if (value == nullptr) return 8;
    std::string_view v(value);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || n == 0) return 8;
    return n;
}

std::string sustained_log_text(std::string_view line) {
    std::string clean;
    clean.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        // C0 controls and DEL become one space each. C1 controls, encoded as the two bytes C2
        // 80..9F, also become a single space, so the result can be shorter than the input.
        if (c < 0x20 || c == 0x7f) {
            clean += ' ';
            ++i;
        } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            // A C1 control (U+0080..U+009F).
            clean += ' ';
            i += 2;
        } else {
            clean += line[i];
            ++i;
        }
    }
    constexpr std::size_t kCut = 68;
    if (clean.size() <= kCut) return clean;
    // If the cut lands on a UTF-8 continuation byte, step back to that character's first byte and
    // drop the character whole. A two-byte character at bytes 67-68 leaves 67 bytes.
    std::size_t end = kCut;
    while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
    clean.resize(end);
    return clean;
}

std::string column_list_text(const std::vector<std::string>& columns) {
    std::string s = "[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) s += ", ";
        s += '"';
        s += columns[i];
        s += '"';
    }
    return s + "]";
}

asio::awaitable<ExitStatus> run_view_capture(const MonitorArgs& args, const Session& session, const MonitorPlan& plan,
                                             const std::optional<ViewCriteria>& criteria, std::string_view window_value,
                                             CommandContext& ctx) {
    auto ex = co_await asio::this_coro::executor;
    const std::string window_text(window_value);
    // Copied so the value can be passed on as a null-terminated string.
    const std::uint64_t window = capture_window_secs(window_text.c_str());
    const auto window_span = std::chrono::seconds(window);

    const protocol::ProxySettings proxies = rails_proxies(ctx.env);
    ViewProducers producers(ex, args, session, plan, criteria, proxies);
    // The view is told whether a query was asked for only when criteria were given.
    MonitorView view(plan, criteria ? std::optional<bool>(criteria->query) : std::nullopt);
    view.log_height = kCaptureHeight - 6;
    view.sv_height = kCaptureHeight - 6;
    const auto start = Clock::now();
    auto out = [&ctx](std::string_view text) { ctx.out.write(text); };
    auto env = [&ctx](std::string_view name) -> std::optional<std::string> {
        auto value = ctx.env.get(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    const auto deadline = start + window_span;

    // A malformed or zero tick value turns the sustained table off. "2" prints a row about every 2
    // seconds until the window passes or the producers end.
    const auto series = env("QEL_MONITOR_TUI_CAPTURE_SERIES");
    std::uint64_t tick_secs = 0;
    if (series) {
        auto [ptr, ec] = std::from_chars(series->data(), series->data() + series->size(), tick_secs);
        if (ec != std::errc() || ptr != series->data() + series->size()) tick_secs = 0;
    }
    if (tick_secs > 0) {
        out(fmt::format("===== SUSTAINED SERIES (tick={}s, window={}s) =====\n", tick_secs, window));
        out("  elapsed  log_lines  sv_rows  newest_sv_tt  newest_log_line\n");
        while (Clock::now() < deadline) {
            // Each wait stops at the window's end, so the last row can come after less than a full
            // tick.
            co_await apply_until(view, producers, std::min(Clock::now() + std::chrono::seconds(tick_secs), deadline));
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            out(fmt::format("  {:>6}s  {:>9}  {:>7}  {:>12}  {}\n", elapsed, view.log_lines.size(), view.rows.size(),
                            view.rows.empty() ? 0 : view.rows.front().time_tag,
                            view.log_lines.empty() ? std::string() : sustained_log_text(view.log_lines.back())));
            if (producers.ended()) break;
        }
        out("===== SERIES END =====\n");
    } else {
        co_await apply_until(view, producers, deadline);
    }

    // The search is run on the log tab before its frame is drawn, so the frame shows the search
    // state.
    view.tab = MonitorTab::Log;
    if (auto needle = env("QEL_MONITOR_TUI_CAPTURE_SEARCH"); needle && !needle->empty()) {
        view.start_search();
        // The whole needle at once: what typing it character by character leaves.
        *view.search = *needle;
        view.finish_search();
    }
    out(fmt::format("===== FRAME: LOG TAB ({} log lines) =====\n", view.log_lines.size()));
    out(capture_frame_text(view, kCaptureWidth, kCaptureHeight));
    view.tab = MonitorTab::SvGrid;
    out(fmt::format("===== FRAME: SV GRID TAB ({} rows) =====\n", view.rows.size()));
    out(capture_frame_text(view, kCaptureWidth, kCaptureHeight));

    if (auto mode = env("QEL_MONITOR_TUI_CAPTURE_REISSUE")) {
        // The editor opens on the current target and columns. FIELDS and CODE replace their field
        // only when non-empty, while FROM and TO apply even when empty. Any mode other than
        // "query" (in any case) sets query to false.
        view.editor = open_criteria_editor(view.target, view.columns);
        view.editor->query = equals_ignore_ascii_case(*mode, "query");
        if (auto v = env("QEL_MONITOR_TUI_CAPTURE_REISSUE_FIELDS"); v && !v->empty()) view.editor->fields = *v;
        if (auto v = env("QEL_MONITOR_TUI_CAPTURE_REISSUE_CODE"); v && !v->empty()) view.editor->code = *v;
        if (auto v = env("QEL_MONITOR_TUI_CAPTURE_REISSUE_FROM")) view.editor->from = *v;
        if (auto v = env("QEL_MONITOR_TUI_CAPTURE_REISSUE_TO")) view.editor->to = *v;
        view.apply_criteria();
        // With no pending re-issue after apply_criteria, nothing is re-issued and no further frame
        // is printed.
        if (view.pending_reissue) {
            // Taken and cleared as the interactive loop does it. The producers then start a new
            // series generation, and next drops the old follower's leftover events.
            auto accepted = std::move(*view.pending_reissue);
            view.pending_reissue.reset();
            producers.reissue(accepted);
            // A full new window from now, not what remains of the first one.
            co_await apply_until(view, producers, Clock::now() + window_span);
            out(fmt::format("===== FRAME: SV GRID AFTER RE-ISSUE (mode={}, {} rows, cols={}) =====\n", *mode,
                            view.rows.size(), column_list_text(view.columns)));
            out(capture_frame_text(view, kCaptureWidth, kCaptureHeight));
        }
    }
    // Reached on every path, so the producers are stopped before the exit status is reported.
    co_await producers.stop();
    co_return ctx.out.finish(ctx.report.label(), ExitStatus::Ok, ctx.err);
}

}  // namespace qel::cli

/*
 * Runs the step after the picker: it resolves the chosen backtest's monitor plan, probes which
 * contract code has series rows, lets the user edit criteria and a save path, writes a JSON
 * profile and opens the monitor view on exactly those criteria. ConfigureScreen is plain state
 * shared by handle_configure_key (edits and focus), save_configure (validation, filling saved,
 * accepted and accepted_path) and render_configure (drawing). run_configure_flow takes one of two
 * routes: a headless capture driven by QEL_MONITOR_CONFIGURE_* variables that prints one frame as
 * text, or an interactive terminal loop. Both write the profile only after save_configure has
 * filled saved, then pass args carrying the saved fields to run_monitor_view.
 */
#include "cli/cmd/backtest_monitor/configure.hpp"

#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/cmd/backtest_monitor/view_loop.hpp"
#include "cli/context.hpp"
#include "cli/json_envelope.hpp"
#include "text/trim.hpp"
#include "tui/block.hpp"
#include "tui/event_source.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/terminal_backend.hpp"
#include "tui/terminal_guard.hpp"
#include "text/ascii.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

using text::equals_ignore_ascii_case;

// Writes the saved profile; on failure the screen shows why and stays open.
bool write_saved(ConfigureScreen& screen) {
    // Called only after save_configure filled saved. On failure, saved and accepted are both
    // cleared, so the loop neither rewrites nor launches until the next save key fills them again;
    // the error stays on screen.
    auto written = write_monitor_profile(*screen.saved, screen.accepted_path);
    if (written) return true;
    screen.error = fmt::format("write failed: {}", written.error());
    screen.saved.reset();
    screen.accepted.reset();
    return false;
}

// The arguments the view runs with: the saved columns in place of --field.
MonitorArgs view_args(MonitorArgs args, const ValidatedCriteria& criteria) {
    // args comes by value, so the caller's moved options are reused; only the field list is
    // replaced and every other option carries through.
    args.field = criteria.fields;
    return args;
}

std::optional<ViewCriteria> view_criteria(const ValidatedCriteria& criteria) {
    // Always engaged; only query and window are copied, since the caller passes the criteria's
    // target separately.
    std::optional<ViewCriteria> c(std::in_place);
    c->query = criteria.query;
    c->window = criteria.window;
    return c;
}

// The plan's code, or its continuous contract when only that has rows; the plan's own code when
// the service cannot be reached.
asio::awaitable<std::string> effective_code(const Session& session, const MonitorPlan& plan,
                                            const std::vector<std::string>& field_override) {
    // When needs_code_probe declines, given the code and whether it is pinned, the plan's code
    // stands without contacting the service.
    if (!needs_code_probe(plan.code, plan.code_pinned)) co_return plan.code;
    auto client = co_await connect_producer(session);
    if (!client) co_return plan.code;
    // The plan's code is probed first. For example, 0 rows for it and 12 for its continuous
    // contract code returns the continuous code; 0 for both keeps the plan's code.
    const std::size_t rows = co_await probe_series_rows(*client, plan, field_override, plan.code);
    if (rows > 0) co_return plan.code;
    std::string continuous = continuous_contract_code(plan.code);
    if (co_await probe_series_rows(*client, plan, field_override, continuous) > 0) co_return continuous;
    co_return plan.code;
}

}  // namespace

// The editor starts from the plan's fields, focus is on the criteria rather than the path, and no
// error is shown.
ConfigureScreen open_configure_screen(const MonitorPlan& plan, std::string save_path, std::uint64_t interval_secs) {
    ConfigureScreen s;
    s.plan = plan;
    s.editor = open_criteria_editor(plan, plan.fields);
    s.save_path = std::move(save_path);
    s.interval_secs = interval_secs;
    return s;
}

void save_configure(ConfigureScreen& screen) {
    // The path is checked before the criteria, so an empty path is reported even when the criteria
    // are also invalid; nothing is filled in on either error.
    const std::string path(text::trim_ascii_space(screen.save_path));
    if (path.empty()) {
        screen.error = "save path must not be empty";
        return;
    }
    auto criteria = validate_criteria(screen.editor, screen.plan);
    if (!criteria) {
        screen.error = criteria.error();
        return;
    }
    // Backtest id, name and worker come from the plan; target and fields come from the validated
    // criteria; from and to are stored as the trimmed texts typed, not as parsed milliseconds.
    MonitorProfileValues v;
    v.backtest_id = screen.plan.session_id;
    v.backtest_name = screen.plan.name;
    v.query = criteria->query;
    v.market = criteria->target.market;
    v.code = criteria->target.code;
    v.qualified_name = criteria->target.qualified_name;
    v.namespace_name = criteria->target.namespace_name;
    v.granularity = criteria->target.granularity;
    v.fields = criteria->fields;
    v.from = text::trim_ascii_space(screen.editor.from);
    v.to = text::trim_ascii_space(screen.editor.to);
    v.worker_no = screen.plan.worker_no;
    v.interval = screen.interval_secs;
    screen.saved = std::move(v);
    screen.accepted = std::move(*criteria);
    screen.accepted_path = path;
}

// Save and cancel keys are checked before focus, so they act from any field, including the save
// path.
void handle_configure_key(ConfigureScreen& screen, const tui::KeyEvent& key) {
    using tui::KeyCode;
    CriteriaEditor& e = screen.editor;
    if (key.code == KeyCode::Enter || key.is_ctrl(U's')) return save_configure(screen);
    if (key.code == KeyCode::Esc || key.is_ctrl(U'c')) {
        screen.cancelled = true;
        return;
    }
    const bool on_path = screen.save_path_focused;
    const bool on_mode = !on_path && e.focus == 0;
    switch (key.code) {
        // Focus runs in a ring: the criteria fields in order, then the save path, then back to
        // field 0; Up and BackTab walk the same ring in reverse.
        case KeyCode::Down:
        case KeyCode::Tab:
            if (on_path) {
                screen.save_path_focused = false;
                e.focus = 0;
            } else if (e.focus == CRITERIA_FIELD_COUNT - 1) {
                screen.save_path_focused = true;
            } else {
                e.focus_next();
            }
            return;
        case KeyCode::Up:
        case KeyCode::BackTab:
            if (on_path) {
                screen.save_path_focused = false;
                e.focus = CRITERIA_FIELD_COUNT - 1;
            } else if (on_mode) {
                screen.save_path_focused = true;
            } else {
                e.focus_previous();
            }
            return;
        // Only field 0, the mode, reacts; on other fields these keys do nothing.
        case KeyCode::Left:
        case KeyCode::Right:
            if (on_mode) e.toggle_mode();
            return;
        case KeyCode::Backspace:
            if (on_path) {
                pop_char(screen.save_path);
            } else {
                e.delete_char();
            }
            return;
        // Plain characters fall through to typing; every other key is ignored.
        case KeyCode::Char: break;
        default: return;
    }
    // Control combinations other than the two above type nothing.
    if (tui::has(key.modifiers, tui::KeyModifiers::Ctrl)) return;
    if (on_path) {
        append_char(screen.save_path, key.ch);
    } else {
        e.type_char(key.ch);
    }
}

void render_configure(tui::Frame& frame, tui::Rect area, const ConfigureScreen& screen) {
    using tui::Color;
    using tui::Constraint;
    using tui::Line;
    using tui::Style;
    const Style focused = Style().fg(Color::Yellow).bold();
    // A body of at least one row above a footer of exactly one row.
    auto parts = tui::split_vertical(area, {Constraint::min(1), Constraint::length(1)});
    const CriteriaEditor& e = screen.editor;
    const MonitorPlan& p = screen.plan;

    std::vector<Line> lines;
    lines.emplace_back(fmt::format("  configure monitor for #{} {} ({}/{})", p.session_id, p.name, p.market, p.code),
                       Style().bold());
    lines.emplace_back("");
    for (std::size_t i = 0; i < CRITERIA_FIELD_COUNT; ++i) {
        const bool f = !screen.save_path_focused && e.focus == i;
        // Label right-aligned to 14 columns; the block cursor marks the focused row except field
        // 0, which is toggled rather than typed. No criteria row is marked while the path has
        // focus.
        lines.emplace_back(fmt::format("{}{:>14}: {}{}", f ? "> " : "  ", CRITERIA_FIELD_LABELS[i], e.value(i),
                                       f && i != 0 ? "█" : ""),
                           f ? focused : Style());
    }
    lines.emplace_back("");
    const bool pf = screen.save_path_focused;
    lines.emplace_back(fmt::format("{}{:>14}: {}{}", pf ? "> " : "  ", "save-path", screen.save_path, pf ? "█" : ""),
                       pf ? focused : Style());
    lines.emplace_back("");
    if (screen.error) {
        lines.emplace_back(fmt::format("  error: {}", *screen.error), Style().fg(Color::Red).bold());
    } else {
        lines.emplace_back("  Enter / Ctrl-S save the profile + launch · Esc cancel", Style().fg(Color::Gray));
    }
    frame.render(tui::Paragraph(tui::Text(std::move(lines))).block(tui::Block::bordered("configure + save monitor profile")),
                 parts[0]);
    frame.render(tui::Paragraph(tui::Text(Line("Tab/Sh-Tab field · ←/→ mode · Enter/Ctrl-S save+launch · Esc cancel")))
                     .style(Style().reversed()),
                 parts[1]);
}

asio::awaitable<ExitStatus> run_configure_flow(MonitorArgs args, Session session, PickerRow row, CommandContext& ctx) {
    // The row id is passed as text, as if the user had given the numeric session id; a resolve
    // failure returns that error's status.
    auto plan = co_await resolve_monitor_plan(session, std::to_string(row.id), args, ctx);
    if (!plan) co_return plan.error();
    // The code is replaced before printing, so the printed plan and the screen show the code that
    // has rows.
    plan->code = co_await effective_code(session, *plan, args.field);
    print_monitor_plan(ctx, *plan);

    auto env = [&ctx](std::string_view name) -> std::optional<std::string> {
        auto value = ctx.env.get(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    auto err = [&ctx](std::string_view text) { ctx.err.write(text); };
    // Clamped to at least one second, so --interval 0 saves 1.
    const std::uint64_t interval = std::max<std::uint64_t>(args.interval, 1);
    // Whenever the variable is set, the screen is filled from environment variables, drawn once as
    // text and saved without a terminal.
    if (ctx.env.get("QEL_MONITOR_CONFIGURE_CAPTURE")) {
        std::string path = env("QEL_MONITOR_CONFIGURE_SAVE").value_or(default_profile_path(*plan));
        ConfigureScreen screen = open_configure_screen(*plan, std::move(path), interval);
        // A case-insensitive "query" selects query mode; any other value sets the editor's query
        // flag to false.
        if (auto mode = env("QEL_MONITOR_CONFIGURE_MODE")) screen.editor.query = equals_ignore_ascii_case(*mode, "query");
        // Empty FIELDS or CODE values are ignored, while FROM and TO below are applied even when
        // empty.
        if (auto v = env("QEL_MONITOR_CONFIGURE_FIELDS"); v && !v->empty()) screen.editor.fields = *v;
        if (auto v = env("QEL_MONITOR_CONFIGURE_CODE"); v && !v->empty()) screen.editor.code = *v;
        if (auto v = env("QEL_MONITOR_CONFIGURE_FROM")) screen.editor.from = *v;
        if (auto v = env("QEL_MONITOR_CONFIGURE_TO")) screen.editor.to = *v;
        ctx.out.write("===== FRAME: CONFIGURE SCREEN =====\n");
        // The frame is drawn before saving, so it shows the environment's edits but not any save
        // error.
        ctx.out.write(tui::render_to_text(kScreenWidth, kScreenHeight,
                                          [&](tui::Frame& f) { render_configure(f, f.area(), screen); }));
        save_configure(screen);
        // Invalid criteria or path exit with Usage; a failed write below exits with Failure.
        if (!screen.saved) {
            err(fmt::format("configure_capture: save failed: {}\n", screen.error.value_or("")));
            co_return ExitStatus::Usage;
        }
        auto written = write_monitor_profile(*screen.saved, screen.accepted_path);
        if (!written) {
            err(fmt::format("configure_capture: write failed: {}\n", written.error()));
            co_return ExitStatus::Failure;
        }
        ctx.out.write(fmt::format("===== WROTE PROFILE: {} =====\n", screen.accepted_path));
        // Echoes the written file; if it cannot be read, nothing is echoed and the view still
        // starts.
        std::ifstream in(screen.accepted_path, std::ios::binary);
        std::stringstream text;
        if (in && (text << in.rdbuf())) ctx.out.write(text.str() + "\n");
        auto criteria = view_criteria(*screen.accepted);
        co_return co_await run_monitor_view(view_args(std::move(args), *screen.accepted), std::move(session),
                                            screen.accepted->target, criteria, ctx);
    }

    ConfigureScreen screen = open_configure_screen(*plan, default_profile_path(*plan), interval);
    auto ex = co_await asio::this_coro::executor;
    tui::TerminalSetup setup;
    setup.mouse_capture = true;
    auto guard = tui::TerminalGuard::acquire(setup);
    // Each later init failure restores the terminal before reporting, since the guard has already
    // been acquired.
    if (!guard) {
        err(fmt::format("backtest monitor configure: terminal init failed: {}\n", guard.error().message()));
        co_return ExitStatus::Failure;
    }
    auto events = tui::TerminalEvents::open(ex, guard->tty_fd());
    if (!events) {
        guard->restore();
        err(fmt::format("backtest monitor configure: terminal init failed: {}\n", events.error().message()));
        co_return ExitStatus::Failure;
    }
    auto terminal = tui::Terminal::create(std::make_unique<tui::TerminalBackend>(1, guard->tty_fd()));
    if (!terminal) {
        guard->restore();
        err(fmt::format("backtest monitor configure: terminal build failed: {}\n", terminal.error().message()));
        co_return ExitStatus::Failure;
    }
    bool written = false;
    // Redraws before every event; non-key events only cause a redraw.
    while (!written && !screen.cancelled) {
        (void)terminal->draw([&](tui::Frame& f) { render_configure(f, f.area(), screen); });
        auto event = co_await events->next();
        // A failed read leaves written false, so the flow ends with Ok and no view.
        if (!event) break;  // the terminal went away: as a cancel
        const auto* key = std::get_if<tui::KeyEvent>(&*event);
        if (key == nullptr) continue;
        handle_configure_key(screen, *key);
        // Writes right after the key that filled saved; success ends the loop.
        if (screen.saved) written = write_saved(screen);
    }
    guard->restore();
    // Cancel and terminal loss both exit Ok without opening the view.
    if (!written) co_return ExitStatus::Ok;
    err(fmt::format("# monitor profile saved: {}\n", screen.accepted_path));
    auto criteria = view_criteria(*screen.accepted);
    co_return co_await run_monitor_view(view_args(std::move(args), *screen.accepted), std::move(session),
                                        screen.accepted->target, criteria, ctx);
}

}  // namespace qel::cli

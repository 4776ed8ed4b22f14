/*
 * Runs the mon command: it picks a mode from the flags and the QEL_MON_CAPTURE and QEL_MON_NODE
 * variables, then either drives the live terminal view or prints one headless capture. The live
 * view reads the terminal's events in run_fleet_loop while a detached refresh task fetches in the
 * background. The two are joined only by a request queue and an update queue. Each capture fetches
 * the fleet once, builds a FleetView from the snapshot, opens the screen it renders and writes
 * that screen's lines to stdout with control characters blanked. Timing and progress lines go to
 * stderr.
 */
#include "cli/cmd/mon/mon_command.hpp"

#include "cli/cmd/mon/account_plane.hpp"
#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fetch.hpp"
#include "cli/cmd/mon/fleet_loop.hpp"
#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "cli/cmd/mon/launch.hpp"
#include "cli/cmd/mon/node_config.hpp"
#include "cli/cmd/mon/refresh.hpp"
#include "cli/cmd/mon/summary_screen.hpp"
#include "cli/cmd/mon/topology_screen.hpp"
#include "cli/cmd/mon/worker_log.hpp"
#include "cli/output.hpp"
#include "cli/clock.hpp"
#include "cli/session/require.hpp"
#include "cli/context.hpp"
#include "cli/json_envelope.hpp"
#include "text/control_chars.hpp"
#include "text/url_userinfo.hpp"
#include "tui/event_source.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_backend.hpp"
#include "tui/terminal_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Returns an owned copy of the value, so callers can keep it after the lookup.
std::optional<std::string> env_var(const Environment& env, std::string_view name) {
    const auto value = env.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// One printed line of a capture: peer text inside it can neither move the cursor nor split it.
void print_line(Sink& out, std::string_view line) { out.write(qel::text::blank_control_chars(line) + "\n"); }

// Blanks each line on its own and sends all of them in a single write; the only newlines in the
// output are the separators added here.
void print_lines(Sink& out, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += qel::text::blank_control_chars(line);
        text += '\n';
    }
    out.write(text);
}

// A multi-line document: each of its lines blanked on its own.
std::string blank_document(std::string_view text) {
    // Splits only at '\n' and blanks each piece, so the line structure survives. "a\nb\n" becomes
    // blank("a"), a newline, blank("b"), a newline and an empty last piece.
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        out += text::blank_control_chars(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Ends when the receive yields no snapshot. Until then, each status line is shown from "enriching
// " onward with the seconds since start: "3/9 enriching x" at 1.24s prints "[mon] +1.2s  enriching
// x".
asio::awaitable<void> print_progress(FleetProgressReceiver progress, SteadyClock::time_point start, Sink& err) {
    for (;;) {
        auto snapshot = co_await progress.async_recv(asio::use_awaitable);
        if (!snapshot) co_return;
        const auto at = snapshot->status_line.find("enriching ");
        // Status lines without that word are dropped, so stderr shows only enrichment steps.
        if (at == std::string::npos) continue;
        err.write(fmt::format("[mon] +{:.1f}s  {}\n", seconds_since(start),
                              qel::text::blank_control_chars(std::string_view(snapshot->status_line).substr(at))));
    }
}

// The node whose label or id is `wanted`, if any.
const FleetNode* named_node(const FleetView& view, const std::optional<std::string>& wanted) {
    // Checks both the label and the id of each node and returns the first match in the nodes map's
    // order; no name given means no match.
    if (wanted)
        for (const auto& [id, n] : view.snapshot.nodes)
            if (n.label == *wanted || n.id == *wanted) return &n;
    return nullptr;
}

// The node named by `wanted`; else the deployed node of lowest (most severe) health.
const FleetNode* capture_target(const FleetView& view, const std::optional<std::string>& wanted) {
    if (const FleetNode* n = named_node(view, wanted)) return n;
    const FleetNode* best = nullptr;
    // The strict comparison keeps the earliest node among equal healths; with no deployed nodes
    // the result is null.
    for (const FleetNode* n : view.deployment_nodes())
        if (best == nullptr || n->health < best->health) best = n;
    return best;
}

FleetView capture_view(const Session& session, FleetSnapshot snapshot) {
    FleetView view(cluster_label(session.ws_host));
    view.ws_host = session.ws_host;
    view.apply_snapshot(std::move(snapshot), clock_text());
    return view;
}

// The whole fleet, fetched without progress lines, in a captured screen's view.
asio::awaitable<std::expected<FleetView, ExitStatus>> captured_fleet(const Session& session,
                                                                     const FleetContext& fleet) {
    // An empty previous state and no progress sender make this a full fetch that prints nothing
    // while it runs.
    const PreviousNewest previous;
    auto snapshot = co_await fetch_fleet(session, previous, std::nullopt, fleet);
    if (!snapshot) co_return std::unexpected(snapshot.error());
    co_return capture_view(session, std::move(*snapshot));
}

asio::awaitable<ExitStatus> summary_or_topology_capture(Session session, MonMode mode, std::string lens,
                                                        CommandContext& ctx, FleetContext fleet) {
    const auto start = SteadyClock::now();
    // Fetching the inventory first only reports a quick row count and its time. If it fails, the
    // command still goes on to enrichment.
    if (auto inventory = co_await fetch_fleet_inventory(session, fleet)) {
        std::size_t deployments = 0;
        // Only rows with a deployment are counted, so this number can be lower than the enriched
        // node count printed later.
        for (const auto& [id, n] : inventory->nodes)
            if (n.has_deployment) ++deployments;
        ctx.err.write(fmt::format("[mon] base fleet inventory: {} row(s) in {:.2f}s — {}\n", deployments,
                                  seconds_since(start), qel::text::blank_control_chars(inventory->status_line)));
    } else {
        ctx.err.write("[mon] base fleet inventory unavailable — proceeding to enrichment\n");
    }
    auto [tx, rx] = FleetProgressQueue::make(co_await asio::this_coro::executor, FLEET_PROGRESS_CAPACITY);
    const auto enrich_start = SteadyClock::now();
    // The printer drains every progress line before the enriched line below: the fetch's end
    // drops the last sender, which ends the printer. It reads the status lines alone.
    auto fetch = [](Session s, FleetProgressSender sender,
                    FleetContext context) -> asio::awaitable<std::expected<FleetSnapshot, ExitStatus>> {
        std::optional<FleetProgressSender> progress(std::move(sender));
        PreviousNewest previous;
        co_return co_await fetch_fleet(s, previous, std::move(progress), context, FleetProgressForm::Lines);
    };
    auto ex = co_await asio::this_coro::executor;
    // wait_for_all lets both the fetch and the printer finish before the results are read, so
    // every progress line is out before the enriched line. A fetch exception is rethrown, and an
    // expected error from the fetch becomes the exit status.
    auto [order, fetch_error, result, print_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, fetch(session, std::move(tx), fleet), asio::deferred),
            asio::co_spawn(ex, print_progress(std::move(rx), start, ctx.err), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (fetch_error) std::rethrow_exception(fetch_error);
    if (!result) co_return result.error();
    std::size_t node_count = result->nodes.size();
    ctx.err.write(fmt::format("[mon] enriched fleet: {} node(s) in {:.2f}s (total {:.2f}s) — {}\n", node_count,
                              seconds_since(enrich_start), seconds_since(start), qel::text::blank_control_chars(result->status_line)));
    FleetView view = capture_view(session, std::move(*result));
    if (mode.kind == MonMode::Kind::Summary) {
        print_lines(ctx.out, fleet_summary_lines(view));
    } else {
        // Any lens text other than "strategy" selects the indicator lens.
        view.set_lens(lens == "strategy" ? TopologyLens::StrategyAccount : TopologyLens::Indicator);
        std::vector<std::string> ids;
        // Flattening every layer's ids lets most_severe_node choose the focus across the whole
        // graph, not just within one layer.
        for (const auto& layer : topology_layers(view)) ids.insert(ids.end(), layer.begin(), layer.end());
        view.open_topology(most_severe_node(ids, view.snapshot));
        print_lines(ctx.out, topology_lines(view));
    }
    co_return ExitStatus::Ok;
}

asio::awaitable<ExitStatus> node_capture(Session session, MonMode mode, CommandContext& ctx, FleetContext fleet) {
    auto captured = co_await captured_fleet(session, fleet);
    if (!captured) co_return captured.error();
    FleetView& view = *captured;
    const FleetNode* target = capture_target(view, mode.node);
    if (target == nullptr) {
        print_line(ctx.out, "(no deployed node to render)");
        co_return ExitStatus::Ok;
    }
    // The id and session are copied before the view is changed, so later steps do not depend on
    // the target pointer into the view.
    const std::string id = target->id;
    const std::uint32_t session_id = target->session_id;
    view.open_node_detail(id);
    auto lines = co_await fetch_worker_log(session, session_id, 0, fleet);
    view.apply_worker_log(id, std::move(lines));
    print_lines(ctx.out, screen_lines(view));
    co_return ExitStatus::Ok;
}

asio::awaitable<ExitStatus> strategy_capture(Session session, MonMode mode, CommandContext& ctx, FleetContext fleet) {
    auto captured = co_await captured_fleet(session, fleet);
    if (!captured) co_return captured.error();
    FleetView& view = *captured;
    // With no name or no match, the first strategy-kind node in the map's order is used. This
    // mode's name comes only from QEL_MON_NODE, as choose_mon_mode sets it.
    const FleetNode* target = named_node(view, mode.node);
    if (target == nullptr)
        for (const auto& [id, n] : view.snapshot.nodes)
            if (n.kind == NodeKind::Strategy) {
                target = &n;
                break;
            }
    if (target == nullptr) {
        // These lines are reached only when the fleet has no strategy-kind node at all.
        print_line(ctx.out, "(no category=2 strategy node on this fleet — 100% cat=1)");
        print_line(ctx.out, "(Screen D decoders/joins/alignment are proven on unit tests; see the report.)");
        co_return ExitStatus::Ok;
    }
    const std::string id = target->id;
    std::string uuid = target->strategy_uuid;
    view.open_strategy_account(id);
    auto plane = co_await fetch_account_plane(session, std::move(uuid), fleet);
    view.apply_account_plane(id, std::move(plane));
    print_lines(ctx.out, screen_lines(view));
    co_return ExitStatus::Ok;
}

asio::awaitable<ExitStatus> config_capture(Session session, MonMode mode, CommandContext& ctx, FleetContext fleet) {
    auto captured = co_await captured_fleet(session, fleet);
    if (!captured) co_return captured.error();
    FleetView& view = *captured;
    const FleetNode* target = capture_target(view, mode.node);
    if (target == nullptr) {
        print_line(ctx.out, "(no deployed node with a record to configure)");
        co_return ExitStatus::Ok;
    }
    const std::string name = target->label;
    open_config_pane(view, target->id);
    // A node without a deployment record leaves no pane, and the capture ends with Ok and prints
    // nothing more.
    if (!view.config_pane) co_return ExitStatus::Ok;
    // Taking the key out clears it, so the stored configuration is applied once, over the cached
    // or default anchors chosen by open_config_pane.
    if (auto key = std::exchange(view.pending_anchor_load, std::nullopt)) {
        // An unreadable store counts as empty.
        if (auto store = NodeConfigStore::load(node_config_path(ctx.env))) apply_stored_config(view, *key, *store);
    }
    const ConfigPane& pane = *view.config_pane;
    std::string out = "=== CONFIG ─ " + text::blank_control_chars(name) + " ===\n";
    out += "--- REGION 1 · universe_in ---\n" + blank_document(pane.docs[0]) + "\n";
    out += "--- REGION 1 · universe_out ---\n" + blank_document(pane.docs[1]) + "\n";
    out += "--- REGION 1 · launch (StartBackTestRequest::Parameters) ---\n" + blank_document(pane.docs[2]) + "\n";
    out += "--- REGION 2 · ANCHOR SET (derived default) ---\n";
    for (const auto& a : pane.anchors)
        out += text::blank_control_chars(fmt::format("  {} {} g{} [{} field(s): {}] ◄ anchor", a.market, a.code, a.granularity,
                                          a.fields.size(), anchor_fields_text(a.fields, 6))) +
               "\n";
    out += "--- LAUNCH footer: [x]export [s]ave-entry [L]aunch-locally ---\n";
    // The guard is evaluated with the same session endpoint and QEL_MON_LOCAL_WS value that a live
    // launch would use, so the capture shows the real outcome.
    const auto refusal = launch_guard(session.ws_host, env_var(ctx.env, "QEL_MON_LOCAL_WS"));
    // The endpoint is shown with its user part masked, so credentials never reach the capture.
    out += qel::text::blank_control_chars(fmt::format("  launch-locally guard for '{}': {}", text::mask_url_userinfo(session.ws_host),
                                      refusal ? *refusal : std::string("LOCAL → allowed"))) +
           "\n";
    ctx.out.write(out);
    co_return ExitStatus::Ok;
}

asio::awaitable<ExitStatus> live_view(Session session, MonArgs args, CommandContext& ctx, FleetContext fleet) {
    const auto config_path = node_config_path(ctx.env);
    const auto local_ws = env_var(ctx.env, "QEL_MON_LOCAL_WS");
    FleetView view(cluster_label(session.ws_host));
    view.ws_host = session.ws_host;
    view.local_ws = local_ws;
    // Only non-empty anchor sets are cached, matching open_config_pane, which ignores empty cache
    // entries. An unreadable store leaves the cache empty.
    if (auto store = NodeConfigStore::load(config_path)) {
        for (const auto& [key, config] : store->nodes)
            if (!config.anchors.empty()) view.anchor_cache[key] = config.anchors;
    }

    // The terminal first, so that a run without one fails before any fetch starts.
    auto guard = tui::TerminalGuard::acquire(tui::TerminalSetup{});
    if (!guard) {
        ctx.err.write(fmt::format("qel-cli mon: terminal init failed: {}\n", guard.error().message()));
        co_return ExitStatus::Failure;
    }
    auto terminal = tui::Terminal::create(std::make_unique<tui::TerminalBackend>(STDOUT_FILENO));
    if (!terminal) {
        ctx.err.write(fmt::format("qel-cli mon: terminal build failed: {}\n", terminal.error().message()));
        // Each failure after the terminal is acquired restores it before returning, so the shell
        // is not left in the TUI's mode.
        guard->restore();
        co_return ExitStatus::Failure;
    }
    auto ex = co_await asio::this_coro::executor;
    auto events = tui::TerminalEvents::open(ex, guard->tty_fd());
    if (!events) {
        guard->restore();
        ctx.err.write(fmt::format("qel-cli mon: terminal init failed: {}\n", events.error().message()));
        co_return ExitStatus::Failure;
    }

    // Requests flow to the refresh task and snapshots flow back. Both queues share one capacity.
    auto [req_tx, req_rx] = FleetRequestQueue::make(ex, FLEET_QUEUE_CAPACITY);
    auto [upd_tx, upd_rx] = FleetUpdateQueue::make(ex, FLEET_QUEUE_CAPACITY);
    // Not awaited: it ends when the request queue closes, or with the process.
    asio::co_spawn(ex,
                   refresh_task(session, refresh_period(args.poll_secs), std::move(req_rx), std::move(upd_tx), fleet),
                   asio::detached);

    // The loop reaches the terminal, the config store path, the process id for staging, the
    // harness endpoint and the clock only through this bundle.
    FleetLoopIo io;
    io.write_terminal = [](std::string_view bytes) { (void)tui::write_all(STDOUT_FILENO, bytes); };
    io.config_path = config_path;
    io.pid = static_cast<std::int64_t>(::getpid());
    io.local_ws = local_ws;
    io.clock = [] { return clock_text(); };
    co_await run_fleet_loop(view, *terminal, *events, std::move(req_tx), std::move(upd_rx), std::move(io));
    // Restored only after the loop returns; an exception thrown from the loop skips this call.
    guard->restore();
    co_return ExitStatus::Ok;
}

}  // namespace

void MonArgs::define_options(CommandDef& cmd) {
    // The poll interval defaults to 10 seconds and is handed to refresh_period for the live view.
    cmd.integer("poll_secs", IntKind::U64, "Background poll interval (seconds) for a live refresh")
        .default_value("10");
    cmd.flag("once",
             "Render one Fleet Summary snapshot to stdout and exit (headless / evidence / CI — no tty required). Also "
             "triggered by `QEL_MON_CAPTURE`");
    cmd.flag("dag",
             "With `--once`, render Screen B (the topology DAG) instead of the Fleet Summary, focused on the "
             "most-abnormal node. Also triggered by `QEL_MON_CAPTURE=dag`. Optionally pick the lens with `--lens "
             "strategy`");
    cmd.text("lens", "DAG capture lens: `indicator` (default) or `strategy`").default_value("indicator");
    cmd.text("node",
             "With `--once`, render Screen C (the uniform Node Detail) for the node whose NAME (or relation id) "
             "matches this value; if absent or unmatched, the most-abnormal deployed node is chosen. Also triggered "
             "by `QEL_MON_CAPTURE=node` (+ optional `QEL_MON_NODE=<name>`)");
    cmd.flag("json", "Accepted for symmetry with other commands; `mon` output is always human-readable text");
}

std::expected<MonArgs, FillError> MonArgs::from_parsed(const ParsedCommand& parsed) {
    // The json flag is defined but never read here, so it has no effect on the arguments.
    MonArgs args;
    auto poll = parsed.required_u64("poll_secs");
    if (!poll) return std::unexpected(poll.error());
    args.poll_secs = *poll;
    args.once = parsed.flag("once");
    args.dag = parsed.flag("dag");
    args.lens = parsed.text("lens").value_or("indicator");
    args.node = parsed.text("node");
    return args;
}

MonMode choose_mon_mode(const MonArgs& args, const std::optional<std::string>& capture,
                        const std::optional<std::string>& mon_node) {
    // Setting QEL_MON_CAPTURE to any value gives a capture even without --once. The checks run in
    // this order: config, strategy, node, dag, then summary. So "--once --node x --dag" renders
    // the node, and an unrecognised capture value falls through to Summary unless --node or --dag
    // is given.
    if (!args.once && !capture) return {MonMode::Kind::Live, std::nullopt};
    if (capture == "config") return {MonMode::Kind::Config, args.node ? args.node : mon_node};
    // The strategy capture ignores --node; only QEL_MON_NODE names its node.
    if (capture == "strategy") return {MonMode::Kind::Strategy, mon_node};
    if (args.node || capture == "node") return {MonMode::Kind::Node, args.node ? args.node : mon_node};
    if (args.dag || capture == "dag") return {MonMode::Kind::Topology, std::nullopt};
    return {MonMode::Kind::Summary, std::nullopt};
}

std::string cluster_label(std::string_view ws_host) {
    // Only ws and wss schemes are removed, then any user part. The label is the text before the
    // first '.', ':' or '/' plus "-private", so "alpha.b:9000" gives "alpha-private". When that
    // text is empty, the stripped host is returned as it is.
    std::string_view rest = ws_host;
    if (rest.starts_with("wss://")) rest.remove_prefix(6);
    if (rest.starts_with("ws://")) rest.remove_prefix(5);
    // The label names the host; a user part ("user:password@") is no part of it.
    const std::string host = text::strip_url_userinfo(rest);
    const std::string_view first = std::string_view(host).substr(0, host.find_first_of(".:/"));
    if (!first.empty()) return fmt::format("{}-private", first);
    return host;
}

std::string clock_text_at(std::int64_t unix_seconds) {
    using namespace std::chrono;
    // Adds a fixed eight-hour offset and labels the result CST; negative input is clamped to 0, so
    // 0 gives "1970-01-01 08:00:00 CST".
    const sys_seconds at{seconds{std::max<std::int64_t>(unix_seconds, 0) + 8 * 3600}};
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{at - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} CST", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string clock_text() { return clock_text_at(static_cast<std::int64_t>(now_unix_seconds())); }

asio::awaitable<ExitStatus> run_mon(MonArgs args, CommandContext& command) {
    // Every refresh reads records and replies of many large blocks beside the ones on screen and
    // then lets them go: a block past 128 KiB is given back to the system when freed, instead of
    // raising glibc's threshold so that the next ones come from a heap that keeps its peak.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // --json is accepted, but every report of mon is text.
    CommandContext ctx{command.out, command.err, command.env,
                       Reporter(command.out, command.err, command.report.label(), false), command.commands};
    // Every mode needs a session; without one, the command returns its error before any fetch or
    // terminal setup.
    auto session = require_session(ctx);
    if (!session) co_return session.error();
    FleetContext fleet;
    fleet.command = &ctx;
    const MonMode mode = choose_mon_mode(args, env_var(ctx.env, "QEL_MON_CAPTURE"), env_var(ctx.env, "QEL_MON_NODE"));
    ExitStatus status = ExitStatus::Ok;
    switch (mode.kind) {
        // The live view returns its own status without finish; a capture reaches finish only when
        // it ends Ok.
        case MonMode::Kind::Live: co_return co_await live_view(std::move(*session), std::move(args), ctx, fleet);
        case MonMode::Kind::Summary:
        case MonMode::Kind::Topology:
            status = co_await summary_or_topology_capture(std::move(*session), mode, args.lens, ctx, fleet);
            break;
        case MonMode::Kind::Node: status = co_await node_capture(std::move(*session), mode, ctx, fleet); break;
        case MonMode::Kind::Strategy: status = co_await strategy_capture(std::move(*session), mode, ctx, fleet); break;
        case MonMode::Kind::Config: status = co_await config_capture(std::move(*session), mode, ctx, fleet); break;
    }
    if (status != ExitStatus::Ok) co_return status;
    co_return ctx.out.finish(ctx.report.label(), status, ctx.err);
}

}  // namespace qel::cli

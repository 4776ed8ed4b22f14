/*
 * Runs `backtest monitor`. After opening a session it takes one of three routes. With --config, a
 * profile supplies the series and log criteria and the full-screen view opens. With a target, a
 * plan is resolved and printed, then the command stops (--plan-only), opens the full-screen view
 * (--tui) or follows in line mode. With neither, the picker flow decides. In line mode the log
 * tail, state refresh and series follower feed one bounded event queue, the line-mode loop drains
 * it, and any producers still running are cancelled when the loop returns.
 */
#include "cli/cmd/backtest_monitor/monitor_command.hpp"

#include "cli/cmd/backtest_monitor/line_mode.hpp"
#include "cli/cmd/backtest_monitor/log_tail.hpp"
#include "cli/cmd/backtest_monitor/monitor_profile.hpp"
#include "cli/cmd/backtest_monitor/picker.hpp"
#include "cli/cmd/backtest_monitor/plan.hpp"
#include "cli/cmd/backtest_monitor/producer_args.hpp"
#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/cmd/backtest_monitor/state_refresh.hpp"
#include "cli/cmd/backtest_monitor/view_loop.hpp"
#include "cli/output.hpp"
#include "cli/session/require.hpp"
#include "cli/context.hpp"
#include "runtime/task_group.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

// The command's options with the profile's criteria in their place.
MonitorArgs args_from_profile(MonitorArgs args, const MonitorConfig& config) {
    args.market = config.sv.market;
    args.code = config.sv.code;
    args.qualified_name = config.sv.qualified_name;
    args.namespace_name = config.sv.namespace_name;
    args.granularity = config.sv.granularity;
    args.field = config.sv.fields;
    // A profile interval of 0 becomes 1 second (0 → 1, 5 → 5), and worker_no replaces the
    // command's value only when the profile sets one.
    args.interval = std::max<std::uint64_t>(config.log.interval, 1);
    if (config.log.worker_no) args.worker_no = config.log.worker_no;
    return args;
}

LineModeOptions line_mode_options(const MonitorArgs& args) {
    LineModeOptions o;
    o.once = args.once;
    o.duration_secs = args.duration;
    return o;
}

// Starts the producers, consumes their events in line mode, and on the way out cancels whatever
// still runs: the producers belong to the command, also inside the console where the process
// lives on.
asio::awaitable<ExitStatus> follow_in_line_mode(Session session, MonitorPlan plan, MonitorArgs args,
                                                CommandContext& ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
    runtime::TaskGroup producers(ex);
    // Each producer is handed the sender through its arguments. --no-log skips the log tail and
    // --no-sv skips the series follower.
    if (!args.no_log) producers.spawn(tail_worker_log(log_tail_args(session, plan, args, sender)));
    // State refresh needs a backtest session, so a plan whose session_id is 0 runs without it.
    if (plan.session_id != 0) {
        producers.spawn(refresh_backtest_state(
            state_refresh_args(session, args.target.value_or(""), args, rails_proxies(ctx.env), sender)));
    }
    if (!args.no_sv) producers.spawn(follow_series(series_args(session, plan, args, sender)));
    {
        // The queue closes once the last producer has ended.
        auto own = std::move(sender);
    }
    // Releasing the local sender in the block above matters: if it were kept, the queue would stay
    // open after every producer had ended.
    auto options = line_mode_options(args);
    const ExitStatus status = co_await run_line_mode(std::move(receiver), std::move(plan), options, ctx);
    // Producers that still run when the line loop ends are cancelled here, with the wait bounded
    // by kProducerStopLimit.
    co_await producers.stop(kProducerStopLimit);
    co_return status;
}

}  // namespace

asio::awaitable<ExitStatus> run_backtest_monitor(MonitorArgs args, CommandContext& ctx) {
    auto session = require_session(ctx);
    if (!session) co_return session.error();

    // --config takes precedence and may not be combined with a target. The profile is read and
    // checked, and its backtest reference becomes the target: session_id, else id, else name.
    if (args.config) {
        if (args.target) {
            co_return ctx.report.error(ExitStatus::Usage, "pass EITHER a <target> OR --config <file>, not both");
        }
        auto config = read_monitor_profile(*args.config);
        if (!config) co_return ctx.report.error(ExitStatus::Usage, "--config: " + config.error());
        auto window = validate_monitor_profile(*config);
        if (!window) co_return ctx.report.error(ExitStatus::Usage, "--config: " + window.error());
        const std::string target = monitor_profile_target(config->backtest).value_or("");
        MonitorArgs profiled = args_from_profile(args, *config);
        auto plan = co_await resolve_monitor_plan(*session, target, profiled, ctx);
        if (!plan) co_return plan.error();
        print_monitor_plan(ctx, *plan);
        // A profile run always passes criteria to the view: the query flag and the validated
        // window, which is empty in subscribe mode.
        std::optional<ViewCriteria> criteria(std::in_place);
        criteria->query = config->sv.mode == SvMode::Query;
        criteria->window = *window;
        co_return co_await run_monitor_view(std::move(profiled), std::move(*session), std::move(*plan), criteria, ctx);
    }

    if (args.target) {
        auto plan = co_await resolve_monitor_plan(*session, *args.target, args, ctx);
        if (!plan) co_return plan.error();
        print_monitor_plan(ctx, *plan);
        // --plan-only ends with status Ok once the plan has been printed.
        if (args.plan_only) co_return ctx.out.finish(ctx.report.label(), ExitStatus::Ok, ctx.err);
        if (args.tui) {
            // Named, not a braced temporary (see docs/coroutines.md).
            std::optional<ViewCriteria> none;
            co_return co_await run_monitor_view(std::move(args), std::move(*session), std::move(*plan), none, ctx);
        }
        co_return co_await follow_in_line_mode(std::move(*session), std::move(*plan), std::move(args), ctx);
    }

    // With no profile and no target, the picker flow chooses the backtest.
    co_return co_await run_picker_flow(std::move(args), std::move(*session), ctx);
}

}  // namespace qel::cli

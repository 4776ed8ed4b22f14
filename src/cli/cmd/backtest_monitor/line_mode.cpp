#include "cli/cmd/backtest_monitor/line_mode.hpp"

#include "cli/output.hpp"
#include "cli/clock.hpp"
#include "cli/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace qel::cli {

namespace asio = boost::asio;

namespace {

enum class Step { Continue, Finish };

// Prints one event; a Terminal event ends line mode with --once and is otherwise replaced by a note.
Step handle_event(const MonitorEvent& event, const MonitorPlan& plan, const LineModeOptions& options,
                  const CommandContext& ctx) {
    if (const auto* terminal = std::get_if<MonitorEvent::Terminal>(&event.value)) {
        if (options.once) return Step::Finish;
        print_monitor_event(ctx, notice_event(terminal_follow_notice(plan, terminal->back_test_state)));
        return Step::Continue;
    }
    print_monitor_event(ctx, event);
    // A reader that went away (`| head`) will take nothing more.
    return ctx.out.failed() ? Step::Finish : Step::Continue;
}

asio::awaitable<void> until_deadline(MonitorEventReceiver& events, const MonitorPlan& plan,
                                     const LineModeOptions& options, const CommandContext& ctx) {
    const auto deadline = saturating_deadline(std::chrono::steady_clock::now(), clamp_seconds(options.duration_secs));
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = co_await events.recv_until(deadline);
        if (!event) co_return;  // time is up, or every producer has ended
        if (handle_event(*event, plan, options, ctx) == Step::Finish) co_return;
    }
}

// Without a budget line mode ends only on Ctrl-C (or --once): the signal is watched for exactly
// as long as this loop runs, and keeps its default action before and after.
asio::awaitable<void> until_interrupted(MonitorEventReceiver& events, const MonitorPlan& plan,
                                        const LineModeOptions& options, const CommandContext& ctx) {
    asio::signal_set interrupt(co_await asio::this_coro::executor, SIGINT);
    bool queue_open = true;
    bool interrupted = false;
    while (!interrupted) {
        if (!queue_open) {
            auto [ec, signal] = co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
            interrupted = !ec;
            continue;
        }
        auto [order, event, signal_ec, signal] =
            co_await asio::experimental::make_parallel_group(events.async_recv(asio::deferred),
                                                             interrupt.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        interrupted = !signal_ec;
        if (event) {
            // Both ready: the event is printed first or dropped, at random.
            if (interrupted && coin_flip()) break;
            if (handle_event(*event, plan, options, ctx) == Step::Finish) co_return;
        } else if (event.error() == runtime::QueueError::closed) {
            queue_open = false;
        }
    }
    if (!ctx.report.json()) ctx.err.write("# interrupted (ctrl-c)\n");
}

}  // namespace

asio::awaitable<ExitStatus> run_line_mode(MonitorEventReceiver events, MonitorPlan plan, LineModeOptions options,
                                          CommandContext& ctx) {
    if (!ctx.report.json()) ctx.out.write("# ts\tsrc\tpayload\n");
    if (options.duration_secs > 0) {
        co_await until_deadline(events, plan, options, ctx);
    } else {
        co_await until_interrupted(events, plan, options, ctx);
    }
    co_return ctx.out.finish(ctx.report.label(), ExitStatus::Ok, ctx.err);
}

}  // namespace qel::cli

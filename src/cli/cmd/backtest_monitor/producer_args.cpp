/*
 * Fills the argument records of the log tail, state refresh and series follower from the session,
 * the plan and the command options, raising each period to a floor so that --interval 0 still
 * gives a period of at least one second.
 */
#include "cli/cmd/backtest_monitor/producer_args.hpp"

#include <algorithm>

namespace qel::cli {

LogTailArgs log_tail_args(const Session& session, const MonitorPlan& plan, const MonitorArgs& args,
                          MonitorEventSender sender) {
    LogTailArgs a(std::move(sender));
    a.session = session;
    a.plan = plan;
    a.log_name = args.log_name;
    // --interval 0 becomes 1; larger values pass through.
    a.interval_secs = std::max<std::uint64_t>(args.interval, 1);
    a.lines = args.lines;
    a.no_stream = args.no_stream;
    a.once = args.once;
    return a;
}

StateRefreshArgs state_refresh_args(const Session& session, std::string key, const MonitorArgs& args,
                                    protocol::ProxySettings proxies, MonitorEventSender sender) {
    StateRefreshArgs a(std::move(sender));
    a.session = session;
    a.proxies = std::move(proxies);
    a.backtest_key = std::move(key);
    // The refresh period has a floor of 5: --interval 2 gives 5, and --interval 30 gives 30.
    a.period_secs = std::max<std::uint64_t>(args.interval, 5);
    return a;
}

SeriesFollowerArgs series_args(const Session& session, const MonitorPlan& plan, const MonitorArgs& args,
                               MonitorEventSender sender) {
    SeriesFollowerArgs a(std::move(sender));
    a.session = session;
    a.plan = plan;
    // --field is passed as given; the follower uses plan.fields whenever this list is empty.
    a.field_override = args.field;
    a.interval_secs = std::max<std::uint64_t>(args.interval, 1);
    a.force_poll = args.force_poll;
    return a;
}

}  // namespace qel::cli

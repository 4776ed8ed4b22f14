#pragma once
// The argument records of the three producers as the command's options fill them, shared by line
// mode and the full-screen view.

#include "cli/cmd/backtest_monitor/log_tail.hpp"
#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/cmd/backtest_monitor/state_refresh.hpp"

#include <string>

namespace qel::cli {

LogTailArgs log_tail_args(const Session& session, const MonitorPlan& plan, const MonitorArgs& args,
                          MonitorEventSender sender);
// `key`: the catalogue key the refresh looks the backtest up by; `proxies`: the command's.
StateRefreshArgs state_refresh_args(const Session& session, std::string key, const MonitorArgs& args,
                                    protocol::ProxySettings proxies, MonitorEventSender sender);
SeriesFollowerArgs series_args(const Session& session, const MonitorPlan& plan, const MonitorArgs& args,
                               MonitorEventSender sender);

}  // namespace qel::cli

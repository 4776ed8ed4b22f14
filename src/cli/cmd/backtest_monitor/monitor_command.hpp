#pragma once
// `backtest monitor`: resolves which backtest, output series and worker log to follow, prints
// the plan, and follows them as one stream of lines or JSON envelopes (line mode).

#include "cli/cmd/backtest_monitor/args.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

namespace qel::cli {

struct CommandContext;

boost::asio::awaitable<ExitStatus> run_backtest_monitor(MonitorArgs args, CommandContext& ctx);

}  // namespace qel::cli

/*
 * Opens the fleet connection, builds the Rails client and reports failures for a fleet context.
 * When the context carries no command, each call falls back to its own QuietCommand, built inside
 * that call.
 */
#include "cli/cmd/mon/fleet_read.hpp"

#include "cli/cmd/mon/fleet.hpp"
#include "cli/context.hpp"
#include "cli/session/connect.hpp"
#include "cli/session/require.hpp"

namespace qel::cli {

namespace {

// Stands in for the command when there is none (a test): reports go to the process's standard
// error under "mon".
struct QuietCommand {
    // Declared before ctx, so it is already constructed when ctx's initializer names it.
    Environment none;
    CommandContext ctx{Sink::process_stdout(), Sink::process_stderr(), none,
                       Reporter(Sink::process_stdout(), Sink::process_stderr(), "mon", false), {}};
};

}  // namespace

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_fleet(const Session& session,
                                                                                 const FleetContext& context) {
    client::ClientOptions options;
    options.match_reply_seq = true;
    if (context.command != nullptr) co_return co_await connect_ws(*context.command, session, options);
    // The fallback is a local of the coroutine frame, so it outlives the co_await that uses it.
    const QuietCommand quiet;
    co_return co_await connect_ws(quiet.ctx, session, options);
}

std::expected<protocol::RailsClient, ExitStatus> fleet_rails_client(const Session& session,
                                                                   const FleetContext& context) {
    if (context.command != nullptr) return build_rails_client(*context.command, session);
    const QuietCommand quiet;
    return build_rails_client(quiet.ctx, session);
}

ExitStatus report_fleet_failure(const FleetContext& context, std::string_view message) {
    if (context.command != nullptr) return context.command->report.error(ExitStatus::Failure, message);
    const QuietCommand quiet;
    return quiet.ctx.report.error(ExitStatus::Failure, message);
}

}  // namespace qel::cli

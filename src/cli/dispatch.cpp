/*
 * Unwraps the Command's variant and calls the handler for the argument type it holds. Coroutine
 * handlers are awaited, and plain handlers' statuses are returned directly. Every branch moves its
 * arguments into the handler, except logout and whoami, which receive only their json flag. mon
 * alone receives a context, built here from the process.
 */
#include "cli/dispatch.hpp"

#include "cli/context.hpp"

#include <type_traits>

namespace qel::cli {

boost::asio::awaitable<ExitStatus> dispatch_command(Command command) {
    // Every branch of the lambda returns the same awaitable type, so visit yields a single
    // awaitable that is awaited once.
    co_return co_await std::visit(
        [](auto&& args) -> boost::asio::awaitable<ExitStatus> {
            using T = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<T, LoginArgs>) {
                co_return co_await run_login(std::move(args));
            } else if constexpr (std::is_same_v<T, LogoutArgs>) {
                // Synchronous handlers return their status directly; there is nothing to await.
                co_return run_logout(args.json);
            } else if constexpr (std::is_same_v<T, SetTokenArgs>) {
                co_return co_await run_set_token(std::move(args));
            } else if constexpr (std::is_same_v<T, ShareLoginArgs>) {
                co_return co_await run_share_login(std::move(args));
            } else if constexpr (std::is_same_v<T, SessionArgs>) {
                co_return run_session(std::move(args));
            } else if constexpr (std::is_same_v<T, WhoamiArgs>) {
                co_return run_whoami(args.json);
            } else if constexpr (std::is_same_v<T, PingArgs>) {
                co_return co_await run_ping(std::move(args));
            } else if constexpr (std::is_same_v<T, SchemaArgs>) {
                co_return co_await run_schema(std::move(args));
            } else if constexpr (std::is_same_v<T, UniverseArgs>) {
                co_return co_await run_universe(std::move(args));
            } else if constexpr (std::is_same_v<T, QueryArgs>) {
                co_return co_await run_query(std::move(args));
            } else if constexpr (std::is_same_v<T, ProfileArgs>) {
                co_return co_await run_profile(std::move(args));
            } else if constexpr (std::is_same_v<T, StrategyArgs>) {
                co_return co_await run_strategy(std::move(args));
            } else if constexpr (std::is_same_v<T, BacktestArgs>) {
                co_return co_await run_backtest(std::move(args));
            } else if constexpr (std::is_same_v<T, RailsArgs>) {
                co_return co_await run_rails(std::move(args));
            } else if constexpr (std::is_same_v<T, DiagnoseArgs>) {
                co_return co_await run_diagnose(std::move(args));
            } else if constexpr (std::is_same_v<T, ConsoleArgs>) {
                co_return co_await run_console(std::move(args));
            } else if constexpr (std::is_same_v<T, SubscribeArgs>) {
                co_return co_await run_subscribe(std::move(args));
            } else if constexpr (std::is_same_v<T, MonArgs>) {
                // Until the table of commands builds the context: the process's.
                const Environment env = Environment::from_process();
                // The label is fixed to "mon", JSON is off, and the command table is empty.
                CommandContext ctx{Sink::process_stdout(), Sink::process_stderr(), env,
                                   Reporter(Sink::process_stdout(), Sink::process_stderr(), "mon", false), {}};
                // env and ctx are locals of this coroutine frame, so the references in ctx stay
                // valid across the co_await.
                co_return co_await run_mon(std::move(args), ctx);
            }
        },
        std::move(command.args));
}

}  // namespace qel::cli

#pragma once
// The table of commands: one row a command, in help order. The top-level grammar, the filling of
// a parsed line, dispatch, and the console's words and its `help` all come from it. Adding a
// command is its file (or folder) and one row in command_table.cpp.

#include "cli/cmdline.hpp"
#include "cli/context.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::cli {

// A command filled from its parse and bound to its handler; called once, with the context.
using BoundCommand = std::move_only_function<boost::asio::awaitable<ExitStatus>(CommandContext&)>;
// A console background job: the same, and the count the job listing shows while the job runs.
using BoundJob =
    std::move_only_function<boost::asio::awaitable<ExitStatus>(CommandContext&, std::shared_ptr<std::uint32_t>)>;

enum class ConsoleUse { No, Yes, YesAndBackground };

struct CommandRow {
    std::string_view word;
    std::string_view help;
    std::string_view long_help;  // empty: the short help serves both
    void (*define)(CommandDef&);
    // Fills the record from the command's parse and binds it; the error is shown as a parse error.
    std::expected<BoundCommand, FillError> (*bind)(const ParsedCommand&);
    // Set for the rows `bg` may run.
    std::expected<BoundJob, FillError> (*bind_job)(const ParsedCommand&);
    ConsoleUse console;
};

// A handler named as a type, so that a row can name it as a template argument.
#define QEL_HANDLER(fn)                                                                               \
    decltype([](auto&&... a) -> decltype(fn(std::forward<decltype(a)>(a)...)) {                      \
        return fn(std::forward<decltype(a)>(a)...);                                                  \
    })

namespace detail {

// Calls a handler written as `run(Args, CommandContext&)`, awaitable or plain.
template <class Handler, class Args>
boost::asio::awaitable<ExitStatus> call_handler(Args args, CommandContext& ctx) {
    static_assert(std::invocable<Handler, Args, CommandContext&>, "a handler takes (Args, CommandContext&)");
    Handler run;
    if constexpr (std::same_as<std::invoke_result_t<Handler, Args, CommandContext&>, ExitStatus>) {
        co_return run(std::move(args), ctx);
    } else {
        co_return co_await run(std::move(args), ctx);
    }
}

// The same for a background job, which also takes the count its listing shows.
template <class Handler, class Args>
boost::asio::awaitable<ExitStatus> call_job(Args args, CommandContext& ctx, std::shared_ptr<std::uint32_t> count) {
    Handler run;
    co_return co_await run(std::move(args), ctx, std::move(count));
}

template <class Args, class Handler>
std::expected<BoundCommand, FillError> bind(const ParsedCommand& parsed) {
    auto record = Args::from_parsed(parsed);
    if (!record) return std::unexpected(record.error());
    // Not a coroutine: the record moves into the handler's frame when it is called.
    return BoundCommand([args = std::move(*record)](CommandContext& ctx) mutable {
        return call_handler<Handler>(std::move(args), ctx);
    });
}

template <class Args, class Handler>
std::expected<BoundJob, FillError> bind_job(const ParsedCommand& parsed) {
    auto record = Args::from_parsed(parsed);
    if (!record) return std::unexpected(record.error());
    return BoundJob([args = std::move(*record)](CommandContext& ctx, std::shared_ptr<std::uint32_t> count) mutable {
        return call_job<Handler>(std::move(args), ctx, std::move(count));
    });
}

}  // namespace detail

// The row of a command whose record is `Args` and whose handler is `Handler` (QEL_HANDLER(run_x));
// `console` is No or Yes.
template <class Args, class Handler>
constexpr CommandRow command_row(std::string_view word, std::string_view help, std::string_view long_help = {},
                                 ConsoleUse console = ConsoleUse::No) {
    return CommandRow{word, help, long_help, &Args::define_options, &detail::bind<Args, Handler>, nullptr, console};
}

// The row of a command the console runs and `bg` may run as a job.
template <class Args, class Handler>
constexpr CommandRow background_row(std::string_view word, std::string_view help, std::string_view long_help = {}) {
    CommandRow row = command_row<Args, Handler>(word, help, long_help, ConsoleUse::YesAndBackground);
    row.bind_job = &detail::bind_job<Args, Handler>;
    return row;
}

std::span<const CommandRow> command_table();
const CommandRow* find_command(std::span<const CommandRow> commands, std::string_view word);

// Adds the rows, in order, as subcommands of `root`.
void define_subcommands(CommandDef& root, std::span<const CommandRow> commands);

// A parsed line, filled and bound, with what the reporter needs: the command words as its label
// ("query by-code") and the leaf command's --json.
struct FilledCommand {
    std::string log_level = "warn";
    std::string label;
    bool json = false;
    BoundCommand command;
};

// The command words of a parsed line ("query by-code").
std::string command_label(const ParsedCommand& root);
// Whether the deepest chosen command was given --json.
bool leaf_json(const ParsedCommand& root);

// Fills the chosen row's record from a parse whose root holds the rows as subcommands.
std::expected<FilledCommand, FillError> fill_command(const ParsedCommand& root, std::span<const CommandRow> commands);

struct Cli {
    static inline const std::vector<std::string> kLogLevels = {"off", "error", "warn", "info", "debug", "trace"};

    // The complete command definition; `long_help` selects the long texts shown by `--help`.
    static std::unique_ptr<Grammar> define_command(bool long_help, std::span<const CommandRow> commands = command_table());
    static std::expected<FilledCommand, FillError> from_parsed(const ParsedCommand& root,
                                                               std::span<const CommandRow> commands = command_table());
};

}  // namespace qel::cli

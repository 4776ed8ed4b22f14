#pragma once
// `subscribe`: follows one realtime series, printing every row of every pushed data frame as it
// arrives, until a frame limit, a wall-clock budget or the end of the connection.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace qel::cli {

struct CommandContext;

struct SubscribeArgs {
    std::string market_code;
    std::vector<std::string> field;
    std::string qualified_name = "SampleQuote";
    std::uint32_t granularity = 0;  // 0: realtime ticks
    std::string namespace_name = "global";
    std::uint32_t limit = 0;     // decoded push frames; 0: unbounded
    std::uint64_t timeout = 30;  // seconds; 0: unbounded

    static void define_options(CommandDef& cmd);
    static std::expected<SubscribeArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

// Runs the stream. `push_count`, when given, follows the count of decoded push frames (what
// --limit counts) so that a console job listing can show it while the stream runs.
//
// The task suspends only while it waits on the connection; cancelled there (a console job being
// killed), it returns Failure at once, printing nothing and sending no unsubscribe.
boost::asio::awaitable<ExitStatus> run_subscribe(SubscribeArgs args, CommandContext& ctx,
                                                 std::shared_ptr<std::uint32_t> push_count = nullptr);

}  // namespace qel::cli

#pragma once
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

namespace qel::cli {

// A command's context made from the process: its standard output and error, its environment as it
// is now, and the reporter of the command's words and --json.
struct ProcessContext {
    explicit ProcessContext(const Command& command);
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

    Environment env;
    CommandContext ctx;
};

// Runs the chosen command's handler and returns its status unchanged; prints nothing itself.
boost::asio::awaitable<ExitStatus> dispatch_command(Command command);

}  // namespace qel::cli

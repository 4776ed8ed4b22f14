#pragma once
#include "cli/command.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

namespace qel::cli {

// Runs the chosen command's handler and returns its status unchanged; prints nothing itself.
boost::asio::awaitable<ExitStatus> dispatch_command(Command command);

}  // namespace qel::cli

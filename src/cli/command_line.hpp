#pragma once
// One command line run with a context: parsed with the table's grammar, help, version and usage
// texts written to the sinks, the chosen command filled and run, and the output sink finished.
// main runs the process's line through it; tests run theirs with capturing sinks.

#include "cli/command_table.hpp"
#include "cli/context.hpp"
#include "cli/exit_status.hpp"
#include "cli/output.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <vector>

namespace qel::cli {

// `words` are the words after the program name. Returns the status the process exits with: the
// command's, 0 for help and version, 2 for help shown as an error and for usage errors, and 1
// when the output sink failed (reported on `err`) after a command that succeeded.
boost::asio::awaitable<ExitStatus> run_command_line(std::vector<std::string> words, Sink& out, Sink& err,
                                                    const Environment& env,
                                                    std::span<const CommandRow> commands = command_table());

}  // namespace qel::cli

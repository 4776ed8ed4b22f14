#pragma once
// Output is whole or the command fails: the last step of a command that printed its result.

#include "cli/exit_status.hpp"

#include <string_view>

namespace qel::cli {

// Flushes standard output. When that or any earlier write to it failed (reader gone, disk full
// behind a redirect), says so on standard error under `label` and returns Failure; otherwise
// returns `status` unchanged. The report never goes to standard output, which is what failed.
ExitStatus check_stdout(std::string_view label, ExitStatus status);

}  // namespace qel::cli

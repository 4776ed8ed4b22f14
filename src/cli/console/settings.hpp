#pragma once
// The console's built-in words for its settings and its screen: help, clear, set, unset, show.
// Each takes the state and the words after the built-in word.

#include "cli/console/state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

ExitStatus builtin_help(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_clear(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_set(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_unset(ConsoleState& state, const ConsoleArgsList& args);
ExitStatus builtin_show(ConsoleState& state, const ConsoleArgsList& args);

// The warning of a host override that differs from the host stored in the session file; none when
// the session cannot be read.
std::optional<std::string> cluster_mismatch_warning(const Environment& env, std::string_view key,
                                                    std::string_view value);

}  // namespace qel::cli

/*
 * Passes label and status straight to finish_stdout and returns its result.
 */
#include "cli/cmd/stdout_check.hpp"

#include "cli/output.hpp"

namespace qel::cli {

ExitStatus check_stdout(std::string_view label, ExitStatus status) { return finish_stdout(label, status); }

}  // namespace qel::cli

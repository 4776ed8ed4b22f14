#include "cli/cmd/stdout_check.hpp"

#include "cli/json_envelope.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qel::cli {

ExitStatus check_stdout(std::string_view label, ExitStatus status) {
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    const int error = errno;
    if (!flush_failed && !std::ferror(stdout)) return status;
    const char* reason = flush_failed && error != 0 ? std::strerror(error) : "write error";
    write_stderr(fmt::format("qel-cli {}: writing standard output failed: {}\n", label, reason));
    return ExitStatus::Failure;
}

}  // namespace qel::cli

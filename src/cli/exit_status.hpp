#pragma once
#include <cstdint>

namespace qel::cli {

// The result of every command handler and the process exit status.
enum class ExitStatus : std::uint8_t {
    Ok = 0,
    Failure = 1,
    AuthRequired = 2,
    Usage = 3,
    Refused = 4,
    Partial = 5,
};

inline int exit_code(ExitStatus s) { return static_cast<int>(s); }

}  // namespace qel::cli

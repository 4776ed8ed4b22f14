#pragma once
// In-process values of QEL_RAILS_HOST_OVERRIDE / QEL_WS_HOST_OVERRIDE, which `require_session`
// consults before the environment. The console fills them around one command: calling setenv while
// pool threads run is not safe with glibc.

#include <optional>
#include <string>

namespace qel::cli {

struct HostOverrideStore {
    std::optional<std::string> rails_host;
    std::optional<std::string> ws_host;
};

HostOverrideStore& host_override_store();

}  // namespace qel::cli

/*
 * Keeps one store per process, created on first call.
 */
#include "cli/session/host_overrides.hpp"

namespace qel::cli {

HostOverrideStore& host_override_store() {
    static HostOverrideStore store;
    return store;
}

}  // namespace qel::cli

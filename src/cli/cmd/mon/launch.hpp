#pragma once
// The configuration pane's documents and the local launch: the backtest start parameters derived
// from a node's deployment record, opening the pane, and the guard that lets a launch be staged
// only against a local endpoint. The monitor never starts anything itself.

#include "cli/cmd/mon/fleet.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

class FleetView;
struct PendingLaunch;

// The name common container runtimes give the host machine.
inline constexpr std::string_view kContainerHostAlias = "host.docker.internal";

Json record_int(const Json& record, std::string_view key);
Json record_scalar(const Json& record, std::string_view key);
Json record_doc(const Json& record, std::string_view name);
Json pane_doc(const Json& record, std::string_view name);
// Two-space pretty JSON.
std::string pretty(const Json& value);
// The StartBackTestRequest parameters of a deployment record, keys in their fixed order.
Json launch_parameters(const Json& record);

// Opens the configuration pane on a deployed node (a graph-only node only sets the status).
void open_config_pane(FleetView& view, const std::string& id);

// The host an endpoint names, lower-cased. The text is read as a URL (ws:// when it has no
// scheme); `userinfo` is set when it carries a user part, which never counts as local.
struct EndpointHost {
    std::string host;
    bool parsed = false;
    bool userinfo = false;
};
EndpointHost host_of(std::string_view endpoint);
// `local_ws`: the value of QEL_MON_LOCAL_WS, when set.
bool is_local_endpoint(std::string_view ws_host, const std::optional<std::string>& local_ws);
// None when local, else the refusal text.
std::optional<std::string> launch_guard(std::string_view ws_host, const std::optional<std::string>& local_ws);

// The pane's launch key: refuses, or queues the launch parameters for staging.
void launch_locally(FleetView& view);
// The main loop's staging of a queued launch: writes the parameters beside the working
// directory's other files, named by `pid`, and shows the command to run. Nothing is started.
void stage_launch(FleetView& view, const PendingLaunch& launch, std::int64_t pid,
                  const std::optional<std::string>& local_ws, const std::filesystem::path& work_dir);
// A word for a POSIX shell: as it is when made of safe characters, else single-quoted.
std::string shell_quote(std::string_view word);

}  // namespace qel::cli

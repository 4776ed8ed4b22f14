#pragma once
// The fleet monitor's refresh task: all network work of the live view in one background task. It
// refreshes the fleet on a timer and on request, fetches a node's worker log or a strategy's
// account plane on request, and hands every result to the main loop. The two sides share only
// two queues of 8 slots: requests (offered without waiting, dropped when full) and updates (sent
// with waiting).

#include "cli/cmd/mon/account_plane.hpp"
#include "cli/cmd/mon/fetch.hpp"
#include "cli/cmd/mon/fleet.hpp"
#include "cli/session/store.hpp"
#include "runtime/bounded_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qel::cli {

inline constexpr std::size_t FLEET_QUEUE_CAPACITY = 8;
inline constexpr std::string_view FETCH_FAILED_TEXT = "data-layer fetch failed (see stderr)";

// Loop -> refresh task.
struct FleetRefreshRequest {};
struct FleetWorkerLogRequest {
    std::string node_id;
    std::uint32_t session_id = 0;
    std::uint8_t stream = 0;  // 0 "stdout", 1 "stderr", 2 "log"
};
struct FleetAccountPlaneRequest {
    std::string node_id;
    std::string strategy_uuid;
};
using FleetRequest = std::variant<FleetRefreshRequest, FleetWorkerLogRequest, FleetAccountPlaneRequest>;

// Refresh task -> loop.
struct FleetSnapshotUpdate {
    FleetSnapshot snapshot;
};
struct FleetWorkerLogUpdate {
    std::string node_id;
    std::vector<std::string> lines;
};
struct FleetAccountPlaneUpdate {
    std::string node_id;
    AccountPlane plane;
};
struct FleetFetchErrorUpdate {
    std::string text;
};
using FleetUpdate = std::variant<FleetSnapshotUpdate, FleetWorkerLogUpdate, FleetAccountPlaneUpdate, FleetFetchErrorUpdate>;

using FleetRequestQueue = runtime::BoundedQueue<FleetRequest>;
using FleetUpdateQueue = runtime::BoundedQueue<FleetUpdate>;

// max(poll_secs, 2) seconds.
std::chrono::seconds refresh_period(std::uint64_t poll_secs);

// The first refresh at once, then one per period (ticks missed while a refresh runs are not made
// up) and one per Refresh request; ends when the request queue closes or the loop has gone.
boost::asio::awaitable<void> refresh_task(Session session, std::chrono::steady_clock::duration period,
                                          FleetRequestQueue::Receiver requests, FleetUpdateQueue::Sender updates,
                                          FleetContext context = {});

// One full refresh: the quick inventory snapshot, the progress snapshots, then the final snapshot
// (sent only after every progress snapshot) or a FetchError. Replaces previous_newest on success.
// False when the loop has gone.
boost::asio::awaitable<bool> refresh_fleet(const Session& session, PreviousNewest& previous_newest,
                                           FleetUpdateQueue::Sender& updates, const FleetContext& context = {});

// Sends every progress snapshot on as a Snapshot update, until either queue closes.
boost::asio::awaitable<void> forward_progress(FleetProgressReceiver progress, FleetUpdateQueue::Sender updates);

// The map node id -> newest_ms of every node with a freshness value.
PreviousNewest newest_of(const FleetSnapshot& snapshot);

}  // namespace qel::cli

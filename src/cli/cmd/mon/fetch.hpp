#pragma once
// The fleet fetch: the inventory, then every deployment enriched over a small pool of vantrel
// connections (relation graph, worker telemetry, output freshness), classified and laid out as a
// topology. The connection workers are futures polled together inside the calling task; they hand
// their results to the collector over a queue of 64 slots. Every call the fetch makes is a read.

#include "cli/cmd/mon/enrich.hpp"
#include "cli/cmd/mon/fleet.hpp"
#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"
#include "runtime/bounded_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace qel::cli {

using FleetProgressQueue = runtime::BoundedQueue<FleetSnapshot>;
using FleetProgressSender = FleetProgressQueue::Sender;
using FleetProgressReceiver = FleetProgressQueue::Receiver;
inline constexpr std::size_t FLEET_PROGRESS_CAPACITY = 8;

// What a progress receiver is sent while the results come in.
enum class FleetProgressForm : std::uint8_t {
    // Whole snapshots, each the one the progress pass builds from every result received so far.
    // A fleet of up to FLEET_PROGRESS_STEPS deployments gets one after every result; a larger one,
    // whose snapshots cost in proportion to its size, one after every (deployments /
    // FLEET_PROGRESS_STEPS) results or once a pause has gone by since the last one (at least
    // FLEET_PROGRESS_PAUSE, and FLEET_PROGRESS_PAUSE_FACTOR times what the last one took to make),
    // so that a refresh costs in proportion to the fleet. The last snapshot always shows every
    // result.
    Snapshots,
    // Snapshots that carry the status line alone, one after every result.
    Lines,
};
inline constexpr std::size_t FLEET_PROGRESS_STEPS = 32;
inline constexpr std::chrono::milliseconds FLEET_PROGRESS_PAUSE{100};
inline constexpr int FLEET_PROGRESS_PAUSE_FACTOR = 20;

// Deployment i goes to bucket i mod count; empty buckets are dropped.
std::vector<std::vector<std::size_t>> deal_buckets(std::size_t deployments, std::uint32_t count);

// The telemetry of a procs reply: number of processes, highest work_no, cpu and memory of worker 1.
WorkerTelemetry telemetry_of(const protocol::WsQueryBackTestProcsReply& reply);

// One connection worker's reads for one deployment: relation, telemetry, freshness.
boost::asio::awaitable<EnrichmentResult> enrich_deployment(client::WsClient& client, const DeploymentRecord& deployment,
                                                           std::int64_t now_ms, std::chrono::milliseconds read_timeout);

// The full snapshot, or the status of a failure already reported under "mon". With a progress
// sender, intermediate snapshots in the given form (the collector waits while the queue is full;
// a closed queue is ignored).
boost::asio::awaitable<std::expected<FleetSnapshot, ExitStatus>> fetch_fleet(
    const Session& session, const PreviousNewest& previous_newest, std::optional<FleetProgressSender> progress,
    const FleetContext& context = {}, FleetProgressForm form = FleetProgressForm::Snapshots);

}  // namespace qel::cli

/*
 * Runs the monitor's background network loop. refresh_task waits on the request queue until the
 * next timer tick, then either refreshes the fleet or serves a worker-log or account-plane
 * request, and posts each result to the update queue. refresh_fleet sends a quick inventory
 * snapshot, then runs the full fetch beside forward_progress, which relays progress snapshots, and
 * last sends the complete snapshot or an error text. PreviousNewest carries each node's newest_ms
 * from one successful refresh into the next fetch, and any rejected send on the update queue ends
 * the task.
 */
#include "cli/cmd/mon/refresh.hpp"

#include "cli/arith.hpp"
#include "cli/cmd/mon/fleet_read.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "cli/cmd/mon/worker_log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace qel::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// fetch_fleet owning the progress sender, so that the progress queue closes when it returns.
asio::awaitable<std::expected<FleetSnapshot, ExitStatus>> fetch_with_progress(const Session& session,
                                                                              const PreviousNewest& previous,
                                                                              FleetProgressSender progress,
                                                                              const FleetContext& context) {
    // fetch_fleet takes an optional sender; holding it here ties the sender's lifetime to this
    // call's frame.
    std::optional<FleetProgressSender> sender(std::move(progress));
    co_return co_await fetch_fleet(session, previous, std::move(sender), context);
}

}  // namespace

// Clamps the poll setting to at least 2 and at most 2^40 seconds: 0 and 1 give 2s, 30 gives 30s.
std::chrono::seconds refresh_period(std::uint64_t poll_secs) {
    return std::chrono::seconds(std::max<std::uint64_t>(std::min<std::uint64_t>(poll_secs, 1ULL << 40), 2));
}

// Nodes without a freshness value are left out, so the map holds no previous newest_ms for them.
PreviousNewest newest_of(const FleetSnapshot& snapshot) {
    PreviousNewest out;
    for (const auto& [id, node] : snapshot.nodes) {
        if (node.freshness) out.emplace(id, node.freshness->newest_ms);
    }
    return out;
}

// Ends when recv on the progress queue yields no value, or when the update queue rejects a send
// because the loop has gone.
asio::awaitable<void> forward_progress(FleetProgressReceiver progress, FleetUpdateQueue::Sender updates) {
    for (;;) {
        auto snapshot = co_await progress.recv();
        if (!snapshot) co_return;
        FleetUpdate update{FleetSnapshotUpdate{std::move(*snapshot)}};
        auto sent = co_await updates.send(std::move(update));
        if (!sent) co_return;
    }
}

asio::awaitable<bool> refresh_fleet(const Session& session, PreviousNewest& previous_newest,
                                    FleetUpdateQueue::Sender& updates, const FleetContext& context) {
    // The inventory read is bounded by the read timeout; if it times out or yields nothing, only
    // this quick snapshot is skipped and the full fetch still runs.
    auto quick = co_await within(context.read_timeout(), fetch_fleet_inventory(session, context));
    if (quick && *quick) {
        FleetUpdate update{FleetSnapshotUpdate{std::move(**quick)}};
        auto sent = co_await updates.send(std::move(update));
        if (!sent) co_return false;
    }

    auto ex = co_await asio::this_coro::executor;
    // The progress queue uses this coroutine's executor and FLEET_PROGRESS_CAPACITY slots.
    auto [progress_tx, progress_rx] = FleetProgressQueue::make(ex, FLEET_PROGRESS_CAPACITY);
    // Both run in this task; the final snapshot goes out only after every progress snapshot.
    using namespace asio::experimental::awaitable_operators;
    auto fetching = fetch_with_progress(session, previous_newest, std::move(progress_tx), context);
    auto forwarding = forward_progress(std::move(progress_rx), updates);
    // operator&& runs both coroutines to completion and yields only the fetch's expected value,
    // since forward_progress returns void.
    auto result = co_await (std::move(fetching) && std::move(forwarding));

    FleetUpdate update;
    if (result) {
        // Only a successful fetch replaces previous_newest; after an error the next refresh still
        // compares against the last good snapshot.
        previous_newest = newest_of(*result);
        update = FleetSnapshotUpdate{std::move(*result)};
    } else {
        update = FleetFetchErrorUpdate{std::string(FETCH_FAILED_TEXT)};
    }
    auto sent = co_await updates.send(std::move(update));
    // False only when the update queue rejects the send, which refresh_task takes as the loop
    // having gone.
    co_return sent.has_value();
}

asio::awaitable<void> refresh_task(Session session, Clock::duration period, FleetRequestQueue::Receiver requests,
                                   FleetUpdateQueue::Sender updates, FleetContext context) {
    PreviousNewest previous;
    // Each refresh reads the deployed list beside the one on screen: what comes back unchanged
    // is held once.
    context.deployment_objects = std::make_shared<DeploymentObjects>();
    auto next_tick = Clock::now();  // the first tick completes at once
    for (;;) {
        std::optional<FleetRequest> request;
        bool tick = false;
        const bool tick_due = Clock::now() >= next_tick;
        // When a tick is due and requests are also waiting, coin_flip picks between them so
        // neither can starve the other.
        if (tick_due && requests.buffered() > 0 && coin_flip()) {
            tick = true;
        } else if (tick_due && requests.buffered() == 0) {
            // With nothing buffered, try_recv only serves to detect a closed queue, which ends the
            // task; otherwise the tick proceeds.
            if (auto probe = requests.try_recv(); !probe && probe.error() == runtime::QueueError::closed) co_return;
            tick = true;
        } else {
            // No tick due: wait for a request, but no later than next_tick.
            auto got = co_await requests.recv_until(next_tick);
            if (got) {
                request = std::move(*got);
            } else if (got.error() == runtime::QueueError::timed_out) {
                tick = true;
            } else {
                co_return;  // the loop has quit
            }
        }

        bool loop_alive = true;
        if (tick) {
            // Ticks missed while a refresh ran are not made up: the next one is a period after now.
            next_tick += period;
            loop_alive = co_await refresh_fleet(session, previous, updates, context);
            // Example with a 5s period: the tick at 0 sets next_tick to 5; if that refresh takes
            // 12s, 5 is not after 12, so next_tick becomes 17.
            if (next_tick <= Clock::now()) next_tick = Clock::now() + period;
        } else if (std::holds_alternative<FleetRefreshRequest>(*request)) {
            loop_alive = co_await refresh_fleet(session, previous, updates, context);
        } else if (auto* log = std::get_if<FleetWorkerLogRequest>(&*request)) {
            // Log and account-plane results carry the node id from the request so the loop can
            // match each reply to its node.
            auto lines = co_await fetch_worker_log(session, log->session_id, log->stream, context);
            FleetUpdate update{FleetWorkerLogUpdate{log->node_id, std::move(lines)}};
            loop_alive = (co_await updates.send(std::move(update))).has_value();
        } else if (auto* account = std::get_if<FleetAccountPlaneRequest>(&*request)) {
            auto plane = co_await fetch_account_plane(session, account->strategy_uuid, context);
            FleetUpdate update{FleetAccountPlaneUpdate{account->node_id, std::move(plane)}};
            loop_alive = (co_await updates.send(std::move(update))).has_value();
        }
        if (!loop_alive) co_return;
    }
}

}  // namespace qel::cli

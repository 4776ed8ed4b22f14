/*
 * Gathers the inventory, then enriches every deployment over a few connections and folds the
 * results into a snapshot. Deployments are dealt round-robin into buckets, and each bucket gets
 * one connection worker in a task group. Each worker pushes one EnrichmentResult per deployment
 * into a bounded queue. The collector loop feeds each result to a FleetEnricher and sends progress
 * snapshots in the requested form. When the enrichment budget runs out, the loop cancels the
 * workers. Once every worker's sender is gone the queue closes, the loop ends, and finish() builds
 * the summary.
 */
#include "cli/cmd/mon/fetch.hpp"

#include "cli/cmd/mon/fleet_enricher.hpp"
#include "cli/cmd/mon/fleet_read.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace qel::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using ResultQueue = runtime::BoundedQueue<EnrichmentResult>;

// A result that carries only the session id and a freshness kind: no telemetry, no relation nodes
// or edges, and relation_ok false.
EnrichmentResult empty_result(std::uint32_t session_id, FreshnessOutcome::Kind freshness) {
    EnrichmentResult r;
    r.session_id = session_id;
    r.freshness.kind = freshness;
    return r;
}

// One bucket's deployments over one connection, each result sent as soon as it is known.
asio::awaitable<void> connection_worker(Session session, std::shared_ptr<const FleetInventory> inventory,
                                        std::vector<std::size_t> bucket, ResultQueue::Sender results,
                                        std::int64_t now_ms, std::optional<std::uint32_t> fault_session,
                                        FleetContext context) {
    auto client = co_await connect_fleet(session, context);
    // A failed connection still yields one NotAttempted result per deployment in the bucket, so
    // the collector hears about every deployment; a failed send means the queue is closed and ends
    // the worker.
    if (!client) {
        for (std::size_t i : bucket) {
            auto sent = co_await results.send(
                empty_result(inventory->deployments[i].session_id, FreshnessOutcome::Kind::NotAttempted));
            if (!sent) co_return;
        }
        co_return;
    }
    const auto read_timeout = context.read_timeout();
    for (std::size_t i : bucket) {
        const DeploymentRecord& d = inventory->deployments[i];
        EnrichmentResult result;
        // The QEL_MON_FAULT_SESSION deployment stalls for one full read timeout and then reports
        // NoRows, the same outcome a timed-out freshness read gives.
        if (fault_session && d.session_id == *fault_session) {
            asio::steady_timer stall(co_await asio::this_coro::executor);
            stall.expires_after(read_timeout);
            co_await stall.async_wait(asio::use_awaitable);
            result = empty_result(d.session_id, FreshnessOutcome::Kind::NoRows);
        } else {
            result = co_await enrich_deployment(*client, d, now_ms, read_timeout);
        }
        auto sent = co_await results.send(std::move(result));
        // Once the queue refuses a result, the remaining deployments are skipped, but the
        // connection is still closed below.
        if (!sent) break;
    }
    co_await client->close();
}

}  // namespace

// Example: 5 deployments and count 3 give {0,3}, {1,4}, {2}; count 0 is treated as 1; 2
// deployments and count 8 leave 2 buckets after the 6 empty ones are erased; 0 deployments give no
// buckets, hence no workers.
std::vector<std::vector<std::size_t>> deal_buckets(std::size_t deployments, std::uint32_t count) {
    std::vector<std::vector<std::size_t>> buckets(std::max<std::uint32_t>(count, 1));
    for (std::size_t i = 0; i < deployments; ++i) buckets[i % buckets.size()].push_back(i);
    std::erase_if(buckets, [](const auto& b) { return b.empty(); });
    return buckets;
}

// procs counts every process and max_work_no is taken over all of them. cpu and memory come only
// from the first process whose work_no is 1. Without such a process they stay empty; an empty
// reply gives 0 and 0.
WorkerTelemetry telemetry_of(const protocol::WsQueryBackTestProcsReply& reply) {
    WorkerTelemetry t;
    t.procs = reply.procs.size();
    bool have_w1 = false;
    for (const auto& p : reply.procs) {
        t.max_work_no = std::max(t.max_work_no, p.work_no);
        if (p.work_no == 1 && !have_w1) {
            have_w1 = true;
            t.w1_cpu = p.cpu;
            t.w1_mem = p.mem;
        }
    }
    return t;
}

// The three reads run in sequence, each bounded by read_timeout. Relation comes first because
// read_freshness picks the output series from the relation nodes.
asio::awaitable<EnrichmentResult> enrich_deployment(client::WsClient& client, const DeploymentRecord& deployment,
                                                   std::int64_t now_ms, std::chrono::milliseconds read_timeout) {
    EnrichmentResult result;
    result.session_id = deployment.session_id;
    auto relation = co_await within(
        read_timeout, client.query_back_test_relation(deployment.session_id, 1, 0, 0, std::string()));
    // Nodes and edges are kept only from a reply whose header status and code are both 0.
    // Otherwise relation_ok stays false, the lists stay empty, and freshness falls back to the
    // deployment's own output name.
    if (relation && *relation && (*relation)->header.status == 0 && (*relation)->header.code == 0) {
        result.relation_ok = true;
        result.relation_nodes.reserve((*relation)->nodes.size());
        for (const auto& n : (*relation)->nodes) result.relation_nodes.push_back(relation_node_record(n));
        result.relation_edges.reserve((*relation)->edges.size());
        for (auto& e : (*relation)->edges) result.relation_edges.emplace_back(std::move(e.from), std::move(e.to));
    }
    auto procs = co_await within(
        read_timeout, client.query_back_test_procs(deployment.session_id, std::numeric_limits<std::uint64_t>::max()));
    // A failed or timed-out procs read leaves telemetry empty rather than zeroed.
    if (procs && *procs && (*procs)->header.status == 0 && (*procs)->header.code == 0) {
        result.telemetry = telemetry_of(**procs);
    }
    result.freshness = co_await read_freshness(client, deployment, result.relation_nodes, now_ms, read_timeout);
    co_return result;
}

asio::awaitable<std::expected<FleetSnapshot, ExitStatus>> fetch_fleet(const Session& session,
                                                                       const PreviousNewest& previous_newest,
                                                                       std::optional<FleetProgressSender> progress,
                                                                       const FleetContext& context,
                                                                       FleetProgressForm form) {
    const auto started = Clock::now();
    auto gathered = co_await gather_inventory(session, context);
    if (!gathered) co_return std::unexpected(gathered.error());
    // Shared and const, so every worker holds its own reference to the same inventory.
    auto inventory = std::make_shared<const FleetInventory>(std::move(*gathered));

    // One instant for the whole fetch: every worker's freshness read and every enricher pass
    // measure against it.
    const std::int64_t now_ms = context.now();
    const auto conns_text = context.var("QEL_MON_FETCH_CONNS");
    // Example: unset with 3 deployments gives min(8, 3) = 3 connections.
    const std::uint32_t conns = fetch_conns_from(conns_text, inventory->deployments.size());
    const auto fault_text = context.var("QEL_MON_FAULT_SESSION");
    const auto fault_session = fault_session_from(fault_text);

    auto ex = co_await asio::this_coro::executor;
    // Capacity 64: a worker's send waits while the collector lags that many results behind.
    auto [sender, receiver] = ResultQueue::make(ex, ENRICH_QUEUE_CAPACITY);
    // Declared after the queue: the workers, and with them their senders, go first.
    runtime::TaskGroup workers(ex);
    {
        // The fetch keeps no sender of its own, so the queue closes when the last worker ends.
        ResultQueue::Sender own = std::move(sender);
        for (auto& bucket : deal_buckets(inventory->deployments.size(), conns)) {
            workers.spawn(connection_worker(session, inventory, std::move(bucket), own, now_ms, fault_session, context));
        }
    }
    const auto budget_text = context.var("QEL_MON_ENRICH_BUDGET_MS");
    auto deadline = Clock::now() + enrich_budget_from(budget_text);

    FleetEnricher enricher(*inventory, previous_newest, now_ms, conns, started);
    const bool whole = form == FleetProgressForm::Snapshots;
    // The ceiling of deployments / 32, at least 1: 100 deployments give (100 + 31) / 32 = 4, and
    // 20 give 1.
    const std::size_t step =
        std::max<std::size_t>(1, (inventory->deployments.size() + FLEET_PROGRESS_STEPS - 1) / FLEET_PROGRESS_STEPS);
    std::size_t unsent = 0;  // results that no snapshot has shown yet
    std::optional<Clock::time_point> last_sent;
    // Where making a snapshot is slow (a loaded machine, a huge fleet), the pause grows with it,
    // so that snapshots and their display keep a small share of the fetch.
    Clock::duration pause = FLEET_PROGRESS_PAUSE;
    // The progress pass in the receiver's form, the fetch notes before its line.
    const auto progress_snapshot = [&] {
        FleetSnapshot snapshot;
        if (whole) {
            const auto making = Clock::now();
            EnrichPass pass = enricher.progress();
            snapshot = std::move(pass.snapshot);
            snapshot.status_line = inventory->notes + pass.line;
            const Clock::duration made_in = Clock::now() - making;
            // Example: a snapshot made in 20 ms sets the pause to max(100 ms, 20 × 20 ms) = 400
            // ms.
            pause = std::max<Clock::duration>(FLEET_PROGRESS_PAUSE, FLEET_PROGRESS_PAUSE_FACTOR * made_in);
        } else {
            // The Lines form skips the pass entirely and builds only the status line.
            snapshot.status_line = inventory->notes + enricher.progress_line();
        }
        unsent = 0;
        return snapshot;
    };
    for (;;) {
        auto wake = deadline;
        // unsent > 0 implies last_sent is set, because the first result is always due and sets it.
        // The wake then makes waiting results get their snapshot within one pause.
        if (progress && unsent > 0) wake = std::min(wake, *last_sent + pause);
        auto got = co_await receiver.recv_until(wake);
        if (!got) {
            // Any error other than a time-out means the queue is closed: every worker has ended.
            if (got.error() != runtime::QueueError::timed_out) break;
            if (Clock::now() >= deadline) {
                // Budget spent: unfinished workers go with their connections; what they already
                // handed over is still taken.
                workers.cancel_all();
                // After the cancel there is no further budget. The loop keeps draining until the
                // cancelled workers drop their senders and the queue closes.
                deadline = Clock::time_point::max();
                continue;
            }
            // Else results have waited a pause for their snapshot.
        } else {
            enricher.add(std::move(*got));
            if (!progress) continue;
            ++unsent;
            // The Lines form sends after every result. Snapshots go out on the first result, after
            // step results, or once a pause has passed. Example: with step 4, every fourth result
            // sends unless the pause expires first.
            const bool due = !whole || unsent >= step || !last_sent || Clock::now() - *last_sent >= pause;
            if (!due) continue;
        }
        FleetSnapshot snapshot = progress_snapshot();
        auto sent = co_await progress->send(std::move(snapshot));
        // Taken after the send returns, so the pause also covers a receiver that is slow to take
        // snapshots.
        last_sent = Clock::now();
        if (!sent) progress.reset();  // nobody watches the progress any more
    }
    // Results added since the last progress snapshot get one more before the summary; a refused
    // send no longer matters here.
    if (progress && unsent > 0) {
        FleetSnapshot snapshot = progress_snapshot();
        auto sent = co_await progress->send(std::move(snapshot));
        (void)sent;
    }
    // The summary pass, built from every result the collector took.
    EnrichPass pass = enricher.finish();
    pass.snapshot.status_line = inventory->notes + pass.line;
    co_return std::move(pass.snapshot);
}

}  // namespace qel::cli

#pragma once
// What the monitor's producer tasks share: the event queue, sends that notice a departed
// consumer, sleeps that end when the consumer leaves, time-outs around single requests, and the
// connection to the vantrel service for one producer.
//
// Periods and windows are counted in seconds whose length is a parameter (`second`), so that tests
// can run the producers in milliseconds.

#include "cli/arith.hpp"
#include "cli/cmd/backtest_monitor/events.hpp"
#include "cli/session/store.hpp"
#include "client/ws_client.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/time_limit.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace qel::cli {

inline constexpr std::size_t MONITOR_EVENT_QUEUE_CAPACITY = 256;

using MonitorEventQueue = runtime::BoundedQueue<MonitorEvent>;
using MonitorEventSender = MonitorEventQueue::Sender;
using MonitorEventReceiver = MonitorEventQueue::Receiver;

using MonitorDuration = std::chrono::steady_clock::duration;
inline constexpr MonitorDuration MONITOR_SECOND = std::chrono::seconds(1);

// `secs` seconds of length `second`, saturating at the largest duration.
MonitorDuration monitor_seconds(std::uint64_t secs, MonitorDuration second);

// a × b on unsigned 64-bit counts, saturating.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// Sends one event, waiting while the queue is full; false when the consumer is gone.
boost::asio::awaitable<bool> send_event(MonitorEventSender& sender, MonitorEvent event);

enum class WaitOutcome { Elapsed, Closed };
// Sleeps `duration` unless the consumer leaves first; both ready: either, at random.
boost::asio::awaitable<WaitOutcome> wait_or_closed(MonitorDuration duration, MonitorEventSender& sender);

// Connects and authenticates for the session's vantrel host (insecure sessions skip certificate
// checks), as every producer does for each of its connections.
boost::asio::awaitable<std::expected<client::WsClient, client::ClientError>> connect_producer(const Session& session);

using runtime::within;

}  // namespace qel::cli

/*
 * Helpers the producers share: scaling a count of seconds to a steady-clock duration, saturating
 * multiplication, queue sends, a sleep that ends early when the consumer leaves, and opening a
 * producer's websocket connection.
 */
#include "cli/cmd/backtest_monitor/producer_support.hpp"

#include "cli/session/hosts.hpp"
#include "cli/session/store.hpp"

#include <boost/asio/as_tuple.hpp>

#include <limits>

namespace qel::cli {

namespace asio = boost::asio;

MonitorDuration monitor_seconds(std::uint64_t secs, MonitorDuration second) {
    using Rep = MonitorDuration::rep;
    // A non-positive second length makes every result zero; otherwise a count above max / unit
    // saturates to the largest duration instead of overflowing the tick count.
    const Rep unit = second.count() <= 0 ? 0 : second.count();
    if (unit != 0 && secs > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / unit)) {
        return MonitorDuration::max();
    }
    return MonitorDuration(static_cast<Rep>(secs) * unit);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // Uses the GCC/Clang overflow builtin: 5 × 4 gives 20, while 2^32 × 2^32 overflows and gives
    // the maximum.
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

asio::awaitable<bool> send_event(MonitorEventSender& sender, MonitorEvent event) {
    auto sent = co_await sender.send(std::move(event));
    co_return sent.has_value();
}

asio::awaitable<WaitOutcome> wait_or_closed(MonitorDuration duration, MonitorEventSender& sender) {
    // A consumer that is already gone ends the wait at once, without arming a timer.
    if (!sender.receiver_alive()) co_return WaitOutcome::Closed;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    // wait_for_one completes when either wait finishes and cancels the other; the timer's error
    // code is clear only if it actually expired.
    auto [order, closed, timer_ec] =
        co_await asio::experimental::make_parallel_group(sender.async_wait_closed(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool was_closed = closed.has_value();
    const bool elapsed = !timer_ec;
    // When both have completed, the outcome is picked at random so that neither side is always
    // favoured.
    if (was_closed && elapsed) co_return coin_flip() ? WaitOutcome::Closed : WaitOutcome::Elapsed;
    co_return was_closed ? WaitOutcome::Closed : WaitOutcome::Elapsed;
}

asio::awaitable<std::expected<client::WsClient, client::ClientError>> connect_producer(const Session& session) {
    std::string url = ws_url(session.ws_host);
    co_return co_await client::WsClient::connect(std::move(url), session.token, session.insecure);
}

}  // namespace qel::cli

#pragma once
// Reads of the fleet data layer over one vantrel connection: every read is bounded by a time-out,
// and the connection matches replies by their sequence number, so a reply that arrives after its
// read timed out is skipped by the next read instead of answering or failing it.

#include "cli/cmd/session_store.hpp"
#include "cli/exit_status.hpp"
#include "client/ws_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>

namespace qel::cli {

// connect_ws with the label "mon" in text mode, replies matched by sequence number.
boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_fleet(const Session& session);

// The result of `op`, or nullopt when `limit` passes first (the operation is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> bounded_read(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    auto [order, failure, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0) {
        if (failure) std::rethrow_exception(failure);
        co_return std::optional<T>(std::move(result));
    }
    co_return std::nullopt;
}

}  // namespace qel::cli

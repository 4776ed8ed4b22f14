#include "runtime/bounded_queue.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel::runtime::BoundedQueue;
using qel::runtime::QueueError;
using Queue = BoundedQueue<std::string>;

// ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                     \
    if (!(cond)) {                               \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                               \
    }

namespace {

// Runs one coroutine to completion on a fresh io_context; rethrows what it threw.
template <class F>
void run(F f) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, f(io), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

TEST(BoundedQueue, SenderWaitsWhenFullAndItemsArriveInOrder) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 2);
        std::vector<std::string> sent_done;
        asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
            for (std::string s : {"a", "b", "c", "d"}) {
                auto r = co_await tx.send(s);
                EXPECT_TRUE(r.has_value());
                sent_done.push_back(s);
            }
        }, asio::detached);
        for (int i = 0; i < 4; ++i) co_await yield_once();
        // Two fit; the third send waits for room.
        EXPECT_EQ(sent_done, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(rx.buffered(), 2u);

        std::vector<std::string> got;
        for (int i = 0; i < 4; ++i) got.push_back((co_await rx.recv()).value());
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
    });
}

TEST(BoundedQueue, EndIsSeenOnlyAfterDrainAndLastSender) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 4);
        auto copy = std::make_optional(tx);
        EXPECT_TRUE((co_await tx.send("x")).has_value());
        EXPECT_TRUE((co_await copy->send("y")).has_value());
        { auto gone = std::move(tx); }

        // One sender remains: the buffered items come out, then the receive waits.
        EXPECT_EQ((co_await rx.recv()).value(), "x");
        EXPECT_EQ((co_await rx.recv()).value(), "y");
        EXPECT_EQ((co_await rx.recv_for(5ms)).error(), QueueError::timed_out);

        // Dropping the last sender while a receive waits ends it.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await yield_once();
            copy.reset();
        }, asio::detached);
        EXPECT_EQ((co_await rx.recv()).error(), QueueError::closed);
        EXPECT_EQ((co_await rx.recv()).error(), QueueError::closed);
    });
}

TEST(BoundedQueue, BufferedItemsOutliveTheSenders) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 4);
        EXPECT_TRUE((co_await tx.send("last words")).has_value());
        { auto gone = std::move(tx); }
        EXPECT_EQ((co_await rx.recv()).value(), "last words");
        EXPECT_EQ((co_await rx.recv()).error(), QueueError::closed);
    });
}

TEST(BoundedQueue, DroppingTheReceiverFailsPendingAndLaterSends) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx_] = Queue::make(io.get_executor(), 1);
        auto rx = std::make_optional(std::move(rx_));
        EXPECT_TRUE((co_await tx.send("fills")).has_value());
        std::optional<std::expected<void, QueueError>> blocked;
        asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
            blocked = co_await tx.send("waits");
        }, asio::detached);
        co_await yield_once();
        EXPECT_FALSE(blocked.has_value());

        rx.reset();
        co_await yield_once();
        co_await yield_once();
        CO_ASSERT_TRUE(blocked.has_value());
        EXPECT_EQ(blocked->error(), QueueError::closed);
        EXPECT_EQ((co_await tx.send("later")).error(), QueueError::closed);
        EXPECT_FALSE(tx.receiver_alive());
    });
}

TEST(BoundedQueue, CancelledReceiveTakesNothing) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 2);
        asio::cancellation_signal signal;
        std::optional<std::expected<std::string, QueueError>> first;
        rx.async_recv(asio::bind_cancellation_slot(signal.slot(), [&](std::expected<std::string, QueueError> r) {
            first = std::move(r);
        }));
        co_await yield_once();
        signal.emit(asio::cancellation_type::terminal);
        co_await yield_once();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->error(), QueueError::cancelled);

        // A late signal on the same slot must not disturb the next wait.
        EXPECT_TRUE((co_await tx.send("kept")).has_value());
        signal.emit(asio::cancellation_type::terminal);
        EXPECT_EQ((co_await rx.recv()).value(), "kept");
    });
}

TEST(BoundedQueue, CancelledSendDeliversNothing) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 1);
        EXPECT_TRUE((co_await tx.send("a")).has_value());
        asio::cancellation_signal signal;
        std::optional<std::expected<void, QueueError>> result;
        tx.async_send("never", asio::bind_cancellation_slot(signal.slot(), [&](std::expected<void, QueueError> r) {
            result = r;
        }));
        co_await yield_once();
        EXPECT_FALSE(result.has_value());
        signal.emit(asio::cancellation_type::partial);
        co_await yield_once();
        CO_ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->error(), QueueError::cancelled);

        EXPECT_EQ((co_await rx.recv()).value(), "a");
        EXPECT_TRUE((co_await tx.send("b")).has_value());
        EXPECT_EQ((co_await rx.recv()).value(), "b");
    });
}

TEST(BoundedQueue, CancellingTheAwaitingCoroutineEndsItsWait) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 1);
        asio::cancellation_signal signal;
        std::optional<std::expected<std::string, QueueError>> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); },
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
        co_await yield_once();
        signal.emit(asio::cancellation_type::terminal);
        co_await yield_once();
        co_await yield_once();
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->error(), QueueError::cancelled);
        EXPECT_TRUE((co_await tx.send("next")).has_value());
        EXPECT_EQ((co_await rx.recv()).value(), "next");
    });
}

TEST(BoundedQueue, TimedReceive) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 4);
        // Nothing comes: time-out, and the queue stays usable.
        EXPECT_EQ((co_await rx.recv_for(2ms)).error(), QueueError::timed_out);

        // A buffered item beats a deadline that has already passed.
        EXPECT_TRUE((co_await tx.send("ready")).has_value());
        EXPECT_EQ((co_await rx.recv_until(std::chrono::steady_clock::now() - 1s)).value(), "ready");

        // An item sent while the timed receive waits is returned by it.
        asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
            co_await yield_once();
            (void)co_await tx.send("during");
        }, asio::detached);
        EXPECT_EQ((co_await rx.recv_for(10s)).value(), "during");

        { auto gone = std::move(tx); }
        EXPECT_EQ((co_await rx.recv_for(10s)).error(), QueueError::closed);
    });
}

TEST(BoundedQueue, TimedReceivesRacingSendsLoseNothing) {
    // Sends land at every point relative to very short time-outs; each item must come out once, in order.
    run([](asio::io_context& io) -> asio::awaitable<void> {
        constexpr int kItems = 2000;
        auto [tx, rx] = Queue::make(io.get_executor(), 3);
        asio::co_spawn(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            asio::steady_timer t(io);
            for (int i = 0; i < kItems; ++i) {
                if (i % 7 == 0) co_await yield_once();
                if (i % 97 == 0) {
                    t.expires_after(50us);
                    co_await t.async_wait(asio::use_awaitable);
                }
                (void)co_await tx.send(std::to_string(i));
            }
        }, asio::detached);
        int next = 0;
        int timeouts = 0;
        for (;;) {
            auto r = co_await rx.recv_for(std::chrono::microseconds(next % 3 == 0 ? 0 : 20));
            if (!r) {
                if (r.error() == QueueError::closed) break;
                EXPECT_EQ(r.error(), QueueError::timed_out);
                ++timeouts;
                continue;
            }
            EXPECT_EQ(*r, std::to_string(next));
            ++next;
        }
        EXPECT_EQ(next, kItems);
        EXPECT_GT(timeouts, 0);
    });
}

TEST(BoundedQueue, NonWaitingEnds) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 1);
        EXPECT_EQ(rx.try_recv().error(), QueueError::empty);
        EXPECT_TRUE(tx.try_send("one").has_value());
        EXPECT_EQ(tx.try_send("two").error(), QueueError::full);
        EXPECT_EQ(rx.try_recv().value(), "one");
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().error(), QueueError::closed);
        co_return;
    });
}

TEST(BoundedQueue, TrySendHandsOverToAWaitingReceive) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 1);
        asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
            co_await yield_once();
            EXPECT_TRUE(tx.try_send("direct").has_value());
            EXPECT_TRUE(tx.try_send("buffered").has_value());
        }, asio::detached);
        EXPECT_EQ((co_await rx.recv()).value(), "direct");
        EXPECT_EQ((co_await rx.recv()).value(), "buffered");
    });
}

TEST(BoundedQueue, HasRoomTellsWhetherTrySendTakesTheItem) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 1);
        EXPECT_TRUE(tx.has_room());
        EXPECT_TRUE(tx.try_send("one").has_value());
        EXPECT_FALSE(tx.has_room());  // full
        EXPECT_EQ(rx.try_recv().value(), "one");
        EXPECT_TRUE(tx.has_room());

        auto receiver = std::make_unique<Queue::Receiver>(std::move(rx));
        std::vector<std::expected<std::string, QueueError>> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) got.push_back(co_await receiver->recv());
        }, asio::detached);
        for (int i = 0; i < 4; ++i) co_await yield_once();
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(tx.try_send("two").has_value());      // handed to the waiting receive
        EXPECT_TRUE(tx.has_room());                       // the queue itself is still empty
        EXPECT_TRUE(tx.try_send("three").has_value());
        EXPECT_FALSE(tx.has_room());
        for (int i = 0; i < 4; ++i) co_await yield_once();
        EXPECT_EQ(got.size(), 2u);
        if (got.size() != 2) co_return;
        EXPECT_EQ(got[0].value(), "two");
        EXPECT_EQ(got[1].value(), "three");
        receiver.reset();
        EXPECT_FALSE(tx.has_room());  // nobody receives any more
        EXPECT_EQ(tx.try_send("four").error(), QueueError::closed);
    });
}

TEST(BoundedQueue, WaitClosedEndsWhenTheReceiverGoesOrIsCancelled) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto [tx, rx] = Queue::make(io.get_executor(), 1);
        auto receiver = std::make_unique<Queue::Receiver>(std::move(rx));
        std::optional<std::expected<void, QueueError>> watched;
        asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> {
            watched = co_await tx.async_wait_closed(asio::use_awaitable);
        }, asio::detached);

        asio::cancellation_signal cancel;
        std::optional<std::expected<void, QueueError>> cancelled;
        tx.async_wait_closed(asio::bind_cancellation_slot(
            cancel.slot(), [&](std::expected<void, QueueError> r) { cancelled = r; }));

        for (int i = 0; i < 3; ++i) co_await yield_once();
        EXPECT_FALSE(watched.has_value());  // a live receiver, even with nothing sent
        cancel.emit(asio::cancellation_type::terminal);
        co_await yield_once();
        CO_ASSERT_TRUE(cancelled.has_value());
        EXPECT_EQ(cancelled->error(), QueueError::cancelled);
        EXPECT_FALSE(watched.has_value());

        receiver.reset();
        for (int i = 0; i < 3; ++i) co_await yield_once();
        CO_ASSERT_TRUE(watched.has_value());
        EXPECT_TRUE(watched->has_value());
        // Already gone: completes at once.
        auto again = co_await tx.async_wait_closed(asio::use_awaitable);
        EXPECT_TRUE(again.has_value());
    });
}

#include "runtime/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace asio = boost::asio;
using qel::runtime::TaskGroup;
using namespace std::chrono_literals;

namespace {

// Waits a long time, recording how it ended.
asio::awaitable<void> sleeper(std::shared_ptr<int> ended, int how) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (...) {
        *ended = how;
        throw;
    }
}

asio::awaitable<void> quick() { co_return; }

TEST(TaskGroup, CancelStopAndTheOwnersEnd) {
    asio::io_context io;
    auto a = std::make_shared<int>(0);
    auto b = std::make_shared<int>(0);
    auto c = std::make_shared<int>(0);
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        TaskGroup group(io.get_executor());
        const auto first = group.spawn(sleeper(a, 1));
        const auto second = group.spawn(sleeper(b, 2));
        const auto third = group.spawn(quick());
        co_await group.join(10ms);  // bounded: the sleepers do not end by themselves
        EXPECT_FALSE(group.running(third));
        EXPECT_EQ(group.size(), 2u);

        group.cancel(first);
        co_await group.join(10ms);
        EXPECT_EQ(*a, 1);
        EXPECT_FALSE(group.running(first));
        EXPECT_TRUE(group.running(second));

        co_await group.stop(10s);
        EXPECT_EQ(*b, 2);
        EXPECT_EQ(group.size(), 0u);
        group.cancel(second);  // ended: nothing happens

        {
            TaskGroup owner(io.get_executor());
            owner.spawn(sleeper(c, 3));
        }  // the owner's end cancels its tasks
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(*c, 3);
        done = true;
    }, asio::detached);
    io.run_for(20s);
    EXPECT_TRUE(done);
}

}  // namespace

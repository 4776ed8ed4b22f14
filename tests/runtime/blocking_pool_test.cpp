#include "runtime/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

namespace asio = boost::asio;
using qel::runtime::BlockingPool;

TEST(BlockingPool, ResultComesBackOnTheCallersThread) {
    asio::io_context io;
    BlockingPool pool(4);
    std::string got;
    std::thread::id resumed_on;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got = co_await pool.run([] { return std::string("done"); });
        resumed_on = std::this_thread::get_id();
        co_await pool.run([] {});
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, "done");
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(BlockingPool, BlockedJobsDoNotStarveLaterOnesBelowTheLimit) {
    asio::io_context io;
    BlockingPool pool(8);
    std::latch all_started(4);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // Each job waits until all four run at once: this needs four threads.
            co_await pool.run([&] { all_started.arrive_and_wait(); });
            ++done;
        }, asio::detached);
    }
    io.run();
    EXPECT_EQ(done.load(), 4);
}

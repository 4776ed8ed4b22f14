#include "runtime/blocking_pool.hpp"

#include "runtime/out_of_memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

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

// A thread the pool cannot start ends the process as running out of memory does, instead of an
// exception through the event loop that aborts it. The failure is a real one: a default thread
// stack larger than the address space cannot be mapped, and pthread_create says EAGAIN.
TEST(BlockingPool, AThreadThatCannotStartEndsLikeRunningOutOfMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qel::runtime::install_out_of_memory_handler();
            pthread_attr_t huge;
            pthread_attr_init(&huge);
            pthread_attr_setstacksize(&huge, std::size_t{100} << 40);
            pthread_setattr_default_np(&huge);
            asio::io_context io;
            BlockingPool pool(4);
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await pool.run([] {}); }, asio::detached);
            io.run();
        },
        ::testing::ExitedWithCode(1), ::testing::Eq("out of memory\n"));
}

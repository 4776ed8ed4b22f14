#include "runtime/batch_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel::runtime::BatchExecutor;

namespace {

// A chain of `left` functions, each handing the next to the executor when it runs.
void chain(const BatchExecutor& ex, int left, std::vector<int>& ran) {
    if (left == 0) return;
    asio::post(ex, [&ex, left, &ran] {
        ran.push_back(left);
        chain(ex, left - 1, ran);
    });
}

// Handlers the io_context runs until it has nothing left to do.
std::size_t turns(asio::io_context& io) {
    std::size_t n = 0;
    while (io.poll_one() != 0) ++n;
    io.restart();
    return n;
}

}  // namespace

TEST(BatchExecutor, AChainRunsInOrderInOneTurnABatchAtATime) {
    asio::io_context io;
    const auto ex = BatchExecutor::on(io.get_executor());
    std::vector<int> ran;
    chain(ex, 3, ran);
    EXPECT_TRUE(ran.empty());  // nothing runs inside the post
    EXPECT_EQ(turns(io), 1u);
    EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));

    // A longer chain lets the event loop turn after each full batch.
    ran.clear();
    chain(ex, static_cast<int>(BatchExecutor::kBatch) * 2 + 1, ran);
    EXPECT_EQ(turns(io), 3u);
    EXPECT_EQ(ran.size(), BatchExecutor::kBatch * 2 + 1);
    EXPECT_EQ(ran.front(), static_cast<int>(BatchExecutor::kBatch) * 2 + 1);
    EXPECT_EQ(ran.back(), 1);
    EXPECT_EQ(ex.queued(), 0u);

    // Functions handed over from outside share the one job already posted.
    ran.clear();
    for (int i = 1; i <= 5; ++i) asio::post(ex, [&ran, i] { ran.push_back(i); });
    EXPECT_EQ(ex.queued(), 5u);
    EXPECT_EQ(turns(io), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(BatchExecutor, OtherWorkGetsItsTurnBetweenBatches) {
    asio::io_context io;
    const auto ex = BatchExecutor::on(io.get_executor());
    std::vector<int> ran;
    std::optional<std::size_t> other_ran_after;
    chain(ex, static_cast<int>(BatchExecutor::kBatch) + 10, ran);
    asio::post(io, [&] { other_ran_after = ran.size(); });
    io.run();
    EXPECT_EQ(other_ran_after, BatchExecutor::kBatch);
    EXPECT_EQ(ran.size(), BatchExecutor::kBatch + 10);
}

TEST(BatchExecutor, ACoroutineOnItAwaitsAsOnItsEventLoop) {
    asio::io_context io;
    const auto ex = BatchExecutor::on(io.get_executor());
    std::vector<int> steps;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            auto self = co_await asio::this_coro::executor;
            EXPECT_TRUE(self.target<BatchExecutor>() != nullptr);
            for (int i = 0; i < 100; ++i) {
                co_await asio::post(self, asio::use_awaitable);
                steps.push_back(i);
            }
            asio::steady_timer timer(self, 5ms);
            co_await timer.async_wait(asio::use_awaitable);
            steps.push_back(100);
        },
        [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done = true;
        });
    // Its hundred steps take a few turns of the event loop, not a hundred.
    std::size_t n = 0;
    while (steps.size() < 100 && io.run_one() != 0) ++n;
    EXPECT_EQ(steps.size(), 100u);
    EXPECT_LT(n, 10u);
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(steps.back(), 100);
}

TEST(BatchExecutor, AFailingFunctionLeavesTheRestQueued) {
    asio::io_context io;
    const auto ex = BatchExecutor::on(io.get_executor());
    std::vector<int> ran;
    asio::post(ex, [] { throw std::runtime_error("boom"); });
    asio::post(ex, [&ran] { ran.push_back(1); });
    EXPECT_THROW(io.run(), std::runtime_error);
    io.restart();
    io.run();
    EXPECT_EQ(ran, std::vector<int>{1});
    asio::post(ex, [&ran] { ran.push_back(2); });
    io.restart();
    io.run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(BatchExecutor, QueuedFunctionsGoWithTheirEventLoop) {
    auto marker = std::make_shared<int>(0);
    auto ran = std::make_shared<bool>(false);
    {
        asio::io_context io;
        const auto ex = BatchExecutor::on(io.get_executor());
        // The function holds the executor, which holds the queue that holds the function.
        asio::post(ex, [ex, marker, ran] { *ran = true; });
        EXPECT_EQ(marker.use_count(), 2);
    }
    EXPECT_FALSE(*ran);
    EXPECT_EQ(marker.use_count(), 1);
}

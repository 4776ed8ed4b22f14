#pragma once
// A pool for blocking work (curl transfers, terminal and stdin reads, database calls).
// Threads start on demand, up to a limit, so start-up costs nothing; idle threads are reused.
// Results come back to the awaiting coroutine on its own executor. Threads are detached:
// the process ends through _Exit, so work still running then is abandoned, not joined.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qel::runtime {

class BlockingPool {
public:
    static constexpr std::size_t kDefaultMaxThreads = 512;

    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs f on a pool thread and completes with its result. f must not throw.
    // Not a coroutine itself: the job travels as an initiation argument, so it is moved exactly once
    // (see docs/coroutines.md).
    template <class F>
    auto run(F f) {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [this](auto handler, F job) {
                    auto ex = boost::asio::get_associated_executor(handler);
                    submit([job = std::move(job), h = std::move(handler), ex]() mutable {
                        job();
                        boost::asio::post(ex, std::move(h));
                    });
                },
                boost::asio::use_awaitable, std::move(f));
        } else {
            return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
                [this](auto handler, F job) {
                    auto ex = boost::asio::get_associated_executor(handler);
                    submit([job = std::move(job), h = std::move(handler), ex]() mutable {
                        R r = job();
                        boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { h(std::move(r)); });
                    });
                },
                boost::asio::use_awaitable, std::move(f));
        }
    }

    // Queues a job; starts a thread when none is idle and the limit allows. A thread that cannot
    // be started goes to runtime::thread_start_failed (out_of_memory.hpp): the process ends as if
    // out of memory, or, with no handler installed, the error is thrown and the job stays queued.
    void submit(std::move_only_function<void()> job);

    // The process-wide pool used by commands.
    static BlockingPool& shared();

    struct State;  // shared with the detached workers

private:
    std::shared_ptr<State> state_;
};

}  // namespace qel::runtime

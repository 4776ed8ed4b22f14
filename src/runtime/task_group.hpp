#pragma once
// Tasks that end with their owner. Each task is started with its own cancellation signal;
// cancel() and the destructor emit a terminal cancellation to the tasks still running, which end
// at their current wait (an Asio coroutine also throws operation_aborted at its next co_await).
// stop() cancels and then waits, bounded, until every task has ended; join() only waits.
//
// Single-threaded like the io_context it runs on. Exceptions that end a task (cancellation among
// them) are swallowed: a task reports what it has to say through its own channels.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::runtime {

class TaskGroup {
public:
    using Id = std::uint64_t;

    explicit TaskGroup(boost::asio::any_io_executor ex);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    Id spawn(boost::asio::awaitable<void> task);
    // Cancels one task; nothing when it has ended.
    void cancel(Id id);
    void cancel_all();
    bool running(Id id) const;
    std::size_t size() const;  // tasks still running

    // Waits until every task has ended, or `limit` has passed.
    boost::asio::awaitable<void> join(std::chrono::steady_clock::duration limit);
    // cancel_all, then join.
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qel::runtime

/*
 * Runs coroutines on one executor, each bound to its own cancellation signal, which a map keeps by
 * id until the task's completion handler erases it. spawn adds the entry, and completion removes
 * it and wakes every pending join by cancelling that join's timer; cancel and cancel_all emit
 * terminal cancellation through the stored signals. join sleeps on its timer and re-checks the map
 * after each wake-up. The state is shared with the completion handlers, so it stays alive while
 * tasks finish after their TaskGroup is gone.
 */
#include "runtime/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <vector>

namespace qel::runtime {

namespace asio = boost::asio;

struct TaskGroup::State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

    asio::any_io_executor ex;
    Id next_id = 1;
    // Each signal lives until its task has completed: the task's operations hold its slot.
    std::map<Id, std::unique_ptr<asio::cancellation_signal>> tasks;
    // Timers of pending joins, woken (cancelled) whenever a task ends.
    std::vector<asio::steady_timer*> joiners;

    // Cancelling a joiner's timer ends its wait early, so join re-checks the map now rather than
    // at its deadline.
    void ended(Id id) {
        tasks.erase(id);
        for (auto* t : joiners) t->cancel();
    }
};

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() { cancel_all(); }

TaskGroup::Id TaskGroup::spawn(asio::awaitable<void> task) {
    const Id id = state_->next_id++;
    // The signal is created before co_spawn so that its slot can be bound to the task's completion
    // handler.
    auto& signal = state_->tasks[id];
    signal = std::make_unique<asio::cancellation_signal>();
    asio::co_spawn(state_->ex, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [state = state_, id](std::exception_ptr) {
                       state->ended(id);
                   }));
    return id;
}

void TaskGroup::cancel(Id id) {
    auto it = state_->tasks.find(id);
    if (it != state_->tasks.end()) it->second->emit(asio::cancellation_type::terminal);
}

void TaskGroup::cancel_all() {
    // Emitting may complete nothing synchronously (completions are posted), so the map is stable.
    for (auto& [id, signal] : state_->tasks) signal->emit(asio::cancellation_type::terminal);
}

bool TaskGroup::running(Id id) const { return state_->tasks.contains(id); }

std::size_t TaskGroup::size() const { return state_->tasks.size(); }

asio::awaitable<void> TaskGroup::join(std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    auto state = state_;
    const auto now = Clock::now();
    // A limit beyond the clock's range saturates rather than overflowing: duration::max() gives a
    // deadline of time_point::max().
    const auto deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Unregistered on every way out, a cancelled join included.
    class Registration {
    public:
        Registration(State& state, asio::steady_timer* timer) : state_(state), timer_(timer) {}
        ~Registration() { std::erase(state_.joiners, timer_); }

    private:
        State& state_;
        asio::steady_timer* timer_;
    } registration(*state, &timer);
    // Registered before the first wait, so a task that ends during the wait cancels this timer.
    state->joiners.push_back(&timer);
    while (!state->tasks.empty() && Clock::now() < deadline) {
        timer.expires_at(deadline);
        // as_tuple turns the timer's cancellation into a value instead of an exception, so a
        // wake-up from ended() loops back to the check.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> TaskGroup::stop(std::chrono::steady_clock::duration limit) {
    cancel_all();
    co_await join(limit);
}

}  // namespace qel::runtime

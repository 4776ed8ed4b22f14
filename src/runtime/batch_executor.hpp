#pragma once
// An executor that runs the work handed to it in batches on another executor.
//
// Every function handed to a BatchExecutor goes into its own queue; the first one posts a single
// job to the underlying executor, which then runs queued functions, those they queue in turn
// included, until the queue is empty or a batch is full. A task on it whose awaited operations
// complete at once (a read served from buffered bytes: Beast posts such a completion instead of
// running it) then takes one turn of the event loop for many steps instead of one turn each,
// and one turn means one poll of the reactor.
//
// Single-threaded like the io_context beneath it. Nothing runs inside execute(): it never
// blocks, so the executor only offers blocking.never. The queue belongs to the executor's shared
// state; a job that never ran (the io_context was destroyed first) drops the queued functions.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace qel::runtime {

class BatchExecutor {
public:
    // Functions one job runs at most before it lets the event loop turn (and posts another job).
    static constexpr std::size_t kBatch = 64;

    // A factory, not a constructor from the executor: that would make a copy of a BatchExecutor
    // look like a conversion to any_io_executor, which asks whether this is an executor at all.
    static BatchExecutor on(boost::asio::any_io_executor inner) {
        return BatchExecutor(std::make_shared<State>(std::move(inner)));
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(state_->inner, boost::asio::execution::context);
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    BatchExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F&& f) const {
        state_->queue.emplace_back(std::forward<F>(f));
        if (!state_->scheduled && !state_->running) schedule(state_);
    }

    bool operator==(const BatchExecutor& o) const noexcept { return state_ == o.state_; }
    bool operator!=(const BatchExecutor& o) const noexcept { return state_ != o.state_; }

    // Functions waiting for their turn.
    std::size_t queued() const { return state_->queue.size(); }

private:
    struct State {
        explicit State(boost::asio::any_io_executor e) : inner(std::move(e)) {}
        boost::asio::any_io_executor inner;
        std::deque<std::move_only_function<void()>> queue;
        bool scheduled = false;  // a job is posted
        bool running = false;    // a job runs the queue now
    };

    // The posted job. One destroyed unrun drops the queue, whose functions may hold executors
    // that hold the state.
    struct Job {
        std::shared_ptr<State> state;
        bool ran = false;

        explicit Job(std::shared_ptr<State> s) : state(std::move(s)) {}
        Job(Job&& o) noexcept : state(std::move(o.state)), ran(o.ran) { o.ran = true; }
        Job& operator=(Job&&) = delete;
        ~Job() {
            if (!ran && state) {
                auto dropped = std::move(state->queue);
                state->queue.clear();
                state->scheduled = false;
            }
        }

        void operator()() {
            ran = true;
            run(state);
        }
    };

    static void schedule(const std::shared_ptr<State>& state) {
        state->scheduled = true;
        boost::asio::post(state->inner, Job(state));
    }

    static void run(const std::shared_ptr<State>& state) {
        state->scheduled = false;
        state->running = true;
        struct Done {
            const std::shared_ptr<State>& state;
            ~Done() {
                state->running = false;
                if (!state->queue.empty() && !state->scheduled) schedule(state);
            }
        } done{state};
        for (std::size_t n = 0; n < kBatch && !state->queue.empty(); ++n) {
            auto f = std::move(state->queue.front());
            state->queue.pop_front();
            f();
        }
    }

    explicit BatchExecutor(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace qel::runtime

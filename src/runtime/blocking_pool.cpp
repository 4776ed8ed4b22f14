#include "runtime/blocking_pool.hpp"

#include "runtime/out_of_memory.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qel::runtime {

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t max_threads = 0;
    bool stopping = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> st);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    bool spawn = false;
    {
        std::lock_guard lock(state_->mu);
        state_->jobs.push_back(std::move(job));
        // Jobs already queued ahead of this one may still be waiting for an idle thread.
        if (state_->idle < state_->jobs.size() && state_->threads < state_->max_threads) {
            ++state_->threads;
            spawn = true;
        }
    }
    if (spawn) {
        // Workers start with every signal blocked, as Asio's own threads do: process-directed
        // signals then reach the event-loop thread, and a signal that thread holds off (a
        // session save does) stays pending instead of ending the process through a worker.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            std::thread(worker, state_).detach();
        } catch (const std::system_error& e) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            {
                std::lock_guard lock(state_->mu);
                --state_->threads;
            }
            thread_start_failed(e);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    } else {
        state_->cv.notify_one();
    }
}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: threads may still hold jobs when the process exits.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

namespace {

void worker(std::shared_ptr<BlockingPool::State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
        while (st->jobs.empty() && !st->stopping) {
            ++st->idle;
            st->cv.wait(lock);
            --st->idle;
        }
        if (st->jobs.empty()) {
            --st->threads;
            return;
        }
        auto job = std::move(st->jobs.front());
        st->jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace

}  // namespace qel::runtime

#pragma once
// A bounded multi-producer, single-consumer queue for tasks that share one io_context.
//
// Contract:
// - Not thread-safe: every end is used on the executor's single thread.
// - `send` suspends while `capacity` items are buffered; items are received in send order.
// - The receiver sees the end (QueueError::closed) only after every buffered item was taken
//   and the last Sender was destroyed.
// - Destroying the Receiver fails pending and later sends with QueueError::closed and drops
//   the buffered items.
// - Every wait honours its cancellation slot (terminal, partial or total) and completes with
//   QueueError::cancelled without taking or giving up an item.
// - `recv_until` races the receive with a timer; an item that is ready when the timer fires
//   is returned, never lost.
// - `Sender::async_wait_closed` completes once the receiver is gone, so a producer that is
//   only sleeping notices its consumer leave.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace qel::runtime {

enum class QueueError {
    closed,     // receive: no sender is left and nothing is buffered; send: the receiver is gone
    cancelled,  // the wait was cancelled through its cancellation slot
    timed_out,  // recv_until / recv_for: the deadline passed with nothing to take
    full,       // try_send: capacity items are buffered
    empty,      // try_recv: nothing is buffered, senders remain
};

constexpr std::string_view to_string(QueueError e) {
    switch (e) {
        case QueueError::closed: return "closed";
        case QueueError::cancelled: return "cancelled";
        case QueueError::timed_out: return "timed out";
        case QueueError::full: return "full";
        case QueueError::empty: return "empty";
    }
    return "unknown";
}

template <class T>
class BoundedQueue {
    struct Core;

public:
    class Sender;
    class Receiver;

    // Capacity 0 is raised to 1.
    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor ex, std::size_t capacity) {
        auto core = std::make_shared<Core>(std::move(ex), capacity == 0 ? 1 : capacity);
        return {Sender(core), Receiver(core)};
    }

    class Sender {
    public:
        Sender(const Sender& o) : core_(o.core_) {
            if (core_) ++core_->senders;
        }
        Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(core_, o.core_);
            return *this;
        }
        ~Sender() { release(); }

        // Completes when the item is buffered or handed to the waiting receiver.
        template <class Token = boost::asio::default_completion_token_t<boost::asio::any_io_executor>>
        auto async_send(T value, Token&& token = {}) {
            return boost::asio::async_initiate<Token, void(std::expected<void, QueueError>)>(
                [](auto handler, std::shared_ptr<Core> core, T v) {
                    Core::start_send(core, std::move(handler), std::move(v));
                },
                token, core_, std::move(value));
        }

        boost::asio::awaitable<std::expected<void, QueueError>> send(T value) {
            return async_send(std::move(value), boost::asio::use_awaitable);
        }

        // Buffers the item without waiting; `full` when no room is left.
        std::expected<void, QueueError> try_send(T value) {
            if (!core_ || !core_->receiver_open) return std::unexpected(QueueError::closed);
            if (core_->recv_waiter) {
                core_->finish_recv(std::move(value));
                return {};
            }
            if (core_->items.size() >= core_->capacity) return std::unexpected(QueueError::full);
            core_->items.push_back(std::move(value));
            return {};
        }

        bool receiver_alive() const { return core_ && core_->receiver_open; }

        // Whether try_send would take an item now: the receiver waits or room is left. An item
        // offered when this is false is lost with the try_send that refuses it.
        bool has_room() const {
            return receiver_alive() && (core_->recv_waiter || core_->items.size() < core_->capacity);
        }

        // Completes with success when the receiver is gone (at once if it already is), or with
        // QueueError::cancelled through the cancellation slot. Never completes otherwise.
        template <class Token = boost::asio::default_completion_token_t<boost::asio::any_io_executor>>
        auto async_wait_closed(Token&& token = {}) {
            return boost::asio::async_initiate<Token, void(std::expected<void, QueueError>)>(
                [](auto handler, std::shared_ptr<Core> core) { Core::start_wait_closed(core, std::move(handler)); },
                token, core_);
        }

    private:
        friend class BoundedQueue;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { ++core_->senders; }

        void release() {
            if (!core_) return;
            auto core = std::move(core_);
            if (--core->senders == 0 && core->recv_waiter && core->items.empty()) {
                core->finish_recv(std::unexpected(QueueError::closed));
            }
        }

        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // One receive at a time; a second one started while the first waits fails as cancelled.
        template <class Token = boost::asio::default_completion_token_t<boost::asio::any_io_executor>>
        auto async_recv(Token&& token = {}) {
            return boost::asio::async_initiate<Token, void(std::expected<T, QueueError>)>(
                [](auto handler, std::shared_ptr<Core> core) { Core::start_recv(core, std::move(handler)); }, token,
                core_);
        }

        boost::asio::awaitable<std::expected<T, QueueError>> recv() {
            return async_recv(boost::asio::use_awaitable);
        }

        boost::asio::awaitable<std::expected<T, QueueError>> recv_until(std::chrono::steady_clock::time_point deadline) {
            namespace asio = boost::asio;
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex, deadline);
            auto [order, item, timer_ec] =
                co_await asio::experimental::make_parallel_group(async_recv(asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // Both operations have completed here; an item taken by the receive wins over the timer.
            if (item || item.error() == QueueError::closed) co_return std::move(item);
            if (order[0] == 1 && !timer_ec) co_return std::unexpected(QueueError::timed_out);
            co_return std::unexpected(QueueError::cancelled);
        }

        boost::asio::awaitable<std::expected<T, QueueError>> recv_for(std::chrono::steady_clock::duration timeout) {
            return recv_until(std::chrono::steady_clock::now() + timeout);
        }

        // Takes a buffered item without waiting; `empty` when none is buffered but senders remain.
        std::expected<T, QueueError> try_recv() {
            if (!core_) return std::unexpected(QueueError::closed);
            if (!core_->items.empty()) return core_->take_front();
            if (core_->senders == 0) return std::unexpected(QueueError::closed);
            return std::unexpected(QueueError::empty);
        }

        std::size_t buffered() const { return core_ ? core_->items.size() : 0; }

    private:
        friend class BoundedQueue;
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}

        void release() {
            if (!core_) return;
            auto core = std::move(core_);
            core->receiver_open = false;
            core->items.clear();
            auto waiters = std::move(core->send_waiters);
            core->send_waiters.clear();
            for (auto& w : waiters) w.finish(std::unexpected(QueueError::closed));
            if (core->recv_waiter) core->finish_recv(std::unexpected(QueueError::closed));
            auto watchers = std::move(core->close_waiters);
            core->close_waiters.clear();
            for (auto& w : watchers) w.finish(SendResult{});
        }

        std::shared_ptr<Core> core_;
    };

private:
    using RecvResult = std::expected<T, QueueError>;
    using SendResult = std::expected<void, QueueError>;

    // A waiting operation: its handler wrapped to complete on the handler's executor, and the
    // cancellation slot it registered with (cleared on normal completion only: a slot must not be
    // cleared from inside its own cancellation handler).
    template <class Result>
    struct Waiter {
        std::uint64_t id = 0;
        std::move_only_function<void(Result)> complete;
        boost::asio::cancellation_slot slot;

        void finish(Result r) {
            if (slot.is_connected()) slot.clear();
            auto c = std::move(complete);
            c(std::move(r));
        }
        void finish_cancelled(Result r) {
            auto c = std::move(complete);
            c(std::move(r));
        }
    };

    struct SendWaiter : Waiter<SendResult> {
        std::optional<T> value;
    };

    template <class Result, class Handler>
    static std::move_only_function<void(Result)> wrap(Handler handler, const std::shared_ptr<Core>& core) {
        namespace asio = boost::asio;
        // A moved-from end has no core; its operations still complete, on the handler's executor.
        auto ex = core ? asio::get_associated_executor(handler, core->ex)
                       : asio::any_io_executor(asio::get_associated_executor(handler));
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        return [h = std::move(handler), work = std::move(work)](Result r) mutable {
            // Never complete inside the initiating call or the caller's stack: always post.
            asio::post(work, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
    }

    struct Core : std::enable_shared_from_this<Core> {
        Core(boost::asio::any_io_executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) {}

        boost::asio::any_io_executor ex;
        std::size_t capacity;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_open = true;
        std::optional<Waiter<RecvResult>> recv_waiter;
        std::list<SendWaiter> send_waiters;
        std::list<Waiter<SendResult>> close_waiters;
        std::uint64_t next_id = 1;

        // Takes the oldest item and lets the oldest blocked sender into the freed slot.
        T take_front() {
            T v = std::move(items.front());
            items.pop_front();
            if (!send_waiters.empty()) {
                auto w = std::move(send_waiters.front());
                send_waiters.pop_front();
                items.push_back(std::move(*w.value));
                w.finish(SendResult{});
            }
            return v;
        }

        void finish_recv(RecvResult r) {
            auto w = std::move(*recv_waiter);
            recv_waiter.reset();
            w.finish(std::move(r));
        }

        template <class Handler>
        static void start_recv(const std::shared_ptr<Core>& core, Handler handler) {
            namespace asio = boost::asio;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto complete = wrap<RecvResult>(std::move(handler), core);
            if (!core) return complete(std::unexpected(QueueError::closed));
            if (!core->items.empty()) return complete(core->take_front());
            if (core->senders == 0) return complete(std::unexpected(QueueError::closed));
            if (core->recv_waiter) return complete(std::unexpected(QueueError::cancelled));
            const auto id = core->next_id++;
            core->recv_waiter.emplace(Waiter<RecvResult>{id, std::move(complete), slot});
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
                    auto c = weak.lock();
                    if (!c || !c->recv_waiter || c->recv_waiter->id != id) return;
                    auto w = std::move(*c->recv_waiter);
                    c->recv_waiter.reset();
                    w.finish_cancelled(std::unexpected(QueueError::cancelled));
                });
            }
        }

        template <class Handler>
        static void start_send(const std::shared_ptr<Core>& core, Handler handler, T value) {
            namespace asio = boost::asio;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto complete = wrap<SendResult>(std::move(handler), core);
            if (!core || !core->receiver_open) return complete(std::unexpected(QueueError::closed));
            if (core->recv_waiter) {
                core->finish_recv(std::move(value));
                return complete(SendResult{});
            }
            if (core->items.size() < core->capacity) {
                core->items.push_back(std::move(value));
                return complete(SendResult{});
            }
            const auto id = core->next_id++;
            SendWaiter w;
            w.id = id;
            w.complete = std::move(complete);
            w.slot = slot;
            w.value.emplace(std::move(value));
            core->send_waiters.push_back(std::move(w));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
                    auto c = weak.lock();
                    if (!c) return;
                    for (auto it = c->send_waiters.begin(); it != c->send_waiters.end(); ++it) {
                        if (it->id != id) continue;
                        auto w = std::move(*it);
                        c->send_waiters.erase(it);
                        w.finish_cancelled(std::unexpected(QueueError::cancelled));
                        return;
                    }
                });
            }
        }

        template <class Handler>
        static void start_wait_closed(const std::shared_ptr<Core>& core, Handler handler) {
            namespace asio = boost::asio;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto complete = wrap<SendResult>(std::move(handler), core);
            if (!core || !core->receiver_open) return complete(SendResult{});
            const auto id = core->next_id++;
            core->close_waiters.push_back(Waiter<SendResult>{id, std::move(complete), slot});
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
                    auto c = weak.lock();
                    if (!c) return;
                    for (auto it = c->close_waiters.begin(); it != c->close_waiters.end(); ++it) {
                        if (it->id != id) continue;
                        auto w = std::move(*it);
                        c->close_waiters.erase(it);
                        w.finish_cancelled(std::unexpected(QueueError::cancelled));
                        return;
                    }
                });
            }
        }
    };
};

}  // namespace qel::runtime

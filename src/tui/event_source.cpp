/*
 * Turns a terminal input descriptor into a queue of events that are handed out one per wait
 * through Asio completion handlers. open picks a descriptor of its own, builds a shared Impl, and
 * starts the read loop and the SIGWINCH watch. Every asynchronous callback holds a shared_ptr to
 * Impl, so Impl stays alive after the TerminalEvents handle is gone until close cancels the work.
 * Bytes that are read pass through the KeyDecoder into the ready deque, and deliver hands the
 * front event to the single stored waiter. close is reached from the destructor and from move
 * assignment, and it sets closed so that any later callback returns early.
 */
#include "tui/event_source.hpp"

#include "tui/terminal_backend.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <deque>
#include <optional>
#include <vector>

namespace qel::tui {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Events kept waiting before reading pauses.
constexpr std::size_t kMaxWaiting = 1024;
}  // namespace

struct TerminalEvents::Impl : std::enable_shared_from_this<TerminalEvents::Impl> {
    Impl(const asio::any_io_executor& ex, int fd, int restore_flags, const EventSourceOptions& options)
        : input(ex, fd),
          esc_timer(ex),
          winch(ex),
          decoder(options.esc_timeout),
          size_fd(options.size_fd),
          restore_flags(restore_flags) {}

    asio::posix::stream_descriptor input;
    asio::steady_timer esc_timer;
    asio::signal_set winch;
    KeyDecoder decoder;
    std::deque<Event> ready;
    error_code end;  // set once the input has ended
    // Holds at most one pending wait. A second wait that arrives while one is stored completes at
    // once with in_progress.
    std::optional<asio::any_completion_handler<Signature>> waiter;
    std::array<char, 4096> buf{};
    int size_fd;
    int restore_flags;  // flags of a duplicated descriptor, restored before closing
    // Ensures that only one async_read_some ever uses buf at a time.
    bool reading = false;
    // Once set, callbacks return without touching state, and new waits complete with
    // operation_aborted.
    bool closed = false;

    // Reading stops while a read is already in flight, after close, after end of input, or while
    // kMaxWaiting events are queued. deliver and on_read call this again, so a paused read resumes
    // once the queue drops below the cap.
    void start_read() {
        if (reading || closed || end || ready.size() >= kMaxWaiting) return;
        reading = true;
        input.async_read_some(asio::buffer(buf), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

    void on_read(error_code ec, std::size_t n) {
        reading = false;
        if (closed) return;
        std::vector<Event> out;
        if (ec) {
            // Whatever was pending when the input ended was typed as it stands.
            decoder.expire(KeyDecoder::Clock::time_point::max(), out);
            push(out);
            end = ec;
            deliver();
            return;
        }
        // The bytes are stamped with the current time so the decoder can measure its Esc time-out
        // from the latest read.
        decoder.feed(std::string_view(buf.data(), n), KeyDecoder::Clock::now(), out);
        push(out);
        // The timer is re-armed after every read because feed may leave a new incomplete sequence
        // with a later deadline. Calling expires_at cancels the earlier wait, and that handler
        // then sees an error and returns.
        arm_timer();
        deliver();
        start_read();
    }

    void arm_timer() {
        auto deadline = decoder.deadline();
        if (!deadline) return;
        esc_timer.expires_at(*deadline);
        esc_timer.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed) return;
            std::vector<Event> out;
            self->decoder.expire(KeyDecoder::Clock::now(), out);
            self->push(out);
            self->deliver();
        });
    }

    void watch_resize() {
        winch.async_wait([self = shared_from_this()](error_code ec, int) {
            if (ec || self->closed) return;
            // A resize joins the same queue as key events, so it arrives in order behind them. If
            // no size is returned, no event is queued, but the watch is still renewed.
            if (auto size = window_size(self->size_fd)) self->ready.push_back(ResizeEvent{size->width, size->height});
            self->deliver();
            self->watch_resize();
        });
    }

    void push(std::vector<Event>& events) {
        for (auto& e : events) ready.push_back(std::move(e));
    }

    void wait(asio::any_completion_handler<Signature> handler) {
        if (waiter || closed) {
            // A concurrent second wait gets in_progress, and the stored first wait is left
            // untouched.
            auto ec = closed ? error_code(asio::error::operation_aborted) : error_code(asio::error::in_progress);
            post_completion(std::move(handler), ec, Event{});
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter.emplace(std::move(handler));
        // On cancellation, only the stored wait is aborted. Queued events stay in ready for the
        // next wait.
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                // The slot runs this handler, so it must not be cleared from here.
                if (auto self = weak.lock(); self && self->waiter)
                    self->complete(asio::error::operation_aborted, Event{}, false);
            });
        }
        // An event that is already queued completes the new wait at once. start_read resumes a
        // read that was paused at the cap.
        deliver();
        start_read();
    }

    void deliver() {
        if (!waiter) return;
        if (!ready.empty()) {
            Event e = std::move(ready.front());
            ready.pop_front();
            complete({}, std::move(e));
            start_read();
        } else if (end) {
            complete(end, Event{});
        }
    }

    // The waiter is cleared before posting, so a handler that starts a new wait can store itself.
    // From inside the slot's own handler, clear_slot is false.
    void complete(error_code ec, Event e, bool clear_slot = true) {
        auto handler = std::move(*waiter);
        waiter.reset();
        if (clear_slot) asio::get_associated_cancellation_slot(handler).clear();
        post_completion(std::move(handler), ec, std::move(e));
    }

    // Never completes inside the caller's own call; the handler then runs on its executor.
    void post_completion(asio::any_completion_handler<Signature> handler, error_code ec, Event e) {
        asio::post(input.get_executor(), [h = std::move(handler), ec, e = std::move(e)]() mutable {
            // Runs the handler on its associated executor, with the arguments appended.
            asio::dispatch(asio::append(std::move(h), ec, std::move(e)));
        });
    }

    void close() {
        if (closed) return;
        closed = true;
        error_code ignored;
        esc_timer.cancel();
        winch.cancel(ignored);
        winch.clear(ignored);
        if (input.is_open()) {
            // release keeps stream_descriptor from closing the fd. A duplicate shares file status
            // flags with input_fd, so those flags are put back before the close.
            int fd = input.release();
            if (restore_flags >= 0) ::fcntl(fd, F_SETFL, restore_flags);
            ::close(fd);
        }
        // A wait still pending at close completes with operation_aborted.
        if (waiter) complete(asio::error::operation_aborted, Event{});
    }
};

std::expected<TerminalEvents, TuiError> TerminalEvents::open(const asio::any_io_executor& executor, int input_fd,
                                                             EventSourceOptions options) {
    // A terminal is opened again by name: a description of our own, whose non-blocking
    // flag cannot leak to standard input and the shell after us. Anything else is
    // duplicated, and its flags are put back on close.
    int fd = -1;
    int restore_flags = -1;
    // If ttyname_r or open fails, fd stays -1 and the code falls through to duplicating the
    // descriptor.
    if (::isatty(input_fd) == 1) {
        std::array<char, 256> name{};
        if (::ttyname_r(input_fd, name.data(), name.size()) == 0)
            fd = ::open(name.data(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        fd = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(TuiError::io("dup", errno));
        // The flags are read before Impl exists and before any read starts. restore_flags stays -1
        // for a reopened terminal, so close leaves that terminal's flags alone.
        restore_flags = ::fcntl(fd, F_GETFL);
    }
    if (options.size_fd < 0) options.size_fd = input_fd;
    std::shared_ptr<Impl> impl;
    try {
        impl = std::make_shared<Impl>(executor, fd, restore_flags, options);
        if (options.watch_resize) impl->winch.add(SIGWINCH);
    } catch (const boost::system::system_error& e) {
        // If construction threw, this function still owns fd. Otherwise Impl's close releases the
        // descriptor and closes it.
        if (!impl) ::close(fd);
        else impl->close();
        return std::unexpected(TuiError::io("terminal events", e.code().value()));
    }
    // The watch and the read loop start only after every step that can throw has succeeded.
    if (options.watch_resize) impl->watch_resize();
    impl->start_read();
    return TerminalEvents(std::move(impl));
}

TerminalEvents::TerminalEvents(TerminalEvents&&) noexcept = default;
// The current source is closed before the other's Impl is taken, so its pending wait is aborted.
TerminalEvents& TerminalEvents::operator=(TerminalEvents&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

TerminalEvents::~TerminalEvents() {
    if (impl_) impl_->close();
}

void TerminalEvents::start_wait(asio::any_completion_handler<Signature> handler) { impl_->wait(std::move(handler)); }

// eof maps to end_of_input. Every other error maps to an Io error that carries its value.
asio::awaitable<std::expected<Event, TuiError>> TerminalEvents::next() {
    auto [ec, event] = co_await async_next(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return event;
    if (ec == asio::error::eof) co_return std::unexpected(TuiError::end_of_input());
    co_return std::unexpected(TuiError::io("read terminal", ec.value()));
}

}  // namespace qel::tui

/*
 * Exercises TerminalEvents, the asynchronous source that reads terminal bytes from a descriptor,
 * decodes them and hands out events through next() and async_next(). Bytes are fed through a pipe
 * or a pseudo-terminal, and an io_context is driven until a test coroutine finishes. The checks
 * cover event order, the timeout that settles a lone Esc, repeated end-of-input reporting, and
 * cancelled waits that lose no input. They also check that the caller's descriptor comes back
 * open, with its file status flags as before.
 */
#include "tui/event_source.hpp"

#include "pty.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace qel::tui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Owns both ends of a pipe; if pipe() fails both stay -1, and the test's check on open's result is
// then expected to fail.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_write();
        if (read_end >= 0) ::close(read_end);
    }
    // ASSERT_EQ in a void function only returns from this function on a short or failed write, so
    // the test carries on with the failure recorded.
    void write(std::string_view s) const { ASSERT_EQ(::write(write_end, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Resetting to -1 keeps the destructor from closing the same descriptor again; closing the
    // write end lets the reader see end of file.
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

// Runs `body` as a coroutine on `io` to completion, at most a few seconds. The source's
// own reads never end by themselves, so the loop is stopped when the body is done.
template <class F>
void run(asio::io_context& io, F body) {
    // Set only if the body ran to its end, so the 5 second limit expiring shows up as a failure
    // instead of a silent pass.
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
        io.stop();
    }, asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(finished);
}

// A 5 ms Esc timeout lets a trailing lone Esc settle quickly, and resize watching is switched off
// for the pipe-based tests.
EventSourceOptions fast() {
    EventSourceOptions o;
    o.esc_timeout = 5ms;
    o.watch_resize = false;
    return o;
}

TEST(TerminalEvents, DecodesBytesInOrderAndSettlesALoneEsc) {
    asio::io_context io;
    Pipe pipe;
    auto events = TerminalEvents::open(io.get_executor(), pipe.read_end, fast());
    ASSERT_TRUE(events);
    // After q and the three-byte Up, the final Esc has nothing following it and becomes Esc only
    // once the timeout passes.
    pipe.write("q\x1b[A\x1b");
    std::vector<std::string> got;
    run(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto e = co_await events->next();
            got.push_back(e ? to_string(*e) : e.error().message());
        }
    });
    EXPECT_EQ(got, (std::vector<std::string>{"q", "Up", "Esc"}));
}

TEST(TerminalEvents, EndOfInputIsReportedToEveryLaterWait) {
    asio::io_context io;
    Pipe pipe;
    auto events = TerminalEvents::open(io.get_executor(), pipe.read_end, fast());
    ASSERT_TRUE(events);
    // The held Esc is still delivered before the closed input is reported, and every later wait
    // gets the same error instead of hanging.
    pipe.write("x\x1b");
    pipe.close_write();
    std::vector<std::string> got;
    run(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            auto e = co_await events->next();
            got.push_back(e ? to_string(*e) : e.error().message());
        }
    });
    EXPECT_EQ(got, (std::vector<std::string>{"x", "Esc", "terminal input closed", "terminal input closed"}));
}

TEST(TerminalEvents, LosingARaceLosesNoEvent) {
    asio::io_context io;
    Pipe pipe;
    auto events = TerminalEvents::open(io.get_executor(), pipe.read_end, fast());
    ASSERT_TRUE(events);
    std::vector<std::string> got;
    run(io, [&]() -> asio::awaitable<void> {
        // The tick wins: the key wait is cancelled before anything was typed.
        asio::steady_timer tick(io, 1ms);
        // wait_for_one cancels whichever operation is still running once the other completes;
        // order lists the completion order, here the timer at index 0.
        auto [order, tick_ec, key_ec, key] =
            co_await asio::experimental::make_parallel_group(tick.async_wait(asio::deferred),
                                                             events->async_next(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        got.push_back(order[0] == 0 ? "tick" : "key");
        got.push_back(key_ec == asio::error::operation_aborted ? "aborted" : key_ec.message());

        // Typed while nobody waits: kept for the next wait.
        pipe.write("a");
        asio::steady_timer pause(io, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        auto e = co_await events->next();
        got.push_back(e ? to_string(*e) : e.error().message());
    });
    EXPECT_EQ(got, (std::vector<std::string>{"tick", "aborted", "a"}));
}

TEST(TerminalEvents, CancelledWaitThenEvent) {
    asio::io_context io;
    Pipe pipe;
    auto events = TerminalEvents::open(io.get_executor(), pipe.read_end, fast());
    ASSERT_TRUE(events);
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> first;
    // The handler is bound to a cancellation slot so the wait can be cancelled from outside.
    events->async_next(asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec, Event) {
        first = ec;
    }));
    // The first poll starts the wait; the second, after the terminal cancellation, runs the
    // handler with operation_aborted.
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, asio::error::operation_aborted);

    std::string second;
    // A fresh wait after the cancelled one must still decode the next bytes; the handler stops the
    // loop so run_for returns early.
    events->async_next([&](boost::system::error_code ec, Event e) {
        second = ec ? ec.message() : to_string(e);
        io.stop();
    });
    pipe.write("\x1b[6~");
    io.run_for(1s);
    EXPECT_EQ(second, "PageDown");
}

TEST(TerminalEvents, DroppingTheSourceEndsAPendingWaitAndRestoresTheDescriptor) {
    asio::io_context io;
    Pipe pipe;
    // Recorded so the descriptor can be shown to come back exactly as it was.
    const int flags_before = ::fcntl(pipe.read_end, F_GETFL);
    std::optional<boost::system::error_code> result;
    {
        auto events = TerminalEvents::open(io.get_executor(), pipe.read_end, fast());
        ASSERT_TRUE(events);
        events->async_next([&](boost::system::error_code ec, Event) { result = ec; });
        // poll starts the pending read, which switches the pipe's file description to
        // non-blocking.
        io.poll();
        // The read in progress made the shared description non-blocking.
        EXPECT_NE(::fcntl(pipe.read_end, F_GETFL) & O_NONBLOCK, 0);
    }
    // Destroying the source leaves its pending handler queued; running the loop delivers it with
    // operation_aborted.
    io.run_for(100ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, asio::error::operation_aborted);
    EXPECT_EQ(::fcntl(pipe.read_end, F_GETFL), flags_before);
    // The caller's descriptor is still open and usable.
    pipe.write("z");
    char c = 0;
    EXPECT_EQ(::read(pipe.read_end, &c, 1), 1);
    EXPECT_EQ(c, 'z');
}

TEST(TerminalEvents, TerminalReopenedByNameAndResizeEvents) {
    // Raw mode on the slave keeps the line discipline from turning the typed carriage return into
    // something else or buffering the input.
    testing::Pty pty(100, 30);
    ASSERT_TRUE(pty.ok());
    termios raw = pty.modes();
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &raw), 0);

    asio::io_context io;
    EventSourceOptions options;
    // Resize watching keeps its default here, which the Resize event expected below relies on.
    options.esc_timeout = 5ms;
    auto events = TerminalEvents::open(io.get_executor(), pty.slave, options);
    ASSERT_TRUE(events);
    std::vector<std::string> got;
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(::write(pty.master, "k\r", 2), 2);
        for (int i = 0; i < 2; ++i) {
            auto e = co_await events->next();
            got.push_back(e ? to_string(*e) : e.error().message());
        }
        ::raise(SIGWINCH);
        auto e = co_await events->next();
        got.push_back(e ? to_string(*e) : e.error().message());
    });
    EXPECT_EQ(got, (std::vector<std::string>{"k", "Enter", "Resize(100x30)"}));
    // A description of its own: the caller's terminal never turned non-blocking.
    EXPECT_EQ(::fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace qel::tui

#pragma once
// The terminal's key, mouse and resize events as an asynchronous stream on the event loop.
//
// Input is read through Asio from a descriptor of its own (the terminal device opened
// again, or a duplicate for a pipe), so no thread ever blocks on the terminal and dropping
// the source ends everything at once. Bytes go through the KeyDecoder; a timer settles a
// lone Esc; SIGWINCH becomes a ResizeEvent with the new size. Events wait in order until
// taken; while many are waiting, reading pauses and the bytes stay in the terminal.
//
// `async_next` completes with (error_code, Event). Cancelling a wait (its cancellation
// slot, for example the loser of a parallel group) completes it with operation_aborted and
// loses nothing: the next wait gets the event. At end of input it completes with
// asio::error::eof, after a read error with that error, and so on for every later wait.

#include "tui/error.hpp"
#include "tui/keys.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <memory>

namespace qel::tui {

struct EventSourceOptions {
    std::chrono::milliseconds esc_timeout = KeyDecoder::kDefaultEscTimeout;
    // Descriptor asked for the size after SIGWINCH; -1: the input descriptor.
    int size_fd = -1;
    bool watch_resize = true;
};

class TerminalEvents {
public:
    using Signature = void(boost::system::error_code, Event);

    // Starts reading `input_fd` (left open; the source reads from its own descriptor).
    static std::expected<TerminalEvents, TuiError> open(const boost::asio::any_io_executor& executor, int input_fd,
                                                        EventSourceOptions options = {});

    TerminalEvents(TerminalEvents&&) noexcept;
    TerminalEvents& operator=(TerminalEvents&&) noexcept;
    ~TerminalEvents();

    template <class CompletionToken>
    auto async_next(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, Signature>(
            [this](auto handler) { start_wait(std::move(handler)); }, token);
    }

    // The next event; EndOfInput at the end, Io for a read error.
    boost::asio::awaitable<std::expected<Event, TuiError>> next();

    struct Impl;

private:
    explicit TerminalEvents(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    void start_wait(boost::asio::any_completion_handler<Signature> handler);

    std::shared_ptr<Impl> impl_;
};

}  // namespace qel::tui

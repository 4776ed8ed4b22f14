#pragma once
// Taking over the terminal for a full-screen view, and giving it back on every way out.
//
// `acquire` puts the terminal in raw mode (no echo, no line editing, ISIG and IXON off so
// Ctrl-C, Ctrl-Z, Ctrl-S and Ctrl-Q arrive as keys), enters the alternate screen, hides the
// cursor and, when asked, turns on mouse reporting (buttons, drags, SGR coordinates).
// `restore` (also run by the destructor) undoes all of it and shows the cursor again.
//
// The same restore runs from std::terminate and from fatal signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS always; SIGTERM, SIGHUP, SIGINT and SIGQUIT when
// nobody handles them), after which the previous terminate handler runs or the signal is
// raised again with its previous action. That path only writes precomputed bytes and
// calls tcsetattr, both safe inside a signal handler. One guard can hold the terminal at
// a time.

#include "tui/error.hpp"

#include <expected>

namespace qel::tui {

struct TerminalSetup {
    int output_fd = 1;  // where the screen sequences go (standard output)
    // The terminal whose modes change; -1: standard input when it is a terminal,
    // else the controlling terminal.
    int tty_fd = -1;
    bool alternate_screen = true;
    bool hide_cursor = true;
    bool mouse_capture = false;
    // Keep output processing (a line feed also returns the carriage), for a line editor that
    // shares the screen with other output.
    bool output_processing = false;
};

class TerminalGuard {
public:
    static std::expected<TerminalGuard, TuiError> acquire(const TerminalSetup& setup = {});

    TerminalGuard(TerminalGuard&& other) noexcept : active_(other.active_), tty_fd_(other.tty_fd_) {
        other.active_ = false;
    }
    TerminalGuard& operator=(TerminalGuard&&) = delete;
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    ~TerminalGuard() { restore(); }

    // Gives the terminal back; later calls do nothing.
    void restore();
    bool active() const { return active_; }
    // The terminal in raw mode: read its input from here.
    int tty_fd() const { return tty_fd_; }

private:
    TerminalGuard(int tty_fd) : active_(true), tty_fd_(tty_fd) {}

    bool active_ = false;
    int tty_fd_ = -1;
};

// Gives the terminal back now, from any thread, for a process about to end without unwinding (it
// ran out of memory): the same writes and tcsetattr as the signal path, so async-signal-safe and
// allocating nothing. Does nothing when no guard holds the terminal or it was already given back.
void restore_terminal_now();

}  // namespace qel::tui

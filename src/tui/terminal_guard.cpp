/*
 * Puts the terminal into raw mode for the life of one TerminalGuard and puts it back afterwards,
 * even on a crash. acquire claims the single global slot, picks a terminal descriptor and saves
 * its termios. It then builds the escape strings that enter and leave the requested modes and
 * installs the signal and terminate handlers. Only after that does it switch to raw mode and write
 * the enter sequence. restore_now is shared by the guard, the handlers and restore_terminal_now.
 * Each time the guard is armed, it runs at most once, writing the leave sequence and the saved
 * termios. restore then removes the handlers and releases the descriptor.
 */
#include "tui/terminal_guard.hpp"

#include "tui/terminal_backend.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

namespace qel::tui {
namespace {

// Crash signals are always taken over; the previous action is kept and put back before the signal
// is raised again.
constexpr int kAlwaysChained[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// Termination signals are taken over only while their action is the default, so a handler the
// application set stays in place.
constexpr int kWhenUnhandled[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr std::size_t kSignals = std::size(kAlwaysChained) + std::size(kWhenUnhandled);

// State of the one guard, reachable from signal handlers.
struct Held {
    std::atomic<bool> taken{false};  // a guard exists
    std::atomic<bool> armed{false};  // the terminal still needs restoring
    int tty_fd = -1;
    bool owns_tty_fd = false;
    int output_fd = -1;
    termios saved{};
    // The leave sequence is copied into fixed storage, so the signal handler needs no allocation.
    char leave[128] = {};
    std::size_t leave_len = 0;
    std::terminate_handler previous_terminate = nullptr;
    int signal_numbers[kSignals] = {};
    struct sigaction previous[kSignals] = {};
    bool installed[kSignals] = {};
};

Held g_held;

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_now() {
    // The exchange makes restoring happen once, even when a signal arrives during an ordinary
    // restore.
    if (!g_held.armed.exchange(false)) return;
    const char* p = g_held.leave;
    std::size_t left = g_held.leave_len;
    while (left > 0) {
        ssize_t n = ::write(g_held.output_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // On an error or a zero-byte write it gives up instead of looping inside a handler.
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::tcsetattr(g_held.tty_fd, TCSANOW, &g_held.saved);
}

extern "C" void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    restore_now();
    for (std::size_t i = 0; i < kSignals; ++i) {
        if (g_held.signal_numbers[i] == sig && g_held.installed[i]) {
            ::sigaction(sig, &g_held.previous[i], nullptr);
            g_held.installed[i] = false;
            break;
        }
    }
    // Blocked while this handler runs: delivered with the previous action on return.
    ::raise(sig);
    // The saved errno is put back so the interrupted code sees its own error value.
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    restore_now();
    // A previous terminate handler is expected never to return; abort covers the case where it
    // does.
    if (g_held.previous_terminate != nullptr) g_held.previous_terminate();
    std::abort();
}

void install_handlers() {
    g_held.previous_terminate = std::set_terminate(on_terminate);
    std::size_t i = 0;
    auto install = [&](int sig, bool only_default) {
        g_held.signal_numbers[i] = sig;
        g_held.installed[i] = false;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 &&
            (!only_default || ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL))) {
            struct sigaction ours {};
            ours.sa_handler = on_fatal_signal;
            sigemptyset(&ours.sa_mask);
            ours.sa_flags = 0;
            if (::sigaction(sig, &ours, &g_held.previous[i]) == 0) g_held.installed[i] = true;
        }
        // i advances even when installing fails, so signal_numbers and installed stay aligned with
        // the two signal tables.
        ++i;
    };
    for (int sig : kAlwaysChained) install(sig, false);
    for (int sig : kWhenUnhandled) install(sig, true);
}

void uninstall_handlers() {
    for (std::size_t i = 0; i < kSignals; ++i) {
        if (!g_held.installed[i]) continue;
        struct sigaction current {};
        // Leave alone a handler someone installed after ours.
        if (::sigaction(g_held.signal_numbers[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == on_fatal_signal)
            ::sigaction(g_held.signal_numbers[i], &g_held.previous[i], nullptr);
        g_held.installed[i] = false;
    }
    // The previous terminate handler is restored only if ours is still the current one.
    if (std::get_terminate() == on_terminate) std::set_terminate(g_held.previous_terminate);
}

void release_tty_fd() {
    if (g_held.owns_tty_fd) ::close(g_held.tty_fd);
    g_held.owns_tty_fd = false;
    g_held.tty_fd = -1;
}

std::expected<void, TuiError> fail(TuiError e) {
    restore_now();
    uninstall_handlers();
    release_tty_fd();
    g_held.taken = false;
    return std::unexpected(std::move(e));
}

}  // namespace

std::expected<TerminalGuard, TuiError> TerminalGuard::acquire(const TerminalSetup& setup) {
    // The exchange tests and claims the slot in one step; a second acquire gets already_active
    // until the first guard restores.
    if (g_held.taken.exchange(true)) return std::unexpected(TuiError::already_active());

    int tty = setup.tty_fd;
    bool owns = false;
    if (tty < 0) {
        // Standard input is used when it is a terminal; otherwise the controlling terminal is
        // opened and owned by the guard.
        if (::isatty(STDIN_FILENO) == 1) {
            tty = STDIN_FILENO;
        } else {
            // O_NOCTTY keeps the open from taking a controlling terminal, and O_CLOEXEC keeps the
            // descriptor out of child processes.
            tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (tty < 0) {
                g_held.taken = false;
                return std::unexpected(TuiError::not_a_terminal());
            }
            owns = true;
        }
    }
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) {
        const int err = errno;
        if (owns) ::close(tty);
        g_held.taken = false;
        if (err == ENOTTY) return std::unexpected(TuiError::not_a_terminal());
        return std::unexpected(TuiError::io("tcgetattr", err));
    }

    std::string enter;
    std::string leave;
    if (setup.mouse_capture) {
        enter += "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
        leave += "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
    }
    if (setup.alternate_screen) {
        // This goes at the front, so the switch to the alternate screen comes before mouse mode is
        // turned on; leaving turns mouse mode off before switching back.
        enter.insert(0, "\x1b[?1049h");
        leave += "\x1b[?1049l";
    }
    if (setup.hide_cursor) {
        enter += "\x1b[?25l";
        leave += "\x1b[?25h";
    }

    g_held.tty_fd = tty;
    g_held.owns_tty_fd = owns;
    g_held.output_fd = setup.output_fd;
    g_held.saved = saved;
    // The longest leave string is 38 bytes (three 8-byte mouse resets, the 8-byte screen switch,
    // the 6-byte cursor show), well inside the 128-byte buffer.
    std::memcpy(g_held.leave, leave.data(), leave.size());
    g_held.leave_len = leave.size();
    // Armed before anything changes, so a crash half-way still puts things back.
    install_handlers();
    g_held.armed = true;

    termios raw = saved;
    // Input arrives byte for byte: no CR-to-NL translation, no flow control, no break handling and
    // no stripping of the eighth bit.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    if (!setup.output_processing) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Echo and line buffering are off, and keys such as Ctrl-C arrive as bytes instead of raising
    // signals.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(tty, TCSANOW, &raw) != 0) {
        // Because the guard is already armed, fail restores the saved termios, removes the
        // handlers, closes an owned descriptor and frees the slot.
        auto r = fail(TuiError::io("tcsetattr", errno));
        return std::unexpected(r.error());
    }
    if (auto w = write_all(setup.output_fd, enter); !w) {
        auto r = fail(w.error());
        return std::unexpected(r.error());
    }
    return TerminalGuard(tty);
}

void restore_terminal_now() { restore_now(); }

void TerminalGuard::restore() {
    // Calling this on an inactive guard does nothing, so a second restore is harmless.
    if (!active_) return;
    active_ = false;
    restore_now();
    uninstall_handlers();
    release_tty_fd();
    // The slot is freed last, so a new guard can be acquired only after everything has been
    // released.
    g_held.taken = false;
}

}  // namespace qel::tui

/*
 * Checks TerminalGuard on a real pseudo-terminal. Acquiring switches the terminal to raw mode and
 * writes the setup bytes, restoring puts back the saved modes and the leave bytes, and only one
 * guard may be active at a time. A pipe is refused as not a terminal. Forked children that die by
 * signal, abort or std::terminate must still leave the terminal as they found it.
 */
#include "tui/terminal_guard.hpp"

#include "pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qel::tui {
namespace {

// The bytes expected on acquire with mouse capture, and on release. The release turns the mouse
// modes off in the reverse of the order they were turned on.
constexpr const char* kEnterWithMouse = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?25l";
constexpr const char* kLeaveWithMouse = "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h";

// Compares the four flag words and VMIN/VTIME only; other control characters and line speeds are
// not checked.
bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(TerminalGuard, RawModeScreenAndMouseThenBackAgain) {
    testing::Pty pty;
    ASSERT_TRUE(pty.ok());
    const termios before = pty.modes();
    // The pty starts in canonical mode, so raw mode must visibly change it.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        auto guard = TerminalGuard::acquire({.output_fd = pty.slave, .tty_fd = pty.slave, .mouse_capture = true});
        ASSERT_TRUE(guard) << guard.error().message();
        const termios raw = pty.modes();
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_EQ(raw.c_oflag & OPOST, 0u);
        EXPECT_EQ(raw.c_cc[VMIN], 1);
        EXPECT_EQ(pty.drain(), kEnterWithMouse);

        // While the first guard lives, a second acquire fails with AlreadyActive.
        auto second = TerminalGuard::acquire({.output_fd = pty.slave, .tty_fd = pty.slave});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind(), TuiError::Kind::AlreadyActive);

        guard->restore();
        EXPECT_TRUE(same_modes(pty.modes(), before));
        EXPECT_EQ(pty.drain(), kLeaveWithMouse);
        // A second restore writes nothing, so a short wait is enough to see that.
        guard->restore();
        EXPECT_EQ(pty.drain(std::chrono::milliseconds(20)), "");
    }
    // Released: the terminal can be taken again, and the destructor gives it back.
    {
        // Without mouse capture, the mouse bytes are left out.
        auto again = TerminalGuard::acquire({.output_fd = pty.slave, .tty_fd = pty.slave});
        ASSERT_TRUE(again);
        EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?25l");
    }
    // Leaving the scope, the destructor alone restores the modes and writes the leave bytes.
    EXPECT_TRUE(same_modes(pty.modes(), before));
    EXPECT_EQ(pty.drain(), "\x1b[?1049l\x1b[?25h");
}

TEST(TerminalGuard, RefusesWhatIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto guard = TerminalGuard::acquire({.output_fd = fds[1], .tty_fd = fds[0]});
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind(), TuiError::Kind::NotATerminal);
    EXPECT_EQ(guard.error().message(), "not a terminal");
    ::close(fds[0]);
    ::close(fds[1]);
}

struct CrashCase {
    const char* name;
    std::function<void()> crash;
    int expected_signal;  // 0: any way of dying
};

TEST(TerminalGuard, RestoredWhenTheProcessDies) {
    const std::vector<CrashCase> cases = {
        {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
        {"SIGHUP", [] { ::raise(SIGHUP); }, SIGHUP},
        {"SIGINT sent from outside", [] { ::kill(::getpid(), SIGINT); }, SIGINT},
        {"abort", [] { std::abort(); }, SIGABRT},
        {"std::terminate", [] { std::terminate(); }, SIGABRT},
        {"SIGSEGV", [] { ::raise(SIGSEGV); }, 0},
    };
    for (const auto& c : cases) {
        testing::Pty pty;
        ASSERT_TRUE(pty.ok());
        const termios before = pty.modes();
        // Each case forks so that the crash ends only the child. Both processes share the pty, so
        // the parent reads through the master what the child wrote.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Crash messages go to /dev/null. Exit codes 90 and 91 mark an acquire that failed and
            // a crash that returned.
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            auto guard = TerminalGuard::acquire({.output_fd = pty.slave, .tty_fd = pty.slave});
            if (!guard) ::_exit(90);
            c.crash();
            ::_exit(91);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.expected_signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), c.expected_signal) << c.name;
            }
        } else {
            // For SIGSEGV any death counts, except a clean exit or one of the child's own codes
            // from 90 up.
            EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) >= 90)) << c.name;
        }
        EXPECT_TRUE(same_modes(pty.modes(), before)) << c.name;
        // The leave bytes right after the enter bytes show that the guard restored the terminal
        // while the process was dying.
        EXPECT_EQ(pty.drain(), std::string("\x1b[?1049h\x1b[?25l") + "\x1b[?1049l\x1b[?25h") << c.name;
    }
}

}  // namespace
}  // namespace qel::tui

/*
 * Opens a pseudo-terminal so tests can hand the slave descriptor to code that needs a terminal.
 * Through the master they then read the bytes that code wrote and inspect the slave's termios. The
 * constructor stops at the first failing step and leaves unopened ends at -1, so callers check
 * ok() first. The destructor closes whatever was opened, and copying is deleted so each descriptor
 * is closed once.
 */
#pragma once
// A pseudo-terminal pair for tests that need a real terminal device.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qel::tui::testing {

struct Pty {
    int master = -1;
    int slave = -1;

    Pty(unsigned short cols = 80, unsigned short rows = 24) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const char* name = ::ptsname(master);
        if (name == nullptr) return;
        // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ::ioctl(slave, TIOCSWINSZ, &ws);
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master >= 0 && slave >= 0; }

    // Everything the slave side wrote so far (waits up to `wait` for the first byte).
    std::string drain(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) const {
        std::string out;
        char buf[4096];
        int timeout = static_cast<int>(wait.count());
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, timeout) <= 0 || (p.revents & POLLIN) == 0) break;
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            // After the first byte, a 20 ms gap with no output ends the read.
            timeout = 20;
        }
        return out;
    }

    // t starts zeroed, so a failed query returns all-zero modes.
    termios modes() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }
};

}  // namespace qel::tui::testing

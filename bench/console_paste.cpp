// A paste into the console's line editor, end to end: `qel-cli console` runs on a pseudo-terminal,
// N characters and Enter are written to it as a terminal delivers a paste, and the time runs until
// the console answers the line ("unknown command: …"). Keys are decoded, the line is edited and
// redrawn, and the redraws are read off the terminal as they come, as a terminal emulator would.
//
//   bench_console_paste QEL_CLI [CHARS ...]   (default 25000 200000; best of three runs each)

#include "tui/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads what the terminal shows until `needle` appears or `limit` passes.
bool read_until(int fd, std::string& seen, const std::string& needle, Clock::time_point limit) {
    char buf[65536];
    while (seen.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        // Only the tail can still hold the start of the needle.
        if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - needle.size());
    }
    return true;
}

// Seconds from the paste's first byte to the console's answer, or a negative value on failure.
double paste_once(const char* bin, std::size_t chars, const std::filesystem::path& home) {
    qel::tui::testing::Pty pty(120, 40);
    if (!pty.ok()) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(pty.slave, TIOCSCTTY, 0);
        ::dup2(pty.slave, 0);
        ::dup2(pty.slave, 1);
        ::dup2(pty.slave, 2);
        const std::string home_var = "HOME=" + home.string();
        char* envp[] = {const_cast<char*>(home_var.c_str()), const_cast<char*>("TERM=xterm"),
                        const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        char* argv[] = {const_cast<char*>("qel-cli"), const_cast<char*>("console"), nullptr};
        ::execve(bin, argv, envp);
        ::_exit(127);
    }
    ::close(pty.slave);
    pty.slave = -1;
    std::string seen;
    if (!read_until(pty.master, seen, "qel> ", Clock::now() + std::chrono::seconds(10))) return -1;

    std::string paste(chars, 'a');
    paste += '\r';
    // Writes never wait: the console answers each key it takes, and the answers must be read off the
    // terminal meanwhile or both sides wait on each other.
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    seen.clear();
    const auto t0 = Clock::now();
    const auto limit = t0 + std::chrono::seconds(600);
    std::size_t sent = 0;
    char buf[65536];
    while (sent < paste.size() && Clock::now() < limit) {
        pollfd p{pty.master, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(pty.master, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::write(pty.master, paste.data() + sent, std::min<std::size_t>(paste.size() - sent, 4096));
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
    }
    const bool answered = read_until(pty.master, seen, "unknown command:", limit);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)!::write(pty.master, "exit\r", 5);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return answered ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QEL_CLI [CHARS ...]\n", argv[0]);
        return 2;
    }
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {25000, 200000};
    char tmpl[] = "/tmp/qel-paste-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path home = tmpl;
    for (std::size_t chars : sizes) {
        double best = -1;
        for (int run = 0; run < 3; ++run) {
            const double s = paste_once(argv[1], chars, home);
            if (s >= 0 && (best < 0 || s < best)) best = s;
        }
        if (best < 0) {
            std::printf("paste of %zu characters: no answer\n", chars);
        } else {
            std::printf("paste of %zu characters: answered after %.3f s (best of 3)\n", chars, best);
        }
    }
    std::filesystem::remove_all(home);
    return 0;
}

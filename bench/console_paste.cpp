// A paste into the console's line editor, end to end: `qel-cli console` runs on a pseudo-terminal,
// N characters and Enter are written to it as a terminal delivers a paste, and the time runs until
// the console answers the line ("unknown command: …"). Keys are decoded, the line is edited and
// redrawn, and the redraws are read off the terminal as they come, as a terminal emulator would.
// Both the wall time and the console's CPU time over that span are shown.
//
//   bench_console_paste QEL_CLI [CASE ...]   (best of three runs each)
//
// A CASE is N (N characters pasted into an empty line) or N@M (N characters pasted into the middle
// of a line of M characters, typed beforehand and not timed). Default: 25000 200000 500000@500000.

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
#include <fstream>
#include <sstream>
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

// Writes `bytes` without waiting on the console, reading its redraws meanwhile: the console answers
// each key it takes, and the answers must be read off the terminal or both sides wait on each other.
bool write_reading(int fd, std::string_view bytes, Clock::time_point limit) {
    std::size_t sent = 0;
    char buf[65536];
    while (sent < bytes.size()) {
        if (Clock::now() >= limit) return false;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::write(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 4096));
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
    }
    return true;
}

// Reads off the terminal until it has been quiet for `quiet`.
void drain_until_quiet(int fd, std::chrono::milliseconds quiet) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return;
    }
}

// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the command name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Case {
    std::size_t chars = 0;
    std::size_t line = 0;  // characters on the line before the paste; the paste goes into its middle
};

struct Timing {
    double wall = -1;  // negative: no answer
    double cpu = -1;
};

// From the paste's first byte to the console's answer.
Timing paste_once(const char* bin, Case c, const std::filesystem::path& home) {
    qel::tui::testing::Pty pty(120, 40);
    if (!pty.ok()) return {};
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
    Timing timing;
    if (read_until(pty.master, seen, "qel> ", Clock::now() + std::chrono::seconds(10))) {
        ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        bool ready = true;
        if (c.line > 0) {
            // Two words, then Ctrl-A and Alt-F: the cursor ends between them, in the middle.
            std::string line(c.line / 2, 'a');
            line += ' ';
            line.append(c.line - c.line / 2 - 1, 'b');
            line += "\x01\x1b" "f";
            ready = write_reading(pty.master, line, Clock::now() + std::chrono::seconds(600));
            drain_until_quiet(pty.master, std::chrono::milliseconds(500));
        }
        std::string paste(c.chars, 'c');
        paste += '\r';
        seen.clear();
        const double cpu0 = cpu_seconds(pid);
        const auto t0 = Clock::now();
        const auto limit = t0 + std::chrono::seconds(600);
        if (ready && write_reading(pty.master, paste, limit) && read_until(pty.master, seen, "unknown command:", limit)) {
            timing.wall = std::chrono::duration<double>(Clock::now() - t0).count();
            timing.cpu = cpu_seconds(pid) - cpu0;
        }
    }
    (void)!::write(pty.master, "exit\r", 5);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QEL_CLI [N | N@M ...]\n", argv[0]);
        return 2;
    }
    std::vector<Case> cases;
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        Case c;
        c.chars = std::strtoull(argv[i], &end, 10);
        if (*end == '@') c.line = std::strtoull(end + 1, nullptr, 10);
        cases.push_back(c);
    }
    if (cases.empty()) cases = {{25000, 0}, {200000, 0}, {500000, 500000}};
    char tmpl[] = "/tmp/qel-paste-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path home = tmpl;
    for (const Case& c : cases) {
        Timing best;
        for (int run = 0; run < 3; ++run) {
            const Timing t = paste_once(argv[1], c, home);
            if (t.wall >= 0 && (best.wall < 0 || t.wall < best.wall)) best = t;
        }
        std::string what = "paste of " + std::to_string(c.chars) + " characters";
        if (c.line > 0) what += " into the middle of " + std::to_string(c.line);
        if (best.wall < 0) {
            std::printf("%s: no answer\n", what.c_str());
        } else {
            std::printf("%s: answered after %.3f s, %.2f s of CPU (best of 3)\n", what.c_str(), best.wall, best.cpu);
        }
        std::fflush(stdout);
    }
    std::filesystem::remove_all(home);
    return 0;
}

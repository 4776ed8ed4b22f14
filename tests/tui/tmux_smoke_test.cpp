// Drives the terminal backend in a real terminal: tmux runs the smoke program in a
// detached pane on a private server, and the test reads the pane back.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wraps the text in single quotes for sh, turning each embedded ' into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command and returns its standard output (status in `status`).
std::string run(const std::string& command, int* status = nullptr) {
    // Reads until EOF. If popen fails, it returns an empty string and leaves *status untouched.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the wait status, so 0 means the command exited with code 0.
    int st = ::pclose(p);
    if (status != nullptr) *status = st;
    return out;
}

// A missing file yields an empty string, which lets the polling loops simply retry.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls `ready` every 20 ms for at most `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // Checks once more after the deadline, so a condition met during the last sleep still counts.
    return ready();
}

// Pane lines with trailing blanks and blank lines at the end removed.
std::string normalize(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
    return out;
}

// Alternate screen, cursor shown, mouse modes 1000, 1002 and 1006 (tmux keeps only the
// strongest of 1000 and 1002).
const std::string kFlags =
    "#{alternate_on} #{cursor_flag} #{mouse_standard_flag}#{mouse_button_flag}#{mouse_sgr_flag}";

class TmuxServer {
public:
    // The socket name includes the pid, so parallel test runs get separate tmux servers.
    TmuxServer() : socket_("qel-test-" + std::to_string(::getpid())) {}
    // Kills the private server even when an assertion has ended the test early.
    ~TmuxServer() { run(tmux("kill-server") + " 2>/dev/null"); }

    std::string tmux(const std::string& args) const {
        // Unsetting TMUX lets this run inside a tmux session. The UTF-8 locale keeps wide
        // characters intact, and /dev/null skips any user config.
        return "env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null " + args;
    }

private:
    std::string socket_;
};

TEST(TmuxSmoke, FrameKeysAndRestoredTerminal) {
    int status = 0;
    run("tmux -V >/dev/null 2>&1", &status);
    // The status is nonzero when tmux is missing, so the test is skipped rather than failed.
    if (status != 0) GTEST_SKIP() << "tmux is not installed";

    char tmpl[] = "/tmp/qel-tui-smoke-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    // Removes the temporary directory when the test leaves scope. The error_code overload keeps
    // the destructor from throwing.
    struct RemoveDir {
        fs::path p;
        ~RemoveDir() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{dir};
    const fs::path dump = dir / "dump.txt";
    const fs::path log = dir / "events.log";
    const fs::path stty = dir / "stty.txt";
    const fs::path done = dir / "done";

    TmuxServer server;
    // After the program exits, the script saves the terminal modes with stty and then touches
    // done. The final sleep keeps the pane alive so it can still be queried.
    const std::string script = quote(QEL_TUI_SMOKE_BIN) + " " + quote(dump) + " " + quote(log) + "; stty -a > " +
                               quote(stty) + "; touch " + quote(done) + "; exec sleep 30";
    // The session is detached with a fixed 80x24 size, so the program's layout and its dump agree.
    // The script is quoted twice: once for sh -c and once for the outer shell.
    run(server.tmux("new-session -d -s smoke -x 80 -y 24 " + quote("sh -c " + quote(script))), &status);
    ASSERT_EQ(status, 0) << "tmux new-session failed";

    auto pane = [&] { return normalize(run(server.tmux("capture-pane -p -t smoke"))); };
    ASSERT_TRUE(wait_for([&] { return fs::exists(dump); })) << "no frame was drawn";
    const std::string expected = normalize(read_file(dump));
    // Polls because tmux may capture the pane before the whole frame has arrived.
    EXPECT_TRUE(wait_for([&] { return pane() == expected; })) << "pane:\n" << pane() << "\ndump:\n" << expected;
    EXPECT_NE(expected.find("平安银行"), std::string::npos);
    // Expected "1 0 011": alternate screen on, cursor hidden, then the standard, button and SGR
    // mouse flags, with standard mode off because tmux keeps only the stronger mode.
    EXPECT_EQ(run(server.tmux("display -p -t smoke '" + kFlags + "'")), "1 0 011\n");

    run(server.tmux("send-keys -t smoke x Up C-c Escape"));
    // Each key appears in the log under the program's own name for it, in the order sent.
    EXPECT_TRUE(wait_for([&] { return read_file(log) == "x\nUp\nCtrl+c\nEsc\n"; })) << read_file(log);
    // The frame follows the keys.
    EXPECT_TRUE(wait_for([&] { return pane().find("last: Esc") != std::string::npos; })) << pane();

    run(server.tmux("send-keys -t smoke q"));
    // done appears only after the program has exited and stty has run, so the modes read below are
    // those left behind.
    ASSERT_TRUE(wait_for([&] { return fs::exists(done); })) << "the program did not quit";
    const std::string modes = read_file(stty);
    // Canonical input, echo and signal keys must be back on after the program quits.
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-isig"), std::string::npos) << modes;
    // The alternate screen is off, the cursor is shown, and all mouse modes are off again.
    EXPECT_EQ(run(server.tmux("display -p -t smoke '" + kFlags + "'")), "0 1 000\n");
}

}  // namespace

// The console's line editor in a real terminal: tmux runs qel-cli in a detached pane on a private
// server, the test types into it and reads the pane, the history file and the terminal modes back.

#include "e2e/listener.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status != nullptr) *status = st;
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls `ready` every 20 ms; the limit only bounds a failing test.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// One console in a tmux pane; when it ends, the shell records its status and the terminal modes.
class ConsolePane {
public:
    explicit ConsolePane(const std::string& term, const std::string& session_json = {}) {
        char tmpl[] = "/tmp/qel-console-tmux-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "home");
        if (!session_json.empty()) std::ofstream(dir_ / "session.json") << session_json;
        socket_ = "qel-console-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
        std::string env = "env -i PATH=/usr/bin:/bin HOME=" + quote((dir_ / "home").string()) +
                          " TERM=" + quote(term) + " LC_ALL=C.UTF-8 QEL_SESSION_FILE=" +
                          quote((dir_ / "session.json").string()) + " QEL_CONSOLE_HISTORY=" + quote(history().string());
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) env += std::string(" ") + keep + "=" + quote(v);
        }
        // The shell catches the interrupt (its children still get the default action) so it outlives
        // a console that Ctrl-C ends.
        const std::string script = "trap : INT; " + env + " " + quote(QEL_CLI_PATH) + " console; echo $? > " +
                                   quote((dir_ / "status").string()) + "; stty -a > " + quote((dir_ / "stty").string()) +
                                   "; exec sleep 60";
        int status = 0;
        run(tmux("new-session -d -s c -x 60 -y 20 " + quote("sh -c " + quote(script))), &status);
        started_ = status == 0;
    }
    ~ConsolePane() {
        run(tmux("kill-server") + " 2>/dev/null");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool started() const { return started_; }
    fs::path history() const { return dir_ / "history"; }
    void keys(const std::string& args) { run(tmux("send-keys -t c " + args)); }
    void type(const std::string& text) { run(tmux("send-keys -t c -l " + quote(text))); }
    std::string pane() { return run(tmux("capture-pane -p -t c")); }
    bool pane_has(const std::string& text) {
        return wait_for([&] { return pane().find(text) != std::string::npos; });
    }
    // The pane line holding the cursor, trailing blanks removed.
    std::string cursor_line() {
        const int y = std::stoi(run(tmux("display -p -t c '#{cursor_y}'")));
        std::istringstream in(pane());
        std::string line;
        for (int i = 0; i <= y && std::getline(in, line); ++i) {
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
    }
    bool ended() {
        return wait_for([&] { return fs::exists(dir_ / "stty") && !read_file(dir_ / "stty").empty(); });
    }
    std::string exit_status() { return read_file(dir_ / "status"); }
    std::string modes() { return read_file(dir_ / "stty"); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string tmux(const std::string& args) const {
        return "env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null " + args;
    }

    fs::path dir_;
    std::string socket_;
    bool started_ = false;
};

bool have_tmux() {
    int status = 0;
    run("tmux -V >/dev/null 2>&1", &status);
    return status == 0;
}

void expect_cooked(const std::string& modes) {
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-isig"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-opost"), std::string::npos) << modes;
}

TEST(ConsoleTmux, EditingRecallInterruptAndEndOfInput) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ConsolePane c("xterm-256color");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    EXPECT_NE(c.pane().find("qel-cli console — type 'help' for commands, 'exit' to quit."), std::string::npos);

    // Typed out of order, mended with Ctrl-A, arrows and Ctrl-K.
    c.type("hoamiXYZ");
    c.keys("Left Left Left C-k C-a");
    c.type("w");
    EXPECT_TRUE(wait_for([&] { return c.cursor_line() == "qel> whoami"; })) << c.pane();
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("qel-cli whoami: no session")) << c.pane();
    EXPECT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nwhoami\n"; }));

    // Recall, then Ctrl-C drops the line and gives a fresh prompt.
    ASSERT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    c.keys("Up");
    EXPECT_TRUE(wait_for([&] { return c.cursor_line() == "qel> whoami"; })) << c.pane();
    c.keys("C-c");
    EXPECT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    EXPECT_TRUE(c.pane_has("qel> whoami^C")) << c.pane();

    // A line wider than the pane stays editable.
    c.type(std::string(80, 'x'));
    c.keys("C-a");
    c.type("# ");
    c.keys("Enter");
    ASSERT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nwhoami\n# " + std::string(80, 'x') + "\n"; }))
        << read_file(c.history());

    // Ctrl-D on an empty line ends the console with the last command's status.
    ASSERT_TRUE(wait_for([&] { return c.cursor_line() == "qel>"; })) << c.pane();
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "3\n");  // "#…" is an unknown command at the prompt
    expect_cooked(c.modes());
}

TEST(ConsoleTmux, DumbTerminalPromptsAndReadsPlainLines) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ConsolePane c("dumb");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    c.type("show");
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("last_exit_code: 0")) << c.pane();
    EXPECT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nshow\n"; }));
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "0\n");
}

TEST(ConsoleTmux, InterruptDuringACommandEndsTheProcessWithHistorySaved) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    qel::e2e::Listener silent;  // accepts connections and never answers the WebSocket handshake
    ConsolePane c("xterm", R"({"version":2,"user_id":1,"token":"t","rails_host":"http://127.0.0.1:1","ws_host":")" +
                               silent.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    c.type("query by-code M/C --from 1 --to 2");
    c.keys("Enter");
    // Saved before the command runs.
    ASSERT_TRUE(wait_for([&] { return read_file(c.history()) == "#V2\nquery by-code M/C --from 1 --to 2\n"; }));
    c.keys("C-c");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "130\n");
    expect_cooked(c.modes());
}

TEST(ConsoleTmux, JobRowsComeUnderThePrompt) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    using namespace qel::fakes;
    constexpr std::uint16_t kSubscribe = 0x500D;
    FakeVantrel fake;
    fake.set_catalog_body(catalog_body({schema(3, 9, "global::Quote", {field("close", 2)})}));
    fake.on_request(kSubscribe, [](const FakeRequest& req) {
        HeaderSpec h;
        h.seq = req.frame.seq;
        WireWriter body;
        body.raw(reply_header(h)).str("sub-1");
        FakeScript out{FakeAction::frame(qel::protocol::WsFrame{4, req.frame.seq, 0, kSubscribe, body.take()})};
        for (std::uint64_t t : {701, 702, 703}) {
            Bytes payload = snappy_block(index_payload({batch(3, 9, 5, {row(t, "M", "C")})}));
            out.push_back(FakeAction::frame(qel::protocol::WsFrame{4, 0, 0, 0x5022, push_body({0, 0, 0, ""}, {}, payload)}));
        }
        return out;
    });
    ConsolePane c("xterm", R"({"version":2,"user_id":1,"token":"t","rails_host":"http://127.0.0.1:1","ws_host":")" +
                               fake.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.pane_has("qel>")) << c.pane();
    c.type("bg subscribe M/C --qualified-name global::Quote --limit 3");
    c.keys("Enter");
    ASSERT_TRUE(c.pane_has("[1] subscribe")) << c.pane();
    // Each row starts its own line at column 0, below the prompt the job's output interrupted.
    EXPECT_TRUE(wait_for([&] {
        const std::string p = c.pane();
        return p.find("\n702 ") != std::string::npos && p.find("\n703 ") != std::string::npos;
    })) << c.pane();
    c.type("jobs");
    c.keys("Enter");
    EXPECT_TRUE(c.pane_has("(no background jobs)")) << c.pane();
    EXPECT_TRUE(c.pane_has("[1] Done   subscribe M/C")) << c.pane();  // the pane wraps the rest
    c.keys("C-d");
    ASSERT_TRUE(c.ended()) << c.pane();
    EXPECT_EQ(c.exit_status(), "0\n");
}

}  // namespace

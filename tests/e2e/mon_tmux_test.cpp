// The live fleet view in a real terminal: tmux runs `qel-cli mon` against the in-process fake
// fleet, the test presses real keys through summary, detail, log modal, topology, configuration
// pane and anchor dialog, then quits and reads the terminal modes back.

#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <gtest/gtest.h>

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
using namespace qel::fakes;
using Json = nlohmann::ordered_json;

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
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

bool have_tmux() {
    int status = 0;
    run("tmux -V >/dev/null 2>&1", &status);
    return status == 0;
}

FleetDescription fleet() {
    FleetDescription f;
    FleetDeployment aborted;
    aborted.record = {{"id", 21}, {"back_test_state", 3}, {"status", 1}, {"category", 1},
                      {"strategy", {{"name", "abort-ind"}}}};
    FleetDeployment steady;
    steady.record = {{"id", 22},
                     {"back_test_state", 0},
                     {"status", 1},
                     {"category", 1},
                     {"granularity", 60},
                     {"strategy", {{"name", "steady-ind"}}},
                     {"universe_in", {{"n", {{"markets", {"SHFE"}}, {"securities", {{"rb"}}}}}}},
                     {"universe_out", {{"private", {{"export", {{"Sig", {{"fields", {"close", "volume"}}}}}}}}}}};
    steady.relation_nodes = {NodeSpec{"n22", 1, 9101, 2, 1, "steady-ind", 22, 0, 1, 7, ""}};
    f.deployments = {aborted, steady};
    f.logs = {FleetLog{21, 1, 0, "stdout", "worker says hello\n"}};
    return f;
}

class MonPane {
public:
    explicit MonPane(const std::string& ws_host, const std::string& rails_host) {
        char tmpl[] = "/tmp/qel-mon-tmux-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "home");
        std::ofstream(dir_ / "session.json") << R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails_host +
                                                    R"(","ws_host":")" + ws_host +
                                                    R"(","minted_at_unix_seconds":1,"insecure":false})";
        socket_ = "qel-mon-" + std::to_string(::getpid());
        std::string env = "env -i PATH=/usr/bin:/bin HOME=" + quote((dir_ / "home").string()) +
                          " TERM=xterm-256color LC_ALL=C.UTF-8 QEL_SESSION_FILE=" +
                          quote((dir_ / "session.json").string());
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) env += std::string(" ") + keep + "=" + quote(v);
        }
        const std::string script = "cd " + quote(dir_.string()) + "; " + env + " " + quote(QEL_CLI_PATH) +
                                   " mon --poll-secs 60 2>mon.err; echo $? > status; stty -a > stty; exec sleep 60";
        int status = 0;
        run(tmux("new-session -d -s m -x 160 -y 48 " + quote("sh -c " + quote(script))), &status);
        started_ = status == 0;
    }
    ~MonPane() {
        run(tmux("kill-server") + " 2>/dev/null");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool started() const { return started_; }
    void keys(const std::string& args) { run(tmux("send-keys -t m " + args)); }
    std::string pane() { return run(tmux("capture-pane -p -t m")); }
    bool pane_has(const std::string& text) {
        return wait_for([&] { return pane().find(text) != std::string::npos; });
    }
    bool pane_lacks(const std::string& text) {
        return wait_for([&] { return pane().find(text) == std::string::npos; });
    }
    bool ended() {
        return wait_for([&] { return fs::exists(dir_ / "stty") && !read_file(dir_ / "stty").empty(); });
    }
    std::string file(const char* name) { return read_file(dir_ / name); }

private:
    std::string tmux(const std::string& args) const {
        return "env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket_ + " -f /dev/null " + args;
    }

    fs::path dir_;
    std::string socket_;
    bool started_ = false;
};

}  // namespace

TEST(MonTmux, ScreensByRealKeysThenQuitRestoresTheTerminal) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    FakeVantrel vantrel;
    rails.require_token("tok");
    FakeFleet served(rails, vantrel, fleet());
    MonPane m(vantrel.host(), rails.base_url());
    ASSERT_TRUE(m.started());

    // The summary fills in with the first snapshot; the aborted deployment is selected first.
    ASSERT_TRUE(m.pane_has("> ●A  abort-ind")) << m.pane();
    EXPECT_NE(m.pane().find("FLEET SUMMARY"), std::string::npos);

    m.keys("Enter");
    ASSERT_TRUE(m.pane_has("NODE  ●A  abort-ind")) << m.pane();
    ASSERT_TRUE(m.pane_has("worker says hello")) << m.pane();  // the log the detail screen asked for
    m.keys("l");
    ASSERT_TRUE(m.pane_has("MODAL · LOG (maximized)")) << m.pane();
    m.keys("Escape");
    ASSERT_TRUE(m.pane_lacks("MODAL · LOG")) << m.pane();

    m.keys("g");
    ASSERT_TRUE(m.pane_has("layered DAG")) << m.pane();
    EXPECT_NE(m.pane().find("▶ ●A abort-ind"), std::string::npos) << m.pane();
    m.keys("Escape");
    m.keys("Escape");
    ASSERT_TRUE(m.pane_has("FLEET SUMMARY")) << m.pane();

    m.keys("Down");
    m.keys("C");
    ASSERT_TRUE(m.pane_has("CONFIG ─ n22")) << m.pane();
    m.keys("+");
    ASSERT_TRUE(m.pane_has("ADD ANCHOR")) << m.pane();
    EXPECT_NE(m.pane().find("Market  ‹ SHFE ▾ ›"), std::string::npos) << m.pane();
    m.keys("Escape");
    ASSERT_TRUE(m.pane_lacks("ADD ANCHOR")) << m.pane();
    m.keys("Escape");
    ASSERT_TRUE(m.pane_lacks("CONFIG ─ n22")) << m.pane();

    m.keys("q");
    ASSERT_TRUE(m.ended()) << m.pane();
    EXPECT_EQ(m.file("status"), "0\n");
    const std::string modes = m.file("stty");
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    // The alternate screen is gone: the pane shows the shell's screen again.
    EXPECT_EQ(m.pane().find("FLEET"), std::string::npos) << m.pane();
}

// The backtest monitor's screens in a real terminal: tmux runs qel-cli in a detached pane against
// the in-process fake Rails catalogue and vantrel; the test filters and chooses in the picker,
// saves on the configure screen, switches tabs and opens a row's detail in the view, quits, and
// reads the terminal's modes back.

#include "fakes/backtest_encode.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using namespace qel::fakes;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qel::protocol::WsFrame;
using Scope = FakeBacktestCatalog::Scope;

constexpr std::uint16_t kProcs = 0x502B;
constexpr std::uint16_t kProcLog = 0x502C;
constexpr std::uint16_t kByCode = 0x5006;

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

// Polls every 20 ms; the limit only bounds a failing test.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

FakeBacktestCatalog::Record backtest(std::uint32_t id, std::string name) {
    Json r = {{"id", id},
              {"back_test_state", 0},
              {"granularity", 60},
              {"strategy", {{"name", name}}},
              {"universe_out", {{"private", {{"export", {{name, {{"fields", {"close", "volume"}}}}}}}}}},
              {"universe_in", {{"n", {{"markets", {"CME"}}, {"securities", {{"CL"}}}}}}}};
    return {std::move(name), std::move(r)};
}

std::string requested_code(const WsFrame& frame) {
    qel::protocol::WireReader r(frame.body);
    (void)r.read_u32();
    (void)r.read_string();
    (void)r.read_string();
    (void)r.read_string();
    (void)r.read_u32();
    (void)r.read_string();
    return r.read_string().value_or("?");
}

TEST(BacktestScreensTmux, PickConfigureViewAndQuit) {
    int status = 0;
    run("tmux -V >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "tmux is not installed";

    FakeRails rails;
    FakeBacktestCatalog catalog(rails);
    FakeVantrel vantrel;
    rails.require_token("tok");
    catalog.set(Scope::Regular, {backtest(100, "momentum-0"), backtest(101, "momentum-1"), backtest(102, "carry")});
    catalog.set(Scope::Deployed, {backtest(9, "live-one")});
    vantrel.set_catalog_body(catalog_body({schema(1, 7, "private::momentum-1", {field("close", 2, 2), field("volume", 7)})}));
    vantrel.on_request(kProcs, [](const FakeRequest& req) {
        ProcSpec p;
        p.work_no = 1;
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcs, procs_reply({req.frame.seq, 0, 0, ""}, {p})})};
    });
    vantrel.on_request(kProcLog, [](const FakeRequest& req) {
        return FakeScript{FakeAction::frame(
            WsFrame{4, req.frame.seq, 0, kProcLog, proc_log_reply({req.frame.seq, 0, 0, ""}, "worker up tm=1704067200000\n")})};
    });
    vantrel.on_request(kByCode, [](const FakeRequest& req) {
        std::vector<RowSpec> rows;
        if (requested_code(req.frame) == "CL") {
            rows.push_back(row(1704067200000, "CME", "CL", {cell::Double{150}, cell::Int64{7}}));
            rows.push_back(row(1704067260000, "CME", "CL", {cell::Double{250}, cell::Int64{8}}));
        }
        const auto body = query_reply_body({.seq = req.frame.seq, .status = 0, .code = 0, .msg = "ok"}, "", {},
                                           snappy_block(index_payload({batch(1, 7, 2, rows)})));
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kByCode, body})};
    });

    char tmpl[] = "/tmp/qel-monitor-tmux-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct Cleanup {
        fs::path dir;
        std::string kill;
        ~Cleanup() {
            run(kill + " 2>/dev/null");
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    const std::string socket = "qel-monitor-" + std::to_string(::getpid());
    auto tmux = [&](const std::string& args) { return "env -u TMUX LC_ALL=C.UTF-8 tmux -L " + socket + " -f /dev/null " + args; };
    Cleanup cleanup{dir, tmux("kill-server")};
    fs::create_directories(dir / "home");
    std::ofstream(dir / "session.json") << R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                                               R"(","ws_host":")" + vantrel.host() +
                                               R"(","minted_at_unix_seconds":1,"insecure":false})";
    std::string env = "env -i PATH=/usr/bin:/bin HOME=" + quote((dir / "home").string()) +
                      " TERM=xterm-256color LC_ALL=C.UTF-8 QEL_SESSION_FILE=" + quote((dir / "session.json").string());
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) env += std::string(" ") + keep + "=" + quote(v);
    }
    const std::string script = "cd " + quote(dir.string()) + "; " + env + " " + quote(QEL_CLI_PATH) +
                               " backtest monitor --force-poll --interval 1 2>" + quote((dir / "err").string()) +
                               "; echo $? > status; stty -a > stty; exec sleep 60";
    run(tmux("new-session -d -s m -x 120 -y 30 " + quote("sh -c " + quote(script))), &status);
    ASSERT_EQ(status, 0) << "tmux new-session failed";
    auto pane = [&] { return run(tmux("capture-pane -p -t m")); };
    auto pane_has = [&](const std::string& text) { return wait_for([&] { return pane().find(text) != std::string::npos; }); };
    auto keys = [&](const std::string& args) { run(tmux("send-keys -t m " + args)); };

    // The picker: deployed first, then the first regular page; filter, move, choose.
    ASSERT_TRUE(pane_has("backtests (4)")) << pane() << read_file(dir / "err");
    EXPECT_EQ(run(tmux("display -p -t m '#{alternate_on} #{cursor_flag}'")), "1 0\n");
    keys("/ m o m Enter");
    ASSERT_TRUE(pane_has("filtering \"mom\"  2 total")) << pane();
    keys("Down");
    ASSERT_TRUE(pane_has("backtest 2/2")) << pane();
    keys("Enter");

    // The configure screen: Enter saves the profile under its default name and opens the view.
    ASSERT_TRUE(pane_has("configure monitor for #101 momentum-1 (CME/CL)")) << pane() << read_file(dir / "err");
    keys("Enter");
    ASSERT_TRUE(pane_has("┌Log (1 lines)")) << pane() << read_file(dir / "err");
    EXPECT_TRUE(fs::exists(dir / "qel-monitor-momentum_1-101.json"));

    keys("Tab");
    ASSERT_TRUE(pane_has("SV grid (2 rows)")) << pane();
    keys("Space");
    ASSERT_TRUE(pane_has("CL @ 1704067260000  (↑/↓ scroll, Esc/Space close)")) << pane();
    ASSERT_TRUE(pane_has("volume: 8")) << pane();
    keys("Escape");
    ASSERT_TRUE(wait_for([&] { return pane().find("CL @ ") == std::string::npos; })) << pane();
    keys("q");

    ASSERT_TRUE(wait_for([&] { return !read_file(dir / "stty").empty(); })) << pane() << read_file(dir / "err");
    EXPECT_EQ(read_file(dir / "status"), "0\n") << read_file(dir / "err");
    EXPECT_NE(read_file(dir / "err").find("# monitor profile saved: qel-monitor-momentum_1-101.json\n"), std::string::npos)
        << read_file(dir / "err");
    // Normal screen, cursor shown, no mouse reporting, and cooked mode.
    EXPECT_EQ(run(tmux("display -p -t m '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'")), "0 1 0\n");
    const std::string modes = read_file(dir / "stty");
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-isig"), std::string::npos) << modes;
}

}  // namespace

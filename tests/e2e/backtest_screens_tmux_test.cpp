// The backtest monitor's screens in a real terminal: tmux runs qel-cli in a detached pane against
// the in-process fake Rails catalogue and vantrel; the test filters and chooses in the picker,
// saves on the configure screen, switches tabs and opens a row's detail in the view, quits, and
// reads the terminal's modes back.

#include "e2e/tmux_pane.hpp"
#include "e2e/backtest_codes.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/by_code_request.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace qel::fakes;
using namespace qel::e2e::backtest_codes;
using qel::e2e::wait_for;
using Json = nlohmann::ordered_json;
using qel::protocol::WsFrame;
using Scope = FakeBacktestCatalog::Scope;

FakeBacktestCatalog::Record tmux_backtest(std::uint32_t id, std::string name) {
    Json r = {{"id", id},
              {"back_test_state", 0},
              {"granularity", 60},
              {"strategy", {{"name", name}}},
              {"universe_out", {{"private", {{"export", {{name, {{"fields", {"close", "volume"}}}}}}}}}},
              {"universe_in", {{"n", {{"markets", {"CME"}}, {"securities", {{"CL"}}}}}}}};
    return {std::move(name), std::move(r)};
}

TEST(BacktestScreensTmux, PickConfigureViewAndQuit) {
    if (!qel::e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";

    FakeRails rails;
    FakeBacktestCatalog catalog(rails);
    FakeVantrel vantrel;
    rails.require_token("tok");
    catalog.set(Scope::Regular, {tmux_backtest(100, "momentum-0"), tmux_backtest(101, "momentum-1"), tmux_backtest(102, "carry")});
    catalog.set(Scope::Deployed, {tmux_backtest(9, "live-one")});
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

    qel::e2e::TmuxPane p("monitor");
    p.write_file("session.json", R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                                     R"(","ws_host":")" + vantrel.host() +
                                     R"(","minted_at_unix_seconds":1,"insecure":false})");
    qel::e2e::TmuxPane::Program program;
    program.args = "backtest monitor --force-poll --interval 1";
    program.width = 120;
    program.height = 30;
    program.stderr_file = "err";
    ASSERT_TRUE(p.start(program)) << "tmux new-session failed";

    // The picker: deployed first, then the first regular page; filter, move, choose.
    ASSERT_TRUE(p.pane_has("backtests (4)")) << p.pane() << p.file("err");
    EXPECT_EQ(p.display("#{alternate_on} #{cursor_flag}"), "1 0\n");
    p.keys("/ m o m Enter");
    ASSERT_TRUE(p.pane_has("filtering \"mom\"  2 total")) << p.pane();
    p.keys("Down");
    ASSERT_TRUE(p.pane_has("backtest 2/2")) << p.pane();
    p.keys("Enter");

    // The configure screen: Enter saves the profile under its default name and opens the view.
    ASSERT_TRUE(p.pane_has("configure monitor for #101 momentum-1 (CME/CL)")) << p.pane() << p.file("err");
    p.keys("Enter");
    ASSERT_TRUE(p.pane_has("┌Log (1 lines)")) << p.pane() << p.file("err");
    EXPECT_TRUE(std::filesystem::exists(p.path("qel-monitor-momentum_1-101.json")));

    p.keys("Tab");
    ASSERT_TRUE(p.pane_has("SV grid (2 rows)")) << p.pane();
    p.keys("Space");
    ASSERT_TRUE(p.pane_has("CL @ 1704067260000  (↑/↓ scroll, Esc/Space close)")) << p.pane();
    ASSERT_TRUE(p.pane_has("volume: 8")) << p.pane();
    p.keys("Escape");
    ASSERT_TRUE(wait_for([&] { return p.pane().find("CL @ ") == std::string::npos; })) << p.pane();
    p.keys("q");

    ASSERT_TRUE(wait_for([&] { return !p.file("stty").empty(); })) << p.pane() << p.file("err");
    EXPECT_EQ(p.file("status"), "0\n") << p.file("err");
    EXPECT_NE(p.file("err").find("# monitor profile saved: qel-monitor-momentum_1-101.json\n"), std::string::npos)
        << p.file("err");
    // Normal screen, cursor shown, no mouse reporting, and cooked mode.
    EXPECT_EQ(p.display("#{alternate_on} #{cursor_flag} #{mouse_any_flag}"), "0 1 0\n");
    const std::string modes = p.file("stty");
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-isig"), std::string::npos) << modes;
}

}  // namespace

namespace {

// Rails that takes its time: every answer waits a minute.
void answer_slowly(FakeRails& rails) {
    FakeReply slow = FakeReply::json(R"({"status":0,"backtests":[]})");
    slow.delay = std::chrono::seconds(60);
    rails.route("GET", "/api/cmd_ar_query_deployed_backtest", slow);
    rails.route("GET", "/api/cmd_ar_query_backtest", slow);
}

}  // namespace

// While Rails has not answered, the picker says it is loading, and q or Ctrl-C leave at once.
TEST(BacktestScreensTmux, PickerLoadingQuitsAtOnce) {
    if (!qel::e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    answer_slowly(rails);
    for (const char* quit : {"q", "C-c"}) {
        SCOPED_TRACE(quit);
        qel::e2e::TmuxPane p("picker-loading");
        p.write_file("session.json", R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                                         R"(","ws_host":"127.0.0.1:1","minted_at_unix_seconds":1,"insecure":false})");
        qel::e2e::TmuxPane::Program program;
        program.args = "backtest monitor";
        program.width = 100;
        program.height = 12;
        program.stderr_file = "err";
        ASSERT_TRUE(p.start(program)) << "tmux new-session failed";
        ASSERT_TRUE(p.pane_has("loading…  (q quit)")) << p.pane() << p.file("err");
        EXPECT_EQ(p.display("#{alternate_on}"), "1\n");
        p.keys(quit);
        // Well before Rails answers.
        ASSERT_TRUE(qel::e2e::wait_for([&] { return p.ended(); }, std::chrono::seconds(30))) << p.pane();
        EXPECT_EQ(p.file("status"), "0\n") << p.file("err");
        EXPECT_EQ(p.file("err"), "");
        EXPECT_EQ(p.display("#{alternate_on} #{cursor_flag}"), "0 1\n");
    }
}

// A first load with nothing to pick gives the terminal back before the usual report.
TEST(BacktestScreensTmux, PickerWithNothingToPickReportsAfterTheScreen) {
    if (!qel::e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    FakeBacktestCatalog catalog(rails);
    qel::e2e::TmuxPane p("picker-empty");
    p.write_file("session.json", R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                                     R"(","ws_host":"127.0.0.1:1","minted_at_unix_seconds":1,"insecure":false})");
    qel::e2e::TmuxPane::Program program;
    program.args = "backtest monitor";
    program.stderr_file = "err";
    ASSERT_TRUE(p.start(program)) << "tmux new-session failed";
    ASSERT_TRUE(qel::e2e::wait_for([&] { return p.ended(); })) << p.pane();
    EXPECT_EQ(p.file("status"), "3\n");
    EXPECT_EQ(p.file("err"),
              "qel-cli backtest monitor: no backtests are visible to this session — the catalogue is scoped to the "
              "AUTHOR, so verify you are logged in as the backtest's owner\n");
    EXPECT_EQ(p.display("#{alternate_on} #{cursor_flag}"), "0 1\n");
}

namespace {

// A listing page of one backtest whose name is `bytes` long: holding it parsed takes as much again
// as the page itself.
std::string page_with_a_long_name(std::size_t bytes) {
    return R"({"status":0,"backtests":[{"id":1,"back_test_state":0,"strategy":{"name":")" + std::string(bytes, 'n') +
           R"("}}]})";
}

}  // namespace

// Running out of memory in the picker ends with the one line and status 1, with the terminal given
// back as q gives it back: screen, cursor, mouse and modes. Memory runs out when the thread for the
// catalogue cannot start, and when a page is read under an address-space limit it does not fit in.
TEST(BacktestScreensTmux, PickerOutOfMemoryGivesTheTerminalBack) {
    if (!qel::e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    const FakeReply page = FakeReply::json(page_with_a_long_name(30'000'000));
    rails.route("GET", "/api/cmd_ar_query_deployed_backtest", page);
    rails.route("GET", "/api/cmd_ar_query_backtest", page);
    for (const auto& c : qel::e2e::out_of_memory_limits()) {
        SCOPED_TRACE(c.what);
        qel::e2e::TmuxPane p("picker-oom");
        p.write_file("session.json", R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                                         R"(","ws_host":"127.0.0.1:1","minted_at_unix_seconds":1,"insecure":false})");
        qel::e2e::TmuxPane::Program program;
        program.args = "backtest monitor";
        program.limits = c.limits;
        program.stderr_file = "err";
        ASSERT_TRUE(p.start(program)) << "tmux new-session failed";
        ASSERT_TRUE(wait_for([&] { return p.ended(); }, std::chrono::seconds(60))) << p.pane();
        EXPECT_EQ(p.file("status"), "1\n");
        EXPECT_EQ(p.file("err"), "out of memory\n");
        EXPECT_EQ(p.display("#{alternate_on} #{cursor_flag} #{mouse_any_flag}"), "0 1 0\n");
        std::istringstream modes(p.file("stty"));
        const std::set<std::string> words{std::istream_iterator<std::string>(modes), {}};
        for (const char* cooked : {"icanon", "echo", "isig"}) EXPECT_TRUE(words.contains(cooked)) << p.file("stty");
    }
}

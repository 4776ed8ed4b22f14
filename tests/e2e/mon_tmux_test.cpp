// The live fleet view in a real terminal: tmux runs `qel-cli mon` against the in-process fake
// fleet, the test presses real keys through summary, detail, log modal, topology, configuration
// pane and anchor dialog, then quits and reads the terminal modes back.

#include "e2e/tmux_pane.hpp"
#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qel::fakes;
using qel::e2e::have_tmux;
using Json = nlohmann::ordered_json;

FleetDescription tmux_fleet() {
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

class MonPane : public qel::e2e::TmuxPane {
public:
    MonPane(const std::string& ws_host, const std::string& rails_host, int width = 160, int height = 48,
            std::string limits = {})
        : TmuxPane("mon") {
        write_file("session.json", R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails_host +
                                       R"(","ws_host":")" + ws_host +
                                       R"(","minted_at_unix_seconds":1,"insecure":false})");
        Program program;
        program.args = "mon --poll-secs 60";
        program.width = width;
        program.height = height;
        program.stderr_file = "mon.err";
        program.limits = std::move(limits);
        started_ = start(program);
    }

    bool started() const { return started_; }

private:
    bool started_ = false;
};

// The program ended with `status` and left the terminal in its cooked mode.
void expect_ended_with_the_terminal_back(MonPane& m, const std::string& status = "0\n") {
    ASSERT_TRUE(m.ended()) << m.pane();
    EXPECT_EQ(m.file("status"), status);
    const std::string modes = m.file("stty");
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
}

}  // namespace

TEST(MonTmux, ScreensByRealKeysThenQuitRestoresTheTerminal) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    FakeVantrel vantrel;
    rails.require_token("tok");
    FakeFleet served(rails, vantrel, tmux_fleet());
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
    expect_ended_with_the_terminal_back(m);
    // The alternate screen is gone: the pane shows the shell's screen again.
    EXPECT_EQ(m.pane().find("FLEET"), std::string::npos) << m.pane();
}

// At 80x24 the key line is cut before [q]uit: Ctrl-C leaves even from the configuration pane, and
// gives the terminal back as q does.
TEST(MonTmux, CtrlCQuitsFromTheConfigurationPane) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    FakeVantrel vantrel;
    rails.require_token("tok");
    FakeFleet served(rails, vantrel, tmux_fleet());
    MonPane m(vantrel.host(), rails.base_url(), 80, 24);
    ASSERT_TRUE(m.started());
    ASSERT_TRUE(m.pane_has("> ●A  abort-ind")) << m.pane();
    m.keys("Down");
    m.keys("C");
    // The node is named by its deployment until the fleet's first full read names it otherwise.
    ASSERT_TRUE(m.pane_has("[READ-ONLY JSON]")) << m.pane();

    m.keys("C-c");
    expect_ended_with_the_terminal_back(m);
    EXPECT_EQ(m.display("#{alternate_on} #{cursor_flag}"), "0 1\n");
}

// Running out of memory in the live view ends with the one line and status 1, with the terminal
// given back as q gives it back: when the thread for the fleet's first read cannot start, and when
// the deployed list is read under an address-space limit it does not fit in.
TEST(MonTmux, OutOfMemoryGivesTheTerminalBack) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeRails rails;
    FakeVantrel vantrel;
    rails.require_token("tok");
    FakeFleet served(rails, vantrel, tmux_fleet());
    // One deployment whose name is 30 MB long: held parsed, it takes as much again as the page.
    rails.route("GET", "/api/cmd_ar_query_deployed_backtest",
                FakeReply::json(R"({"status":0,"backtests":[{"id":21,"back_test_state":0,"strategy":{"name":")" +
                                std::string(30'000'000, 'n') + R"("}}]})"));
    for (const auto& c : qel::e2e::out_of_memory_limits()) {
        SCOPED_TRACE(c.what);
        MonPane m(vantrel.host(), rails.base_url(), 160, 48, c.limits);
        ASSERT_TRUE(m.started());
        expect_ended_with_the_terminal_back(m, "1\n");
        EXPECT_EQ(m.file("mon.err"), "out of memory\n");
        EXPECT_EQ(m.display("#{alternate_on} #{cursor_flag}"), "0 1\n");
    }
}

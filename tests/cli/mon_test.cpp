// `mon` run in process against the fake fleet: every capture as golden text (the clock and the
// timings matched by pattern), the mode choice, and the failures.

#include "cli_sandbox.hpp"
#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"
#include "mon/golden.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace qel::fakes;
using qel::cli::test::expect_golden;
using qel::cli::testing::CliResult;
using qel::cli::testing::CliSandbox;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace mon_cmd {

namespace {

// Three deployments whose classes do not depend on the clock: one aborted, one healthy on its
// control plane alone (no market to read), one strategy whose task status is not known.
FleetDescription fleet() {
    FleetDescription f;
    FleetDeployment aborted;
    aborted.record = {{"id", 21},           {"back_test_state", 3}, {"status", 1}, {"category", 1},
                      {"author_id", 7},     {"strategy", {{"name", "abort-ind"}}}};
    aborted.procs = std::vector<ProcSpec>{};
    FleetDeployment steady;
    steady.record = {{"id", 22},
                     {"back_test_state", 0},
                     {"status", 1},
                     {"category", 1},
                     {"granularity", 60},
                     {"begin_time", 1000},
                     {"strategy", {{"name", "steady-ind"}}},
                     {"universe_in", {{"n", {{"markets", {"SHFE"}}, {"securities", {{"rb"}}}}}}},
                     {"universe_out", {{"private", {{"export", {{"Sig", {{"fields", {"close", "volume"}}}}}}}}}},
                     {"display_configuration", {{"k", 1}}}};
    steady.relation_nodes = {NodeSpec{"n22", 1, 9101, 2, 1, "steady-ind", 22, 0, 1, 7, ""},
                             NodeSpec{"g1", 0, 17, 1, 1, "global-src", 0, 0, 0, 0, ""}};
    steady.relation_edges = {EdgeSpec{"g1", "n22"}};
    ProcSpec worker;
    worker.work_no = 1;
    worker.cpu = 12.6;
    worker.mem = 512;
    steady.procs = std::vector<ProcSpec>{worker};
    FleetDeployment strat;
    strat.record = {{"id", 23},
                    {"back_test_state", 0},
                    {"status", 1},
                    {"category", 2},
                    {"strategy_uuid", "suuid-23"},
                    {"strategy", {{"name", "alpha-strat"}}}};
    f.deployments = {aborted, steady, strat};
    f.users = Json::array({{{"id", 7}, {"firstname", "Ada"}, {"lastname", "Lovelace"}}});
    f.logs = {FleetLog{22, 1, 0, "stdout", "first line\nsecond line\n"}};
    f.accounts = {FleetAccount{"suuid-23", {}, {}, {}, {}, {}, {}, {}}};
    return f;
}

std::string normalized(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d CST)"), "<clock>");
    text = std::regex_replace(text, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:<port>");
    return std::regex_replace(text, std::regex(R"(\d+\.\d+s)"), "<secs>");
}

struct MonFixture : ::testing::Test {
    FakeRails rails;
    FakeVantrel vantrel;
    std::optional<FakeFleet> served;
    CliSandbox box;

    void SetUp() override {
        rails.require_token("tok");
        served.emplace(rails, vantrel, fleet());
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                          R"(","ws_host":")" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    }
};

}  // namespace

TEST_F(MonFixture, SummaryCapture) {
    auto r = box.run({"mon", "--once"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_summary", normalized(r.out));
    expect_golden("e2e_summary_stderr", normalized(r.err));
}

TEST_F(MonFixture, TopologyCaptures) {
    auto r = box.run({"mon", "--once", "--dag"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_topology", normalized(r.out));
    box.set("QEL_MON_CAPTURE", "dag");
    r = box.run({"mon", "--lens", "strategy"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_topology_strategy", normalized(r.out));
}

TEST_F(MonFixture, NodeCapture) {
    auto r = box.run({"mon", "--once", "--node", "steady-ind"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_node", normalized(r.out));
    // No match: the most severe deployment.
    r = box.run({"mon", "--once", "--node", "nothing-like-it"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("NODE  ●A  abort-ind"));
}

TEST_F(MonFixture, StrategyAndConfigCaptures) {
    box.set("QEL_MON_CAPTURE", "strategy");
    box.set("QEL_MON_NODE", "ignored-by-nothing");
    auto r = box.run({"mon", "--node", "steady-ind"});  // --node does not choose the strategy
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_strategy", normalized(r.out));

    box.set("QEL_MON_CAPTURE", "config");
    r = box.run({"mon", "--node", "steady-ind"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_config", normalized(r.out));
}

// The configuration capture reads the node configuration: a FIFO, a link to /dev/zero or a file
// past 16 MiB in its place counts as no stored configuration, at once.
TEST_F(MonFixture, HostileNodeConfigIsNotRead) {
    const auto config = box.home() / ".config" / "qel" / "mon-node-config.json";
    box.set("QEL_MON_CAPTURE", "config");
    CliResult plain = box.run({"mon", "--node", "steady-ind"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (Planted what : {Planted::Fifo, Planted::LinkToDevZero, Planted::PastLimit}) {
        std::filesystem::remove(config);
        ASSERT_TRUE(plant(what, config, 16 * 1024 * 1024));
        CliResult r;
        ASSERT_TRUE(returns_without_blocking(config, [&] { r = box.run({"mon", "--node", "steady-ind"}); }));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(normalized(r.out), normalized(plain.out));
    }
}

TEST_F(MonFixture, ModeChoice) {
    // An unknown capture word is the summary, without --once.
    box.set("QEL_MON_CAPTURE", "whatever");
    auto r = box.run({"mon"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("FLEET SUMMARY — severity-ranked"));
    box.set("QEL_MON_CAPTURE", "node");
    box.set("QEL_MON_NODE", "steady-ind");
    r = box.run({"mon"});
    EXPECT_THAT(r.out, HasSubstr("NODE  ◐U  steady-ind"));
    box.set("QEL_MON_CAPTURE", "");  // set, even empty: headless summary
    r = box.run({"mon", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("FLEET SUMMARY — severity-ranked"));  // --json output stays text
    EXPECT_EQ(r.out.find('{'), std::string::npos);
}

TEST_F(MonFixture, FailedDeploymentListGivesOne) {
    served->fail_deployed_page(0, 100);
    auto r = box.run({"mon", "--once"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("[mon] base fleet inventory unavailable — proceeding to enrichment\n"));
    EXPECT_THAT(r.err, HasSubstr("qel-cli mon: enumerate deployed backtests failed: "));
    EXPECT_EQ(r.out, "");
}

TEST(MonCommand, NoSessionGivesTwo) {
    CliSandbox box;
    auto r = box.run({"mon", "--once"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qel-cli mon: no session — run `qel-cli login` first\n");
    r = box.run({"mon", "--poll-secs", "x"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace mon_cmd

// `mon` run in process against the fake fleet: every capture as golden text (the clock and the
// timings matched by pattern), the mode choice, and the failures.

#include "cli_sandbox.hpp"
#include "e2e/mon_fixture.hpp"
#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"
#include "mon/golden.hpp"
#include "protocol/json_dom.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace qel::fakes;
using qel::cli::test::expect_golden;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace mon_cmd {

namespace {

using namespace qel::e2e::mon_cases;

struct MonFixture : MonFixtureOf<CliSandbox> {};

}  // namespace

namespace {

std::string normalized(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d CST)"), "<clock>");
    text = std::regex_replace(text, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:<port>");
    return std::regex_replace(text, std::regex(R"(\d+\.\d+s)"), "<secs>");
}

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

// A user name and password in the session's vantrel host never reach a capture.
TEST_F(MonFixture, CapturesHideTheHostsUserPart) {
    box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                      R"(","ws_host":"ws://u:PW@)" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    // The cluster label names the host alone.
    auto r = box.run({"mon", "--once"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("qel-mon   cluster: 127-private   "));
    EXPECT_EQ((r.out + r.err).find("u-private"), std::string::npos);
    box.set("QEL_MON_CAPTURE", "config");
    r = box.run({"mon", "--node", "steady-ind"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  launch-locally guard for 'ws://***@" + vantrel.host() + "': launch-locally REFUSED"));
    EXPECT_EQ((r.out + r.err).find("PW"), std::string::npos);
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

// Deployment records of 30,000 distinct keys each, at their top and in their universe before the
// entry that names the market, give the summary the plain records give.
TEST_F(MonFixture, RecordsOfManyKeysGiveThePlainSummary) {
    std::string keys;
    for (int i = 0; i < 30000; ++i) keys += fmt::format(R"("k{:07}":0,)", i);
    FleetDescription wide = fleet();
    for (FleetDeployment& d : wide.deployments) {
        if (d.record.contains("universe_in")) {
            const std::string universe = d.record["universe_in"].dump();
            d.record["universe_in"] = *qel::protocol::parse_json_dom("{" + keys + universe.substr(1));
        }
        d.record = *qel::protocol::parse_json_dom("{" + keys + d.record.dump().substr(1));
    }
    serve(wide);
    auto r = box.run({"mon", "--once"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_golden("e2e_summary", normalized(r.out));
}

// JSON carried as text inside a record and nested past any sane depth is refused, not built: the
// screens that read it show it unparsed instead of overflowing the stack.
TEST_F(MonFixture, DeeplyNestedTextInARecordIsNotBuilt) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    FleetDescription nested = fleet();
    for (FleetDeployment& d : nested.deployments) {
        if (!d.record.contains("universe_out")) continue;
        d.record["universe_out"] = deep;
        d.record["universe"] = deep;
    }
    serve(nested);
    for (const char* capture : {"config", "node"}) {
        SCOPED_TRACE(capture);
        box.set("QEL_MON_CAPTURE", capture);
        auto r = box.run({"mon", "--node", "steady-ind"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("steady-ind"));
    }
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

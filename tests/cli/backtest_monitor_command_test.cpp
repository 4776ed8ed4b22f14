// `backtest monitor` run in process against the fake Rails catalogue and the fake vantrel.

#include "cli_sandbox.hpp"
#include "e2e/backtest_monitor_fixture.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;
using ::testing::HasSubstr;

namespace backtest_monitor_cmd {

namespace {

using namespace qel::e2e::backtest_monitor_cases;
using qel::e2e::backtest_codes::kProcLog;
using qel::e2e::backtest_codes::kProcs;

// Binds the shared monitor fixture template to the in-process CLI sandbox; the tests below reach
// its rails, catalog, vantrel, box, workers, error_line and monitor helpers through it.
struct MonitorFixture : MonitorFixtureOf<CliSandbox> {};

// No session has been written, so both invocations must fail with status 2. The second one adds a
// --config path that does not exist, and it still gets the same session error naming the command,
// with stdout left empty.
TEST(BacktestMonitorCli, NoSessionComesFirst) {
    CliSandbox box;
    for (const auto& words : {std::vector<std::string>{"backtest", "monitor", "51"},
                              std::vector<std::string>{"backtest", "monitor", "51", "--config", "/nonexistent"}}) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr("backtest monitor"));
        EXPECT_EQ(r.out, "");
    }
}

// In JSON mode the whole plan is one envelope line ending in a newline, and stderr stays silent.
TEST_F(MonitorFixture, PlanOnlyJsonIsOneLine) {
    auto r = monitor({"51", "--plan-only", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The deployed record wins; worker 1 is chosen among 2, 1, 3.
    EXPECT_EQ(r.out,
              R"({"status":"ok","exit_code":0,"data":{"event":"plan","session_id":51,"name":"Sig",)"
              R"("output_struct":"private::Sig","fields":["close","volume"],"granularity":60,"market":"CME",)"
              R"("code":"CL","worker_no":1,"host_id":0,"begin_time":1000,"end_time":5000,)"
              R"("created_at":"2024-01-01 00:00:00","updated_at":"2024-01-02 00:00:00","back_test_state":0,)"
              R"("back_test_state_name":"STARTED","status":1,"progress_phase":"LIVE"}})"
              "\n");
    // Targeted queries only: by id, deployed first.
    const auto requests = rails.requests();
    // Exactly two Rails calls happen: the deployed query by id, then the regular one. A numeric id
    // that resolves never triggers the full-catalogue enumeration.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/api/cmd_ar_query_deployed_backtest");
    EXPECT_EQ(requests[0].query_param("id"), "51");
    EXPECT_EQ(requests[1].path(), "/api/cmd_ar_query_backtest");
}

// The target " 52 " is trimmed to session 52. Every override replaces the record's value in the
// plan. Text mode writes the plan to stderr as '#' lines and leaves stdout empty. Here status 0
// with state 2 gives a phase named by the state, FAILED.
TEST_F(MonitorFixture, PlanOnlyTextWithOverrides) {
    auto r = monitor({" 52 ", "--plan-only", "--worker-no", "3", "--host-id", "7", "--code", "ES", "--market", "X",
                      "--qualified-name", "ns::Q", "--field", "a", "--field", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "# monitor plan:\n"
              "#   session_id     52\n"
              "#   output_struct  ns::Q\n"
              "#   fields         a,b\n"
              "#   granularity    60\n"
              "#   market/code    X/ES\n"
              "#   worker/host    3/7\n"
              "#   state          2 (FAILED)\n"
              "#   status/phase   0 (FAILED)\n");
    // --worker-no skips the enumeration: no connection at all.
    EXPECT_TRUE(vantrel.connections().empty());
}

// Nothing has id 42, so the command enumerates the catalogue, where record 5 carries the name
// "42". The plan therefore shows session 5, and the fallback is announced on stderr.
TEST_F(MonitorFixture, NameFallsBackToTheWholeCatalogue) {
    catalog.set(Scope::Regular, {monitor_backtest(5, "42", 0)});
    auto r = monitor({"42", "--plan-only", "--worker-no", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("# targeted query for '42' returned no record; falling back to full-catalogue "
                                 "enumeration\n"));
    EXPECT_THAT(r.err, HasSubstr("#   session_id     5\n"));
}

// An unmatched target exits with 3, not 1. With --json, the error envelope on stdout carries the
// target and the number of records scanned, here 3.
TEST_F(MonitorFixture, NoMatchIsAUsageError) {
    auto r = monitor({"nothing", "--json"});
    EXPECT_EQ(r.status, 3);
    const auto envelope = Json::parse(r.out);
    EXPECT_EQ(envelope["error"]["message"],
              "no backtest matched 'nothing' among 3 deployed/listed records (match is by numeric session id, output "
              "qualified-name, strategy name, unique_id, or strategy_uuid)");
    EXPECT_EQ(envelope["error"]["details"], Json::parse(R"({"target":"nothing","records_seen":3})"));

    // With the worker list emptied, "alpha" still resolves to session 51, but proc selection finds
    // nothing. That is also a usage-level exit 3, reported on stderr in text mode.
    workers({});
    r = monitor({"alpha"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, error_line("no worker proc for session 51 (the backtest may not be running yet, or --worker-no "
                                "did not match any proc)"));
}

// A failing catalogue page must surface as status 1 with the HTTP status and body, rather than
// being treated as "no match".
TEST_F(MonitorFixture, CatalogueFailureIsAFailureNotANoMatch) {
    catalog.fail_page(Scope::Deployed, 0, 2);
    auto r = monitor({"nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line(R"(backtest catalogue lookup failed: http status 500: {"status":500,"error_message":"catalogue page failed"})"));

    // The catalogue down altogether.
    box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":"http://127.0.0.1:1","ws_host":")" +
                      vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    r = monitor({"51", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(Json::parse(r.out)["error"]["message"].get<std::string>(),
                HasSubstr("backtest catalogue lookup failed: transport: "));
}

// The fake vantrel answers the proc enumeration with a reply whose status is 4 and whose code is
// 404. The CLI exits with 1 and repeats the status, code and message.
TEST_F(MonitorFixture, WorkerEnumerationRefused) {
    vantrel.on_request(kProcs, [](const FakeRequest& req) {
        return FakeScript{FakeAction::frame(
            WsFrame{4, req.frame.seq, 0, kProcs, procs_reply({req.frame.seq, 4, 404, "gone"}, {}, false)})};
    });
    auto r = monitor({"alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line("server error on proc enumeration: status=4 code=404 msg=gone"));
}

// The worker log answers every poll with the same two lines.
void serve_log(FakeVantrel& vantrel, std::string log) {
    // The log text is captured by value so the handler outlives this call. Each reply echoes the
    // request's seq so the client can pair them.
    vantrel.on_request(kProcLog, [log](const FakeRequest& req) {
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcLog, proc_log_reply({req.frame.seq, 0, 0, ""}, log)})};
    });
}

// "partial" has no newline, so it is an unfinished line and is never emitted as LOG.
TEST_F(MonitorFixture, OnceTakesOneSnapshot) {
    serve_log(vantrel, "first tm=2000\nsecond tm=3000\npartial");
    auto r = monitor({"beta", "--once", "--no-sv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Time stamps vary; the sources and payloads do not.
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    // Text lines start with an 8-character HH:MM:SS clock and a tab. Those 9 characters are
    // stripped, so "01:02:03\tLOG\tx" becomes "LOG\tx". The header's first tab sits at index 1, so
    // the header is kept whole.
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(line.find('\t') == 8 ? 9 : 0));
    EXPECT_EQ(out, (std::vector<std::string>{"# ts\tsrc\tpayload", "LOG\tfirst tm=2000", "LOG\tsecond tm=3000"}));
    EXPECT_THAT(r.err, HasSubstr("\t#\t--once: tailing the final 200 lines of the worker log once (not following)\n"));
    // The reached time comes from the last line's tm=3000 ms, which floors to 00:00:03.
    EXPECT_THAT(r.err, HasSubstr("\tPROGRESS\treached=1970-01-01 00:00:03 state=FAILED finished="));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("interrupted")));

    // In JSON mode the notice and progress events move to stdout as envelopes, so stderr is empty.
    r = monitor({"beta", "--once", "--no-sv", "--json", "--lines", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream json_lines(r.out);
    std::vector<std::string> sources;
    for (std::string line; std::getline(json_lines, line);) {
        auto data = Json::parse(line)["data"];
        // The plan envelope carries "event", while streamed events carry "src"; either field
        // serves as the label here.
        sources.push_back(data.contains("src") ? data["src"].get<std::string>() : data["event"].get<std::string>());
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"plan", "NOTICE", "LOG", "LOG", "PROGRESS"}));
    // The request asked for 5 lines, once, of worker 2 of the session.
    const auto requests = vantrel.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().frame.cmd, kProcLog);
}

// With log and SV both off, only the header is printed, and the one-second duration ends the run
// with status 0 and no "interrupted" notice.
TEST_F(MonitorFixture, DurationEndsLineMode) {
    auto r = monitor({"beta", "--no-log", "--no-sv", "--duration", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# ts\tsrc\tpayload\n");
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("interrupted")));
}

// The demo platform's moving backtest, a replayed day every 20 ms: its state turns FINISHED for the
// state refresh (which then ends, and line mode with it), and its log has grown to the end.
TEST(DemoRunMonitor, TheBacktestMovesToFinished) {
    // With a 20 ms replay step the demo backtest finishes well inside the 60 s duration, so it is
    // the state refresh that ends the run.
    DemoOptions options;
    options.backtests.run_step = std::chrono::milliseconds(20);
    DemoPlatform platform(options);
    CliSandbox box;
    box.write_session(fmt::format(R"({{"version":2,"user_id":1001,"token":"{}","rails_host":"{}","ws_host":"{}",)"
                                  R"("minted_at_unix_seconds":1,"insecure":false}})",
                                  platform.token(), platform.rails().base_url(), platform.vantrel().host()));

    // The plan is read before the run is first watched: 20 of 24 days, STARTED.
    auto r = box.run({"backtest", "monitor", "1000", "--no-log", "--no-sv", "--interval", "1", "--duration", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# ts\tsrc\tpayload\n");
    EXPECT_THAT(r.err, HasSubstr("#   output_struct  private::TrendPulse_v1\n"));
    EXPECT_THAT(r.err, HasSubstr("#   worker/host    1/0\n"));
    EXPECT_THAT(r.err, HasSubstr("#   state          0 (STARTED)\n#   status/phase   0 (BACKFILL)\n"));
    EXPECT_THAT(r.err, HasSubstr("\t#\tbacktest state is 1 (FINISHED)"));

    // Found by name now, finished: the whole log once, its last line the end of the replay.
    r = box.run({"backtest", "monitor", "TrendPulse_v1", "--once", "--no-sv", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> log;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto data = Json::parse(line)["data"];
        if (data.value("src", "") == "LOG") log.push_back(data["line"]);
        if (data.value("event", "") == "plan") {
            EXPECT_EQ(data["back_test_state_name"], "FINISHED");
        }
    }
    // The log holds 25 lines: the first is day 1 of 24 and the last is the replay-finished line.
    ASSERT_EQ(log.size(), 25u) << r.out;
    EXPECT_THAT(log.front(), HasSubstr("[worker 1] tm=1704240000000 day 1/24 "));
    EXPECT_THAT(log.back(), HasSubstr("[worker 1] tm=1706227200000 replay finished: 24 days"));
}

}  // namespace

}  // namespace backtest_monitor_cmd

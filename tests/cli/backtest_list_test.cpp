// `backtest list` run in process: the catalogue against the fake Rails catalogue, the
// worker processes against the fake vantrel service.

#include "cli_sandbox.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;

namespace backtest_list_cmd {

namespace {

// Request paths for the regular and deployed scopes; params filters the recorded requests by
// these.
constexpr const char* kRegular = "/api/cmd_ar_query_backtest";
constexpr const char* kDeployed = "/api/cmd_ar_query_deployed_backtest";
// Tab-separated header of text mode; every expected text output starts with it unless a notice or
// warning comes first.
constexpr const char* kHeader = "# id\tname\tdeployed\tmarket\tcode\tgranularity\tstate\n";
// Error text the tests expect wherever a failed catalogue page is reported, inside both warnings
// and errors.
constexpr const char* kPageFailed = R"(http status 500: {"status":500,"error_message":"catalogue page failed"})";

// Builds one catalogue entry with the given id and numeric state, granularity 300, and market SSE
// with code 600000 nested under universe_in. The expected rows show state 0 as STARTED, 1 as
// FINISHED, 2 as FAILED and 4 as STOPPED. The name is stored both beside the JSON and under
// strategy.name.
FakeBacktestCatalog::Record record(std::uint32_t id, std::string name, int state = 1) {
    Json r = {{"id", id},
              {"back_test_state", state},
              {"granularity", 300},
              {"strategy", {{"name", name}}},
              {"universe_in", {{"n", {{"markets", {"SSE"}}, {"securities", {{"600000"}}}}}}}};
    return {std::move(name), std::move(r)};
}

// Makes ids from through from + count - 1, named bt<id>, so numbered(1, 300) gives bt1 to bt300.
std::vector<FakeBacktestCatalog::Record> numbered(std::uint32_t from, std::uint32_t count, int state = 1) {
    std::vector<FakeBacktestCatalog::Record> out;
    for (std::uint32_t id = from; id < from + count; ++id) out.push_back(record(id, fmt::format("bt{}", id), state));
    return out;
}

// Expected text row; the market, code and granularity columns are fixed to match what record()
// stores.
std::string list_row(std::uint32_t id, const std::string& name, bool deployed, const char* state = "FINISHED") {
    return fmt::format("{}\t{}\t{}\tSSE\t600000\t300\t{}\n", id, name, deployed ? "yes" : "no", state);
}

// Counts newline characters, so a last line without '\n' would not be counted.
std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

struct CatalogueFixture : ::testing::Test {
    FakeRails rails;
    // Declared after rails because it is constructed from it; member order sets construction
    // order.
    FakeBacktestCatalog catalog{rails};
    FakeVantrel vantrel;
    CliSandbox box;

    // The session file carries the same token the fake requires and points both hosts at the
    // fakes, so every run in the fixture reaches them.
    void SetUp() override {
        rails.require_token("tok");
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                          R"(","ws_host":")" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    }

    CliResult list(std::vector<std::string> words) {
        // Recorded requests are cleared first so params sees only this run.
        rails.clear_requests();
        words.insert(words.begin(), {"backtest", "list"});
        return box.run(words);
    }

    // Yields one entry per request to path, in request order, holding the query value or
    // "<absent>"; its size is the number of requests made to that endpoint.
    std::vector<std::string> params(const char* path, const char* key) const {
        std::vector<std::string> out;
        for (const auto& r : rails.requests()) {
            if (r.path() == path) out.push_back(r.query_param(key).value_or("<absent>"));
        }
        return out;
    }
};

}  // namespace

TEST_F(CatalogueFixture, BareListReadsOnePageAndShowsTheFirstFifty) {
    // 300 regular records are more than one 200-record page.
    catalog.set(Scope::Regular, numbered(1, 300));
    catalog.set(Scope::Deployed, {record(5000, "d0", 0), record(5001, "d1", 4)});
    auto r = list({});
    ASSERT_EQ(r.status, 0) << r.err;
    // Deployed rows come first, then regular ones, each by descending id. Only page 0 of the
    // regular scope, ids 1 to 200, is read, and the cap of 50 leaves the 2 deployed rows plus 48
    // regular ones, ids 200 down to 153.
    std::string expected = kHeader + list_row(5001, "d1", true, "STOPPED") + list_row(5000, "d0", true, "STARTED");
    for (std::uint32_t id = 200; id > 152; --id) expected += list_row(id, fmt::format("bt{}", id), false);
    expected += "# showing first 50 (bounded); pass --limit 0 (or --all) for the complete catalogue\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // One regular page of 200, and the whole deployed subset.
    EXPECT_EQ(params(kRegular, "page"), std::vector<std::string>{"0"});
    EXPECT_EQ(params(kRegular, "page_size"), std::vector<std::string>{"200"});
    EXPECT_EQ(params(kDeployed, "page"), std::vector<std::string>{"0"});
    EXPECT_EQ(params(kRegular, "name"), std::vector<std::string>{"<absent>"});
}

TEST_F(CatalogueFixture, LimitAndAllChooseTheScanAndTheCap) {
    catalog.set(Scope::Regular, numbered(1, 300));
    catalog.set(Scope::Deployed, {record(5000, "d0", 0), record(5001, "d1", 4)});
    struct Case {
        std::vector<std::string> words;
        std::size_t rows;
        bool note;
        std::size_t regular_pages;
    };
    const Case cases[] = {
        {{"--limit", "0"}, 302, false, 2},
        {{"--all"}, 302, false, 2},
        {{"--all", "--limit", "10"}, 10, false, 2},
        {{"--limit", "+10"}, 10, true, 1},
        {{"--limit", "500"}, 202, true, 1},
    };
    for (const auto& c : cases) {
        // Labels each case by its first and last word.
        SCOPED_TRACE(c.words.front() + " " + c.words.back());
        auto r = list(c.words);
        ASSERT_EQ(r.status, 0) << r.err;
        // One header line, the rows, and one more line when the bounded note is printed.
        EXPECT_EQ(line_count(r.out), 1 + c.rows + (c.note ? 1 : 0));
        EXPECT_EQ(r.out.find("# showing first") != std::string::npos, c.note);
        if (c.note) {
            EXPECT_NE(r.out.find(fmt::format("# showing first {} (bounded)", c.rows)), std::string::npos);
        }
        EXPECT_EQ(params(kRegular, "page").size(), c.regular_pages);
    }
    // An unbounded JSON run reports bounded false and a count matching its array.
    auto json = list({"--limit", "0", "--json"});
    auto data = Json::parse(json.out)["data"];
    EXPECT_EQ(data["bounded"], false);
    EXPECT_EQ(data["count"], 302);
    EXPECT_EQ(data["backtests"].size(), 302u);
}

TEST_F(CatalogueFixture, ScopesMergeDeduplicateAndFilter) {
    // Besides the full entries, the catalogue gets one with no state, one with no id, one with id
    // 0, and a second record with id 3.
    auto no_state = record(9, "no-state");
    no_state.json.erase("back_test_state");
    auto no_id = record(0, "no-id");
    no_id.json.erase("id");
    catalog.set(Scope::Regular, {record(7, "reg-seven"), record(3, "three", 2), no_id, record(0, "zero"), no_state,
                                 record(3, "three-again")});
    catalog.set(Scope::Deployed, {record(7, "dep-seven", 0), record(11, "eleven", 0)});

    auto all = list({"--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    // Entries without an id or with id 0 are dropped, and of the two id 3 records only the first,
    // "three", is kept. Id 7 appears once, marked deployed but with the regular record's name and
    // FINISHED state, while the missing state of id 9 shows as STARTED. That leaves 4 entries.
    EXPECT_EQ(all.out,
              R"({"status":"ok","exit_code":0,"data":{"scope":"all","name_filter":null,"state_filter":null,"bounded":true,)"
              R"("scan_complete":true,"count":4,"backtests":[)"
              R"({"id":11,"name":"eleven","deployed":true,"market":"SSE","code":"600000","granularity":300,"state":"STARTED"},)"
              R"({"id":7,"name":"reg-seven","deployed":true,"market":"SSE","code":"600000","granularity":300,"state":"FINISHED"},)"
              R"({"id":9,"name":"no-state","deployed":false,"market":"SSE","code":"600000","granularity":300,"state":"STARTED"},)"
              R"({"id":3,"name":"three","deployed":false,"market":"SSE","code":"600000","granularity":300,"state":"FAILED"}]}})"
              "\n");

    auto regular = list({"--regular"});
    // --regular lists only regular entries and makes no deployed request.
    EXPECT_EQ(regular.out, kHeader + list_row(9, "no-state", false, "STARTED") + list_row(7, "reg-seven", false) +
                               list_row(3, "three", false, "FAILED") +
                               "# showing first 3 (bounded); pass --limit 0 (or --all) for the complete catalogue\n");
    EXPECT_TRUE(params(kDeployed, "page").empty());

    auto deployed = list({"--deployed", "--json"});
    auto data = Json::parse(deployed.out)["data"];
    EXPECT_EQ(data["scope"], "deployed");
    EXPECT_EQ(data["count"], 2);
    // Index 1 is id 7, after id 11, and inside the deployed scope it carries the deployed record's
    // name.
    EXPECT_EQ(data["backtests"][1]["name"], "dep-seven");
    EXPECT_TRUE(params(kRegular, "page").empty());

    // A missing state counts as STARTED and passes --live.
    auto live = list({"--live"});
    ASSERT_EQ(live.status, 0) << live.err;
    // --live prints a full-scan notice before the header and no bounded note. Id 7 is left out
    // because its merged state is the regular record's FINISHED, although the deployed record says
    // STARTED.
    EXPECT_EQ(live.out, std::string("# scanning full catalogue for state filter…\n") + kHeader +
                            list_row(11, "eleven", true, "STARTED") + list_row(9, "no-state", false, "STARTED"));
}

TEST_F(CatalogueFixture, StateFilters) {
    catalog.set(Scope::Regular, {record(1, "a", 1), record(2, "b", 2), record(3, "c", 0)});
    catalog.set(Scope::Deployed, {});
    // State matching ignores case and surrounding whitespace.
    for (const char* state : {"finished", " FINISHED\t"}) {
        SCOPED_TRACE(state);
        auto r = list({"--state", state});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("# scanning full catalogue for state filter…\n") + kHeader + list_row(1, "a", false));
    }
    auto json = list({"--state", "failed", "--json"});
    auto data = Json::parse(json.out)["data"];
    // The JSON echoes the filter in upper case, and a state filter makes the run unbounded; the
    // scanning notice appears in text mode only.
    EXPECT_EQ(data["state_filter"], "FAILED");
    EXPECT_EQ(data["bounded"], false);
    EXPECT_EQ(data["count"], 1);
    EXPECT_EQ(json.out.find("scanning"), std::string::npos);

    // --live and --state started agree, so they are accepted together.
    auto both = list({"--live", "--state", "started"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find(list_row(3, "c", false, "STARTED")), std::string::npos);

    // Refused before any request.
    auto bad = list({"--state", "DONE"});
    // Exit status 3 is used for refused input; no catalogue request is made.
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.err,
              "qel-cli backtest list: invalid --state 'DONE': expected one of STARTED|FINISHED|FAILED|ABORTED|STOPPED "
              "(case-insensitive)\n");
    EXPECT_TRUE(rails.requests().empty());
    auto conflict = list({"--live", "--state", "failed", "--json"});
    EXPECT_EQ(conflict.status, 3);
    EXPECT_EQ(conflict.out, R"({"status":"error","exit_code":3,"error":{"message":"--live (STARTED) conflicts with --state FAILED","details":null}})"
                            "\n");
    EXPECT_TRUE(rails.requests().empty());
}

TEST_F(CatalogueFixture, APageFailingTwiceMidScan) {
    catalog.set(Scope::Regular, numbered(1, 5));
    catalog.set(Scope::Deployed, {});
    // Page 2 of the regular scope is set to fail twice; with pages of 2, it is the page holding
    // bt5.
    catalog.fail_page(Scope::Regular, 2, 2);
    // Rows left: they are shown, with the warning first.
    auto r = list({"--all", "--page-size", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The warning comes before the header, and the rows fetched before the failure, ids 4 down to
    // 1, are still shown.
    EXPECT_EQ(r.out, std::string("# WARNING: catalogue scan stopped early at page 2 (") + kPageFailed +
                         "); results may be INCOMPLETE — a live/state filter may miss backtests on unscanned pages\n" +
                         kHeader + list_row(4, "bt4", false) + list_row(3, "bt3", false) + list_row(2, "bt2", false) +
                         list_row(1, "bt1", false));
    // Page 2 is requested twice, one retry, before the scan stops.
    EXPECT_EQ(params(kRegular, "page"), (std::vector<std::string>{"0", "1", "2", "2"}));

    // The failure is armed again before each run that expects it.
    catalog.fail_page(Scope::Regular, 2, 2);
    auto json = list({"--all", "--page-size", "2", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto data = Json::parse(json.out)["data"];
    EXPECT_EQ(data["scan_complete"], false);
    EXPECT_EQ(data["count"], 4);

    // Nothing left after filtering: a failure, not an empty catalogue.
    catalog.fail_page(Scope::Regular, 2, 2);
    // None of the rows fetched before the failure is ABORTED, so the run exits 1 with the page's
    // error after the notice has already gone to stdout.
    auto empty = list({"--state", "aborted", "--page-size", "2"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "# scanning full catalogue for state filter…\n");
    EXPECT_EQ(empty.err, std::string("qel-cli backtest list: cmd_ar_query_backtest failed: ") + kPageFailed + "\n");

    // Failing once is forgotten.
    catalog.fail_page(Scope::Regular, 2, 1);
    // With a single armed failure the retry succeeds, so all 5 rows arrive and the scan is
    // complete.
    auto retried = list({"--all", "--page-size", "2", "--json"});
    EXPECT_EQ(Json::parse(retried.out)["data"]["scan_complete"], true);
    EXPECT_EQ(Json::parse(retried.out)["data"]["count"], 5);
}

TEST_F(CatalogueFixture, TheDeployedSweepStoppingFirstIsTheOneReported) {
    catalog.set(Scope::Regular, {});
    // Three deployed records, ids 100 to 102, all STARTED, split into pages of 2.
    catalog.set(Scope::Deployed, numbered(100, 3, 0));
    catalog.fail_page(Scope::Deployed, 1, 2);
    // Nothing matches FAILED, and the error names the deployed endpoint because its sweep is the
    // one that stopped.
    auto json = list({"--json", "--page-size", "2", "--state", "failed"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(Json::parse(json.out)["error"]["message"],
              std::string("cmd_ar_query_deployed_backtest failed: ") + kPageFailed);

    catalog.fail_page(Scope::Deployed, 1, 2);
    // A bounded run also pages through the deployed scope, reaches the failing page 1, and shows
    // what it has under the warning.
    auto shown = list({"--page-size", "2"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(shown.out.starts_with("# WARNING: catalogue scan stopped early at page 1 (")) << shown.out;
}

TEST_F(CatalogueFixture, FirstPageFailuresAndTheEmptyHint) {
    catalog.set(Scope::Deployed, {});
    catalog.fail_page(Scope::Regular, 0, 1);
    // A single failure on the first page of a bounded run already exits 1 with nothing on stdout.
    auto bounded = list({});
    EXPECT_EQ(bounded.status, 1);
    EXPECT_EQ(bounded.out, "");
    EXPECT_EQ(bounded.err, std::string("qel-cli backtest list: cmd_ar_query_backtest failed: ") + kPageFailed + "\n");
    EXPECT_EQ(params(kRegular, "page").size(), 1u);  // no retry for the bounded page

    catalog.fail_page(Scope::Regular, 0, 2);
    // A full scan retries page 0 once, so two failures end the run.
    auto full = list({"--all", "--json"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(Json::parse(full.out)["error"]["message"], std::string("cmd_ar_query_backtest failed: ") + kPageFailed);
    EXPECT_EQ(params(kRegular, "page").size(), 2u);

    catalog.fail_page(Scope::Deployed, 0, 2);
    auto deployed = list({"--deployed"});
    EXPECT_EQ(deployed.status, 1);
    EXPECT_EQ(deployed.err, std::string("qel-cli backtest list: cmd_ar_query_deployed_backtest failed: ") + kPageFailed + "\n");

    // The earlier runs consumed every armed failure, so this run sees an empty catalogue; the
    // empty result exits 0 with a hint in place of the header.
    auto empty = list({});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out,
              "# no backtests match — the regular catalogue (cmd_ar_query_backtest) is author_id-scoped, so an empty "
              "result usually means you are logged in as a DIFFERENT user than the backtests' author (not \"no "
              "backtests\").\n");
    auto empty_json = list({"--json"});
    // JSON mode gives an empty array instead of the hint.
    EXPECT_EQ(Json::parse(empty_json.out)["data"]["backtests"], Json::array());
}

TEST_F(CatalogueFixture, PageSizeZeroAndTheNameFilter) {
    catalog.set(Scope::Regular, {record(1, "MomentumSignal_v1"), record(2, "CarryCurve"), record(3, "momentum-x")});
    catalog.set(Scope::Deployed, {record(4, "Momentum_dep", 0)});
    // --page-size 0 with --all makes the requests ask for one record per page.
    auto r = list({"--page-size", "0", "--all", "--name", "mom*"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + list_row(4, "Momentum_dep", true, "STARTED") + list_row(3, "momentum-x", false) +
                         list_row(1, "MomentumSignal_v1", false));
    // Pages of one record, the filter on both endpoints.
    EXPECT_EQ(params(kRegular, "page_size"), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(params(kRegular, "name"), (std::vector<std::string>{"mom*", "mom*", "mom*"}));
    EXPECT_EQ(params(kDeployed, "name"), (std::vector<std::string>{"mom*", "mom*"}));
    // The name filter is echoed as given in the JSON output.
    EXPECT_EQ(Json::parse(list({"--name", "carry", "--json"}).out)["data"]["name_filter"], "carry");
}

TEST_F(CatalogueFixture, WorkerProcessMode) {
    // Replies to one request with a single process; the reply reuses the request's sequence
    // number.
    vantrel.on_request(0x502B, [](const FakeRequest& req) {
        ProcSpec p{.pid = 41230, .cmd = "calc --w 0", .cpu = 37.456, .threads = 8, .mem = 1024, .memp = 0.5,
                   .time = 12.25, .io_read_rate = 1, .io_write_rate = 2, .host_id = 3, .host = "h1",
                   .source_code = "a.py", .work_no = 0, .profile = "p"};
        return FakeScript{
            FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x502B, procs_reply({req.frame.seq, 0, 0, ""}, {p})})};
    });
    // --session-id switches to worker-process mode, which makes no catalogue request.
    auto text = list({"--session-id", "1007", "--cols", "5"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Text mode shows a subset of columns and rounds cpu to two decimals, so 37.456 prints as
    // 37.46.
    EXPECT_EQ(text.out, "# pid\tcmd\tcpu\tthreads\tmem\thost_id\thost\twork_no\n41230\tcalc --w 0\t37.46\t8\t1024\t3\th1\t0\n");
    EXPECT_TRUE(rails.requests().empty());
    const auto body = vantrel.requests().back().frame.body;
    // From offset 11 the request body must equal this tail byte for byte, pinning how the session
    // id and --cols are encoded.
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin() + 11, body.end()),
              (std::vector<std::uint8_t>{0, 0, 0x03, 0xef, 0, 0, 0, 0, 0, 0, 0, 5}));

    auto json = list({"--session-id", "1007", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // JSON mode keeps every field at full precision, and integral rates print as 1.0 and 2.0.
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"session_id":1007,"proc_count":1,"procs":[{"pid":41230,)"
                        R"("cmd":"calc --w 0","cpu":37.456,"threads":8,"mem":1024,"memp":0.5,"time":12.25,)"
                        R"("io_read_rate":1.0,"io_write_rate":2.0,"host_id":3,"host":"h1","source_code":"a.py",)"
                        R"("work_no":0,"profile":"p"}]}})"
                        "\n");

    // An error code in the reply becomes exit 1, with the status, code and message repeated under
    // details.
    vantrel.on_request(0x502B, [](const FakeRequest& req) {
        return FakeScript{FakeAction::frame(
            WsFrame{4, req.frame.seq, 0, 0x502B, procs_reply({req.frame.seq, 0, 404, "gone"}, {}, false)})};
    });
    auto refused = list({"--session-id", "1007", "--json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, R"({"status":"error","exit_code":1,"error":{"message":"server error: status=0 code=404 msg=gone",)"
                           R"("details":{"status":0,"error_code":404,"error_msg":"gone"}}})"
                           "\n");

    // A reply body too short to decode fails with the codec's own message and exit 1.
    vantrel.on_request(0x502B, [](const FakeRequest& req) {
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x502B, {0, 0, 0, 1, 0, 0}})};
    });
    auto broken = list({"--session-id", "1007"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err,
              "qel-cli backtest list: query failed: backtest: codec: unexpected end of input: needed 2 more bytes\n");
}

TEST(BacktestListSession, NoSessionIsStatusTwoInBothModes) {
    CliSandbox box;
    // Both catalogue mode and worker mode need a session, and each exits 2 with the same message
    // when none is written.
    for (std::vector<std::string> words : {std::vector<std::string>{"backtest", "list"},
                                           std::vector<std::string>{"backtest", "list", "--session-id", "1"}}) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qel-cli backtest list: no session — run `qel-cli login` first\n");
    }
}

}  // namespace backtest_list_cmd

// The backtest monitor's screens run in process, headless: picker, configure and view captures
// against the fake Rails catalogue and the fake vantrel.

#include "cli_sandbox.hpp"
#include "e2e/backtest_screens_fixture.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/by_code_request.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace backtest_screens_cmd {

namespace {

using namespace qel::e2e::backtest_screens_cases;
using qel::e2e::backtest_codes::kByCode;
// Declared here: another file of this target may bring namespace qel::cli::backtest into global lookup.
using qel::e2e::backtest_screens_cases::backtest;

struct ScreensFixture : ScreensFixtureOf<CliSandbox> {};

// The lines of a capture from its header up to the next header (or the end).
std::string frame_after(const std::string& out, const std::string& header) {
    const auto start = out.find(header);
    if (start == std::string::npos) return {};
    const auto next = out.find("\n=====", start + header.size());
    return out.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

TEST_F(ScreensFixture, PickerCaptureListsDeployedFirst) {
    box.set("QEL_MONITOR_PICKER_CAPTURE", "1");
    auto r = monitor({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head =
        "===== FRAME: BACKTEST PICKER (5 rows) =====\n"
        "┌backtests (5)─────────────────────────────────────────────────────────────────────────────────────────────────────────┐\n"
        "│id       name                                                            state      market     source       deployed? │\n"
        "│51       Sig                                                             STARTED    CME        private      yes       │\n"
        "│7        carry [31m                                                      STARTED    CME        private      yes       │\n"
        "│100      momentum-0                                                      FINISHED   CME        private      no        │\n";
    EXPECT_THAT(r.out, StartsWith(head));
    EXPECT_THAT(r.out, HasSubstr("\nbacktest 1/5  5 total  (↑↓ move · / filter · Enter select · q quit)\n"));
    // 30 screen lines after the header.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 31);

    // An unknown selection picks the first row (of the server-filtered page); the configure screen
    // then needs a terminal.
    box.set("QEL_MONITOR_PICKER_SELECT", "zzz");
    r = monitor({"--name", "MOMENTUM"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("===== FRAME: BACKTEST PICKER (3 rows) =====\n"));
    EXPECT_THAT(r.out, HasSubstr("filtering \"MOMENTUM\"  3 total"));
    EXPECT_THAT(r.err, HasSubstr("#   session_id     100\n"));
    EXPECT_THAT(r.err, HasSubstr("backtest monitor configure: terminal init failed: "));
}

TEST_F(ScreensFixture, NoRowsAndCatalogueDown) {
    auto r = monitor({"--name", "nothing-like-this"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "qel-cli backtest monitor: no backtests are visible to this session — the catalogue is scoped to the "
              "AUTHOR, so verify you are logged in as the backtest's owner\n");

    catalog.fail_page(Scope::Regular, 0, 5);
    catalog.fail_page(Scope::Deployed, 0, 5);
    r = monitor({"--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(Json::parse(r.out)["error"]["message"].get<std::string>(),
                StartsWith("backtest catalogue lookup failed: http status 500"));

    box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":"http://127.0.0.1:1","ws_host":")" +
                      vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    r = monitor({});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("qel-cli backtest monitor: backtest catalogue lookup failed: transport: "));
}

TEST_F(ScreensFixture, FailuresThatLeaveRowsAreNamedOnTheStatusLine) {
    box.set("QEL_MONITOR_PICKER_CAPTURE", "1");
    catalog.fail_page(Scope::Deployed, 0, 5);
    auto r = monitor({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("===== FRAME: BACKTEST PICKER (4 rows) =====\n"));
    EXPECT_THAT(r.out, HasSubstr("\nbacktest 1/4  4 total; deployed catalogue failed: http status 500"));
}

TEST_F(ScreensFixture, AFailedFirstPageWithDeployedRowsIsNamed) {
    box.set("QEL_MONITOR_PICKER_CAPTURE", "1");
    catalog.set(Scope::Deployed, {backtest(7, "carry")});
    catalog.fail_page(Scope::Regular, 0, 5);
    auto r = monitor({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("===== FRAME: BACKTEST PICKER (1 rows) =====\n"));
    EXPECT_THAT(r.out, HasSubstr("\nbacktest 1/1  1 loaded; page 0 failed: http status 500"));
}

TEST_F(ScreensFixture, PickerSelectsThenConfigureWritesTheProfileAndOpensTheView) {
    const auto path = box.home() / "prof.json";
    box.set("QEL_MONITOR_PICKER_CAPTURE", "1");
    box.set("QEL_MONITOR_PICKER_SELECT", "#0");
    box.set("QEL_MONITOR_CONFIGURE_CAPTURE", "1");
    box.set("QEL_MONITOR_CONFIGURE_SAVE", path.string());
    box.set("QEL_MONITOR_CONFIGURE_MODE", "Query");
    box.set("QEL_MONITOR_CONFIGURE_FIELDS", "close");
    box.set("QEL_MONITOR_CONFIGURE_FROM", "2024-01-01");
    box.set("QEL_MONITOR_TUI_CAPTURE", "2");
    auto r = monitor({"--force-poll", "--interval", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("#   session_id     51\n"));
    const std::string profile =
        "{\n"
        "  \"version\": 1,\n"
        "  \"backtest\": {\n"
        "    \"id\": 51,\n"
        "    \"name\": \"Sig\",\n"
        "    \"session_id\": 51\n"
        "  },\n"
        "  \"sv\": {\n"
        "    \"mode\": \"query\",\n"
        "    \"market\": \"CME\",\n"
        "    \"code\": \"CL\",\n"
        "    \"qualified_name\": \"Sig\",\n"
        "    \"namespace\": \"private\",\n"
        "    \"granularity\": 60,\n"
        "    \"fields\": [\n"
        "      \"close\"\n"
        "    ],\n"
        "    \"from\": \"2024-01-01\"\n"
        "  },\n"
        "  \"log\": {\n"
        "    \"worker_no\": 1,\n"
        "    \"interval\": 1\n"
        "  }\n"
        "}";
    EXPECT_EQ(read_file(path), profile);
    const std::string configure = frame_after(r.out, "===== FRAME: CONFIGURE SCREEN =====\n");
    EXPECT_THAT(configure, HasSubstr("│  configure monitor for #51 Sig (CME/CL)"));
    EXPECT_THAT(configure, HasSubstr("│>           mode: query  "));
    EXPECT_THAT(configure, HasSubstr("│          fields: close  "));
    EXPECT_THAT(r.out, HasSubstr("===== WROTE PROFILE: " + path.string() + " =====\n" + profile + "\n===== FRAME: LOG TAB"));
    const std::string grid = frame_after(r.out, "===== FRAME: SV GRID TAB");
    EXPECT_THAT(grid, HasSubstr("(2 rows) =====\n"));
    EXPECT_THAT(grid, HasSubstr("│CL         CME      1704067260000 2024-01-01 00:01:00 2.5  "));
    // The follower's code resolution rebuilds the title without the mode word.
    EXPECT_THAT(grid, HasSubstr("#51 Sig | private::Sig CME/CL g=60 [STARTED] | SV grid reached=2024-01-01 00:00:00 100% | "));
    // The bounded query asked from 2024-01-01.
    bool windowed = false;
    for (const auto& req : vantrel.requests()) windowed |= req.frame.cmd == kByCode;
    EXPECT_TRUE(windowed);

    // The saved profile reopens the view without the picker.
    box.unset("QEL_MONITOR_PICKER_CAPTURE");
    box.unset("QEL_MONITOR_CONFIGURE_CAPTURE");
    r = monitor({"--config", path.string(), "--force-poll"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(frame_after(r.out, "===== FRAME: SV GRID TAB"), HasSubstr("(2 rows) =====\n"));
}

TEST_F(ScreensFixture, ConfigureRefusals) {
    box.set("QEL_MONITOR_PICKER_CAPTURE", "1");
    box.set("QEL_MONITOR_PICKER_SELECT", "51");
    box.set("QEL_MONITOR_CONFIGURE_CAPTURE", "1");
    box.set("QEL_MONITOR_CONFIGURE_SAVE", (box.home() / "p.json").string());
    box.set("QEL_MONITOR_CONFIGURE_MODE", "query");
    box.set("QEL_MONITOR_CONFIGURE_FROM", "2024-01-02");
    box.set("QEL_MONITOR_CONFIGURE_TO", "2024-01-01");
    auto r = monitor({});
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, ::testing::EndsWith("configure_capture: save failed: query 'to' (1704067200000) must be after "
                                           "'from' (1704153600000)\n"));
    EXPECT_THAT(r.out, HasSubstr("===== FRAME: CONFIGURE SCREEN =====\n"));
    EXPECT_FALSE(std::filesystem::exists(box.home() / "p.json"));

    box.set("QEL_MONITOR_CONFIGURE_TO", "");
    box.set("QEL_MONITOR_CONFIGURE_SAVE", (box.home() / "missing" / "p.json").string());
    r = monitor({});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("configure_capture: write failed: write monitor profile '" +
                                 (box.home() / "missing" / "p.json").string() + "': "));
    EXPECT_THAT(r.out, Not(HasSubstr("WROTE PROFILE")));
}

TEST_F(ScreensFixture, ViewCaptureWithSearchAndReissue) {
    box.set("QEL_MONITOR_TUI_CAPTURE", "2");
    box.set("QEL_MONITOR_TUI_CAPTURE_SEARCH", "error");
    box.set("QEL_MONITOR_TUI_CAPTURE_REISSUE", "subscribe");
    box.set("QEL_MONITOR_TUI_CAPTURE_REISSUE_CODE", "ES");
    box.set("QEL_MONITOR_TUI_CAPTURE_REISSUE_FIELDS", "volume");
    auto r = monitor({"51", "--tui", "--force-poll", "--interval", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = frame_after(r.out, "===== FRAME: LOG TAB (3 log lines) =====\n");
    ASSERT_FALSE(log.empty()) << r.out;
    EXPECT_THAT(log, HasSubstr("┌Log (3 lines) — 2 match(es)─"));
    EXPECT_THAT(log, HasSubstr("│first ERROR  [2J    "));  // the escape sequence shows as a blank
    EXPECT_THAT(log, HasSubstr("\n/error (n/N next/prev, Esc clear)\n"));
    const std::string after = frame_after(r.out, "===== FRAME: SV GRID AFTER RE-ISSUE (mode=subscribe, 1 rows, cols=[\"volume\"]) =====\n");
    ASSERT_FALSE(after.empty()) << r.out;
    // Only the new series' rows, in the new columns.
    EXPECT_THAT(after, HasSubstr("│code       market   timetag       datetime            volume"));
    EXPECT_THAT(after, HasSubstr("│ES         CME      1704067320000 2024-01-01 00:02:00 1  "));
    EXPECT_THAT(after, Not(HasSubstr("│CL ")));
    EXPECT_THAT(after, HasSubstr("#51 Sig | private::Sig CME/ES g=60 [STARTED] | SV grid"));
    // 3 headers and 3 × 36 lines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 + 3 * 36);
    EXPECT_TRUE(vantrel.wait_until([&] {
        for (const auto& c : vantrel.connections()) {
            if (c.open) return false;
        }
        return true;
    }));
}

TEST_F(ScreensFixture, InvalidReissuePrintsTheTwoTabFrames) {
    box.set("QEL_MONITOR_TUI_CAPTURE", "1");
    box.set("QEL_MONITOR_TUI_CAPTURE_REISSUE", "x");
    box.set("QEL_MONITOR_TUI_CAPTURE_REISSUE_FIELDS", " , ");
    auto r = monitor({"51", "--tui", "--no-log", "--no-sv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("===== FRAME: LOG TAB (0 log lines) =====\n"));
    EXPECT_THAT(r.out, HasSubstr("===== FRAME: SV GRID TAB (0 rows) =====\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("RE-ISSUE")));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 2 * 36);
}

TEST_F(ScreensFixture, SustainedSeriesTable) {
    box.set("QEL_MONITOR_TUI_CAPTURE", "2");
    box.set("QEL_MONITOR_TUI_CAPTURE_SERIES", "1");
    auto r = monitor({"51", "--tui", "--force-poll", "--interval", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("===== SUSTAINED SERIES (tick=1s, window=2s) =====\n"
                                  "  elapsed  log_lines  sv_rows  newest_sv_tt  newest_log_line\n"));
    EXPECT_THAT(r.out, HasSubstr("s          3        2  1704067260000  second error\n===== SERIES END =====\n"));
}

}  // namespace

}  // namespace backtest_screens_cmd

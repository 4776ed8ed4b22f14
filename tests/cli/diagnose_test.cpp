// `diagnose` run in process against the fake Rails and vantrel servers.

#include "cli_sandbox.hpp"
#include "e2e/diagnose_fixture.hpp"
#include "e2e/listener.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::e2e::closed_port;
using qel::e2e::Listener;
using qel::cli::test::read_file;
using UnorderedJson = nlohmann::json;

namespace diagnose_cmd {

namespace {

using namespace qel::e2e::diagnose_cases;

struct DiagnoseFixture : DiagnoseFixtureOf<CliSandbox> {};

}  // namespace

namespace {

// The JSON line's members that do not vary from run to run.
void expect_json_line(const CliResult& r, int status) {
    EXPECT_EQ(r.status, status);
    auto line = UnorderedJson::parse(r.out, nullptr, false);
    ASSERT_TRUE(line.is_object()) << r.out;
    EXPECT_EQ(line["status"], "ok");
    EXPECT_EQ(line["exit_code"], status);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

}  // namespace

TEST_F(DiagnoseFixture, HealthyWithTheSessionAndNothingWritten) {
    write_session();
    const std::string before = read_file(box.session_file());
    auto r = box.run({"diagnose"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(masked(r.out), healthy());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(box.session_file()), before);

    // The root is asked bare: no token in the query, no Authorization header.
    auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].path(), "/user/me");
    EXPECT_EQ(vantrel.connection_count(), 1u);
    ASSERT_EQ(vantrel.requests().size(), 1u);
    EXPECT_EQ(vantrel.requests()[0].frame.cmd, kUniverseRev);
    EXPECT_EQ(vantrel.requests()[0].frame.seq, 1u);

    // Steps that make no request take no time.
    auto json = box.run({"diagnose", "--json"});
    expect_json_line(json, 0);
    auto line = UnorderedJson::parse(json.out);
    EXPECT_EQ(line["data"]["steps"][1]["duration_ms"], 0);
    EXPECT_EQ(line["data"]["steps"][4]["duration_ms"], 0);
    EXPECT_EQ(line["data"]["summary"], UnorderedJson::parse(R"({"pass":6,"fail":0,"skip":0})"));
    EXPECT_EQ(line["data"]["cluster"], UnorderedJson({{"rails_host", rails.base_url()}, {"ws_host", ws()}}));
}

// Hosts with a user part are dialled as stored and shown as "***@", in the steps as in the cluster.
TEST_F(DiagnoseFixture, AUserPartInTheHostsIsNeverShown) {
    const std::string authority = rails.base_url().substr(std::string("http://").size());
    const std::string shown_rails = "http://***@" + authority;
    const std::string shown_ws = "ws://***@" + vantrel.host() + "/";
    box.write_session(session_json("http://u:PW@" + authority, "ws://u:PW@" + vantrel.host()));
    auto rows = all_pass_rows(R"({"source":"session"})");
    rows[3].detail = R"({"ws_url":")" + shown_ws + R"("})";
    auto r = box.run({"diagnose"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(masked(r.out), report(rows, "6 PASS / 0 FAIL / 0 SKIP   →  exit 0 (cluster healthy)", shown_rails,
                                    shown_ws));
    auto json = box.run({"diagnose", "--json"});
    EXPECT_EQ(json.out.find("PW"), std::string::npos) << json.out;
}

TEST_F(DiagnoseFixture, ARefusedLoginKeepsTheSessionTokenForTheLaterSteps) {
    write_session();
    auto r = box.run({"diagnose", "--username", "ops", "--password", "wrong"});
    EXPECT_EQ(r.status, 1);
    auto rows = all_pass_rows("");
    rows[1] = {"rails-login", "FAIL",
               R"(login rejected: http_status=200 json_status=1 body={"status":1,"error_message":"invalid mobile or password"})"};
    rows[2] = {"rails-me", "SKIP", "skipped: rails-login failed"};
    EXPECT_EQ(masked(r.out), report(rows, "4 PASS / 1 FAIL / 1 SKIP   →  exit 1 (FAIL)", rails.base_url(), ws()));
}

TEST_F(DiagnoseFixture, NoBudgetSkipsEverythingWithoutARequest) {
    const std::vector<Row> skipped = {{"rails-ping", "SKIP", "timeout exceeded"},
                                      {"rails-login", "SKIP", "skipped: rails-ping skipped"},
                                      {"rails-me", "SKIP", "skipped: rails-ping skipped"},
                                      {"ws-handshake", "SKIP", "timeout exceeded"},
                                      {"ws-schema-init", "SKIP", "skipped: ws-handshake skipped"},
                                      {"ws-universe-rev", "SKIP", "skipped: ws-handshake skipped"}};
    const std::string expected =
        report(skipped, "0 PASS / 0 FAIL / 6 SKIP   →  exit 5 (PARTIAL)", rails.base_url(), ws());
    struct Case {
        const char* what;
        bool session;
        std::vector<std::string> extra;
    };
    for (const Case& c : {Case{"session", true, {}}, Case{"credentials", false, {"--username", "ops", "--password", "pw"}},
                          Case{"no auth at all", false, {}}}) {
        CliSandbox sandbox;
        if (c.session) sandbox.write_session(session_json(rails.base_url(), vantrel.host()));
        std::vector<std::string> words = {"diagnose", "--timeout", "0"};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        for (const auto& w : host_options()) words.push_back(w);
        auto r = sandbox.run(words);
        EXPECT_EQ(r.status, 5) << c.what;
        EXPECT_EQ(masked(r.out), expected) << c.what;
        std::size_t zero_ms = 0;  // every SKIP takes 0 ms
        for (auto at = r.out.find("      0ms    "); at != std::string::npos; at = r.out.find("      0ms    ", at + 1)) ++zero_ms;
        EXPECT_EQ(zero_ms, 6u) << r.out;
    }
    EXPECT_TRUE(rails.requests().empty());
    EXPECT_EQ(vantrel.connection_count(), 0u);
}

TEST_F(DiagnoseFixture, NoAuthAtAllIsExitTwo) {
    auto r = box.run({"diagnose", "--rails-host", rails.base_url(), "--ws-host", vantrel.host()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(masked(r.out), report({{"rails-ping", "PASS", R"({"http_status":200})"},
                                     {"rails-login", "SKIP", kNoAuthLogin},
                                     {"rails-me", "SKIP", "skipped: rails-login no auth"},
                                     {"ws-handshake", "SKIP", "skipped: ws-handshake no auth"},
                                     {"ws-schema-init", "SKIP", "skipped: ws-handshake no auth"},
                                     {"ws-universe-rev", "SKIP", "skipped: ws-handshake no auth"}},
                                    "1 PASS / 0 FAIL / 5 SKIP   →  exit 2 (AUTH-REQUIRED — pass --username + --password)",
                                    rails.base_url(), ws()));
    EXPECT_EQ(vantrel.connection_count(), 0u);

    auto json = box.run({"diagnose", "--rails-host", rails.base_url(), "--ws-host", vantrel.host(), "--json"});
    expect_json_line(json, 2);
}

TEST_F(DiagnoseFixture, TheRootCountsAsReachableBelow500) {
    write_session();
    for (auto [reply, detail] : {std::pair{FakeReply::json("{}", 404), R"({"http_status":404})"},
                                 std::pair{FakeReply::redirect(302, "http://127.0.0.1:1/elsewhere"), R"({"http_status":302})"}}) {
        rails.route("GET", "/", reply);
        rails.clear_requests();
        auto r = box.run({"diagnose"});
        EXPECT_EQ(r.status, 0) << detail;
        auto rows = all_pass_rows(R"({"source":"session"})");
        rows[0].detail = detail;
        EXPECT_EQ(masked(r.out), report(rows, "6 PASS / 0 FAIL / 0 SKIP   →  exit 0 (cluster healthy)", rails.base_url(),
                                        ws()));
        EXPECT_EQ(rails.count("GET", "/"), 1u);  // the redirect is not followed
    }

    rails.route("GET", "/", FakeReply::json("{}", 502));
    auto r = box.run({"diagnose"});
    EXPECT_EQ(r.status, 1);
    auto rows = all_pass_rows("");
    rows[0] = {"rails-ping", "FAIL", "http 502"};
    rows[1] = {"rails-login", "SKIP", "skipped: rails-ping failed"};
    rows[2] = {"rails-me", "SKIP", "skipped: rails-login failed"};
    EXPECT_EQ(masked(r.out), report(rows, "3 PASS / 1 FAIL / 2 SKIP   →  exit 1 (FAIL)", rails.base_url(), ws()));

    // A failure is still a report: "ok", with the process status as "exit_code".
    auto json = box.run({"diagnose", "--json"});
    expect_json_line(json, 1);
    auto step = UnorderedJson::parse(json.out)["data"]["steps"][0];
    EXPECT_EQ(step["status"], "FAIL");
    EXPECT_EQ(step["detail"], nullptr);
    EXPECT_EQ(step["error"], "http 502");
    EXPECT_FALSE(UnorderedJson::parse(json.out)["data"]["steps"][1].contains("error"));
}

TEST_F(DiagnoseFixture, WebSocketRefusalsFailTheHandshakeStep) {
    struct Case {
        std::string ws_host;
        std::string error;
    };
    const auto nobody = std::to_string(closed_port());
    for (const Case& c : {Case{"127.0.0.1:" + nobody, "ws: ws handshake failed: Connection refused"},
                          Case{"127.0.0.1:65536", R"(ws: ws handshake failed: URL "ws://127.0.0.1:65536/" has an invalid port)"}}) {
        box.write_session(session_json(rails.base_url(), c.ws_host));
        auto r = box.run({"diagnose"});
        EXPECT_EQ(r.status, 1);
        auto rows = all_pass_rows(R"({"source":"session"})");
        rows[3] = {"ws-handshake", "FAIL", c.error};
        rows[4] = {"ws-schema-init", "SKIP", "skipped: ws-handshake failed"};
        rows[5] = {"ws-universe-rev", "SKIP", "skipped: ws-handshake failed"};
        EXPECT_EQ(masked(r.out), report(rows, "3 PASS / 1 FAIL / 2 SKIP   →  exit 1 (FAIL)", rails.base_url(),
                                        "ws://" + c.ws_host + "/"));
    }
}

TEST_F(DiagnoseFixture, RailsRefusesAnImpossiblePort) {
    box.write_session(session_json("127.0.0.1:65536", vantrel.host()));
    auto r = box.run({"diagnose", "--json"});
    expect_json_line(r, 1);
    auto step = UnorderedJson::parse(r.out)["data"]["steps"][0];
    EXPECT_EQ(step["status"], "FAIL");
    EXPECT_TRUE(step["error"].get<std::string>().starts_with("transport: invalid URL")) << step;
}

namespace {

// A step as the text report shows it: "STATUS" and the error or the detail. An expected text that
// ends in "…" matches by prefix (a transport error carries the library's own wording).
bool shown_as(const UnorderedJson& step, const std::string& expected) {
    std::string shown = step["status"].get<std::string>() + " ";
    if (step.contains("error")) {
        shown += step["error"].get<std::string>();
    } else if (step["detail"].is_string()) {
        shown += step["detail"].get<std::string>();
    } else {
        shown += step["detail"].dump();
    }
    const std::string ellipsis = "…";
    if (expected.ends_with(ellipsis)) return shown.starts_with(expected.substr(0, expected.size() - ellipsis.size()));
    return shown == expected;
}

}  // namespace

TEST_F(DiagnoseFixture, PeersThatAcceptAndNeverAnswerFailWhateverTheBudget) {
    // A silent peer fails its step by the step's own bound when the budget outlasts it and by the
    // budget when it does not; either way the run ends 1. The same peers on a budget of 3 s are
    // rows of the process table in tests/e2e/diagnose_test.cpp.
    Listener silent_rails, silent_ws;
    struct Case {
        const char* name;
        bool rails_silent;
        bool ws_silent;
        std::vector<std::string> budget;  // none: the default 30 s
        std::vector<std::string> steps;   // six, as shown_as reads them
        std::vector<std::pair<int, std::uint64_t>> at_least_ms;  // step, duration it must have used
    };
    const std::string rails_lost = "FAIL transport: …";
    const std::string ws_lost = "FAIL ws: ws handshake failed: The socket was closed due to a timeout";
    const Case cases[] = {
        {"both silent, the handshake cut by the budget's last 3 s", true, true, {"--timeout", "8"},
         {rails_lost, "SKIP skipped: rails-ping failed", "SKIP skipped: rails-login failed", "FAIL timeout exceeded",
          "SKIP skipped: ws-handshake failed", "SKIP skipped: ws-handshake failed"},
         {{0, 5000}, {3, 2000}}},
        {"vantrel silent, its own bound inside the budget", false, true, {"--timeout", "8"},
         {R"(PASS {"http_status":200})", R"(PASS {"source":"session"})", R"(PASS {"user_id":7})", ws_lost,
          "SKIP skipped: ws-handshake failed", "SKIP skipped: ws-handshake failed"},
         {{3, 5000}}},
        {"both silent, the default budget", true, true, {},
         {rails_lost, "SKIP skipped: rails-ping failed", "SKIP skipped: rails-login failed", ws_lost,
          "SKIP skipped: ws-handshake failed", "SKIP skipped: ws-handshake failed"},
         {{0, 5000}, {3, 5000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliSandbox sandbox;
        sandbox.write_session(session_json(c.rails_silent ? silent_rails.host() : rails.base_url(),
                                           c.ws_silent ? silent_ws.host() : vantrel.host()));
        std::vector<std::string> words = {"diagnose", "--json"};
        words.insert(words.end(), c.budget.begin(), c.budget.end());
        auto r = sandbox.run(words);
        expect_json_line(r, 1);
        auto steps = UnorderedJson::parse(r.out)["data"]["steps"];
        ASSERT_EQ(steps.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(shown_as(steps[i], c.steps[i])) << steps[i];
        for (const auto& step : steps) {
            if (step["status"] == "FAIL") {
                EXPECT_EQ(step["detail"], nullptr) << step;
            }
        }
        for (auto [i, ms] : c.at_least_ms) EXPECT_GE(steps[i]["duration_ms"].get<std::uint64_t>(), ms) << i;
    }
}

TEST_F(DiagnoseFixture, TransientHandshakeNoiseIsTriedThreeTimes) {
    write_session();
    vantrel.on_auth(FakeScript{FakeAction::text("NO HANDSHAKE")});
    auto r = box.run({"diagnose", "--json"});
    expect_json_line(r, 1);
    auto step = UnorderedJson::parse(r.out)["data"]["steps"][3];
    EXPECT_EQ(step["error"], R"(ws handshake produced no DATADEF within timeout (text noise: ["NO HANDSHAKE"]))");
    EXPECT_EQ(vantrel.connection_count(), 3u);
    // Three 5 s waits and the pauses of 250 ms and 500 ms between them.
    EXPECT_GE(step["duration_ms"].get<std::uint64_t>(), 15750u);
}

TEST_F(DiagnoseFixture, ARefusedTokenIsTriedOnce) {
    write_session();
    vantrel.on_auth(FakeScript{FakeAction::text("NO HANDSHAKE"), FakeAction::text("INVALID_TOKEN_ERROR")});
    auto r = box.run({"diagnose", "--json"});
    expect_json_line(r, 1);
    EXPECT_EQ(UnorderedJson::parse(r.out)["data"]["steps"][3]["error"],
              R"(ws handshake produced no DATADEF within timeout (text noise: ["NO HANDSHAKE", "INVALID_TOKEN_ERROR"]))");
    EXPECT_EQ(vantrel.connection_count(), 1u);
}

TEST_F(DiagnoseFixture, UniverseRevisionFailures) {
    write_session();
    vantrel.on_request(kUniverseRev, [](const FakeRequest& req) {
        WireWriter body;
        body.raw(reply_header({req.frame.seq, 3, 7, "stale"})).u32(0);
        return FakeScript{FakeAction::frame(qel::protocol::WsFrame{4, req.frame.seq, 0, kUniverseRev, body.take()})};
    });
    auto refused = box.run({"diagnose"});
    EXPECT_EQ(refused.status, 1);
    auto rows = all_pass_rows(R"({"source":"session"})");
    rows[5] = {"ws-universe-rev", "FAIL", "server error: status=3 code=7 msg=stale"};
    EXPECT_EQ(masked(refused.out), report(rows, "5 PASS / 1 FAIL / 0 SKIP   →  exit 1 (FAIL)", rails.base_url(), ws()));

    // A reply that never comes: the wait ends after 5 s.
    vantrel.on_request(kUniverseRev, FakeScript{});
    auto silent = box.run({"diagnose", "--json"});
    expect_json_line(silent, 1);
    auto step = UnorderedJson::parse(silent.out)["data"]["steps"][5];
    EXPECT_EQ(step["error"], "ws: io: timed out after 5000 ms waiting for cmd 0x5003");
    EXPECT_GE(step["duration_ms"].get<std::uint64_t>(), 5000u);
}

TEST(Diagnose, CertificatesAreVerifiedWhateverTheSessionSays) {
    FakeRails rails({.tls = true});
    rails.route("GET", "/", FakeReply::json(R"({"status":0})"));
    FakeVantrel vantrel({.tls = true});
    CliSandbox box;
    box.write_session(session_json(rails.base_url(), vantrel.url(), /*insecure=*/true));
    auto r = box.run({"diagnose", "--json"});
    expect_json_line(r, 1);
    auto steps = UnorderedJson::parse(r.out)["data"]["steps"];
    EXPECT_TRUE(steps[0]["error"].get<std::string>().starts_with("transport: ")) << steps[0];
    EXPECT_TRUE(steps[3]["error"].get<std::string>().starts_with("ws: ws handshake failed: ")) << steps[3];
    EXPECT_NE(steps[3]["error"].get<std::string>().find("certificate verify failed"), std::string::npos) << steps[3];
    EXPECT_TRUE(rails.requests().empty());
    ASSERT_EQ(vantrel.connection_count(), 1u);
    EXPECT_FALSE(vantrel.connections()[0].upgraded);
}

TEST_F(DiagnoseFixture, APingTheBudgetCutsShortFailsAndTheLoginNeverStarts) {
    rails.route("GET", "/", [] {
        FakeReply slow = FakeReply::json(R"({"status":0})");
        slow.delay = std::chrono::milliseconds(1500);
        return slow;
    }());
    std::vector<std::string> words = {"diagnose", "--timeout", "1", "--username", "ops", "--password", "pw"};
    for (const auto& w : host_options()) words.push_back(w);
    auto r = box.run(words);
    EXPECT_EQ(r.status, 1);
    // The root's answer comes after the budget: the ping fails, so the login is not tried.
    EXPECT_EQ(masked(r.out), report({{"rails-ping", "FAIL", "timeout exceeded"},
                                     {"rails-login", "SKIP", "skipped: rails-ping failed"},
                                     {"rails-me", "SKIP", "skipped: rails-login no auth"},
                                     {"ws-handshake", "SKIP", "skipped: ws-handshake no auth"},
                                     {"ws-schema-init", "SKIP", "skipped: ws-handshake no auth"},
                                     {"ws-universe-rev", "SKIP", "skipped: ws-handshake no auth"}},
                                    "0 PASS / 1 FAIL / 5 SKIP   →  exit 1 (FAIL)", rails.base_url(), ws()));
    EXPECT_EQ(rails.count("POST", "/api/login"), 0u);
    EXPECT_EQ(vantrel.connection_count(), 0u);

    // As every FAIL: no detail, the text as "error", and the time the step used until the cut.
    words.push_back("--json");
    auto json = box.run(words);
    expect_json_line(json, 1);
    auto ping = UnorderedJson::parse(json.out)["data"]["steps"][0];
    EXPECT_EQ(ping["status"], "FAIL");
    EXPECT_EQ(ping["detail"], nullptr);
    EXPECT_EQ(ping["error"], "timeout exceeded");
    EXPECT_GE(ping["duration_ms"].get<std::uint64_t>(), 900u);
    EXPECT_EQ(UnorderedJson::parse(json.out)["data"]["summary"], UnorderedJson::parse(R"({"pass":0,"fail":1,"skip":5})"));
}

TEST_F(DiagnoseFixture, TheLargestBudgetIsNoPracticalLimit) {
    write_session();
    auto r = box.run({"diagnose", "--timeout", "18446744073709551615"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(masked(r.out), healthy());
}

TEST(Diagnose, ParserRefusals) {
    struct Case {
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {{"diagnose", "-u", "ops"}},
        {{"diagnose", "-p", "pw"}},
        {{"diagnose", "--password", "pw", "--password-sha1", kPwSha1}},
        {{"diagnose", "--timeout", "18446744073709551616"}},
        {{"diagnose", "--timeout", "-1"}},
    };
    for (const auto& c : cases) {
        CliSandbox sandbox;
        auto r = sandbox.run(c.words);
        EXPECT_EQ(r.status, 2) << c.words.back();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "") << c.words.back();
    }
}

}  // namespace diagnose_cmd

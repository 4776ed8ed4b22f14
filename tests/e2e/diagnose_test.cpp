// `diagnose` through the real binary: the budget watched from outside, and the options whose
// variables the parser reads from the process environment. The other cases run in process.

#include "e2e/cli_runner.hpp"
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
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::e2e::closed_port;
using qel::e2e::Listener;
using qel::e2e::read_file;
using UnorderedJson = nlohmann::json;

namespace diagnose_e2e {

namespace {

using namespace qel::e2e::diagnose_cases;

struct DiagnoseFixture : DiagnoseFixtureOf<CliSandbox> {};

}  // namespace

TEST_F(DiagnoseFixture, HealthyWithOneShotCredentialsFromOptionsOrEnvironment) {
    accept_token("fresh");
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>> ways = {
        {{"--username", "ops", "--password", "pw"}, {}},
        {{}, {{"QEL_USERNAME", "ops"}, {"QEL_PASSWORD_SHA1", kPwSha1}}},
    };
    for (const auto& [options, env] : ways) {
        CliSandbox fresh;
        for (const auto& [k, v] : env) fresh.set(k, v);
        std::vector<std::string> words = {"diagnose"};
        words.insert(words.end(), options.begin(), options.end());
        for (const auto& w : host_options()) words.push_back(w);
        rails.clear_requests();
        auto r = fresh.run(words);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(masked(r.out), report(all_pass_rows(R"({"user_id":42})"),
                                        "6 PASS / 0 FAIL / 0 SKIP   →  exit 0 (cluster healthy)", rails.base_url(), ws()));
        EXPECT_FALSE(std::filesystem::exists(fresh.session_file()));
        EXPECT_EQ(rails.count("POST", "/api/login"), 1u);
        EXPECT_EQ(rails.requests().at(1).body, std::string(R"({"mobile":"ops","password":")") + kPwSha1 + R"("})");
    }
}

namespace {

// A reply that comes long after any budget of these tests.
FakeReply never() {
    FakeReply late = FakeReply::json(R"({"status":0})");
    late.delay = std::chrono::minutes(10);
    return late;
}

// The duration column of step `n` (from 1) of a text report.
std::uint64_t step_ms(const std::string& text, int n) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 35 && line.starts_with(std::to_string(n) + ". ")) return std::stoull(line.substr(30, 5));
    }
    return 0;
}

}  // namespace

TEST_F(DiagnoseFixture, EveryWaitEndsWithTheBudgetAndFailsItsStep) {
    // Each row runs on a budget of 3 s against a peer that accepts and never answers at some
    // step: the budget cuts that step short, which fails it with the budget's text and the time
    // it used; a later step with a wait of its own never starts and is SKIP with the same text.
    // The run ends 1, as it does when the budget outlasts the step's own bound (the in-process
    // rows of PeersThatAcceptAndNeverAnswerFailWhateverTheBudget). The watchdog is only there so
    // that a hang fails the row.
    Listener silent_rails, silent_ws;
    const std::string quiet_rails = "http://" + silent_rails.host();
    const std::string quiet_ws = "ws://" + silent_ws.host() + "/";
    const std::string out_of_time = "timeout exceeded";
    const std::vector<std::string> credentials = {"--username", "ops", "--password", "pw"};
    struct Case {
        const char* name;
        std::string rails_host;  // the session's, or --rails-host without one
        std::string ws_url;
        bool session;
        std::function<void()> peer;  // what the fakes do differently
        std::vector<Row> rows;
        std::string summary;
        int cut;  // the step, from 1, that the budget cut short
    };
    const auto session_login = Row{"rails-login", "PASS", R"({"source":"session"})"};
    const auto handshake_lost = std::vector<Row>{{"ws-schema-init", "SKIP", "skipped: ws-handshake failed"},
                                                 {"ws-universe-rev", "SKIP", "skipped: ws-handshake failed"}};
    const auto no_ws_auth = std::vector<Row>{{"ws-handshake", "SKIP", "skipped: ws-handshake no auth"},
                                             {"ws-schema-init", "SKIP", "skipped: ws-handshake no auth"},
                                             {"ws-universe-rev", "SKIP", "skipped: ws-handshake no auth"}};
    const auto join = [](std::vector<Row> head, const std::vector<Row>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        {"rails never answers the root, with a session", quiet_rails, ws(), true, [] {},
         join({{"rails-ping", "FAIL", out_of_time}, {"rails-login", "SKIP", "skipped: rails-ping failed"},
               {"rails-me", "SKIP", "skipped: rails-login failed"}, {"ws-handshake", "SKIP", out_of_time}},
              handshake_lost),
         "0 PASS / 1 FAIL / 5 SKIP   →  exit 1 (FAIL)", 1},
        {"rails never answers the login", rails.base_url(), ws(), false,
         [&] { rails.route("POST", "/api/login", never()); },
         join({{"rails-ping", "PASS", R"({"http_status":200})"}, {"rails-login", "FAIL", out_of_time},
               {"rails-me", "SKIP", "skipped: rails-login no auth"}},
              no_ws_auth),
         "1 PASS / 1 FAIL / 4 SKIP   →  exit 1 (FAIL)", 2},
        {"rails never answers the user lookup", rails.base_url(), ws(), true,
         [&] { rails.route("GET", "/user/me", never()); },
         join({{"rails-ping", "PASS", R"({"http_status":200})"}, session_login, {"rails-me", "FAIL", out_of_time},
               {"ws-handshake", "SKIP", out_of_time}},
              handshake_lost),
         "2 PASS / 1 FAIL / 3 SKIP   →  exit 1 (FAIL)", 3},
        {"vantrel never answers the upgrade", rails.base_url(), quiet_ws, true, [] {},
         join({{"rails-ping", "PASS", R"({"http_status":200})"}, session_login, {"rails-me", "PASS", R"({"user_id":7})"},
               {"ws-handshake", "FAIL", out_of_time}},
              handshake_lost),
         "3 PASS / 1 FAIL / 2 SKIP   →  exit 1 (FAIL)", 4},
        {"vantrel never answers the authentication", rails.base_url(), ws(), true,
         [&] { vantrel.on_auth(FakeScript{}); },
         join({{"rails-ping", "PASS", R"({"http_status":200})"}, session_login, {"rails-me", "PASS", R"({"user_id":7})"},
               {"ws-handshake", "FAIL", out_of_time}},
              handshake_lost),
         "3 PASS / 1 FAIL / 2 SKIP   →  exit 1 (FAIL)", 4},
        {"vantrel never answers the universe revision", rails.base_url(), ws(), true,
         [&] { vantrel.on_request(kUniverseRev, FakeScript{}); },
         {{"rails-ping", "PASS", R"({"http_status":200})"}, session_login, {"rails-me", "PASS", R"({"user_id":7})"},
          {"ws-handshake", "PASS", R"({"ws_url":")" + ws() + R"("})"}, {"ws-schema-init", "PASS", R"({"meta_count":2})"},
          {"ws-universe-rev", "FAIL", out_of_time}},
         "5 PASS / 1 FAIL / 0 SKIP   →  exit 1 (FAIL)", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // healthy peers, then this row's change
        c.peer();
        CliSandbox sandbox;
        const std::string ws_host = c.ws_url.substr(5, c.ws_url.size() - 6);  // inside "ws://" and "/"
        std::vector<std::string> words = {"diagnose", "--timeout", "3"};
        if (c.session) {
            sandbox.write_session(session_json(c.rails_host, ws_host));
        } else {
            words.insert(words.end(), credentials.begin(), credentials.end());
            for (const auto& w : {std::string("--rails-host"), c.rails_host, std::string("--ws-host"), ws_host}) {
                words.push_back(w);
            }
        }
        auto run = sandbox.spawn(words);
        auto first = run->read_line(std::chrono::seconds(30));
        if (!first) {
            ADD_FAILURE() << "no report within the watchdog's 30 s";
            continue;  // the process is killed with its handle
        }
        auto r = run->wait();
        const std::string text = *first + "\n" + r.out;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(masked(text), report(c.rows, c.summary, c.rails_host, c.ws_url));
        // The cut step waited out most of the budget: the earlier steps answer at once.
        EXPECT_GE(step_ms(text, c.cut), 2000u) << text;
    }
}

// The rest of these refusals run in process; this one needs the parser to see the variable.
TEST(Diagnose, ParserRefusals) {
    CliSandbox box;
    struct Case {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {{"diagnose", "--password-sha1", kPwSha1}, {{"QEL_PASSWORD", "pw"}}},
    };
    for (const auto& c : cases) {
        CliSandbox sandbox;
        for (const auto& [k, v] : c.env) sandbox.set(k, v);
        auto r = sandbox.run(c.words);
        EXPECT_EQ(r.status, 2) << c.words.back();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "") << c.words.back();
    }
}

TEST(Diagnose, SessionAndHostErrorsRunNoStep) {
    CliSandbox box;
    auto none = box.run({"diagnose"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "qel-cli diagnose: no rails host: pass --rails-host or `qel-cli login` first\n");

    box.set("QEL_RAILS_HOST", "127.0.0.1:1");
    auto no_ws = box.run({"diagnose", "--json"});
    EXPECT_EQ(no_ws.status, 3);
    EXPECT_EQ(no_ws.out, R"({"status":"error","exit_code":3,"error":{"message":"no ws host: pass --ws-host or `qel-cli login` first","details":null}})"
                         "\n");
    EXPECT_EQ(no_ws.err, "");

    auto bad_host = box.run({"diagnose", "--ws-host", "http://127.0.0.1:1"});
    EXPECT_EQ(bad_host.status, 3);
    EXPECT_EQ(bad_host.err,
              "qel-cli diagnose: invalid --ws-host 'http://127.0.0.1:1': scheme 'http' is not ws or wss\n");

    box.write_session("{\"version\":2,");
    auto broken = box.run({"diagnose", "--ws-host", "127.0.0.1:1"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("qel-cli diagnose: ")) << broken.err;
    EXPECT_EQ(broken.out, "");
}

}  // namespace diagnose_e2e

// `login` run in process against the fake Rails server.

#include "cli_sandbox.hpp"
#include "e2e/login_fixture.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;

namespace login_cmd {

namespace {

using namespace qel::e2e::login_cases;

// "http://127.0.0.1:PORT" -> "127.0.0.1:PORT/", to exercise normalization.
std::string bare_host(const FakeRails& rails) { return "127.0.0.1:" + std::to_string(rails.port()) + "/"; }

}  // namespace

TEST(Login, PostsDigestAndStoresTheSession) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tok-1","user_id":77,"expired":0})"));
    CliSandbox box;
    auto r = box.run({"login", "-u", "13800000000", "-p", "abc", "--rails-host", bare_host(rails), "--ws-host",
                      "127.0.0.1:3101"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rails_host = rails.base_url();
    EXPECT_EQ(r.out, "logged in: user_id=77 rails_host=" + rails_host +
                         " ws_host=127.0.0.1:3101 session=" + box.session_file().string() + "\n");
    EXPECT_EQ(r.err, "");

    auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/login");
    EXPECT_EQ(seen[0].body, R"({"mobile":"13800000000","password":"a9993e364706816aba3e25717850c26c9cd0d89d"})");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), "qel-rs/0.0.1");

    auto stored = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(stored["token"], "tok-1");
    EXPECT_EQ(stored["user_id"], 77);
    EXPECT_EQ(stored["rails_host"], rails_host);
    EXPECT_EQ(stored["insecure"], false);
    struct stat st {};
    ASSERT_EQ(::stat(box.session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same hosts again pass the guard; the digest option is sent exactly as given.
    auto again = box.run({"login", "-u", "u", "--password-sha1", "ABC", "--rails-host", rails_host, "--ws-host",
                          "127.0.0.1:3101", "--json"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"user_id\":77,\"rails_host\":\"" + rails_host +
                             "\",\"ws_host\":\"127.0.0.1:3101\",\"session_path\":\"" + box.session_file().string() +
                             "\"}}\n");
    EXPECT_EQ(rails.requests().back().body, R"({"mobile":"u","password":"ABC"})");
}

TEST(Login, RejectionIsAuthRequiredAndLeavesTheSession) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":1,"error_message":"bad password"})"));
    CliSandbox box;
    auto r = box.run({"login", "-u", "x", "-p", "y", "--rails-host", rails.base_url(), "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("\"exit_code\":2"), std::string::npos);
    EXPECT_NE(r.out.find("rails login failed: "), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(box.session_file()));

    rails.route("POST", "/api/login", FakeReply::json("not json"));
    auto bad = box.run({"login", "-u", "x", "-p", "y", "--rails-host", rails.base_url()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("qel-cli login: rails login failed: ")) << bad.err;
}

TEST(Login, SubClusterGuard) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"new","user_id":5})"));
    CliSandbox box;
    const std::string stored = R"({
  "version": 2,
  "user_id": 1,
  "token": "old",
  "rails_host": ")" + rails.base_url() + R"(",
  "ws_host": "h:3101",
  "minted_at_unix_seconds": 1,
  "insecure": false
})";
    box.write_session(stored);

    auto text = box.run({"login", "-u", "x", "-p", "y", "--rails-host", bare_host(rails), "--ws-host", "ws://h:3101/"});
    EXPECT_EQ(text.status, 4);
    EXPECT_EQ(text.err, "qel-cli login: sub-cluster guard: existing session targets (" + rails.base_url() +
                            ", h:3101) but login was requested against (" + rails.base_url() +
                            ", ws://h:3101/). Run `qel-cli logout` first, or pass `--force-cluster-override` to "
                            "overwrite.\n");
    auto json = box.run({"login", "-u", "x", "-p", "y", "--rails-host", bare_host(rails), "--ws-host", "ws://h:3101/",
                         "--json"});
    EXPECT_EQ(json.status, 4);
    auto env = nlohmann::json::parse(json.out);
    EXPECT_EQ(env["error"]["details"].dump(),
              R"({"existing_rails_host":")" + rails.base_url() + R"(","existing_ws_host":"h:3101","requested_rails_host":")" +
                  rails.base_url() + R"(","requested_ws_host":"ws://h:3101/"})");
    EXPECT_EQ(rails.count("POST", "/api/login"), 0u);
    EXPECT_EQ(read_file(box.session_file()), stored);

    auto forced = box.run({"login", "-u", "x", "-p", "y", "--rails-host", bare_host(rails), "--ws-host",
                           "ws://h:3101/", "--force-cluster-override", "-k"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    auto now = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(now["token"], "new");
    EXPECT_EQ(now["ws_host"], "ws://h:3101/");
    EXPECT_EQ(now["insecure"], true);
}

TEST(Login, InvalidExistingSessionIsFailure) {
    CliSandbox box;
    box.write_session("{");
    auto r = box.run({"login", "-u", "x", "-p", "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("qel-cli login: session json: ")) << r.err;
}

// What a Rails server sends back is quoted short, without secrets, and inert on a terminal.
TEST(Login, ServerTextInErrorsIsCutRedactedAndEscaped) {
    FakeRails rails;
    CliSandbox box;
    auto login = [&](bool json) {
        std::vector<std::string> words{"login", "-u", "x", "-p", "y", "--rails-host", rails.base_url()};
        if (json) words.push_back("--json");
        return box.run(words);
    };

    rails.route("POST", "/api/login", FakeReply::json(std::string(10 * 1024 * 1024, 'x'), 500));
    const std::string cut = "rails login failed: login rejected: http_status=500 json_status=-1 body=" +
                            std::string(1024, 'x') + "\u2026 (10485760 bytes)";
    auto text = login(false);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "qel-cli login: " + cut + "\n");
    auto json = login(true);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(nlohmann::json::parse(json.out)["error"]["message"], cut);

    // A malformed acceptance still carries a fresh token: it never shows.
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":"0","token":"fresh-token-9","user_id":5})"));
    auto malformed = login(false);
    EXPECT_EQ(malformed.status, 2);
    EXPECT_EQ(malformed.err, "qel-cli login: rails login failed: login rejected: http_status=200 json_status=-1 "
                             "body={\"status\":\"0\",\"token\":\"<redacted>\",\"user_id\":5}\n");

    // Escape sequences that would retitle and clear the terminal are written escaped.
    rails.route("POST", "/api/login", FakeReply::json("\x1b]0;owned\x07\x1b[2J\xC2\x9B" "31mdenied\r\n", 401));
    auto hostile = login(false);
    EXPECT_EQ(hostile.status, 2);
    EXPECT_EQ(hostile.err, "qel-cli login: rails login failed: login rejected: http_status=401 json_status=-1 "
                           "body=\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{9b}31mdenied\\r\\n\n");
    EXPECT_FALSE(std::filesystem::exists(box.session_file()));
}

TEST(Login, HostOptionsAreCheckedBeforeUse) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tok","user_id":5})"));
    const std::string port = std::to_string(rails.port());
    const HostCase cases[] = {
        {{"--rails-host", ""}, {}, "invalid --rails-host '': empty host"},
        {{"--rails-host", "http://"}, {}, "invalid --rails-host 'http://': empty host"},
        {{"--rails-host", "https:///api"}, {}, "invalid --rails-host 'https:///api': empty host"},
        {{"--rails-host", ":8000"}, {}, "invalid --rails-host ':8000': empty host"},
        {{"--rails-host", "ftp://h:21"}, {}, "invalid --rails-host 'ftp://h:21': scheme 'ftp' is not http or https"},
        {{"--rails-host", "h\x1b[31m"}, {}, "invalid --rails-host 'h\\u{1b}[31m': contains a control character"},
        {{"--rails-host", "h\xff:1"}, {}, "invalid --rails-host 'h\xEF\xBF\xBD:1': not valid UTF-8"},
        {{"--rails-host", rails.base_url(), "--ws-host", ""}, {}, "invalid --ws-host '': empty host"},
        {{"--rails-host", rails.base_url(), "--ws-host", "https://h:1"}, {},
         "invalid --ws-host 'https://h:1': scheme 'https' is not ws or wss"},
    };
    expect_host_refusals<CliSandbox>(rails, cases);

    // Schemes are compared without case and stored in lower case.
    CliSandbox box;
    auto upper = box.run({"login", "-u", "x", "-p", "y", "--rails-host", "HTTP://127.0.0.1:" + port + "/", "--ws-host",
                          "WSS://h:1/vl"});
    ASSERT_EQ(upper.status, 0) << upper.err;
    auto stored = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(stored["rails_host"], rails.base_url());
    EXPECT_EQ(stored["ws_host"], "wss://h:1/vl");
}

}  // namespace login_cmd

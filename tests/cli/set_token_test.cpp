// `set-token` run in process against the fake Rails server, without standard input.

#include "cli_sandbox.hpp"
#include "e2e/set_token_fixture.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;

namespace set_token_cmd {

namespace {

using namespace qel::e2e::set_token_cases;

}  // namespace

TEST(SetToken, KeepsTheActiveProfileInStepOrDropsItsMarker) {
    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7}})"));
    CliSandbox box;
    box.write_session(session_bytes(1, "first", rails.base_url(), "w:1", false));
    ASSERT_EQ(box.run({"session", "save", "work"}).status, 0);
    const auto profile = box.session_file().parent_path() / "sessions" / "work.json";
    const auto marker = box.session_file().parent_path() / "active";

    // Same hosts: the profile follows the new token.
    ASSERT_EQ(box.run({"set-token", "--token", "second"}).status, 0);
    EXPECT_EQ(read_file(profile), read_file(box.session_file()));
    EXPECT_EQ(nlohmann::json::parse(read_file(profile))["token"], "second");
    EXPECT_EQ(read_file(marker), "work");
    EXPECT_EQ(box.run({"session", "current"}).out.substr(0, 13), "active: work ");

    // Another Rails host: the profile stays as it was and the marker goes.
    const std::string kept = read_file(profile);
    ASSERT_EQ(box.run({"set-token", "--token", "third", "--rails-host", "other:1", "--user-id", "2"}).status, 0);
    EXPECT_EQ(read_file(profile), kept);
    EXPECT_FALSE(std::filesystem::exists(marker));
    auto current = box.run({"session", "current"});
    EXPECT_EQ(current.out, "active: <unnamed> (user=2 rails=http://other:1 ws=w:1 token_len=5)\n");

    // A marker naming a profile that does not exist is left alone.
    std::ofstream(marker) << "ghost";
    ASSERT_EQ(box.run({"set-token", "--token", "fourth", "--user-id", "2"}).status, 0);
    EXPECT_EQ(read_file(marker), "ghost");
}

// A session file cut off inside its token: every reader fails without showing any of it.
TEST(SessionFile, CutInsideTheTokenIsNeverPrinted) {
    CliSandbox box;
    box.write_session("{\n  \"version\": 2,\n  \"user_id\": 42,\n  \"token\": \"SECRETPART");
    const std::vector<std::vector<std::string>> commands = {
        {"whoami"}, {"whoami", "--json"}, {"session", "current"}, {"session", "current", "--json"},
        {"set-token", "--token", "x"}, {"set-token", "--token", "x", "--json"}, {"session", "save", "p"}};
    for (const auto& words : commands) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 1) << words[0];
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find("session json: "), std::string::npos) << all;
        EXPECT_NE(all.find("line 4"), std::string::npos) << all;
        EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    }
}

// One row per behaviour of set-token; the placeholders are those of run_rows.
TEST(SetToken, Table) {
    const std::string mode_ws = "127.0.0.1:3101";
    const SetTokenRow rows[] = {
        {"a control character inside the token", std::nullopt, {}, {"--token", "ab\x1b[2Jcd"}, "", 3, "",
         "qel-cli set-token: token holds a control character (U+001B)\n"},
        {"host options are checked as login checks them", std::nullopt, {},
         {"--token", "t", "--rails-host", "ftp://h:1", "--ws-host", mode_ws}, "", 3, "",
         "qel-cli set-token: invalid --rails-host 'ftp://h:1': scheme 'ftp' is not http or https\n"},
        {"no token at all", std::nullopt, {}, {"--rails-host", "{rails}"}, "", 3, "",
         "qel-cli set-token: a token is required: pass --token <T> (or QEL_TOKEN) or --token-stdin\n"},
        {"create mode without the Rails host", std::nullopt, {}, {"--token", "t", "--ws-host", mode_ws}, "", 3, "",
         "qel-cli set-token: no session file at {path} — creating one with --token also requires --rails-host\n"},
        {"update mode keeps insecure, the hosts and looks the user up",
         session_bytes(42, "old", "{rails}", "w:1", true), {}, {"--token", "new-token"}, "", 0,
         "token set: user_id=7 rails_host={rails} ws_host=w:1 token_len=9 session={path}\n", "", "new-token", 7, true,
         "{rails}", 1},
        {"--user-id makes no request", session_bytes(42, "old", "{rails}", "w:1", false), {},
         {"--token", "t2", "--user-id", "5"}, "", 0,
         "token set: user_id=5 rails_host={rails} ws_host=w:1 token_len=2 session={path}\n", "", "t2", 5, false,
         "{rails}", 0},
        {"/user/me without an id falls back to /api/cmd_ar_me", session_bytes(42, "old", "{fb}", "w:1", false), {},
         {"--token", "t3"}, "", 0, "token set: user_id=9 rails_host={fb} ws_host=w:1 token_len=2 session={path}\n", "",
         "t3", 9, false, "{fb}", 2},
        {"Rails unreachable: the stored user id stays", session_bytes(42, "old", "{down}", "w:1", false), {},
         {"--token", "t4"}, "", 0, "token set: user_id=42 rails_host={down} ws_host=w:1 token_len=2 session={path}\n",
         "", "t4", 42, false, "{down}", 0},
        {"create mode with an unreachable Rails: user 0", std::nullopt, {},
         {"--token", "t5", "--rails-host", "{down}/", "--ws-host", "x:2"}, "", 0,
         "token set: user_id=0 rails_host={down} ws_host=x:2 token_len=2 session={path}\n", "", "t5", 0, false,
         "{down}", 0},
        {"a token Rails refuses (401) is stored, with one warning", session_bytes(42, "old", "{r401}", "w:1", false),
         {}, {"--token", "t6"}, "", 0,
         "token set: user_id=42 rails_host={r401} ws_host=w:1 token_len=2 session={path}\n",
         "warning: Rails refused this token (http 401); user_id kept at 42\n", "t6", 42, false, "{r401}", 0},
        {"a forbidden token (403) in create mode keeps user 0", std::nullopt, {},
         {"--token", "t7", "--rails-host", "{r403}", "--ws-host", "x:2"}, "", 0,
         "token set: user_id=0 rails_host={r403} ws_host=x:2 token_len=2 session={path}\n",
         "warning: Rails refused this token (http 403); user_id kept at 0\n", "t7", 0, false, "{r403}", 0},
        {"refused by /user/me but known to /api/cmd_ar_me: no warning",
         session_bytes(42, "old", "{half}", "w:1", false), {}, {"--token", "t8"}, "", 0,
         "token set: user_id=9 rails_host={half} ws_host=w:1 token_len=2 session={path}\n", "", "t8", 9, false,
         "{half}", 0},
    };

    run_rows<CliSandbox>(rows);
}

}  // namespace set_token_cmd

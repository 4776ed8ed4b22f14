// `set-token` through the real binary: the token from standard input or from the variables the
// parser reads. The other cases run in process.

#include "e2e/cli_runner.hpp"
#include "e2e/set_token_fixture.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

using qel::e2e::CliSandbox;
using qel::e2e::read_file;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;

namespace set_token_e2e {

namespace {

using namespace qel::e2e::set_token_cases;

}  // namespace

// One row per behaviour of set-token; the placeholders are those of run_rows.
TEST(SetToken, Table) {
    // This is the feed host given by flag in the successful rows; their expected output echoes it
    // unchanged.
    const std::string mode_ws = "127.0.0.1:3101";
    // Successful rows expect exactly 1 request, the /user/me lookup that yields user 7. token_len
    // counts the chosen token's bytes: "from-stdin" gives 10, "env-token" gives 9 and "tok" gives
    // 3. A failure row leaves the stored-session fields at their defaults and expects 0 requests.
    // Status 3 marks usage problems such as an empty token or missing hosts. Status 1 marks a
    // standard input that cannot be read.
    const SetTokenRow rows[] = {
        {"stdin wins over --token and QEL_TOKEN; the Rails host is normalized; the user is looked up",
         std::nullopt, {{"QEL_TOKEN", "env-token"}},
         {"--token", "arg-token", "--token-stdin", "--rails-host", "{bare}", "--ws-host", mode_ws}, "from-stdin\n", 0,
         "token set: user_id=7 rails_host={rails} ws_host=127.0.0.1:3101 token_len=10 session={path}\n", "",
         "from-stdin", 7, false, "{rails}", 1},
        {"QEL_TOKEN alone", std::nullopt, {{"QEL_TOKEN", "env-token"}},
         {"--rails-host", "{rails}", "--ws-host", mode_ws}, "", 0,
         "token set: user_id=7 rails_host={rails} ws_host=127.0.0.1:3101 token_len=9 session={path}\n", "",
         "env-token", 7, false, "{rails}", 1},
        {"only the first line, without its CR", std::nullopt, {},
         {"--token-stdin", "--rails-host", "{rails}", "--ws-host", mode_ws, "-k"}, "tok\r\nrest\n", 0,
         "token set: user_id=7 rails_host={rails} ws_host=127.0.0.1:3101 token_len=3 session={path}\n", "", "tok", 7,
         true, "{rails}", 1},
        {"a blank first line is empty whatever follows", std::nullopt, {}, {"--token-stdin"}, " \t\nreal-token\n", 3,
         "", "qel-cli set-token: token is empty\n"},
        {"input that is not UTF-8", std::nullopt, {}, {"--token-stdin"}, "to\xff\xfek\n", 1, "",
         "qel-cli set-token: read token from stdin: stream did not contain valid UTF-8\n"},
        {"a first line over 64 KiB", std::nullopt, {}, {"--token-stdin"}, std::string(70000, 'a'), 1, "",
         "qel-cli set-token: read token from stdin: first line longer than 65536 bytes\n"},
        {"create mode without hosts, JSON details", std::nullopt, {{"QEL_TOKEN", "t"}}, {"--json"}, "", 3,
         "{\"status\":\"error\",\"exit_code\":3,\"error\":{\"message\":\"no session file at {path} — creating one "
         "with --token also requires --rails-host, --ws-host\",\"details\":{\"missing\":[\"--rails-host\","
         "\"--ws-host\"]}}}\n",
         ""},
    };

    // Each row runs in its own CliSandbox, so a session written by one row is never seen by the
    // next.
    run_rows<CliSandbox>(rows);
}

// The JSON form of a success lists its data keys in a fixed order and reports the token only by
// its length.
TEST(SetToken, JsonSuccessEnvelope) {
    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7}})"));
    CliSandbox box;
    auto r = box.run({"set-token", "--token-stdin", "--rails-host", rails.base_url(), "--ws-host", "w:1", "--json"},
                     "abc\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto env = nlohmann::ordered_json::parse(r.out);
    auto data = env["data"];
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    // Parsing with ordered_json keeps the keys in the order the binary printed them, so this
    // comparison checks the order as well as the set.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "rails_host", "ws_host", "token_len",
                                              "minted_at_unix_seconds", "session_path"}));
    EXPECT_EQ(data["user_id"], 7);
    EXPECT_EQ(data["token_len"], 3);
    EXPECT_EQ(data["session_path"], box.session_file().string());
    // The token "abc" must not appear anywhere in the envelope; only token_len=3 reveals its size.
    EXPECT_EQ(r.out.find("abc"), std::string::npos);
}

// No fake Rails is started here. The row passes with --user-id given and the placeholder hosts h:1
// and w:1, and only the first line of input is stored as the token.
TEST(SetToken, ReadsTheFirstLineWithoutWaitingForTheEndOfInput) {
    CliSandbox box;
    // The writer keeps standard input open after the line; the command must not wait for its end.
    auto r = box.run({"set-token", "--token-stdin", "--user-id", "3", "--rails-host", "h:1", "--ws-host", "w:1"},
                     "tok-open\nmore without end", /*keep_stdin_open=*/true);
    // If the command read until end of input, this run would block, because the writer never
    // closes standard input.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(box.session_file()))["token"], "tok-open");
}

}  // namespace set_token_e2e

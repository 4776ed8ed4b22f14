// `set-token` through the real binary: the token from standard input or from the variables the
// parser reads. The other cases run in process.

#include "e2e/cli_runner.hpp"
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

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

// One row per behaviour of set-token. "{rails}" is the fake Rails base (whose /user/me says 7),
// "{bare}" the same host without scheme and with a trailing slash, "{fb}" a Rails whose /user/me
// has no id and whose /api/cmd_ar_me says 9, "{down}" a Rails that refuses connections, "{r401}"
// and "{r403}" Rails hosts that refuse every token with that HTTP status, "{half}" one whose
// /user/me refuses (401) while /api/cmd_ar_me says 9, "{path}" the session path.
TEST(SetToken, Table) {
    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7}})"));
    FakeRails fallback;
    fallback.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{}})"));
    fallback.route("GET", "/api/cmd_ar_me", FakeReply::json(R"({"status":0,"me":{"id":9}})"));
    const std::string down = "http://127.0.0.1:1";
    FakeRails refusing;
    refusing.require_token("another-token");
    FakeRails forbidding;
    forbidding.route("GET", "/user/me", FakeReply::json(R"({"status":403,"error_message":"forbidden"})", 403));
    forbidding.route("GET", "/api/cmd_ar_me", FakeReply::json(R"({"status":403,"error_message":"forbidden"})", 403));
    FakeRails half;
    half.route("GET", "/user/me", FakeReply::json(R"({"status":401,"error_message":"invalid token"})", 401));
    half.route("GET", "/api/cmd_ar_me", FakeReply::json(R"({"status":0,"me":{"id":9}})"));

    struct Row {
        const char* what;
        std::optional<std::string> existing;  // session file before the run
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
        std::string err;
        // Stored session after a success.
        std::string token = {};
        std::uint64_t user = 0;
        bool insecure = false;
        std::string stored_rails = {};
        std::size_t requests = 0;  // to {rails} and {fb}
    };
    const std::string mode_ws = "127.0.0.1:3101";
    const Row rows[] = {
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

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CliSandbox box;
        auto fill = [&](std::string s) {
            replace_all(s, "{bare}", "127.0.0.1:" + std::to_string(rails.port()) + "/");
            replace_all(s, "{rails}", rails.base_url());
            replace_all(s, "{fb}", fallback.base_url());
            replace_all(s, "{down}", down);
            replace_all(s, "{r401}", refusing.base_url());
            replace_all(s, "{r403}", forbidding.base_url());
            replace_all(s, "{half}", half.base_url());
            replace_all(s, "{path}", box.session_file().string());
            return s;
        };
        if (row.existing) box.write_session(fill(*row.existing));
        const std::string before = row.existing ? fill(*row.existing) : std::string();
        for (const auto& [k, v] : row.env) box.set(k, v);
        std::vector<std::string> args{"set-token"};
        for (const auto& a : row.args) args.push_back(fill(a));
        rails.clear_requests();
        fallback.clear_requests();

        auto r = box.run(args, row.input);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, fill(row.out));
        EXPECT_EQ(r.err, fill(row.err));
        EXPECT_EQ(rails.requests().size() + fallback.requests().size(), row.requests);
        if (row.status != 0) {
            // Nothing written on a refusal.
            if (row.existing) {
                EXPECT_EQ(read_file(box.session_file()), before);
            } else {
                EXPECT_FALSE(std::filesystem::exists(box.session_file()));
            }
            continue;
        }
        auto stored = nlohmann::json::parse(read_file(box.session_file()));
        EXPECT_EQ(stored["version"], 2);
        EXPECT_EQ(stored["token"], row.token);
        EXPECT_EQ(stored["user_id"], row.user);
        EXPECT_EQ(stored["insecure"], row.insecure);
        EXPECT_EQ(stored["rails_host"], fill(row.stored_rails));
        EXPECT_GT(stored["minted_at_unix_seconds"].get<std::uint64_t>(), 1000u);
        struct stat st {};
        ASSERT_EQ(::stat(box.session_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const auto& seen : rails.requests()) {
            EXPECT_EQ(seen.query_param("token"), row.token);
            EXPECT_EQ(seen.header("Authorization"), "bearer " + row.token);
        }
    }
}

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
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "rails_host", "ws_host", "token_len",
                                              "minted_at_unix_seconds", "session_path"}));
    EXPECT_EQ(data["user_id"], 7);
    EXPECT_EQ(data["token_len"], 3);
    EXPECT_EQ(data["session_path"], box.session_file().string());
    EXPECT_EQ(r.out.find("abc"), std::string::npos);
}

TEST(SetToken, ReadsTheFirstLineWithoutWaitingForTheEndOfInput) {
    CliSandbox box;
    // The writer keeps standard input open after the line; the command must not wait for its end.
    auto r = box.run({"set-token", "--token-stdin", "--user-id", "3", "--rails-host", "h:1", "--ws-host", "w:1"},
                     "tok-open\nmore without end", /*keep_stdin_open=*/true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(box.session_file()))["token"], "tok-open");
}

// A user name and password in a host ("user:password@"): dialled and stored as given, and shown as
// "***@" by every command that shows the host, in its lines, its JSON and its refusals.

#include "cli_sandbox.hpp"
#include "e2e/listener.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::e2e::closed_port;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;

namespace host_user_part {

namespace {

// The values that change from run to run (ages and times) pinned to 0.
std::string pinned(const std::string& text) {
    std::string out = std::regex_replace(text, std::regex(R"(token_age_seconds=\d+)"), "token_age_seconds=0");
    out = std::regex_replace(out, std::regex(R"("token_age_seconds":\d+)"), R"("token_age_seconds":0)");
    return std::regex_replace(out, std::regex(R"("minted_at_unix_seconds":\d+)"), R"("minted_at_unix_seconds":0)");
}

std::string ok_envelope(const std::string& data) { return R"({"status":"ok","exit_code":0,"data":)" + data + "}\n"; }

std::vector<std::string> with_json(std::vector<std::string> words) {
    words.push_back("--json");
    return words;
}

}  // namespace

TEST(HostUserPart, ShownAsStarsByEveryCommand) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tok","user_id":5})"));
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":5}})"));
    rails.route("POST", "/share_login/login_with_share_code", FakeReply::json(R"({"status":0,"token":"tok"})"));
    const std::string authority = "127.0.0.1:" + std::to_string(rails.port());
    const std::string ws_authority = "127.0.0.1:" + std::to_string(closed_port());
    const std::string rails_host = "http://u:PW@" + authority;
    const std::string ws_host = "ws://u:PW@" + ws_authority;
    const std::string shown_rails = "http://***@" + authority;
    const std::string shown_ws = "ws://***@" + ws_authority;
    const std::vector<std::string> login = {"login", "-u", "x", "-p", "y", "--rails-host", rails_host, "--ws-host",
                                            ws_host};
    CliSandbox box;
    const std::string path = box.session_file().string();

    auto first = box.run(login);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "logged in: user_id=5 rails_host=" + shown_rails + " ws_host=" + shown_ws +
                             " session=" + path + "\n");
    // The file keeps the hosts as given: they are what the commands dial.
    auto stored = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(stored["rails_host"], rails_host);
    EXPECT_EQ(stored["ws_host"], ws_host);
    ASSERT_EQ(box.run({"session", "save", "p"}).status, 0);

    const std::string hosts_json = R"("rails_host":")" + shown_rails + R"(","ws_host":")" + shown_ws + R"(")";
    const std::string guard = "sub-cluster guard: existing session targets (" + shown_rails + ", " + shown_ws +
                              ") but login was requested against (http://***@127.0.0.1:1, ws://***@127.0.0.1:1). "
                              "Run `qel-cli logout` first, or pass `--force-cluster-override` to overwrite.";
    const std::vector<std::string> other_cluster = {"login", "-u", "x", "-p", "y", "--rails-host",
                                                    "http://v:PW2@127.0.0.1:1", "--ws-host", "ws://v:PW2@127.0.0.1:1"};
    struct Row {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        // The same hosts pass the guard, which compares them as stored.
        {with_json(login), 0,
         ok_envelope(R"({"user_id":5,)" + hosts_json + R"(,"session_path":")" + path + R"("})"), ""},
        {{"whoami"}, 0,
         "user_id=5 rails_host=" + shown_rails + " ws_host=" + shown_ws +
             " token_age_seconds=0 (age = since locally stored)\n",
         ""},
        {{"whoami", "--json"}, 0,
         ok_envelope(R"({"user_id":5,"user_id_resolved":true,)" + hosts_json +
                     R"(,"token_age_seconds":0,"token_age_is_since_local_store":true})"),
         ""},
        {{"session", "list"}, 0, "* p\tuser=5 rails=" + shown_rails + " ws=" + shown_ws + "\n", ""},
        {{"session", "list", "--json"}, 0,
         ok_envelope(R"({"active":"p","profiles":[{"user_id":5,)" + hosts_json +
                     R"(,"token_len":3,"minted_at_unix_seconds":0,"name":"p","active":true}]})"),
         ""},
        {{"session", "current"}, 0,
         "active: p (user=5 rails=" + shown_rails + " ws=" + shown_ws + " token_len=3)\n", ""},
        {{"session", "current", "--json"}, 0,
         ok_envelope(R"({"user_id":5,)" + hosts_json + R"(,"token_len":3,"minted_at_unix_seconds":0,"active":"p"})"),
         ""},
        {{"session", "use", "p"}, 0, "active session -> p (user=5 rails=" + shown_rails + " ws=" + shown_ws + ")\n",
         ""},
        {{"set-token", "--token", "tok", "--user-id", "5"}, 0,
         "token set: user_id=5 rails_host=" + shown_rails + " ws_host=" + shown_ws + " token_len=3 session=" + path +
             "\n",
         ""},
        {other_cluster, 4, "", "qel-cli login: " + guard + "\n"},
        {with_json(other_cluster), 4,
         R"({"status":"error","exit_code":4,"error":{"message":")" + guard + R"(","details":{"existing_rails_host":")" +
             shown_rails + R"(","existing_ws_host":")" + shown_ws +
             R"(","requested_rails_host":"http://***@127.0.0.1:1","requested_ws_host":"ws://***@127.0.0.1:1"}}})" "\n",
         ""},
    };
    for (const auto& row : rows) {
        auto r = box.run(row.words);
        EXPECT_EQ(r.status, row.status) << row.words[0] << " " << row.words.back();
        EXPECT_EQ(pinned(r.out), row.out);
        EXPECT_EQ(r.err, row.err);
    }

    // diagnose: the steps' lines vary with timing; the cluster it names does not.
    auto text = box.run({"diagnose", "--timeout", "10"});
    EXPECT_NE(text.out.find("\nCluster: rails=" + shown_rails + " ws=" + shown_ws + "/\n"), std::string::npos)
        << text.out;
    auto json = box.run({"diagnose", "--timeout", "10", "--json"});
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["data"]["cluster"].dump(),
              R"({"rails_host":")" + shown_rails + R"(","ws_host":")" + shown_ws + R"(/"})");
    for (const auto* r : {&text, &json}) EXPECT_EQ((r->out + r->err).find("PW"), std::string::npos) << r->out;

    // share-login names the profile after the host alone, and shows the hosts as the others do.
    auto share = box.run({"share-login", "--share-code", "ab", "--server-base-url", rails_host, "--no-activate"});
    ASSERT_EQ(share.status, 0) << share.err;
    EXPECT_EQ(share.err, "qel-cli share-login: rails " + shown_rails + " (flag), feed ws://***@" + authority +
                             "/vl (derived)\n");
    const std::string profile = "127.0.0.1-" + std::to_string(rails.port());
    EXPECT_EQ(share.out, "share-login ok: profile=" + profile + " (active=false) user_id=5 rails_host=" + shown_rails +
                             " ws_host=ws://***@" + authority +
                             "/vl (DERIVED from the rails host — pass --ws-host if the feed is elsewhere) token_len=3\n");
    EXPECT_TRUE(std::filesystem::exists(box.session_file().parent_path() / "sessions" / (profile + ".json")));
}

// A host option refused before anything is dialled or stored quotes the value with its user part
// hidden; a user part alone names no host.
TEST(HostUserPart, RefusalsQuoteTheHostWithoutIt) {
    FakeRails rails;
    const std::string up = rails.base_url();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"login", "-u", "x", "-p", "y", "--rails-host", "http://u:PW@127.0.0.1:1\x1b[2J"},
         "qel-cli login: invalid --rails-host 'http://***@127.0.0.1:1\\u{1b}[2J': contains a control character"},
        // A "://" after the user part is in the path, or ends what is no scheme.
        {{"login", "-u", "x", "-p", "y", "--rails-host", "u:PW@127.0.0.1:1/x://y\x01"},
         "qel-cli login: invalid --rails-host '***@127.0.0.1:1/x://y\\u{1}': contains a control character"},
        {{"login", "-u", "x", "-p", "y", "--rails-host", "u:PW@127.0.0.1://x"},
         "qel-cli login: invalid --rails-host '***@127.0.0.1://x': empty port"},
        {{"login", "-u", "x", "-p", "y", "--rails-host", "user:PW@"},
         "qel-cli login: invalid --rails-host '***@': empty host"},
        {{"login", "-u", "x", "-p", "y", "--rails-host", up, "--ws-host", "ws://u:PW@:1/vl"},
         "qel-cli login: invalid --ws-host 'ws://***@:1/vl': empty host"},
        {{"diagnose", "--rails-host", "http://u:PW@/api"},
         "qel-cli diagnose: invalid --rails-host 'http://***@/api': empty host"},
        {{"diagnose", "--rails-host", up, "--ws-host", "ws://u:PW@127.0.0.1:1\x07"},
         "qel-cli diagnose: invalid --ws-host 'ws://***@127.0.0.1:1\\u{7}': contains a control character"},
        {{"set-token", "--token", "t", "--rails-host", "http://u:S@:1"},
         "qel-cli set-token: invalid --rails-host 'http://***@:1': empty host"},
        {{"set-token", "--token", "t", "--rails-host", "u:PW@127.0.0.1:1\xC2\x85", "--ws-host", "127.0.0.1:1"},
         "qel-cli set-token: invalid --rails-host '***@127.0.0.1:1\\u{85}': contains a control character"},
        {{"ping", "--rails-host", "https://u:PW@/x"}, "qel-cli ping: invalid --rails-host 'https://***@/x': empty host"},
        {{"share-login", "--share-code", "ab", "--server-base-url", "http://u:PW@"},
         "qel-cli share-login: invalid --server-base-url 'http://***@': empty host"},
    };
    for (const auto& [words, message] : cases) {
        CliSandbox box;
        auto r = box.run(words);
        EXPECT_EQ(r.status, 3) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, message + "\n");
        EXPECT_FALSE(std::filesystem::exists(box.session_file())) << message;
    }
    EXPECT_EQ(rails.requests().size(), 0u);
}

}  // namespace host_user_part

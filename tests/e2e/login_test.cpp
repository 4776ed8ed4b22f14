#include "e2e/cli_runner.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using qel::e2e::CliSandbox;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

TEST(Login, PasswordRules) {
    CliSandbox box;
    auto none = box.run({"login", "-u", "x"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "qel-cli login: either --password or --password-sha1 is required\n");

    box.set("QEL_PASSWORD", "a");
    box.set("QEL_PASSWORD_SHA1", "b");
    auto both_env = box.run({"login", "-u", "x"});
    EXPECT_EQ(both_env.status, 2);
    box.unset("QEL_PASSWORD");
    box.unset("QEL_PASSWORD_SHA1");

    EXPECT_EQ(box.run({"login", "-u", "x", "-p", "a", "--password-sha1", "b"}).status, 2);
    EXPECT_EQ(box.run({"login", "-p", "a"}).status, 2);  // username is required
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

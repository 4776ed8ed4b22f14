// `share-login` through the real binary: a Rails host exported in the environment, and the demo
// platform's links with the token given on standard input. The other cases run in process.

#include "e2e/cli_runner.hpp"
#include "e2e/share_login_fixture.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

using qel::e2e::CliSandbox;
using qel::e2e::read_file;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
namespace fs = std::filesystem;

namespace share_login_e2e {

namespace {

using namespace qel::e2e::share_login_cases;

// The active marker sits beside the session file and holds the name of the active profile as plain
// text.
fs::path marker(const CliSandbox& box) { return box.session_file().parent_path() / "active"; }

}  // namespace

// The exchange runs in three steps: the share code is posted, then /user/me is asked with the
// token it returned, then the result is written to a named profile and, unless --no-activate is
// given, to the session file and the marker.
TEST(ShareLogin, ExchangeStoresProfileSessionAndMarker) {
    FakeRails rails;
    rails.route("POST", "/share_login/login_with_share_code", FakeReply::json(R"({"status":0,"token":"tok-xyz"})"));
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":77}})"));
    const std::string base = rails.base_url();
    CliSandbox box;

    // The name "Team A" is stored as the profile "Team-A", as the output, the profile file name
    // and the marker all show.
    auto r = box.run({"share-login", "--url", hash_link(rails, "c0ffee", "&code_type=activated"), "--name", "Team A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "share-login ok: profile=Team-A (active=true) user_id=77 rails_host=" + base +
                         " ws_host=feed:3101 (link) token_len=7\n");
    // Standard error names each chosen host together with where it came from; here both hosts came
    // from the link.
    EXPECT_EQ(r.err, "qel-cli share-login: rails " + base + " (link), feed feed:3101 (link)\n");

    auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/share_login/login_with_share_code");
    // The exchange sends the share code as a form body and no Authorization header, since no token
    // exists yet.
    EXPECT_EQ(seen[0].body, "share_code=c0ffee");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].path(), "/user/me");
    // The token returned by the exchange is the one used for the user lookup, passed here as a
    // query parameter.
    EXPECT_EQ(seen[1].query_param("token"), "tok-xyz");

    // When the profile is activated, its file and the session file hold the same bytes.
    const fs::path profile = profiles_dir(box) / "Team-A.json";
    EXPECT_EQ(read_file(profile), read_file(box.session_file()));
    EXPECT_EQ(read_file(marker(box)), "Team-A");
    auto stored = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(stored["token"], "tok-xyz");
    EXPECT_EQ(stored["user_id"], 77);
    EXPECT_EQ(stored["rails_host"], base);
    EXPECT_EQ(stored["ws_host"], "feed:3101");
    EXPECT_EQ(stored["insecure"], false);

    // --no-activate: only the profile; the session file and the marker stay as they were.
    const std::string session_before = read_file(box.session_file());
    // The --ws-host flag overrides the feed host in the link. The source becomes "flag" and the
    // value is stored exactly as given, scheme and trailing slash included.
    auto j = box.run({"share-login", "--url", hash_link(rails, "c0ffee"), "--name", "other", "--no-activate",
                      "--ws-host", "ws://flag:1/", "--json"});
    ASSERT_EQ(j.status, 0) << j.out;
    EXPECT_EQ(j.err, "qel-cli share-login: rails " + base + " (link), feed ws://flag:1/ (flag)\n");
    auto env = nlohmann::ordered_json::parse(j.out);
    auto data = env["data"];
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps the printed key order, so this also pins ws_host_source and activated to
    // their places in the envelope.
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "activated", "user_id", "rails_host", "ws_host",
                                              "ws_host_source", "token_len", "minted_at_unix_seconds"}));
    EXPECT_EQ(data["profile"], "other");
    EXPECT_EQ(data["activated"], false);
    EXPECT_EQ(data["ws_host"], "ws://flag:1/");
    EXPECT_EQ(data["ws_host_source"], "flag");
    EXPECT_EQ(data["token_len"], 7);
    EXPECT_EQ(read_file(box.session_file()), session_before);
    EXPECT_EQ(read_file(marker(box)), "Team-A");
    EXPECT_EQ(nlohmann::json::parse(read_file(profiles_dir(box) / "other.json"))["ws_host"], "ws://flag:1/");
    EXPECT_EQ(j.out.find("tok-xyz"), std::string::npos);

    // An exported QEL_RAILS_HOST is an explicit base: it wins over the link's.
    box.set("QEL_RAILS_HOST", base + "/");
    auto env_base = box.run({"share-login", "--no-activate", "--url",
                             "http://127.0.0.1:1/#/?share_code=ab&server_base_url=http%3A%2F%2F127.0.0.1%3A1"});
    EXPECT_EQ(env_base.status, 0) << env_base.err;
    EXPECT_TRUE(env_base.err.starts_with("qel-cli share-login: rails " + base + " (flag), feed ")) << env_base.err;
}

// The links and token that qel-fake-platform prints lead to working sessions.
TEST(DemoPlatformLinks, ShareLinkShortLinkAndToken) {
    qel::fakes::DemoPlatform platform;
    CliSandbox box;

    auto full = box.run({"share-login", "--url", platform.share_link(), "--name", "demo"});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_NE(full.out.find("user_id=1001"), std::string::npos) << full.out;
    // A query right after the login proves the stored session is usable, not merely written.
    auto query = box.run({"query", "by-code", "SSE/600000", "--from", "2024-03-04", "--to", "2024-03-05"});
    EXPECT_EQ(query.status, 0) << query.err;

    // With --shorten, standard output holds only the short link, which must equal the one the
    // platform reports.
    auto shortened = box.run({"share-login", "--url", platform.share_link(), "--shorten"});
    ASSERT_EQ(shortened.status, 0) << shortened.err;
    EXPECT_EQ(shortened.out, platform.short_link() + "\n");

    // A login from the short link, with the feed host given as a flag, reaches the same user 1001,
    // and the query after it succeeds.
    auto from_short = box.run({"share-login", "--url", platform.short_link(), "--ws-host", platform.vantrel().host()});
    ASSERT_EQ(from_short.status, 0) << from_short.err;
    EXPECT_NE(from_short.out.find("user_id=1001"), std::string::npos) << from_short.out;
    EXPECT_EQ(box.run({"query", "by-code", "SSE/600000", "--from", "2024-03-04", "--to", "2024-03-05"}).status, 0);
    // The routes under the short link's base are rows of the in-process share-login tests.

    CliSandbox fresh;
    // A fresh sandbox holds no session from the runs above, so set-token with the platform's token
    // must by itself reach user 1001.
    auto token = fresh.run({"set-token", "--token-stdin", "--rails-host", platform.rails().base_url(), "--ws-host",
                            platform.vantrel().host()},
                           platform.token() + "\n");
    ASSERT_EQ(token.status, 0) << token.err;
    EXPECT_NE(token.out.find("user_id=1001"), std::string::npos) << token.out;
}

}  // namespace share_login_e2e

// `share-login` run in process against the fake Rails server.

#include "cli_sandbox.hpp"
#include "e2e/share_login_fixture.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
namespace fs = std::filesystem;

namespace share_login_cmd {

namespace {

using namespace qel::e2e::share_login_cases;

}  // namespace

TEST(ShareLogin, RefusedInputsMakeNoRequestAndWriteNothing) {
    FakeRails rails;
    CliSandbox box;
    const std::string base = rails.base_url();
    const std::string credentials = "share URL carries user credentials (user@host) — refused";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--url", "http://u:p@127.0.0.1:" + std::to_string(rails.port()) + "/#/?share_code=ab"}, credentials},
        {{"--url", hash_link(rails, "ab", "&ws_host=wss%3A%2F%2Fme%40feed%2Fvl"), "--shorten"}, credentials},
        {{"--url", base + "/#/?share_code=ab&server_base_url=" + pct("http://me@127.0.0.1/"), "--shorten"},
         credentials},
        {{"--url", base + "/#/?share_code=ab&ws_host=feed%1B%5B31m"},
         "share URL carries a control character in a host value — refused"},
        {{"--url", base + "/private-api/s/abc"},
         "share URL matches neither accepted form — expected the full hash-route link "
         "`…/#/share_logon?share_code=<hex>&server_base_url=…` or the short link `https://<host>/private-api/s/<hex>`"},
        {{"--url", "app:/#/?share_code=ab"},
         "share URL has no `server_base_url` and none could be derived from its origin — pass --server-base-url"},
        {{}, "provide --url <share-logon URL> or --share-code <code> --server-base-url <url>"},
        {{"--share-code", "ab"}, "--share-code requires --server-base-url"},
        {{"--share-code", "ab", "--server-base-url", base, "--shorten"},
         "--shorten requires --url <full share-logon URL>"},
        {{"--url", hash_link(rails, "ab"), "--ws-host", "http://feed:1"},
         "invalid --ws-host 'http://feed:1': scheme 'http' is not ws or wss"},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> words{"share-login"};
        words.insert(words.end(), args.begin(), args.end());
        auto r = box.run(words);
        EXPECT_EQ(r.status, 3) << message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "qel-cli share-login: " + message + "\n");
        words.push_back("--json");
        auto j = box.run(words);
        EXPECT_EQ(j.status, 3);
        EXPECT_EQ(j.err, "");
        EXPECT_EQ(nlohmann::json::parse(j.out)["error"]["message"], message);
    }
    EXPECT_TRUE(rails.requests().empty());
    EXPECT_FALSE(fs::exists(box.session_file().parent_path()));

    // --url with --share-code is a parse error.
    EXPECT_EQ(box.run({"share-login", "--url", hash_link(rails, "ab"), "--share-code", "ab"}).status, 2);
}

TEST(ShareLogin, ShortLinkDerivesNameFeedAndFallsBackToTheStoredUser) {
    // Through a proxy, so the link can name a host and port that nothing listens on.
    FakeRails proxy;
    proxy.route("POST", "/private-api/share_login/login_with_share_code",
                FakeReply::json(R"({"status":0,"token":"short-tok"})"));
    CliSandbox box;
    box.set("HTTP_PROXY", proxy.base_url());
    const std::string link = "http://rails.example.invalid:8443/private-api/s/0123456789abcdef0123456789ABCDEF";

    auto r = box.run({"share-login", "--url", link});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "qel-cli share-login: rails http://rails.example.invalid:8443/private-api (derived), feed "
                     "ws://rails.example.invalid:8443/vl (derived)\n");
    EXPECT_EQ(r.out, "share-login ok: profile=rails.example.invalid-8443 (active=true) user_id=0 "
                     "rails_host=http://rails.example.invalid:8443/private-api "
                     "ws_host=ws://rails.example.invalid:8443/vl "
                     "(DERIVED from the rails host — pass --ws-host if the feed is elsewhere) token_len=9\n");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 3u);  // the exchange, then /user/me and /api/cmd_ar_me (both unknown here)
    EXPECT_EQ(seen[0].target, "http://rails.example.invalid:8443/private-api/share_login/login_with_share_code");
    EXPECT_EQ(seen[0].body, "share_code=0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(seen[1].path(), "/private-api/user/me");
    EXPECT_EQ(seen[2].path(), "/private-api/api/cmd_ar_me");

    // A lookup that finds nothing keeps the user id of the profile already stored under the name.
    const fs::path profile = profiles_dir(box) / "rails.example.invalid-8443.json";
    auto stored = nlohmann::ordered_json::parse(read_file(profile));
    stored["user_id"] = 55;
    std::ofstream(profile, std::ios::binary) << stored.dump(2);
    auto again = box.run({"share-login", "--url", link, "--json"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(nlohmann::json::parse(again.out)["data"]["user_id"], 55);
    EXPECT_EQ(nlohmann::json::parse(again.out)["data"]["ws_host_source"], "derived");
}

TEST(ShareLogin, RefusalsAndBadRepliesWriteNothing) {
    FakeRails rails;
    const std::string base = rails.base_url();
    const std::string hint =
        " (the URL's code_type is `pending`, not `activated` — a pending code must be activated by a logged-in "
        "client before it can be exchanged)";
    struct Row {
        FakeReply reply;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<std::string> pending = {"--url", hash_link(rails, "ab", "&code_type=pending")};
    const std::vector<std::string> by_code = {"--share-code", "ab", "--server-base-url", base, "--ws-host", "w:1"};
    const Row rows[] = {
        {FakeReply::json(R"({"status":1,"error":"code expired"})"), pending, 2,
         R"(rails status=1: code expired (body={"status":1,"error":"code expired"}))" + hint},
        {FakeReply::json(R"({"status":3,"code_status":"pending"})"), by_code, 2,
         R"(rails status=3: pending (body={"status":3,"code_status":"pending"}))"},
        {FakeReply::json(R"({"status":2,"error":7})"), by_code, 2,
         R"(rails status=2: share login refused (body={"status":2,"error":7}))"},
        {FakeReply::json(R"({"status":2,"error":"","code_status":"x"})", 403), by_code, 1,
         R"(http status 403: {"status":2,"error":"","code_status":"x"})"},
        {FakeReply::json(R"({"status":2,"error":"","code_status":"x"})"), by_code, 2,
         R"(rails status=2:  (body={"status":2,"error":"","code_status":"x"}))"},
        {FakeReply::json(R"({"status":0,"token":"SECRET-201"})", 201), pending, 2,
         R"(rails status=0: share login refused (body={"status":0,"token":"<redacted>"}))" + hint},
        {FakeReply::json(R"({"status":0})"), pending, 1,
         R"(json parse: response had status:0 but no `token` field (body={"status":0}))" + hint},
        {FakeReply::json(R"({"status":0,"token":""})"), by_code, 1,
         R"(json parse: response had status:0 but no `token` field (body={"status":0,"token":"<redacted>"}))"},
        {FakeReply::json(R"({"status":5,"token":"SECRET-500"})", 500), by_code, 1,
         R"(http status 500: {"status":5,"token":"<redacted>"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        rails.route("POST", "/share_login/login_with_share_code", row.reply);
        CliSandbox box;
        std::vector<std::string> words{"share-login"};
        words.insert(words.end(), row.args.begin(), row.args.end());
        auto r = box.run(words);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        const std::string line = "qel-cli share-login: share-login exchange failed: " + row.message + "\n";
        EXPECT_TRUE(r.err.ends_with(line)) << r.err;
        EXPECT_TRUE(r.err.starts_with("qel-cli share-login: rails " + base)) << r.err;
        EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
        words.push_back("--json");
        auto j = box.run(words);
        EXPECT_EQ(j.status, row.status);
        auto env = nlohmann::json::parse(j.out);
        EXPECT_EQ(env["exit_code"], row.status);
        EXPECT_EQ(env["error"]["message"], "share-login exchange failed: " + row.message);
        EXPECT_TRUE(j.err.starts_with("qel-cli share-login: rails ")) << j.err;
        EXPECT_FALSE(fs::exists(box.session_file().parent_path()));
    }

    // A transport failure: nothing listens there.
    CliSandbox box;
    auto down = box.run({"share-login", "--share-code", "ab", "--server-base-url", "http://127.0.0.1:1"});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("qel-cli share-login: share-login exchange failed: transport: "), std::string::npos)
        << down.err;
}

TEST(ShareLogin, ShortenPrintsTheLinkAndTouchesNoFile) {
    FakeRails rails;
    rails.route("POST", "/share_login/shorten",
                FakeReply::json(R"({"status":0,"short_url":"https://h/private-api/s/abcdef12"})"));
    CliSandbox box;
    const std::string link = hash_link(rails, "c0de", "&code_type=pending");

    auto r = box.run({"share-login", "--url", link, "--shorten"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "https://h/private-api/s/abcdef12\n");
    EXPECT_EQ(r.err, "");
    auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/share_login/shorten");
    EXPECT_EQ(seen[0].form_param("url"), link);
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(box.run({"share-login", "--url", link, "--shorten", "--json"}).out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"short_url\":\"https://h/private-api/s/abcdef12\"}}\n");
    EXPECT_FALSE(fs::exists(box.session_file().parent_path()));

    const std::pair<FakeReply, std::pair<int, std::string>> failures[] = {
        {FakeReply::json(R"({"status":4,"error_msg":"nope"})"),
         {3, R"(rails status=4: nope (body={"status":4,"error_msg":"nope"}))"}},
        {FakeReply::json(R"({"status":4,"error_msg":""})"),
         {3, R"(rails status=4: share-login shorten refused (body={"status":4,"error_msg":""}))"}},
        {FakeReply::json(R"({"status":0,"short_url":""})"),
         {1, R"(json parse: response had status:0 but no `short_url` field (body={"status":0,"short_url":""}))"}},
        {FakeReply::json("oops", 502), {1, "http status 502: oops"}},
    };
    for (const auto& [reply, expected] : failures) {
        rails.route("POST", "/share_login/shorten", reply);
        auto f = box.run({"share-login", "--url", link, "--shorten"});
        EXPECT_EQ(f.status, expected.first);
        EXPECT_EQ(f.err, "qel-cli share-login: share-login shorten failed: " + expected.second + "\n");
    }
    EXPECT_FALSE(fs::exists(box.session_file().parent_path()));
}

TEST(ShareLogin, SelfSignedRailsNeedsInsecure) {
    FakeRails rails({.tls = true});
    rails.route("POST", "/share_login/login_with_share_code", FakeReply::json(R"({"status":0,"token":"tls-tok"})"));
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":8}})"));
    CliSandbox box;
    const std::string link = hash_link(rails, "ab");

    auto verified = box.run({"share-login", "--url", link});
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.err.find("qel-cli share-login: share-login exchange failed: transport: "), std::string::npos)
        << verified.err;
    EXPECT_TRUE(rails.requests().empty());
    EXPECT_FALSE(fs::exists(box.session_file()));

    auto insecure = box.run({"share-login", "--url", link, "-k"});
    ASSERT_EQ(insecure.status, 0) << insecure.err;
    auto stored = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(stored["insecure"], true);
    EXPECT_EQ(stored["user_id"], 8);
    EXPECT_EQ(stored["rails_host"], rails.base_url());
}

// The demo platform's short link derives the Rails base "<origin>/private-api": every route answers
// under it, as behind a deployment's prefix.
TEST(DemoPlatformLinks, TheShortLinksBaseAnswersEveryRoute) {
    qel::fakes::DemoPlatform platform;
    CliSandbox box;
    auto from_short = box.run({"share-login", "--url", platform.short_link(), "--ws-host", platform.vantrel().host()});
    ASSERT_EQ(from_short.status, 0) << from_short.err;
    ASSERT_NE(from_short.out.find("rails_host=" + platform.rails().base_url() + "/private-api "), std::string::npos)
        << from_short.out;
    const struct {
        std::vector<std::string> args;
        std::string in_out;
    } under_prefix[] = {
        {{"backtest", "list", "--limit", "200"}, "\tfx_overlay\t"},
        {{"rails", "backtests-list"}, "TrendPulse_v1"},
        {{"rails", "deployed-backtests"}, "fx_overlay"},
        {{"mon", "--once"}, "  13 deployment(s), "},
    };
    for (const auto& c : under_prefix) {
        auto r = box.run(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << r.out;
        EXPECT_EQ(r.err.find("no route"), std::string::npos) << r.err;
    }
}

}  // namespace share_login_cmd

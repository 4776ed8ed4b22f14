/*
 * Unit tests for the CLI helpers that turn stored session data into working requests. Host strings
 * become WebSocket and HTTP base URLs, and a rails client is built from a command's context and
 * session. That client is then used to resolve the user id through a proxy taken from the
 * command's own environment. Other tests cover SHA-1 hex digests, user-id lookup in JSON replies,
 * loading a session file with environment overrides, and UTF-8 trimming and control-character
 * detection.
 */
#include "cli/context.hpp"
#include "cli/session/user_id.hpp"
#include "cli/util.hpp"
#include "cli/utf8_text.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/run_async.hpp"
#include "protocol/rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

using namespace qel::cli;

TEST(HostUrls, WsUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"host:3101", "ws://host:3101/"}, {"wss://h:1", "wss://h:1/"}, {"wss://h/vl", "wss://h/vl"},
        {"h:1/vl", "ws://h:1/vl/"},       {"WSS://h", "ws://WSS://h/"}, {"ws://h:1", "ws://h:1/"},
        {" h ", "ws:// h /"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ws_url(in), out) << in;
}

TEST(HostUrls, RailsBaseUrlAndSplit) {
    const std::pair<const char*, const char*> bases[] = {
        {"h:8000/", "http://h:8000"}, {"https://h/p//", "https://h/p"}, {"http://h", "http://h"},
        {"http://http://h", "http://http://h"}, {"HTTPS://h", "http://HTTPS://h"},
    };
    for (auto [in, out] : bases) EXPECT_EQ(rails_base_url(in), out) << in;

    // The scheme, authority and path prefix are split apart, and the trailing slash is dropped
    // from the prefix.
    auto p = split_rails_host("https://h:8000/private-api/");
    EXPECT_EQ(p.scheme, "https");
    EXPECT_EQ(p.authority, "h:8000");
    EXPECT_EQ(p.path_prefix, "/private-api");
    EXPECT_EQ(p.normalized(), "https://h:8000/private-api");
    // A bare host gets the http scheme and an empty path prefix.
    auto q = split_rails_host("h");
    EXPECT_EQ(q.scheme, "http");
    EXPECT_EQ(q.authority, "h");
    EXPECT_EQ(q.path_prefix, "");
    // normalized() on the split form must match rails_base_url for each host, so both routes give
    // the same base.
    for (const char* host : {"h:8000/", "https://h/p//", "a/b/c", "http://x:1/"}) {
        EXPECT_EQ(split_rails_host(host).normalized(), rails_base_url(host)) << host;
    }
}

// The client is bound to the session's API and token, and goes through the proxy named by the
// command's environment, not the process's.
TEST(RailsClientOfACommand, BindsTheSessionAndTakesProxiesFromTheContext) {
    // The fake acts as the proxy: it sees the request only if the client used the context's
    // http_proxy.
    qel::fakes::FakeRails proxy;
    proxy.route("GET", "/api-root/user/me", qel::fakes::FakeReply::json(R"({"status":0,"user":{"id":5}})"));
    Environment env;
    env.set("http_proxy", proxy.base_url());
    Sink out, err;
    CommandContext ctx{out, err, env, Reporter(out, err, "rails me", false), {}};
    Session session;
    session.rails_host = "rails.example.invalid/api-root/";
    // The space shows the token is percent-encoded in the query string but sent as-is in the
    // Authorization header.
    session.token = "tok en";

    auto client = build_rails_client(ctx, session);
    ASSERT_TRUE(client);
    std::optional<std::uint64_t> user_id;
    qel::fakes::run_async([&]() -> boost::asio::awaitable<void> { user_id = co_await resolve_user_id(*client); });
    EXPECT_EQ(user_id, 5u);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Sent through an HTTP proxy, the request target is the absolute URL.
    EXPECT_EQ(seen[0].target, "http://rails.example.invalid/api-root/user/me?token=tok%20en");
    EXPECT_EQ(seen[0].header("Authorization"), "bearer tok en");

    // An environment without proxy variables goes direct, whatever the process holds.
    const Environment bare;
    EXPECT_EQ(rails_proxies(bare).for_scheme("http"), std::nullopt);
    EXPECT_EQ(rails_proxies(env).for_scheme("http"), proxy.base_url());
}

TEST(Digest, Sha1Hex) {
    // Standard SHA-1 test vectors for the empty string and "abc", in lowercase hex.
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(UserId, FoundInThreePlacesInOrder) {
    struct Case {
        const char* json;
        const char* key;
        std::optional<std::uint64_t> id;
    };
    // The lookup order is the key's object id, then user_id, then the top-level id. Only a
    // non-negative integer counts, so -1, the string "7" and 1.5 all fall through to the next
    // place, and a non-object gives none.
    const Case cases[] = {
        {R"({"user":{"id":7},"user_id":9,"id":11})", "user", 7},
        {R"({"user":{"id":-1},"user_id":9})", "user", 9},
        {R"({"user":{"id":"7"},"id":11})", "user", 11},
        {R"({"me":{"id":5}})", "me", 5},
        {R"({"me":{"id":5}})", "user", std::nullopt},
        {R"({"user_id":1.5,"id":2})", "user", 2},
        {R"({"id":18446744073709551615})", "user", 18446744073709551615ull},
        {R"([1,2])", "user", std::nullopt},
        {R"({"user":null})", "user", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_id_from_json(Json::parse(c.json), c.key), c.id) << c.json;
    }
}

TEST(RequireSession, AppliesNonEmptyOverrides) {
    // mkdtemp fills in the XXXXXX suffix in place, so dir must be a writable array.
    char dir[] = "/tmp/qel-util-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/s.json";
    ::setenv("QEL_SESSION_FILE", file.c_str(), 1);
    std::ofstream(file) << R"({"version":2,"user_id":1,"token":"t","rails_host":"http://r:1","ws_host":"w:2","minted_at_unix_seconds":1})";

    ::setenv("QEL_RAILS_HOST_OVERRIDE", "other:9/x/", 1);
    ::setenv("QEL_WS_HOST_OVERRIDE", "", 1);
    auto s = require_session("probe", true);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rails_host, "other:9/x/");  // as it stands, not normalized
    EXPECT_EQ(s->ws_host, "w:2");            // empty override keeps the stored host
    ::unsetenv("QEL_RAILS_HOST_OVERRIDE");
    ::unsetenv("QEL_WS_HOST_OVERRIDE");
    std::remove(file.c_str());

    testing::internal::CaptureStdout();
    // With the file gone, require_session prints a JSON error envelope on stdout and returns
    // AuthRequired, which is exit code 2.
    auto none = require_session("probe", true);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), ExitStatus::AuthRequired);
    EXPECT_EQ(out, "{\"status\":\"error\",\"exit_code\":2,\"error\":{\"message\":\"no session — run `qel-cli login` "
                   "first\",\"details\":null}}\n");
    ::unsetenv("QEL_SESSION_FILE");
    ::rmdir(dir);
}

TEST(Utf8Text, TrimAndControlCharacters) {
    // White space is trimmed from both ends, including the multibyte spaces at the end, while the
    // inner space survives.
    EXPECT_EQ(trim_white_space(" \t\r\n tok en\xC2\xA0\xE3\x80\x80\n"), "tok en");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not white space
    EXPECT_EQ(trim_white_space("x\xA0"), "x\xA0");                        // a stray byte is not NBSP
    EXPECT_EQ(trim_white_space("   "), "");

    // Non-ASCII letters are not control characters. C0 characters, DEL and C1 characters are, and
    // the first one found is returned as a code point.
    EXPECT_EQ(first_control_char("plain é text"), std::nullopt);
    EXPECT_EQ(first_control_char("a\tb"), U'\t');
    EXPECT_EQ(first_control_char("a\x7f"), U'\x7f');
    EXPECT_EQ(first_control_char("a\xC2\x9B" "31m"), U'\x9b');  // C1 CSI
    EXPECT_EQ(first_control_char("a\x85"), U'\x85');             // undecodable byte read as Latin-1
}

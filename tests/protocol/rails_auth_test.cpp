// Login against the fake Rails server: the POST it sends and how each reply is judged.

#include "fakes/fake_rails.hpp"
#include "protocol/rails_auth.hpp"
#include "protocol/rails_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

using namespace qel::protocol;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
using qel::protocol::test::run_sync;
using qel::protocol::test::proxies_from;
using ::testing::StartsWith;

namespace {

// Folds a login result into one line so each case is checked by a single comparison: an error
// gives its message, a success gives its token, user_id and expired.
std::string describe(const std::expected<LoginReply, LoginError>& r) {
    if (!r) return r.error().message();
    return fmt::format("token={} user_id={} expired={}", r->token, r->user_id, r->expired);
}

}  // namespace

TEST(RailsLogin, PostsCompactJsonWithItsOwnUserAgentAndNoToken) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tk","user_id":7})"));
    // The base URL is tried bare and with one or three trailing slashes; every form must still
    // reach exactly /api/login, which the loop over the three recorded requests below checks.
    for (const std::string suffix : {"", "/", "///"}) {
        auto r = run_sync(rails_login(rails.base_url() + suffix, "13800000000", "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8",
                                      ProxySettings{}));
        EXPECT_EQ(describe(r), "token=tk user_id=7 expired=0");
    }
    const auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& req : seen) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/api/login");
        // Collecting the header names shows that the login sends only these four, so no
        // Authorization header and no token go with it.
        std::set<std::string> names;
        for (const auto& [k, v] : req.headers) names.insert(k);
        EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length"}));
        EXPECT_EQ(req.header("User-Agent"), "qel-rs/0.0.1");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        // The body is compact JSON, with no spaces, carrying mobile before password.
        EXPECT_EQ(req.body, R"({"mobile":"13800000000","password":"5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8"})");
    }
}

TEST(RailsLogin, EachReplyBecomesALoginReplyOrItsError) {
    struct Case {
        unsigned status;
        std::string body;
        std::string expected;
    };
    // The cases show the rules. A success needs HTTP 200, an integer status of 0, a string token
    // and a non-negative integer user_id. A user_id that is a string, -1 or 7.5 is reported as
    // missing. An expired that is not a non-negative integer falls back to 0. A status that is a
    // string, is absent, is 9223372036854775808 (one past the largest signed 64-bit value) or sits
    // under a top-level array is reported as json_status=-1. Token values are redacted and invalid
    // bytes become U+FFFD in quoted bodies.
    const Case cases[] = {
        {200, R"({"status":0,"token":"tk","user_id":7})", "token=tk user_id=7 expired=0"},
        {200, R"({"user_id":18446744073709551615,"expired":1700000000,"token":"a b","status":0,"extra":[1]})",
         "token=a b user_id=18446744073709551615 expired=1700000000"},
        {200, R"({"status":0,"token":"tk","user_id":7,"expired":"soon"})", "token=tk user_id=7 expired=0"},
        {200, R"({"status":0,"token":"tk","user_id":7,"expired":-3})", "token=tk user_id=7 expired=0"},
        {200, R"({"status":0,"token":"tk","user_id":"7"})", "json parse: missing field 'user_id'"},
        {200, R"({"status":0,"token":"tk","user_id":-1})", "json parse: missing field 'user_id'"},
        {200, R"({"status":0,"token":"tk","user_id":7.5})", "json parse: missing field 'user_id'"},
        {200, R"({"status":0,"token":"tk"})", "json parse: missing field 'user_id'"},
        {200, R"({"status":0,"token":5,"user_id":7})", "json parse: missing field 'token'"},
        {200, R"({"status":0,"user_id":7})", "json parse: missing field 'token'"},
        {200, R"({"status":"0","token":"tk","user_id":7})",
         R"(login rejected: http_status=200 json_status=-1 body={"status":"0","token":"<redacted>","user_id":7})"},
        {200, R"({"token":"tk","user_id":7})", R"(login rejected: http_status=200 json_status=-1 body={"token":"<redacted>","user_id":7})"},
        {200, R"({"status":9223372036854775808})",
         R"(login rejected: http_status=200 json_status=-1 body={"status":9223372036854775808})"},
        {200, R"([0])", "login rejected: http_status=200 json_status=-1 body=[0]"},
        {200, R"({"status":401,"msg":"wrong password"})",
         R"(login rejected: http_status=200 json_status=401 body={"status":401,"msg":"wrong password"})"},
        {200, " {\"status\":-7} \n", "login rejected: http_status=200 json_status=-7 body= {\"status\":-7} \n"},
        {401, R"({"status":0,"token":"tk","user_id":7})",
         R"(login rejected: http_status=401 json_status=-1 body={"status":0,"token":"<redacted>","user_id":7})"},
        {201, R"({"status":0,"token":"tk","user_id":7})",
         R"(login rejected: http_status=201 json_status=-1 body={"status":0,"token":"<redacted>","user_id":7})"},
        {500, "oops \xFF", "login rejected: http_status=500 json_status=-1 body=oops \xEF\xBF\xBD"},
        {200, R"({"status":0,"token":"fresh)",
         "json parse: [json.exception.parse_error.101] parse error at line 1, column 27: syntax error while parsing "
         R"(value - invalid string: missing closing quote (body={"status":0,"token":"<redacted>"))"},
        {200, "",
         "json parse: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal (body=)"},
    };
    // One server serves every case; each route call replaces the reply, so each login sees only
    // its own case's body and status.
    FakeRails rails;
    for (const auto& c : cases) {
        rails.route("POST", "/api/login", FakeReply::json(c.body, c.status));
        EXPECT_EQ(describe(run_sync(rails_login(rails.base_url(), "m", "p", ProxySettings{}))), c.expected) << c.body;
    }
}

TEST(RailsLogin, RedirectIsARejectionAndIsNotFollowed) {
    FakeRails rails;
    // Only one request may be recorded, which shows the 302 is judged as it stands and /elsewhere
    // is never asked for.
    rails.route("POST", "/api/login", FakeReply::redirect(302, "/elsewhere"));
    auto r = run_sync(rails_login(rails.base_url(), "m", "p", ProxySettings{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LoginError::Kind::Rejected);
    EXPECT_EQ(r.error().http_status(), 302);
    EXPECT_EQ(rails.requests().size(), 1u);
}

TEST(RailsLogin, AlwaysVerifiesTheCertificate) {
    // The test expects this TLS server's certificate to fail verification. The empty request log
    // shows that the failure happens before any HTTP is sent.
    FakeRails rails({.tls = true});
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tk","user_id":7})"));
    auto r = run_sync(rails_login(rails.base_url(), "m", "p", ProxySettings{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LoginError::Kind::Transport);
    EXPECT_THAT(r.error().message(), StartsWith("transport: SSL certificate problem"));
    EXPECT_TRUE(rails.requests().empty());
}

TEST(RailsLogin, HonoursTheGivenProxy) {
    FakeRails proxy;
    proxy.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tk","user_id":1})"));
    // The Rails host ends in .invalid and so cannot resolve; a success can only come through the
    // proxy.
    auto proxies = proxies_from({{"http_proxy", proxy.base_url()}});
    auto r = run_sync(rails_login("http://rails.example.invalid/", "m", "p", std::move(proxies)));
    EXPECT_EQ(describe(r), "token=tk user_id=1 expired=0");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Through an HTTP proxy the request line carries the absolute URL, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, "http://rails.example.invalid/api/login");
}

TEST(LoginErrorText, RendersEachKind) {
    EXPECT_EQ(LoginError::io("broken pipe").message(), "io: broken pipe");
    EXPECT_EQ(LoginError::http_parse("bad status line").message(), "http parse: bad status line");
    EXPECT_EQ(LoginError::transport("Connection refused").message(), "transport: Connection refused");
    // The json_parse kind appends the body in parentheses exactly as given, keeping its leading
    // and trailing spaces.
    EXPECT_EQ(LoginError::json_parse("eof", " x ").message(), "json parse: eof (body= x )");
    EXPECT_EQ(LoginError::missing_field("token").message(), "json parse: missing field 'token'");
    EXPECT_EQ(LoginError::rejected(200, 5, "{}").message(), "login rejected: http_status=200 json_status=5 body={}");
}

TEST(RailsLogin, ErrorsHideThePasswordDigestAndCutLongBodies) {
    FakeRails rails;
    const std::string digest = "516b9783fca517eecbd1d064da2d165310b19759";
    // The server echoes the password digest back; the rejection must show <redacted> in its place.
    rails.route("POST", "/api/login", FakeReply::json("no user with password " + digest, 401));
    EXPECT_EQ(describe(run_sync(rails_login(rails.base_url(), "m", digest, ProxySettings{}))),
              "login rejected: http_status=401 json_status=-1 body=no user with password <redacted>");

    // A 2002-byte body (2000 'e' plus the two-byte "é") is cut to its first 1024 bytes, then an
    // ellipsis and the full byte count.
    rails.route("POST", "/api/login", FakeReply::json(std::string(2000, 'e') + "\xC3\xA9", 403));
    EXPECT_EQ(describe(run_sync(rails_login(rails.base_url(), "m", digest, ProxySettings{}))),
              "login rejected: http_status=403 json_status=-1 body=" + std::string(1024, 'e') + "\u2026 (2002 bytes)");
}

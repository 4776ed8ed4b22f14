// The Rails client against the fake Rails server: request shapes, response rules, transport
// settings (redirects, TLS verification, proxies, time-outs) and refusal of unsafe header values.

#include "fakes/fake_rails.hpp"
#include "protocol/peer_text.hpp"
#include "protocol/rails.hpp"
#include "protocol/rails_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>

using namespace qel::protocol;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
using qel::fakes::RecordedRequest;
using qel::protocol::test::direct_client;
using qel::protocol::test::run_sync;
using qel::protocol::test::client_with_proxies;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::set<std::string> header_names(const RecordedRequest& r) {
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) names.insert(k);
    return names;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// One connection on 127.0.0.1: reads the request head, answers `head`, then sends a body that
// never ends, exactly the cap, or nothing more, until the client goes away.
class EndlessBodyServer {
public:
    enum class Body { Endless, Cap, Nothing };

    EndlessBodyServer(std::string head, Body body) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, head = std::move(head), body] { serve(head, body); });
    }
    ~EndlessBodyServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(const std::string& head, Body body) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string block(std::size_t{1} << 20, 'x');
        auto send_all = [fd](const std::string& bytes) {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return false;
                at += static_cast<std::size_t>(n);
            }
            return true;
        };
        if (send_all(head)) {
            for (std::size_t sent = 0; body == Body::Cap && sent < kMaxBodyBytes && send_all(block);) sent += block.size();
            if (body == Body::Nothing || body == Body::Cap) {
                while (::recv(fd, buf, sizeof buf, 0) > 0) {
                }
            } else {
                while (send_all(block)) {
                }
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(RailsTransport, ABodyPastTheCapEndsTheTransfer) {
    const std::string too_large = fmt::format("transport: response body larger than {} bytes", kMaxBodyBytes);
    struct Case {
        const char* what;
        std::string head;
        EndlessBodyServer::Body body;
    };
    const Case cases[] = {
        {"no length, read to the end", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
         EndlessBodyServer::Body::Endless},
        // Refused from the announced length alone: the body never comes, and the 30 s time-out
        // would give another error.
        {"a length past the cap", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMaxBodyBytes + 1),
         EndlessBodyServer::Body::Nothing},
    };
    for (const auto& c : cases) {
        EndlessBodyServer server(c.head, c.body);
        auto r = run_sync(direct_client(server.url()).get("/user/me"));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), too_large) << c.what;
    }

    // A body of exactly the cap is read whole.
    EndlessBodyServer whole(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMaxBodyBytes),
                            EndlessBodyServer::Body::Cap);
    auto r = run_sync(http_get_request(direct_client(whole.url()).http(), whole.url() + "/").send());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), kMaxBodyBytes);
}

TEST(RailsRequest, GetCarriesTokenInQueryAndBearerHeaderOnly) {
    FakeRails rails;
    rails.route("GET", "/api/x", FakeReply::json(R"({"status":0})"));
    auto client = direct_client(rails.base_url() + "//", "a b/c");
    auto r = run_sync(client.get("/api/x"));
    ASSERT_TRUE(r) << r.error().message();

    const auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/x?token=a%20b%2Fc");
    EXPECT_EQ(header_names(seen[0]), (std::set<std::string>{"Host", "User-Agent", "Authorization"}));
    EXPECT_EQ(seen[0].header("User-Agent"), "qel-cli/0.0.1");
    EXPECT_EQ(seen[0].header("Authorization"), "bearer a b/c");
    EXPECT_EQ(seen[0].body, "");
}

TEST(RailsRequest, GetWithQueryAppendsEncodedValuesAndRawKeysInOrder) {
    FakeRails rails;
    rails.route("GET", "/api/y", FakeReply::json(R"({"status":0})"));
    auto client = direct_client(rails.base_url());
    ASSERT_TRUE(run_sync(client.get_with_query("/api/y", {{"page", "0"}, {"name", "x y"}, {"pattern", "a*?/\xC3\xA9"}})));
    ASSERT_TRUE(run_sync(client.get_with_query("/api/y", {})));
    const auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/y?token=t&page=0&name=x%20y&pattern=a%2A%3F%2F%C3%A9");
    EXPECT_EQ(seen[1].target, "/api/y?token=t");
    EXPECT_EQ(seen[1].header("Authorization"), "bearer t");
}

TEST(RailsRequest, FormPostCarriesNoToken) {
    FakeRails rails;
    rails.route("POST", "/share_login/shorten", FakeReply::json(R"({"status":0,"short_url":"s"})"));
    auto client = direct_client(rails.base_url() + "/", "a session token");
    auto r = run_sync(client.post_form("/share_login/shorten", {{"url", "https://h/p?a=1&b=two words"}, {"x", "*-._~"}}));
    ASSERT_TRUE(r) << r.error().message();
    const auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/share_login/shorten");
    EXPECT_EQ(header_names(seen[0]), (std::set<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length"}));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body, "url=https%3A%2F%2Fh%2Fp%3Fa%3D1%26b%3Dtwo+words&x=*-._%7E");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
    EXPECT_EQ(r->json.dump(), R"({"status":0,"short_url":"s"})");
}

TEST(RailsRequest, JsonPostSendsCompactBodyWithoutToken) {
    FakeRails rails;
    rails.route("POST", "/database_pool/query", FakeReply::json(R"({"records":[]})"));
    auto client = direct_client(rails.base_url(), "a session token");
    Json body = Json::object();
    body["token"] = "t\"k";
    ASSERT_TRUE(run_sync(client.post_json("/database_pool/query", body)));
    const auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/database_pool/query");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[0].body, R"({"token":"t\"k"})");
}

// Each response rule, through the whole client: what the GET returns and what the status check says.
TEST(RailsResponseRules, StatusBodyAndJsonStatusDecideTheResult) {
    struct Case {
        unsigned status;
        std::string body;
        std::string get;    // "ok <json> <http> <rails>" or the error text
        std::string check;  // "ok" or the error text; empty when the GET failed
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {200, R"({"status":0,"data":[1]})", R"(ok {"status":0,"data":[1]} 200 0)", "ok"},
        {204, "", R"(ok {"status":0} 204 0)", R"(rails status=0: (no error message) (body={"status":0}))"},
        {200, "  \r\n", R"(ok {"status":0} 200 0)", "ok"},
        {201, R"({"status":0})", R"(ok {"status":0} 201 0)", R"(rails status=0: (no error message) (body={"status":0}))"},
        {500, "boom", "http status 500: boom", ""},
        {404, R"({"status":0})", R"(http status 404: {"status":0})", ""},
        {502, "bad \xFF gateway", "http status 502: bad " + fffd + " gateway", ""},
        {200, "<html>hi</html>",
         "json parse: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
         "value - invalid literal (body=<html>hi</html>)",
         ""},
        {200, R"({"status":"1"})", R"(ok {"status":"1"} 200 0)", "ok"},
        {200, R"({"status":1.5})", R"(ok {"status":1.5} 200 0)", "ok"},
        {200, R"({"status":18446744073709551615})", R"(ok {"status":18446744073709551615} 200 0)", "ok"},
        {200, R"([1,2])", "ok [1,2] 200 0", "ok"},
        {200, R"({"status":3,"msg":12,"err_msg":"bad thing"})", R"(ok {"status":3,"msg":12,"err_msg":"bad thing"} 200 3)",
         R"(rails status=3: bad thing (body={"status":3,"msg":12,"err_msg":"bad thing"}))"},
        {200, R"({"err_msg":"last","errmsg":"second","error_message":"first","status":-2})",
         R"(ok {"err_msg":"last","errmsg":"second","error_message":"first","status":-2} 200 -2)",
         R"(rails status=-2: first (body={"err_msg":"last","errmsg":"second","error_message":"first","status":-2}))"},
        {200, R"({"status": 7, "name": "x)" "\xFF" R"("})", R"(ok {"status":7,"name":"x�"} 200 7)",
         R"(rails status=7: (no error message) (body={"status":7,"name":"x�"}))"},
    };
    FakeRails rails;
    auto client = direct_client(rails.base_url());
    for (const auto& c : cases) {
        rails.route("GET", "/api/r", FakeReply::json(c.body, c.status));
        auto r = run_sync(client.get("/api/r"));
        if (!r) {
            EXPECT_EQ(r.error().message(), c.get) << c.body;
            EXPECT_EQ(c.check, "") << c.body;
            continue;
        }
        EXPECT_EQ(fmt::format("ok {} {} {}", r->json.dump(), r->http_status, r->rails_status), c.get) << c.body;
        auto checked = check_rails_status(*r);
        EXPECT_EQ(checked ? std::string("ok") : checked.error().message(), c.check) << c.body;
    }
}

TEST(RailsResponseRules, ErrorKindsCarryTheirFields) {
    FakeRails rails;
    auto client = direct_client(rails.base_url());
    rails.route("GET", "/a", FakeReply::json("nope", 503));
    auto e = run_sync(client.get("/a"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), RailsError::Kind::HttpStatus);
    EXPECT_EQ(e.error().status_code(), 503);
    EXPECT_EQ(e.error().body(), "nope");

    rails.route("GET", "/b", FakeReply::json(R"({"status":9,"msg":"m"})"));
    auto r = run_sync(client.get("/b"));
    ASSERT_TRUE(r);
    auto checked = check_rails_status(*r);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), RailsError::Kind::RailsStatus);
    EXPECT_EQ(checked.error().rails_status_code(), 9);
    EXPECT_EQ(checked.error().detail(), "m");
}

TEST(RailsResponseRules, AbsurdNestingIsAParseErrorNotACrash) {
    FakeRails rails;
    rails.route("GET", "/deep", FakeReply::json(std::string(100000, '[') + std::string(100000, ']')));
    auto client = direct_client(rails.base_url());
    auto r = run_sync(client.get("/deep"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RailsError::Kind::JsonParse);
    EXPECT_EQ(r.error().detail(), "nesting deeper than 512 levels");
}

// A body whose values would take more than the client's budget is refused unparsed, as a JSON
// error naming the budget; the default budget refuses a dense page far below the body cap.
TEST(RailsResponseRules, ValuesPastTheBudgetAreRefusedUnparsed) {
    auto texts = [](std::size_t n) {
        std::string body = R"({"status":0,"backtests":[)";
        for (std::size_t i = 0; i < n; ++i) body += i ? R"(,"")" : R"("")";
        return body + "]}";
    };
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
        const char* what;
        std::size_t budget;
        std::string body;
        unsigned status;
        std::string outcome;  // "ok" or the brief error
    };
    const Case cases[] = {
        {"within the budget", 2 * mib, texts(20000), 200, "ok"},
        {"past the budget", mib, texts(20000), 200, "json parse: reply holds more than 1 MiB of JSON values"},
        {"an error status is not parsed", mib, texts(20000), 500, "http status 500"},
        // 7.5 MB of text, a quarter of the body cap, would take about 220 MiB.
        {"the default budget", kMaxJsonHeldBytes, texts(2'500'000), 200,
         "json parse: reply holds more than 128 MiB of JSON values"},
    };
    FakeRails rails;
    for (const auto& c : cases) {
        rails.route("GET", "/dense", FakeReply::json(c.body, c.status));
        auto r = run_sync(direct_client(rails.base_url()).with_json_budget(c.budget).get("/dense"));
        EXPECT_EQ(r ? std::string("ok") : r.error().brief(), c.outcome) << c.what;
        if (r) continue;
        const bool refused = c.outcome.starts_with("json parse");
        EXPECT_EQ(r.error().too_large(), refused) << c.what;
        // The body is quoted as for any reply that is not JSON.
        if (refused) {
            EXPECT_EQ(r.error().message(), fmt::format("{} (body={})", c.outcome, cut_peer_text(c.body))) << c.what;
        }
    }
}

TEST(RailsTransport, RedirectIsReturnedNotFollowed) {
    FakeRails rails;
    rails.route("GET", "/old", FakeReply::redirect(302, "/new"));
    rails.route("GET", "/new", FakeReply::json(R"({"status":0})"));
    auto client = direct_client(rails.base_url());
    auto r = run_sync(client.get("/old"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "http status 302: ");
    EXPECT_EQ(rails.count("GET", "/new"), 0u);
}

TEST(RailsTransport, SelfSignedCertificateFailsVerificationAndPassesInsecure) {
    FakeRails rails({.tls = true});
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":7}})"));

    auto verified = run_sync(direct_client(rails.base_url(), "secret-token", false).get("/user/me"));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), RailsError::Kind::Transport);
    EXPECT_THAT(verified.error().message(), StartsWith("transport: SSL certificate problem"));
    EXPECT_EQ(rails.count("GET", "/user/me"), 0u);

    auto insecure = run_sync(direct_client(rails.base_url(), "secret-token", true).user_me());
    ASSERT_TRUE(insecure) << insecure.error().message();
    EXPECT_EQ((*insecure)["user"]["id"], 7);
}

TEST(RailsTransport, UnsafeHeaderValuesAreRefusedBeforeSending) {
    FakeRails rails;
    rails.route("GET", "/api/x", FakeReply::json(R"({"status":0})"));
    const std::string tokens[] = {"abc\r\nX-Evil: 1", "abc\n", "abc\r", std::string("ab\0c", 4), "a\x1b[31m", "a\x7f",
                                  "a\tb"};
    for (const auto& token : tokens) {
        auto r = run_sync(direct_client(rails.base_url(), token).get("/api/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "transport: invalid value for header Authorization: it contains a control character");
    }
    EXPECT_TRUE(rails.requests().empty());
}

TEST(RailsTransport, ErrorsNeverQuoteTheUrlWithTheToken) {
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    auto r = run_sync(direct_client(base, "secret-token").get("/user/me"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RailsError::Kind::Transport);
    EXPECT_THAT(r.error().message(), Not(HasSubstr("secret-token")));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("/user/me")));

    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::dropped());
    auto dropped = run_sync(direct_client(rails.base_url(), "secret-token").get("/user/me"));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "transport: Empty reply from server");
}

TEST(RailsTransport, BadUrlsFailAtSend) {
    struct Case {
        std::string host;
        std::string message;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:1", "transport: invalid URL: unsupported scheme ftp"},
        {"127.0.0.1:1", "transport: invalid URL: Unsupported URL scheme"},
        {"localhost:8000", "transport: invalid URL: Unsupported URL scheme"},
        {"", "transport: invalid URL: Bad scheme"},
    };
    for (const auto& c : cases) {
        auto r = run_sync(direct_client(c.host).get("/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message) << c.host;
    }
}

TEST(HttpLayer, TotalTimeOutEndsASlowReply) {
    FakeRails rails;
    FakeReply slow = FakeReply::json("{}");
    slow.delay = std::chrono::milliseconds(2000);
    rails.route("GET", "/", slow);
    HttpClientSettings settings;
    settings.total_timeout = std::chrono::milliseconds(150);
    HttpClient client(settings);
    auto r = run_sync(http_get_request(client, rails.base_url() + "/").send());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("Operation timed out after"));
    // A plain client adds no User-Agent of its own.
    EXPECT_FALSE(rails.requests().at(0).header("User-Agent"));
}

TEST(HttpLayer, BuilderHeadersAndStatus) {
    FakeRails rails;
    rails.route("GET", "/ping", FakeReply::json("pong", 418));
    HttpClient client(HttpClientSettings{});
    auto req = with_authorization(http_get_request(client, rails.base_url() + "/ping"), "bearer z");
    req.header("X-Trace", "1");
    auto r = run_sync(std::move(req).send());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "pong");
    EXPECT_EQ(rails.requests().at(0).header("X-Trace"), "1");

    auto bad = http_get_request(client, rails.base_url() + "/ping");
    bad.header("Bad Name", "v");
    EXPECT_EQ(run_sync(std::move(bad).send()).error().message(), "invalid header name");
    EXPECT_EQ(rails.requests().size(), 1u);
}

TEST(RailsProxy, EnvironmentProxyReceivesAbsoluteFormRequest) {
    FakeRails proxy;
    proxy.route("GET", "/api/x", FakeReply::json(R"({"status":0,"via":"proxy"})"));
    for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
        proxy.clear_requests();
        auto client = client_with_proxies("http://rails.example.invalid/", "t k", {{var, proxy.base_url()}});
        auto r = run_sync(client.get("/api/x"));
        ASSERT_TRUE(r) << var << ": " << r.error().message();
        EXPECT_EQ(r->json["via"], "proxy");
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u) << var;
        EXPECT_EQ(seen[0].target, "http://rails.example.invalid/api/x?token=t%20k") << var;
        EXPECT_EQ(seen[0].header("Authorization"), "bearer t k");
    }
}

TEST(RailsProxy, NoProxyAndEmptyValuesGoDirect) {
    FakeRails rails;
    rails.route("GET", "/api/x", FakeReply::json(R"({"status":0})"));
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    const std::map<std::string, std::string> setups[] = {
        {{"HTTP_PROXY", dead_proxy}, {"NO_PROXY", "127.0.0.1"}},
        {{"http_proxy", dead_proxy}, {"no_proxy", "localhost,127.0.0.1"}},
        {{"HTTP_PROXY", ""}, {"ALL_PROXY", ""}},
        {{"HTTPS_PROXY", dead_proxy}},  // not for an http URL
    };
    for (const auto& setup : setups) {
        auto r = run_sync(client_with_proxies(rails.base_url(), "t", setup).get("/api/x"));
        EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(rails.requests().size(), 4u);
}

TEST(FakeRailsServer, RequiredTokenGuardsGets) {
    FakeRails rails;
    rails.require_token("good");
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0})"));
    auto client = direct_client(rails.base_url(), "good");
    EXPECT_TRUE(run_sync(client.user_me()));
    auto bad = run_sync(client.with_token("bad").user_me());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), R"(http status 401: {"status":401,"error_message":"invalid token"})");
    auto unknown = run_sync(direct_client(rails.base_url() + "/prefix", "good").user_me());
    EXPECT_EQ(unknown.error().message(),
              R"(http status 404: {"status":404,"error_message":"no route for GET /prefix/user/me"})");
}

// Error texts quote at most 1 KiB of what the server sent, and never a secret.
TEST(RailsErrorText, BodiesAreCutAndSecretsRedacted) {
    FakeRails rails;
    const std::string token = "tok/en secret-42";
    auto client = direct_client(rails.base_url(), token);

    rails.route("GET", "/big", FakeReply::json(std::string(10 * 1024 * 1024, 'x'), 500));
    auto big = run_sync(client.get("/big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "http status 500: " + std::string(1024, 'x') + "\u2026 (10485760 bytes)");

    // The session token as sent and percent-encoded, and any "token" member.
    rails.route("GET", "/echo", FakeReply::json(R"({"status":3,"msg":"bad token tok/en secret-42",)"
                                                R"("url":"/echo?token=tok%2Fen%20secret-42","token":"fresh-one"})"));
    auto echoed = run_sync(client.get("/echo"));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->json["token"], "fresh-one");  // the data itself is untouched
    EXPECT_EQ(check_rails_status(*echoed).error().message(),
              R"(rails status=3: bad token <redacted> (body={"status":3,"msg":"bad token <redacted>",)"
              R"("url":"/echo?token=<redacted>","token":"<redacted>"}))");
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":3,"msg":"who is tok/en secret-42?"})"));
    EXPECT_EQ(run_sync(client.user_me()).error().message(),
              R"(rails status=3: who is <redacted>? (body={"status":3,"msg":"who is <redacted>?"}))");

    rails.route("GET", "/broken", FakeReply::json(R"({"status":0,"token":"fresh-one)", 200));
    auto broken = run_sync(client.get("/broken"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              "json parse: [json.exception.parse_error.101] parse error at line 1, column 31: syntax error while "
              R"(parsing value - invalid string: missing closing quote (body={"status":0,"token":"<redacted>"))");
}

TEST(RailsErrorText, ProxyCredentialsNeverShow) {
    struct Case {
        std::string proxy, message;
    };
    const Case cases[] = {
        {"http://user:pa55word@bad host:8080", "transport: Unsupported proxy syntax in 'http://bad host:8080'"},
        {"foo://user:pa55word@proxy:8080", "transport: Unsupported proxy scheme for 'foo://proxy:8080'"},
    };
    for (const auto& c : cases) {
        auto client = client_with_proxies("http://127.0.0.1:1", "t", {{"http_proxy", c.proxy}});
        auto r = run_sync(client.get("/api/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message) << c.proxy;
    }
}

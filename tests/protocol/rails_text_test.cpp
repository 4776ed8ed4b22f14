// The encoders and text helpers of the Rails client, against hand-written expectations.

#include "protocol/rails.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel::protocol;

// Only ASCII letters, digits and - . _ ~ pass through. Every other byte becomes %XX in uppercase
// hex, one escape per byte, so the two UTF-8 bytes of é give %C3%A9 and the three of 日 give three
// escapes.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"A-z.0_~", "A-z.0_~"},
        {"AZaz09", "AZaz09"},
        {"\xC3\xA9", "%C3%A9"},  // é
        {"a b/c", "a%20b%2Fc"},
        {"+&=?#%", "%2B%26%3D%3F%23%25"},
        {"*!'()", "%2A%21%27%28%29"},
        {"\r\n", "%0D%0A"},
        {std::string("\0\xFF", 2), "%00%FF"},
        {"\xE6\x97\xA5", "%E6%97%A5"},  // 日
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// Unlike percent_encode, a space becomes + and * stays as it is, while ~ is escaped as %7E. Pairs
// are joined with & in their given order, and an empty value still writes its =, as in k=.
TEST(FormUrlencode, KeepsStarDashDotUnderscoreAndWritesSpaceAsPlus) {
    struct Case {
        QueryPairs in;
        std::string out;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"url", "https://h.example/p?q=1&r=2"}}, "url=https%3A%2F%2Fh.example%2Fp%3Fq%3D1%26r%3D2"},
        {{{"a b", "x*y-z._~"}}, "a+b=x*y-z._%7E"},
        {{{"share_code", "AbC 12+"}, {"k", ""}}, "share_code=AbC+12%2B&k="},
        {{{"name", "\xC3\xA9"}}, "name=%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out);
}

TEST(MysqlDsn, InsertsPartsUnescaped) {
    EXPECT_EQ(mysql_dsn("db-1.internal", 3306, "reader", "p@ss:w/rd", "quotes"),
              "mysql://reader:p@ss:w/rd@db-1.internal:3306/quotes");
    EXPECT_EQ(mysql_dsn("10.0.0.5", 0, "", "", ""), "mysql://:@10.0.0.5:0/");
    EXPECT_EQ(mysql_dsn("h", 65535, "u", "p", "s"), "mysql://u:p@h:65535/s");
}

// For each scheme the upper-case variable is checked first, then the lower-case one. Only when
// both are absent or empty does ALL_PROXY, then all_proxy, apply. NO_PROXY follows the same
// upper-then-lower order.
TEST(ProxySettings, SchemeVariableFirstUpperCaseFirstEmptyIsAbsent) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> http, https;
        std::optional<std::string> no_proxy;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, std::nullopt},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://p:1", std::nullopt, std::nullopt},
        {{{"http_proxy", "http://low:1"}}, "http://low:1", std::nullopt, std::nullopt},
        {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1", std::nullopt, std::nullopt},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://low:1", std::nullopt, std::nullopt},
        {{{"ALL_PROXY", "socks5://a:1"}, {"HTTPS_PROXY", "http://s:1"}}, "socks5://a:1", "http://s:1", std::nullopt},
        {{{"all_proxy", "http://a:1"}}, "http://a:1", "http://a:1", std::nullopt},
        {{{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"ALL_PROXY", "http://a:1"}}, "http://a:1", "http://a:1",
         std::nullopt},
        {{{"NO_PROXY", ""}, {"no_proxy", "localhost,.corp"}}, std::nullopt, std::nullopt, "localhost,.corp"},
    };
    for (const auto& c : cases) {
        // The returned string_view points into c.env, which outlives the call to from.
        const auto p = ProxySettings::from([&](const char* name) -> std::optional<std::string_view> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(p.for_scheme("http"), c.http);
        EXPECT_EQ(p.for_scheme("https"), c.https);
        EXPECT_EQ(p.no_proxy, c.no_proxy);
    }
}

// Only an array under "backtests" in a top-level object is copied, element by element, whatever
// each element's type. An object value, a missing key or a top-level array all give an empty
// result.
TEST(ExtractBacktests, CopiesTheArrayOrNothing) {
    EXPECT_EQ(extract_backtests(Json::parse(R"({"backtests":[{"id":1},2,"x"]})")).size(), 3u);
    EXPECT_TRUE(extract_backtests(Json::parse(R"({"backtests":{"id":1}})")).empty());
    EXPECT_TRUE(extract_backtests(Json::parse(R"({"status":0})")).empty());
    EXPECT_TRUE(extract_backtests(Json::parse(R"([{"backtests":[1]}])")).empty());
    EXPECT_EQ(extract_backtests(Json::parse(R"({"backtests":[{"id":9}]})"))[0].dump(), R"({"id":9})");
}

// Each kind has its own prefix; the json_parse and rails_status forms append the body in
// "(body=…)".
TEST(RailsErrorText, RendersEachKind) {
    EXPECT_EQ(RailsError::transport("Could not resolve host: x").message(), "transport: Could not resolve host: x");
    EXPECT_EQ(RailsError::http_status(503, "down").message(), "http status 503: down");
    EXPECT_EQ(RailsError::json_parse("bad", "<html>").message(), "json parse: bad (body=<html>)");
    EXPECT_EQ(RailsError::rails_status("no such user", R"({"status":4})", 4).message(),
              R"(rails status=4: no such user (body={"status":4}))");

    // The brief form drops the body and nothing else.
    EXPECT_EQ(RailsError::transport("Could not resolve host: x").brief(), "transport: Could not resolve host: x");
    // The http_status brief keeps the code but drops the text "down".
    EXPECT_EQ(RailsError::http_status(503, "down").brief(), "http status 503");
    EXPECT_EQ(RailsError::json_parse("bad", "<html>").brief(), "json parse: bad");
    // A negative status is shown with its sign.
    EXPECT_EQ(RailsError::rails_status("no such user", R"({"status":4})", -4).brief(), "rails status=-4: no such user");
}

// The secret is replaced raw and in its percent-encoded form with either case of hex digits: / as
// %2F or %2f, + as %2B or %2b.
TEST(RailsErrorRedact, HidesTheSecretInEitherCaseOfPercentEncoding) {
    auto e = RailsError::http_status(500, "raw sek/ret+1, upper sek%2Fret%2B1, lower sek%2fret%2b1");
    e.redact("sek/ret+1");
    EXPECT_EQ(e.body(), "raw <redacted>, upper <redacted>, lower <redacted>");
}

#include "cli/cmd/share_login.hpp"

#include <gtest/gtest.h>

using namespace qel::cli;

namespace {

ShareLoginArgs link(std::string url) {
    ShareLoginArgs a;
    a.url = std::move(url);
    return a;
}

struct ShareExpected {
    std::string share_code;
    std::string base;
    std::string base_source;
    std::optional<std::string> code_type;
    std::string rails_host;
    std::string ws_host;
    std::string ws_source;
};

struct Case {
    const char* what;
    ShareLoginArgs args;
    ShareExpected want;
};

const std::string kCode32 = "0123456789abcdef0123456789ABCDEF";

}  // namespace

TEST(ShareLink, AcceptedFormsAndDerivedHosts) {
    ShareLoginArgs with_flags = link(
        "https://app.example/#/share_logon?share_code=c0de&server_base_url=https%3A%2F%2Fr.example&ws_host=f%3A1");
    with_flags.server_base_url = "rails.internal:8000/api/";
    with_flags.ws_host = "wss://feed.internal/vl";
    ShareLoginArgs by_code;
    by_code.share_code = " raw code ";
    by_code.server_base_url = "https://r.example:8443/private-api";

    const Case cases[] = {
        {"hash route: decoded base, link feed, code type",
         link("https://app.example/#/share_logon?share_code=abc123&server_base_url=https%3A%2F%2Frails.example%3A8443"
              "%2Fprivate-api%2F&code_type=pending&ws_host=wss%3a%2f%2ffeed.example%2Fvl"),
         {"abc123", "https://rails.example:8443/private-api/", "link", "pending",
          "https://rails.example:8443/private-api", "wss://feed.example/vl", "link"}},
        {"a '%' with one hex digit at the end stays, '+' stays",
         link("https://a/#/?share_code=a+b%2&server_base_url=http%3A%2F%2Fh%3A1%2Fa"),
         {"a+b%2", "http://h:1/a", "link", std::nullopt, "http://h:1/a", "ws://h:1/vl", "derived"}},
        {"no server_base_url: derived from the link's origin; the code is trimmed after decoding",
         link("http://h.example:8080/app/#/share_logon?share_code=%20c0de%09"),
         {"c0de", "http://h.example:8080/private-api", "derived", std::nullopt, "http://h.example:8080/private-api",
          "ws://h.example:8080/vl", "derived"}},
        {"the URL's own query, cut at the fragment", link("https://h/share?share_code=ff&x=1#frag&share_code="),
         {"ff", "https://h/private-api", "derived", std::nullopt, "https://h/private-api", "wss://h/vl", "derived"}},
        {"the fragment's query wins over the URL's own", link("https://h/?share_code=aa#/s?share_code=bb"),
         {"bb", "https://h/private-api", "derived", std::nullopt, "https://h/private-api", "wss://h/vl", "derived"}},
        {"later keys replace earlier ones; blank feed values are skipped; keys are case-sensitive",
         link("https://h/#/?share_code=1&share_code=2&&websocket_url=a:1&ws_base_url=b:2&ws_host=%20&Share_Code=3&"
              "flag&code_type=x&code_type=activated"),
         {"2", "https://h/private-api", "derived", "activated", "https://h/private-api", "b:2", "link"}},
        {"short link on http, 32 digits", link("http://h:8080/private-api/s/" + kCode32),
         {kCode32, "http://h:8080/private-api", "derived", "activated", "http://h:8080/private-api",
          "ws://h:8080/vl", "derived"}},
        {"short link on https, 8 digits, path, query and fragment after the code",
         link("https://h/x/s/deadbeef/more?q=1#f"),
         {"deadbeef", "https://h/private-api", "derived", "activated", "https://h/private-api", "wss://h/vl",
          "derived"}},
        {"flags override the link's base and feed", with_flags,
         {"c0de", "rails.internal:8000/api/", "flag", std::nullopt, "http://rails.internal:8000/api",
          "wss://feed.internal/vl", "flag"}},
        {"share code and base without a link: taken as given", by_code,
         {" raw code ", "https://r.example:8443/private-api", "flag", std::nullopt,
          "https://r.example:8443/private-api", "wss://r.example:8443/vl", "derived"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = read_share_target(c.args);
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(t->share_code, c.want.share_code);
        EXPECT_EQ(t->server_base_url, c.want.base);
        EXPECT_EQ(t->server_base_url_source, c.want.base_source);
        EXPECT_EQ(t->code_type, c.want.code_type);
        EXPECT_EQ(t->rails_host, c.want.rails_host);
        EXPECT_EQ(t->ws_host, c.want.ws_host);
        EXPECT_EQ(t->ws_host_source, c.want.ws_source);
    }
}

TEST(ShareLink, Refusals) {
    const std::string neither =
        "share URL matches neither accepted form — expected the full hash-route link "
        "`…/#/share_logon?share_code=<hex>&server_base_url=…` or the short link `https://<host>/private-api/s/<hex>`";
    const std::string no_base =
        "share URL has no `server_base_url` and none could be derived from its origin — pass --server-base-url";
    const std::string credentials = "share URL carries user credentials (user@host) — refused";
    const std::string control = "share URL carries a control character in a host value — refused";

    ShareLoginArgs nothing;
    ShareLoginArgs code_only;
    code_only.share_code = "abc";

    const std::pair<ShareLoginArgs, std::string> cases[] = {
        {nothing, "provide --url <share-logon URL> or --share-code <code> --server-base-url <url>"},
        {code_only, "--share-code requires --server-base-url"},
        {link("https://h/private-api/s/deadbee"), neither},                        // 7 digits
        {link("https://h/private-api/s/" + std::string(65, 'a')), neither},       // 65 digits
        {link("https://h/private-api/s/deadbeeg"), neither},                      // not hexadecimal
        {link("https://h/private-api/t/deadbeef"), neither},                      // no "/s/"
        {link("https://h/private-api?x=/s/deadbeef"), neither},                   // "/s/" only in the query
        {link("https:///s/deadbeef"), neither},                                   // no host
        {link("ftp://h/s/deadbeef"), neither},
        {link("https://h/#/share_logon?share_code=%20%20&server_base_url=x"), neither},  // blank code
        {link("app://h/#/share_logon?share_code=ab"), no_base},
        // Credentials in the link, its base or its feed value, whichever form and whatever overrides them.
        {link("https://u:p@h/#/share_logon?share_code=ab"), credentials},
        {link("https://u@h/private-api/s/deadbeef"), credentials},
        {link("https://h/#/?share_code=ab&server_base_url=https%3A%2F%2Fu%3Ap%40r.example%2Fapi"), credentials},
        {link("https://h/#/?share_code=ab&ws_host=wss%3A%2F%2Fu%40feed%3A1%2Fvl"), credentials},
        {link("https://h/#/?share_code=ab&websocket_url=u%40feed%3A1"), credentials},
        // Control characters after decoding: ESC, DEL, C1 (NEL), and raw in the link's host.
        {link("https://h/#/?share_code=ab&server_base_url=http%3A%2F%2Fr%1B%5D0%3Bx%07"), control},
        {link("https://h/#/?share_code=ab&ws_host=feed%7F%3A1"), control},
        {link("https://h/#/?share_code=ab&ws_host=feed%C2%85%3A1"), control},
        {link("https://h\x1b[2J/#/?share_code=ab"), control},
    };
    for (const auto& [args, message] : cases) {
        auto t = read_share_target(args);
        ASSERT_FALSE(t.has_value()) << args.url.value_or("(no url)");
        EXPECT_EQ(t.error(), message) << args.url.value_or("(no url)");
    }

    // Overriding flags do not excuse a link that carries credentials.
    ShareLoginArgs overridden = link("https://h/#/?share_code=ab&server_base_url=http%3A%2F%2Fu%40r");
    overridden.server_base_url = "https://r.example";
    EXPECT_EQ(read_share_target(overridden).error(), credentials);

    // An '@' after the host, in any spelling, cannot be told from one that ends a password holding '/'.
    for (const char* url : {"https://h/@team/#/?share_code=ab", "https://h/#/?share_code=ab&server_base_url=https%3A%2F%2Fr%2F%40x"}) {
        EXPECT_EQ(read_share_target(link(url)).error(), credentials) << url;
    }
}

// The hosts a link names are read as the host options are: what is no host is refused before
// anything is dialled, with what stood in the link quoted, its user part hidden.
TEST(ShareLink, HostsTheLinkNamesAreReadAsOptionsAre) {
    const std::string credentials = "share URL carries user credentials (user@host) — refused";
    const std::pair<std::string, std::string> cases[] = {
        // User parts that other readers take apart from the host.
        {"https://h/#/?share_code=ab&server_base_url=http:///u:PW@127.0.0.1:1", credentials},
        {"https://h/#/?share_code=ab&server_base_url=http%3A%2F%2F%2Fu%3APW%40127.0.0.1%3A1", credentials},
        {"https://h/#/?share_code=ab&server_base_url=%2F%2Fu%3APW%40127.0.0.1%3A1", credentials},
        {"https://h/#/?share_code=ab&server_base_url=http%3A%2F%2Fu%3AP%23W%40127.0.0.1%3A1", credentials},
        {"https://h/#/?share_code=ab&server_base_url=http%3A%2F%2Fu%3APW%EF%BC%A0127.0.0.1%3A1", credentials},
        {"https://h/#/?share_code=ab&ws_host=ws%3A%2F%2F%2Fu%3APW%40127.0.0.1%3A1", credentials},
        {"http://u:P/W@127.0.0.1:1/s/deadbeef", credentials},
        {"http://u:P#W@127.0.0.1:1/s/deadbeef", credentials},
        // No user part, but no host either.
        {"https://h/#/?share_code=ab&server_base_url=", "invalid server_base_url '': empty host"},
        {"https://h/#/?share_code=ab&server_base_url=http%3A%2F%2F127.0.0.1%3A99999",
         "invalid server_base_url 'http://127.0.0.1:99999': port '99999' is not from 1 to 65535"},
        {"https://h/#/?share_code=ab&server_base_url=%20http%3A%2F%2F127.0.0.1%3A1",
         "invalid server_base_url ' http://127.0.0.1:1': expected [scheme://][user@]host[:port][/path]"},
        {"https://h/#/?share_code=ab&server_base_url=ftp%3A%2F%2F127.0.0.1",
         "invalid server_base_url 'ftp://127.0.0.1': scheme 'ftp' is not http or https"},
        {"https://h/#/?share_code=ab&ws_host=127.0.0.1%3A1%3A2",
         "invalid ws_host '127.0.0.1:1:2': expected [scheme://][user@]host[:port][/path]"},
        {"http://127.0.0.1:99999/s/deadbeef",
         "invalid server_base_url 'http://127.0.0.1:99999/private-api': port '99999' is not from 1 to 65535"},
    };
    for (const auto& [url, message] : cases) {
        auto t = read_share_target(link(url));
        ASSERT_FALSE(t.has_value()) << url;
        EXPECT_EQ(t.error(), message) << url;
    }
    // A scheme in capitals is read, and stored, in lower case.
    auto upper = read_share_target(link("https://h/#/?share_code=ab&server_base_url=HTTPS%3A%2F%2Fr%3A1%2Fapi"));
    ASSERT_TRUE(upper.has_value()) << upper.error();
    EXPECT_EQ(upper->rails_host, "https://r:1/api");
    EXPECT_EQ(upper->ws_host, "wss://r:1/vl");
}

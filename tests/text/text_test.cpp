// The text module against byte sequences worked out by hand.

#include "text/control_chars.hpp"
#include "text/json_string.hpp"
#include "text/quoted_input.hpp"
#include "text/trim.hpp"
#include "text/host_url.hpp"
#include "text/url_userinfo.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel::text;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

// Every form the readers must refuse, each as its own case.
const std::string kIllFormed[] = {
    "\x80",              // lone continuation byte
    "\xC0\xAF",          // overlong '/'
    "\xC1\xBF",          // overlong U+007F
    "\xE0\x80\xAF",      // overlong '/', three bytes
    "\xE0\x9F\xBF",      // overlong U+07FF
    "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
    "\xED\xA0\x80",      // surrogate U+D800
    "\xED\xBF\xBF",      // surrogate U+DFFF
    "\xF4\x90\x80\x80",  // U+110000
    "\xF5\x80\x80\x80",  // lead byte beyond U+10FFFF
    "\xF8\x88\x80\x80\x80",
    "\xFE",
    "\xFF",
    "\xC3",              // cut two-byte sequence
    "\xE2\x82",          // cut three-byte sequence
    "\xF0\x9F\x98",      // cut four-byte sequence
    "\xC3\x28",          // lead without continuation
    "\xE2\x28\xA1",
};

}  // namespace

TEST(Utf8, ValidityIsStrict) {
    const std::string well_formed[] = {
        "",
        "plain ascii, long enough for the eight-byte path",
        std::string("a\0b", 3),
        "\x7F",
        "\xC2\x80",          // U+0080, the smallest two-byte form
        "\xDF\xBF",          // U+07FF
        "\xE0\xA0\x80",      // U+0800, the smallest three-byte form
        "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
        "\xEE\x80\x80",      // U+E000, just above them
        "\xEF\xBF\xBF",      // U+FFFF
        "\xF0\x90\x80\x80",  // U+10000
        "\xF4\x8F\xBF\xBF",  // U+10FFFF
        "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
    };
    for (const auto& s : well_formed) EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(s);
    for (const auto& s : kIllFormed) {
        EXPECT_FALSE(is_valid_utf8(s)) << testing::PrintToString(s);
        // The same inside a run of ASCII, past the eight-byte path and at its edge.
        EXPECT_FALSE(is_valid_utf8("12345678" + s + "12345678")) << testing::PrintToString(s);
        EXPECT_FALSE(is_valid_utf8("1234567" + s)) << testing::PrintToString(s);
    }
}

TEST(Utf8, DecodeStepReportsTheMaximalIllFormedSubpart) {
    struct Case {
        std::string in;
        char32_t cp;
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\x80", 0xFFFD, 1, false},
        {"\xC0\xAF", 0xFFFD, 1, false},           // C0 never leads
        {"\xE0\x80\xAF", 0xFFFD, 1, false},       // second byte below the overlong bound
        {"\xED\xA0\x80", 0xFFFD, 1, false},       // second byte above the surrogate bound
        {"\xE2\x82", 0xFFFD, 2, false},           // cut: the whole prefix
        {"\xE2\x82x", 0xFFFD, 2, false},
        {"\xF0\x9F\x98" "A", 0xFFFD, 3, false},
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Step step = decode_step(c.in, 0);
        EXPECT_EQ(step.cp, c.cp) << testing::PrintToString(c.in);
        EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.in);
        EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"a\x80z", "a" + fffd + "z"},                   // lone continuation byte
        {"\xE2\x82", fffd},                             // truncated three-byte sequence: one replacement
        {"\xF0\x9F\x98" "A", fffd + "A"},               // truncated four-byte sequence, then ASCII
        {"\xC0\xAF", fffd + fffd},                      // overlong: neither byte starts a valid prefix
        {"\xED\xA0\x80", fffd + fffd + fffd},           // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xFF\xFE", fffd + fffd},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    for (const auto& s : kIllFormed) EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(s))) << testing::PrintToString(s);
}

TEST(Utf8, CodePointsReplaceEachUndecodableByte) {
    struct Case {
        std::string in;
        std::u32string out;
    };
    const Case cases[] = {
        {"a\xC3\xA9", U"a\u00E9"},
        {"\xE2\x82x", U"\uFFFD\uFFFDx"},  // a cut sequence: one U+FFFD per byte, unlike the lossy decoding
        {"\xC0\xAF", U"\uFFFD\uFFFD"},
        {"\xED\xA0\x80!", U"\uFFFD\uFFFD\uFFFD!"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_points(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, EncodingWritesReplacementForNonScalars) {
    struct Case {
        std::u32string in;
        std::string out;
    };
    const Case cases[] = {
        {U"A", "A"},
        {U"\u00E9", "\xC3\xA9"},
        {U"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {U"\uFFFF\U00010000", "\xEF\xBF\xBF\xF0\x90\x80\x80"},
        {U"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u32string{char32_t{0xD800}}, fffd},
        {std::u32string{char32_t{0x110000}}, fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_utf8(c.in), c.out);
}

TEST(Trim, UnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \t\r\n tok en\xC2\xA0\xE3\x80\x80\n", "tok en"},
        {"\xE2\x80\x83 x\xE2\x80\xA8", "x"},                 // em space, line separator
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},            // U+200B is not white space
        {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},      // U+1680, U+202F, U+205F
        {"x\xA0", "x\xA0"},                                  // a stray byte is not NBSP
        {"\x85", "\x85"},                                    // a lone continuation byte is no NEL
        {"x\xC2", "x\xC2"},                                  // a cut sequence stays
        {" \xC2\x85 ", ""},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Trim, AsciiSpace) {
    EXPECT_EQ(trim_ascii_space(" \t\v\f\r\nx y\n"), "x y");
    EXPECT_EQ(trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x");  // NBSP is not ASCII space
    EXPECT_EQ(trim_ascii_space(""), "");
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\v\f\r\n"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xC2\xA0"));
}

TEST(ControlChars, FirstControlChar) {
    EXPECT_EQ(first_control_char("plain é text"), std::nullopt);
    EXPECT_EQ(first_control_char("a\tb"), U'\t');
    EXPECT_EQ(first_control_char("a\x7f"), U'\x7f');
    EXPECT_EQ(first_control_char("a\xC2\x9B" "31m"), U'\x9b');  // C1 CSI
    EXPECT_EQ(first_control_char("a\x85"), U'\x85');             // undecodable byte read as Latin-1
    EXPECT_EQ(first_control_char("\xC2\xA0"), std::nullopt);     // NBSP is no control
}

TEST(ControlChars, EscapeLeavesNoSequenceATerminalWouldAct) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text, é and 日", "plain text, é and 日"},
        {"\x1b[2J\x1b]0;owned\x07", "\\u{1b}[2J\\u{1b}]0;owned\\u{7}"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0!", 5), "nul\\0!"},
        {"del\x7f", "del\\u{7f}"},
        {"csi \xC2\x9B" "31m", "csi \\u{9b}31m"},       // U+009B, the one-character CSI
        {"lone \x9B byte", "lone \xEF\xBF\xBD byte"},  // invalid UTF-8 becomes U+FFFD
        {"\xC2\xA0nbsp stays", "\xC2\xA0nbsp stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

TEST(ControlChars, EscapeInLinesKeepsLineBreaksAndTabsOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a\tb\nc\n", "a\tb\nc\n"},
        {"crlf\r\n", "crlf\\r\n"},
        {"\x1b]0;owned\x07 \b\v\f", "\\u{1b}]0;owned\\u{7} \\u{8}\\u{b}\\u{c}"},
        {"csi \xC2\x9B" "31m\n", "csi \\u{9b}31m\n"},
        {"lone \x9B byte", "lone \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_chars_in_lines(c.in), c.out) << c.in;
}

TEST(ControlChars, QuotedEscapesQuotesAndBackslashesToo) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {R"({"error":"x"})", R"("{\"error\":\"x\"}")"},
        {"a\\b\n\t", R"("a\\b\n\t")"},
        {"\x1b[31m\xC2\x9B", R"("\u{1b}[31m\u{9b}")"},
        {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 " + fffd + "\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_escaped(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(ControlChars, BlankingReplacesEachControlByOneBlank) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ok é", "ok é"},
        {"a\x1b[2Jb\nc\x7f\xc2\x85", "a [2Jb c  "},
        {"\t\r\xC2\x9B", "   "},
        {"x\xE2\x82y", "x" + fffd + fffd + "y"},  // one U+FFFD per undecodable byte
        {"\xED\xA0\x80", fffd + fffd + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(blank_control_chars(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(JsonString, ThreeContractsForIllFormedText) {
    // The escapes are the same for all three; only ill-formed text sets them apart.
    struct Case {
        std::string in;
        std::string as_is;
        std::string lossy;
    };
    const Case cases[] = {
        {std::string("a\x01\t\"\\/\xE2\x82\xAC", 9), "\"a\\u0001\\t\\\"\\\\/\xE2\x82\xAC\"",
         "\"a\\u0001\\t\\\"\\\\/\xE2\x82\xAC\""},
        {"\b\f\n\r\x1f\x7f\xC2\x85", "\"\\b\\f\\n\\r\\u001f\x7f\xC2\x85\"", "\"\\b\\f\\n\\r\\u001f\x7f\xC2\x85\""},
        {std::string("\0", 1), "\"\\u0000\"", "\"\\u0000\""},
        {"", "\"\"", "\"\""},
        {"bad\xFF", "\"bad\xFF\"", "\"bad" + fffd + "\""},
        // A cut sequence is one replacement; an overlong lead and its continuation byte are two.
        {"\xE2\x82x\xC0\x80", "\"\xE2\x82x\xC0\x80\"", "\"" + fffd + "x" + fffd + fffd + "\""},
        {"\xED\xA0\x80", "\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},
    };
    for (const auto& c : cases) {
        std::string buf(json_string_room(c.in), '\0');
        buf.resize(static_cast<std::size_t>(put_json_string(buf.data(), c.in) - buf.data()));
        EXPECT_EQ(buf, c.as_is) << testing::PrintToString(c.in);

        std::string as_is = "|";
        append_json_string_as_is(as_is, c.in);
        EXPECT_EQ(as_is, "|" + c.as_is);

        std::string lossy = "|";
        append_json_string_lossy(lossy, c.in);
        EXPECT_EQ(lossy, "|" + c.lossy) << testing::PrintToString(c.in);

        std::string checked = "|";
        const bool valid = is_valid_utf8(c.in);
        EXPECT_EQ(append_json_string_if_valid(checked, c.in), valid);
        EXPECT_EQ(checked, valid ? "|" + c.as_is : "|") << testing::PrintToString(c.in);
    }
}

TEST(JsonString, RoomCoversTheWorstCase) {
    const std::string controls(100, '\x01');
    std::string buf(json_string_room(controls), '\0');
    EXPECT_EQ(static_cast<std::size_t>(put_json_string(buf.data(), controls) - buf.data()), buf.size());
}

TEST(QuotedInput, CutAfterTwoHundredCharactersNeverInsideOne) {
    EXPECT_EQ(cut_quoted_input(""), "");
    EXPECT_EQ(cut_quoted_input(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(cut_quoted_input(std::string(201, 'a')), std::string(200, 'a') + "…");
    // Characters, not bytes: 200 two-byte characters stay whole.
    std::string accents;
    for (int i = 0; i < 201; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(cut_quoted_input(accents), accents.substr(0, 400) + "…");
    EXPECT_EQ(cut_quoted_input("abcdef", 3), "abc…");

    // A message: each long word cut, then the whole.
    const std::string word(300, 'w');
    EXPECT_EQ(cut_quoted_message("not expected: " + word + " --x"), "not expected: " + std::string(200, 'w') + "… --x");
    std::string many;
    for (int i = 0; i < 300; ++i) many += "ab ";
    const std::string cut = cut_quoted_message("not expected: " + many);
    EXPECT_EQ(cut, ("not expected: " + many).substr(0, 400) + "…");
}

// The user part is the one the host reader finds. Where it cannot read the text, or an '@' in any
// spelling follows that user part, all up to the last '@' is hidden: a password holding '/', '?' or
// '#' would otherwise show.
TEST(UrlUserinfo, MaskedAsStarsWhereverItStands) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:pw@127.0.0.1:1/api", "http://***@127.0.0.1:1/api"},
        {"u:pw@127.0.0.1:1", "***@127.0.0.1:1"},
        {"http://u%3Apw@h:1", "http://***@h:1"},
        {"http://u:pw@", "http://***@"},
        {"u:pw@127.0.0.1:1/x://y", "***@127.0.0.1:1/x://y"},  // no scheme: "://" stands in the path
        {"u:pw@127.0.0.1://x", "***@127.0.0.1://x"},
        {"svn+ssh://u:pw@h:1", "svn+ssh://***@h:1"},
        {"ws://u:pw@h:99999/", "ws://***@h:99999/"},  // read, though no port
        {"http://@h:1", "http://@h:1"},               // no user part to hide
        {"127.0.0.1:1", "127.0.0.1:1"},
        {"http://h:1/p?q#f", "http://h:1/p?q#f"},
        {"", ""},
        // Spellings read apart by other readers.
        {"http:///u:PW@127.0.0.1:1", "http://***@127.0.0.1:1"},
        {"//u:PW@127.0.0.1:1", "***@127.0.0.1:1"},
        {" http://u:PW@127.0.0.1:1", "***@127.0.0.1:1"},
        {"http:/u:PW@127.0.0.1:1", "***@127.0.0.1:1"},  // "http:" is a host here,
        {"http://u:P/W@127.0.0.1:1", "http://***@127.0.0.1:1"},
        {"http://u:1/W@127.0.0.1:1", "http://***@127.0.0.1:1"},
        {"http://u:P#W@127.0.0.1:1", "http://***@127.0.0.1:1"},
        {"http://u:1?W@127.0.0.1:1", "http://***@127.0.0.1:1"},
        {"http://u:PW\xEF\xBC\xA0" "127.0.0.1:1", "http://***\xEF\xBC\xA0" "127.0.0.1:1"},  // U+FF20
        {"http://u:PW\xEF\xB9\xAB" "127.0.0.1:1", "http://***\xEF\xB9\xAB" "127.0.0.1:1"},  // U+FE6B
        {"http://u%3APW%40127.0.0.1:1", "http://***%40127.0.0.1:1"},
        {"ws://a@b:c@[::1]:1/", "ws://***@[::1]:1/"},
        {"http://127.0.0.1:1/a:b@c", "http://***@c"},
        {"127.0.0.1:1?x@y", "***@y"},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(mask_url_userinfo(url), shown) << url;
    EXPECT_EQ(strip_url_userinfo("u:pw@h:1/vl"), "h:1/vl");
    EXPECT_EQ(strip_url_userinfo("ws://u:pw@h:1/vl"), "ws://h:1/vl");
    EXPECT_EQ(strip_url_userinfo("u:P/W@h:1"), "h:1");
    EXPECT_EQ(strip_url_userinfo("ws://u:P/W@h:1"), "ws://h:1");
    EXPECT_EQ(strip_url_userinfo("h:1"), "h:1");
}

// What the host reader makes of a URL: the host and port dialled, or why it is none.
TEST(HostUrl, ReadsOneHostOrSaysWhyNot) {
    using Kind = HostUrlFault::Kind;
    struct Row {
        const char* url;
        const char* host;  // empty: refused
        int port;          // -1: none written
        const char* path;
        const char* fault;
    };
    const Row rows[] = {
        {"http://h", "h", -1, "", ""},
        {"http://h:8000/private-api", "h", 8000, "/private-api", ""},
        {"https://u:pw@h", "h", -1, "", ""},
        {"ws://h:1/", "h", 1, "/", ""},
        {"ws://[::1]:3101/vl", "[::1]", 3101, "/vl", ""},
        {"http://127.0.0.1:065535", "127.0.0.1", 65535, "", ""},
        {"http://", "", 0, "", "empty host"},
        {"http://u:PW@", "", 0, "", "empty host"},
        {"http://u:PW@:1/x", "", 0, "", "empty host"},
        {"http://h:", "", 0, "", "empty port"},
        {"ws://127.0.0.1:99999", "", 0, "", "port '99999' is not from 1 to 65535"},
        {"ws://127.0.0.1:0", "", 0, "", "port '0' is not from 1 to 65535"},
        {"ws://127.0.0.1:1:2", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http:///u:PW@127.0.0.1:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://http:/u:PW@127.0.0.1:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://u:1/W@127.0.0.1:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://u:1#W@127.0.0.1:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://h:1/p?q", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://h%41:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://h!:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http://[v1.x]:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"http:// h", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},
        {"h:1", "", 0, "", "expected [scheme://][user@]host[:port][/path]"},  // no scheme written
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const auto read = read_host_url(row.url);
        if (*row.fault != '\0') {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), row.fault);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->host, row.host);
        EXPECT_EQ(read->port ? int{*read->port} : -1, row.port);
        EXPECT_EQ(read->path, row.path);
    }
    // A request URL may carry a query; its host is read all the same.
    const auto request = read_url_authority("http://h:1/api?page=2");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->host, "h");
    EXPECT_TRUE(request->has_query);
    EXPECT_EQ(read_url_authority("http:///u:PW@h:1/api?x").error().kind(), Kind::EmptyHost);
    EXPECT_EQ(written_scheme("HTTPS://h"), "HTTPS");
    EXPECT_EQ(written_scheme("u:PW@h://x"), std::nullopt);
    EXPECT_EQ(written_scheme(" http://h"), std::nullopt);
}

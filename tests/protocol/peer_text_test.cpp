// Peer text quoted in errors: cut and secrets hidden.

#include "protocol/peer_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel::protocol;

TEST(CutPeerText, KeepsShortTextAndCutsLongTextAtACharacterBoundary) {
    const std::string kib(1024, 'a');
    EXPECT_EQ(cut_peer_text(""), "");
    EXPECT_EQ(cut_peer_text(kib), kib);
    EXPECT_EQ(cut_peer_text(kib + "b"), kib + "\u2026 (1025 bytes)");
    // "é" is two bytes: one that would straddle the limit goes whole.
    const std::string straddling = std::string(1023, 'a') + "\xC3\xA9" + "z";
    EXPECT_EQ(cut_peer_text(straddling), std::string(1023, 'a') + "\u2026 (1026 bytes)");
    EXPECT_EQ(cut_peer_text("abcdef", 3), "abc\u2026 (6 bytes)");
}

TEST(RedactSecretMembers, HidesEverySecretValueEvenInBrokenJson) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"({"status":0,"token":"s3cr3t","user_id":1})", R"({"status":0,"token":"<redacted>","user_id":1})"},
        {R"({"data":{"token" : "a\"b","x":[{"token":12}]}})",
         R"({"data":{"token" : "<redacted>","x":[{"token":"<redacted>"}]}})"},
        {R"({"token":{"v":"}"},"n":1})", R"({"token":"<redacted>","n":1})"},
        {R"({"status":0,"token":"fresh-token,)", R"({"status":0,"token":"<redacted>")"},  // cut inside the value
        {R"({"token":[1,2)", R"({"token":"<redacted>")"},
        {R"({"token":)", R"({"token":)"},
        {R"({"kind":"token","token_id":"t","Access_Token":"x","db_password":"p","client_secret":"s","n":"password"})",
         R"({"kind":"token","token_id":"<redacted>","Access_Token":"<redacted>","db_password":"<redacted>",)"
         R"("client_secret":"<redacted>","n":"password"})"},
        // A name written with escapes is read as the name it spells.
        {R"({"\u0074oken":"t","to\u006Ben":"u","tok\"en":"v"})",
         R"({"\u0074oken":"<redacted>","to\u006Ben":"<redacted>","tok\"en":"v"})"},
        {R"(["token", "token":"v"])", R"(["token", "token":"<redacted>"])"},
        {"no json at all", "no json at all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secret_members(c.in), c.out) << c.in;
        // A text of our own gives the same, kept as it is when there is nothing to hide.
        EXPECT_EQ(redact_secret_members(std::string(c.in)), c.out) << c.in;
    }
}

TEST(RedactSecret, ReplacesEveryOccurrenceOfALongEnoughSecret) {
    const struct {
        std::string text;
        std::string secret;
        std::string redacted;
    } cases[] = {
        {"token=abcdefgh&again=abcdefgh", "abcdefgh", "token=<redacted>&again=<redacted>"},
        {"abcdefghabcdefgh", "abcdefgh", "<redacted><redacted>"},
        {"abcdefgh", "abcdefgh", "<redacted>"},
        {"no secret here", "abcdefgh", "no secret here"},
        // Occurrences are taken from the left and do not overlap.
        {"aaaaaaaaa", "aaaaaaaa", "<redacted>a"},
        {"<redacted>", "<redacted>", "<redacted>"},
        {"a tiny key", "key", "a tiny key"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        redact_secret(text, c.secret);
        EXPECT_EQ(text, c.redacted) << c.text;
    }
    // A body that echoes the secret a million times is redacted in one pass.
    std::string echoed;
    std::string expected;
    for (int i = 0; i < 1'000'000; ++i) {
        echoed += "secret-1,";
        expected += "<redacted>,";
    }
    redact_secret(echoed, "secret-1");
    EXPECT_TRUE(echoed == expected);
}

TEST(WithoutJsonExcerpt, DropsOnlyTheReportedExcerpt) {
    EXPECT_EQ(without_json_excerpt("parse error at line 1, column 9: syntax error - invalid string; last read: "
                                   "'\"secret'; expected value",
                                   "\"secret"),
              "parse error at line 1, column 9: syntax error - invalid string; expected value");
    EXPECT_EQ(without_json_excerpt("unexpected end of input", "x"), "unexpected end of input");
}

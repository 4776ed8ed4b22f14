#include "text/control_chars.hpp"
#include "text/trim.hpp"

#include <gtest/gtest.h>

using namespace qel::text;

TEST(Utf8Text, TrimAndControlCharacters) {
    EXPECT_EQ(trim_white_space(" \t\r\n tok en\xC2\xA0\xE3\x80\x80\n"), "tok en");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not white space
    EXPECT_EQ(trim_white_space("x\xA0"), "x\xA0");                        // a stray byte is not NBSP
    EXPECT_EQ(trim_white_space("   "), "");

    EXPECT_EQ(first_control_char("plain é text"), std::nullopt);
    EXPECT_EQ(first_control_char("a\tb"), U'\t');
    EXPECT_EQ(first_control_char("a\x7f"), U'\x7f');
    EXPECT_EQ(first_control_char("a\xC2\x9B" "31m"), U'\x9b');  // C1 CSI
    EXPECT_EQ(first_control_char("a\x85"), U'\x85');             // undecodable byte read as Latin-1
}

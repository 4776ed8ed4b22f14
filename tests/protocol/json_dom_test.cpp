// JSON text into ordered_json: members in the order received, a repeated key merged where the
// library's own parse puts it (first place, last value), and the reader's messages for text that
// does not parse.

#include "protocol/json_dom.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

using namespace qel::protocol;

namespace {

std::string dumped(std::string_view text) {
    auto parsed = parse_json_dom(text);
    return parsed ? parsed->dump() : "error: " + parsed.error();
}

}  // namespace

TEST(ParseJsonDom, KeepsMemberOrderAndMergesRepeatedKeysAsTheLibraryDoes) {
    const struct {
        const char* text;
        const char* dump;
    } cases[] = {
        {R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3})"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {R"({"":1,"x":0,"":2})", R"({"":2,"x":0})"},
        // A repeat that brings a container, or replaces one.
        {R"({"a":{"x":1},"b":[],"a":[2,{"y":null}]})", R"({"a":[2,{"y":null}],"b":[]})"},
        {R"({"a":[1],"a":"t"})", R"({"a":"t"})"},
        // Repeats inside repeats: only the last object of the key is kept, merged in itself.
        {R"({"o":{"k":1,"k":2},"o":{"k":3,"j":4,"k":5}})", R"({"o":{"k":5,"j":4}})"},
        {R"([{"a":1,"a":2},{"a":3},{}])", R"([{"a":2},{"a":3},{}])"},
        // Keys alike up to an escape or a prefix are different keys.
        {R"({"a":1,"a\u0000":2,"ab":3,"\u0061":4})", R"({"a":4,"a\u0000":2,"ab":3})"},
        {R"({"é":1,"\u00e9":2})", R"({"é":2})"},
        {R"({"a":{},"b":[[]],"c":[{}]})", R"({"a":{},"b":[[]],"c":[{}]})"},
        {" \n 42 \t", "42"},
        {R"([-7,18446744073709551615,1.5e3,true,false,null,"x\ty"])",
         R"([-7,18446744073709551615,1500.0,true,false,null,"x\ty"])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumped(c.text), c.dump) << c.text;
        EXPECT_EQ(dumped(c.text), Json::parse(c.text).dump()) << c.text;
    }
    // Numbers keep the kind the reader gave them.
    const Json numbers = *parse_json_dom("[1,-1,1.0]");
    EXPECT_TRUE(numbers[0].is_number_unsigned());
    EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
    EXPECT_TRUE(numbers[2].is_number_float());
}

// Past a handful of members the repeats are found another way; the result is the same.
TEST(ParseJsonDom, LargeObjectsKeepTheirOrderAndMergeRepeats) {
    std::string text = "{";
    for (int i = 0; i < 1000; ++i) text += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
    text += R"(,"k500":"again","k0":"first again","k999":{"last":true},"k500":"final"})";
    auto parsed = parse_json_dom(text);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1000u);
    int i = 0;
    for (const auto& [key, value] : parsed->items()) {
        ASSERT_EQ(key, fmt::format("k{}", i)) << i;
        ++i;
    }
    EXPECT_EQ((*parsed)["k0"], "first again");
    EXPECT_EQ((*parsed)["k1"], 1);
    EXPECT_EQ((*parsed)["k500"], "final");
    EXPECT_EQ((*parsed)["k999"].dump(), R"({"last":true})");
    EXPECT_EQ(parsed->dump(), Json::parse(text).dump());

    // Every key three times over, rounds interleaved; and one key many times.
    std::string rounds = "{";
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 300; ++k) {
            rounds += fmt::format(R"({}"r{}":[{},{}])", round + k ? "," : "", (k * 7) % 300, round, k);
        }
    }
    rounds += "}";
    const Json merged = *parse_json_dom(rounds);
    EXPECT_EQ(merged.size(), 300u);
    EXPECT_EQ(merged.begin().key(), "r0");
    EXPECT_EQ(merged["r7"].dump(), "[2,1]");
    EXPECT_EQ(merged.dump(), Json::parse(rounds).dump());
    std::string same = "{";
    for (int k = 0; k < 500; ++k) same += fmt::format(R"({}"s":{})", k ? "," : "", k);
    EXPECT_EQ(dumped(same + "}"), R"({"s":499})");
}

// The shape of a hostile reply: an object of many distinct keys, then one repeat.
TEST(ParseJsonDom, ManyDistinctKeysStayInTheOrderReceived) {
    constexpr int kKeys = 200000;
    std::string text = R"({"status":0)";
    for (int i = 0; i < kKeys; ++i) text += fmt::format(R"(,"k{:07}":{})", (i * 7919) % kKeys, i);
    text += R"(,"status":1})";
    auto parsed = parse_json_dom(text);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), kKeys + 1u);
    auto it = parsed->begin();
    EXPECT_EQ(it.key(), "status");
    EXPECT_EQ(it.value(), 1);
    for (int i = 0; i < kKeys; ++i) {
        ++it;
        ASSERT_EQ(it.key(), fmt::format("k{:07}", (i * 7919) % kKeys)) << i;
        ASSERT_EQ(it.value(), i);
    }
}

// The reader's own messages, without its excerpt of the input (which may hold part of a secret).
TEST(ParseJsonDom, RefusesWhatDoesNotParseWithTheReadersMessage) {
    const std::string at = "[json.exception.parse_error.101] parse error at ";
    std::string many = "{";
    for (int i = 0; i < 100; ++i) many += fmt::format(R"("k{}":{},)", i, i);
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", at + "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {R"({"a":1)", at + "line 1, column 7: syntax error while parsing object - unexpected end of input; expected '}'"},
        {R"({"a":1,"a":})", at + "line 1, column 12: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {R"({"a" 1})", at + "line 1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
        {R"({"a":1} x)", at + "line 1, column 9: syntax error while parsing value - invalid literal; expected end of input"},
        {R"({"token":"abc)", at + "line 1, column 14: syntax error while parsing value - invalid string: missing closing quote"},
        {"{\n\"a\":1,\n\"b\":tru}", at + "line 3, column 8: syntax error while parsing value - invalid literal"},
        {many + "}", at + "line 1, column 882: syntax error while parsing object key - unexpected '}'; expected string literal"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_dom(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

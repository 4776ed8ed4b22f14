/*
 * Checks the readers that turn JSON text into reference-data values: trade periods, margin and
 * commission rates, string maps, revision maps, suspension days, and string or integer arrays.
 * Each reader returns a UniverseResult, so a test either dereferences the value or reads the error
 * message. Every error message starts with "json field parse failed: " and the reader's name.
 * Blank input gives the reader's empty value, and so does a top-level value of the wrong JSON
 * kind. Members of the wrong kind inside an accepted value are skipped rather than failing the
 * text.
 */
#include "refdata/json_text.hpp"

#include <gtest/gtest.h>

using namespace qel::refdata;
using qel::tradetime::TradingSession;

namespace {

// Returns "(parsed)" on success, so comparing the result with an expected message fails and shows
// that the text was accepted.
template <class T>
std::string error_of(const UniverseResult<T>& r) {
    return r ? "(parsed)" : r.error().message();
}

// Builds exactly depth levels of empty arrays; for example, nested(2) is "[[]]". This lets a test
// place nesting right at the limit or one past it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonTextTest, EmptyBlankAndSyntaxErrorsOfEveryParser) {
    // A text of Unicode spaces only (NBSP, ideographic space, tab) is empty.
    const std::string blank = "\t \xC2\xA0\xE3\x80\x80\n";
    // Every reader maps blank or empty text to its empty value instead of a syntax error, and
    // margin and commission give default-constructed rates.
    EXPECT_TRUE(parse_trade_period(blank)->empty());
    EXPECT_EQ(*parse_margin(blank), MarginRate{});
    EXPECT_EQ(*parse_commission(""), CommissionRate{});
    EXPECT_TRUE(parse_string_map(" ")->empty());
    EXPECT_TRUE(parse_revs("")->empty());
    EXPECT_TRUE(parse_suspend_days("")->empty());
    EXPECT_TRUE(parse_string_array("")->empty());
    EXPECT_TRUE(parse_int_array("")->empty());

    struct Case {
        UniverseResult<bool> result;
        const char* prefix;
    };
    // Collapses each reader's own result type to bool while keeping the error, so results of
    // different types can share one array.
    auto as_bool = [](const auto& r) -> UniverseResult<bool> {
        if (!r) return std::unexpected(r.error());
        return true;
    };
    // Each text is malformed in a different way: an unclosed object, a bare word, two top-level
    // values, single quotes, a trailing comma, a mismatched bracket, a byte that is not valid
    // UTF-8, and a number too large for a double.
    const Case cases[] = {
        {as_bool(parse_trade_period("{")), "json field parse failed: trade_period: "},
        {as_bool(parse_margin("x")), "json field parse failed: margin: "},
        {as_bool(parse_commission("{} {}")), "json field parse failed: commission: "},
        {as_bool(parse_string_map("{'a':1}")), "json field parse failed: string-map: "},
        {as_bool(parse_revs("[1,]")), "json field parse failed: revs: "},
        {as_bool(parse_suspend_days("{\"days\":[1}")), "json field parse failed: suspend: "},
        {as_bool(parse_string_array("\"\xFF\"")), "json field parse failed: string-array: "},
        {as_bool(parse_int_array("1e999")), "json field parse failed: int-array: "},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.prefix;
        EXPECT_EQ(c.result.error().kind(), UniverseError::Kind::JsonField);
        std::string message = c.result.error().message();
        EXPECT_TRUE(message.starts_with(c.prefix)) << message;
        EXPECT_GT(message.size(), std::string_view(c.prefix).size()) << "the reader's message follows the prefix";
        // The detail must not carry the "[json.exception" tag that the underlying reader puts on
        // its exceptions; only the prefix and the reader's own text appear.
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    }
}

TEST(JsonTextTest, NestingBeyondTheLimitFailsTheText) {
    EXPECT_TRUE(parse_int_array(nested(kMaxJsonTextDepth))) << "512 levels are read";
    // The limit is inclusive: kMaxJsonTextDepth levels pass, and one level more fails with the
    // depth named in the message.
    auto deep = parse_int_array(nested(kMaxJsonTextDepth + 1));
    EXPECT_EQ(error_of(deep), "json field parse failed: int-array: nesting deeper than 512 levels");
    // Far deeper than any stack could recurse: refused before anything is built.
    EXPECT_EQ(error_of(parse_string_map(std::string(1'000'000, '['))),
              "json field parse failed: string-map: nesting deeper than 512 levels");
    // Within the limit, a deep member still renders as compact text.
    auto map = parse_string_map("{\"a\":" + nested(500) + "}");
    ASSERT_TRUE(map) << error_of(map);
    EXPECT_EQ(map->at("a"), nested(500));
}

TEST(JsonTextTest, Margins) {
    // Algorithm 2 is ByMarketValue and short_type 1 is ByVolume. Members that are not given keep
    // their defaults, which are type ByMoney and rate 0.0.
    EXPECT_EQ(*parse_margin(R"({"algorithm":2,"short_type":1,"short_rate":0.1})"),
              (MarginRate{MarginAlgorithm::ByMarketValue, RateType::ByVolume, 0.1, RateType::ByMoney, 0.0}));
    // The string "2" and the float 2.0 are both ignored, so algorithm stays ByCost and long_type
    // stays ByMoney. The integer 5 is accepted as the rate 5.0.
    EXPECT_EQ(*parse_margin(R"({"algorithm":"2","long_type":2.0,"long_rate":5})"),
              (MarginRate{MarginAlgorithm::ByCost, RateType::ByMoney, 0.0, RateType::ByMoney, 5.0}));
    // A top-level value that is not an object gives the default rates.
    EXPECT_EQ(*parse_margin(R"([1,2,3])"), MarginRate{});
    // Truncated to 32 bits before the range check: 2^32 + 1 is 1.
    EXPECT_EQ(parse_margin(R"({"algorithm":4294967297})")->algorithm, MarginAlgorithm::ByPreSettlement);
    // A repeated member: the later one counts.
    EXPECT_EQ(parse_margin(R"({"algorithm":1,"algorithm":2})")->algorithm, MarginAlgorithm::ByMarketValue);
    EXPECT_EQ(error_of(parse_margin(R"({"algorithm":3})")), "unknown enum value: 3");
    // Codes are checked against the known enum values, and a failing code appears in the message.
    // Reading follows field order, not text order: short_type is read before long_type, so the
    // next case reports 9 although 7 comes first.
    EXPECT_EQ(error_of(parse_margin(R"({"algorithm":-1})")), "unknown enum value: -1");
    // The first bad code in reading order is reported.
    EXPECT_EQ(error_of(parse_margin(R"({"long_type":7,"short_type":9})")), "unknown enum value: 9");
}

TEST(JsonTextTest, Commissions) {
    // Only JSON numbers count: the string "2", true and null leave their rates at 0.0. A negative
    // rate is kept, and 18446744073709551615, the largest 64-bit unsigned value, is taken as a
    // double.
    auto c = parse_commission(
        R"({"open_rate_by_volume":1,"open_rate_by_money":"2","close_rate_by_volume":0.5,"close_rate_by_money":-1e-3,)"
        R"("today_close_rate_by_volume":true,"today_close_rate_by_money":18446744073709551615,"order_rate_by_volume":null,)"
        R"("order_rate_by_money":2.5})");
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(*c, (CommissionRate{1.0, 0.0, 0.5, -1e-3, 0.0, 18446744073709551615.0, 0.0, 2.5}));
    // A top-level string gives the default rates.
    EXPECT_EQ(*parse_commission("\"x\""), CommissionRate{});
}

TEST(JsonTextTest, TradePeriods) {
    // Members whose value is not an array, such as "after_holiday", are left out, so only
    // "trading_period" remains in the map.
    auto two = parse_trade_period(R"({"trading_period":[[900,1130],[1330,1500]],"after_holiday":"x"})");
    ASSERT_TRUE(two) << error_of(two);
    EXPECT_EQ(*two, (TradePeriodMap{{"trading_period", {{900, 1130}, {1330, 1500}}}}));
    // A top-level array is not a policy map and yields an empty map.
    EXPECT_TRUE(parse_trade_period(R"([[900,1130]])")->empty());
    // Negative times are kept, and an end is not checked against its start. 4294968196 is 2^32 +
    // 900 and is cut to 900. An empty list stays as an entry with no sessions.
    EXPECT_EQ(*parse_trade_period(R"({"night":[[-300,230],[4294968196,0]],"empty":[]})"),
              (TradePeriodMap{{"empty", {}}, {"night", {{-300, 230}, {900, 0}}}}));
    // A repeated policy keeps the later list; every occurrence is still checked.
    EXPECT_EQ(*parse_trade_period(R"({"p":[[1,2]],"p":[[3,4]]})"), (TradePeriodMap{{"p", {{3, 4}}}}));

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"p":[[900]]})", "json field parse failed: trade_period[p]: expected [start,end], got len 1"},
        {R"({"p":[[900,1130,1]]})", "json field parse failed: trade_period[p]: expected [start,end], got len 3"},
        {R"({"p":[[900,"1130"]]})", "json field parse failed: trade_period[p]: end not int"},
        {R"({"p":[[930.0,1130]]})", "json field parse failed: trade_period[p]: start not int"},
        {R"({"p":[[9223372036854775808,1]]})", "json field parse failed: trade_period[p]: start not int"},
        {R"({"p":[900,1130]})", "json field parse failed: trade_period[p]: pair not array"},
        {R"({"p":[[1,2]],"p":[[3]]})", "json field parse failed: trade_period[p]: expected [start,end], got len 1"},
        {R"({"p":[[3]],"p":[[1,2]]})", "json field parse failed: trade_period[p]: expected [start,end], got len 1"},
    };
    // The cases check, in turn: the pair length, that each bound is an integer, and that each item
    // is itself an array. A start of 2^63, past the signed 64-bit range, counts as not int. A bad
    // repeated policy fails in either order because every occurrence is checked, not only the one
    // that is kept.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_trade_period(c.text)), c.error) << c.text;
}

TEST(JsonTextTest, StringMapsKeepDocumentOrderInCompactText) {
    auto m = parse_string_map(
        R"( {"a":"x","b":5,"c":{"d":true,"d":false,"z":null},"e":[1.50,-0,"q\"\u0001"],"f":1E3,"a":"y"} )");
    ASSERT_TRUE(m) << error_of(m);
    EXPECT_EQ(*m, (TextMap{{"a", "y"},
                           {"b", "5"},
                           {"c", R"({"d":true,"d":false,"z":null})"},
                           {"e", R"([1.50,0,"q\"\u0001"])"},
                           {"f", "1E3"}}));
    // A top-level value that is not an object gives an empty map.
    EXPECT_TRUE(parse_string_map("[1]")->empty());
}

TEST(JsonTextTest, RevsSuspensionsAndArrays) {
    // Only integer members are kept. The string "4", the float 2.5 and 2^63 are dropped, while a
    // negative value stays.
    EXPECT_EQ(*parse_revs(R"({"a":3,"b":"4","c":2.5,"d":-2,"e":9223372036854775808})"), (RevMap{{"a", 3}, {"d", -2}}));
    // Non-integer items of "days" are skipped. The key match is case-sensitive, and a top-level
    // array or a non-array "days" yields no days.
    EXPECT_EQ(*parse_suspend_days(R"({"days":[1,"x",2]})"), (std::vector<std::int32_t>{1, 2}));
    EXPECT_TRUE(parse_suspend_days(R"([20240101,20240102])")->empty());
    EXPECT_TRUE(parse_suspend_days(R"({"Days":[1]})")->empty());
    EXPECT_TRUE(parse_suspend_days(R"({"days":5})")->empty());
    // A lone string becomes a one-item list, while a bare number yields an empty list.
    EXPECT_EQ(*parse_string_array(R"("one")"), (std::vector<std::string>{"one"}));
    // Non-string items are written as compact JSON text.
    EXPECT_EQ(*parse_string_array(R"([1,"a",{"k":[]}])"), (std::vector<std::string>{"1", "a", R"({"k":[]})"}));
    EXPECT_TRUE(parse_string_array("5")->empty());
    // Integers are cut to 32 bits, so 2^32 + 1 becomes 1. The string "2" and the float 3.0 are
    // skipped, and a non-array value yields an empty list.
    EXPECT_EQ(*parse_int_array(R"([4294967297,"2",3.0,-7])"), (std::vector<std::int32_t>{1, -7}));
    EXPECT_TRUE(parse_int_array(R"({"a":1})")->empty());
}


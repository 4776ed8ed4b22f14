// The memory a JSON text will take once parsed, estimated from the text before parsing, against the
// same measure of what the parser actually built; and parse_json_bounded refusing by it.

#include "protocol/json_footprint.hpp"
#include "protocol/rails.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

using namespace qel::protocol;

namespace {

std::string repeated(std::string_view item, std::size_t n, std::string_view open = "[", std::string_view close = "]") {
    std::string out(open);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += item;
    }
    return out + std::string(close);
}

}  // namespace

// The estimate never falls short of what the parse builds (or a reply could take more than its
// budget), and stays within a small factor of it (or ordinary replies would be refused).
TEST(JsonFootprint, EstimatesWhatTheParsedValuesHoldFromAbove) {
    std::string members = "{";
    for (int i = 0; i < 300; ++i) members += fmt::format(R"({}"key_longer_than_fifteen_{}":{})", i ? "," : "", i, i);
    members += "}";
    const std::string record =
        R"({"id":1001,"unique_id":"bt-001001","strategy":{"name":"momentum"},"begin_time":1704153600000,)"
        R"("universe_in":{"feed":{"markets":["NYMEX"],"securities":[["CL<00>"]]}},)"
        R"("universe_out":"{\"private\":{\"export\":{\"MomentumSignal_v1\":{\"fields\":[\"signal\"]}}}}"})";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a number", "42"},
        {"empty texts", repeated(R"("")", 5000)},
        {"small numbers", repeated("0", 5000)},
        {"empty containers", repeated("[],{}", 3000)},
        {"one member each", repeated(R"({"":0})", 3000)},
        {"a table just past a power of two", repeated("1", 1025)},
        {"long texts", repeated("\"" + std::string(1000, 'x') + "\"", 100)},
        {"escapes shorten a text", repeated(R"("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"\\")", 200)},
        {"long keys", members},
        {"deep and narrow", std::string(400, '[') + std::string(400, ']')},
        {"catalogue records", repeated(record, 200, R"({"status":0,"backtests":[)", "]}")},
        {"one long text", "\"" + std::string(1 << 20, 'y') + "\""},
    };
    for (const auto& c : cases) {
        const auto footprint = json_footprint(c.text, kMaxJsonDepth);
        ASSERT_FALSE(footprint.too_deep) << c.name;
        const auto parsed = parse_json_bounded(c.text, SIZE_MAX);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        const std::size_t held = json_held_bytes(*parsed);
        EXPECT_GE(footprint.held_bytes, held) << c.name;
        EXPECT_LE(footprint.held_bytes, 3 * held + 64) << c.name;
    }
}

TEST(JsonFootprint, SmallValuesTakeManyTimesTheirText) {
    // Three bytes of text, a 16-byte slot and a 48-byte string object: the shape of the replies
    // the budget is for.
    const std::string texts = repeated(R"("")", 100000);
    EXPECT_GT(json_footprint(texts, kMaxJsonDepth).held_bytes, 20 * texts.size());
    // Text stays text.
    const std::string one = "\"" + std::string(100000, 'x') + "\"";
    EXPECT_LT(json_footprint(one, kMaxJsonDepth).held_bytes, 4 * one.size());
}

TEST(JsonFootprint, MalformedOrDeepTextIsCountedAsFarAsItGoes) {
    EXPECT_TRUE(json_footprint(std::string(600, '['), kMaxJsonDepth).too_deep);
    EXPECT_FALSE(json_footprint(std::string(512, '[') + std::string(512, ']'), kMaxJsonDepth).too_deep);
    // Unclosed containers and a text that never ends still count what the parser would build
    // before it stops.
    EXPECT_GT(json_footprint(R"([[[)" + repeated(R"("")", 1000, "", ""), kMaxJsonDepth).held_bytes, 48'000u);
    EXPECT_GT(json_footprint("\"" + std::string(5000, 'x'), kMaxJsonDepth).held_bytes, 5000u);
    // Brackets and quotes inside texts are text.
    EXPECT_FALSE(json_footprint(R"(["[[[[", "\"[[[["])", 2).too_deep);
}

TEST(ParseJsonBounded, RefusesValuesPastTheBudgetBeforeBuildingThem) {
    const std::string texts = repeated(R"("")", 20000);  // about 1.3 MiB once parsed
    const std::size_t mib = std::size_t{1} << 20;
    auto refused = parse_json_bounded(texts, mib);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "reply holds more than 1 MiB of JSON values");
    EXPECT_TRUE(parse_json_bounded(texts, 2 * mib));
    // The default budget takes ordinary replies and refuses what would take more.
    EXPECT_TRUE(parse_json_bounded(texts));
    EXPECT_EQ(parse_json_bounded(repeated(R"("")", 2'500'000)).error(), "reply holds more than 128 MiB of JSON values");
    // Depth is refused first, as before.
    EXPECT_EQ(parse_json_bounded(std::string(100000, '[')).error(), "nesting deeper than 512 levels");
}

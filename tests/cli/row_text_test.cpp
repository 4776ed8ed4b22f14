// One row value as the table shows it and as a JSON row holds it, for every data type.
#include "cli/render/row_text.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "protocol/codec.hpp"
#include "protocol/index_rows.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace qel::cli;
using qel::protocol::IndexValue;
using qel::protocol::TextList;

// Each value is checked three ways. The text form is one. The JSON value dumped through the
// library is another. The straight JSON writer is the third, and its bytes must equal that dump.
TEST(RowValue, TextAndJsonOfEveryType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::int32_t> ints = {1, -2};
    const std::vector<double> doubles = {0.5, nan, -inf, 2.0};
    // 9007199254740993 is 2^53 + 1. A double cannot hold it exactly, so the expected output
    // keeping every digit shows that 64-bit integers are written without passing through a double.
    const std::vector<std::int64_t> longs = {-9007199254740993, 4};
    const std::vector<std::int64_t> no_longs;
    // With the bounds below and a count of 2, the items are arena[0,1) = "x" and arena[1,4) =
    // "y,z". The text form joins them with commas into an ambiguous "x,y,z", while JSON keeps
    // ["x","y,z"].
    const char arena[] = "xy,z";
    const std::uint32_t bounds[] = {0, 1, 4};
    struct Case {
        IndexValue value;
        std::string text;
        std::string json;
    };
    // Text and JSON differ on purpose. 2.0 is "2" in text and "2.0" in JSON. 1e-7 is fixed-point
    // in text and exponent form in JSON. NaN and infinities are words in text and null in JSON. An
    // empty value is empty text and JSON null.
    const Case cases[] = {
        {IndexValue(), "", "null"},
        {IndexValue(std::int32_t{-7}), "-7", "-7"},
        {IndexValue(1.5), "1.5", "1.5"},
        {IndexValue(2.0), "2", "2.0"},
        {IndexValue(1e-7), "0.0000001", "1e-07"},
        {IndexValue(nan), "NaN", "null"},
        {IndexValue(-inf), "-inf", "null"},
        {IndexValue(std::string_view("a,\"b\"")), "a,\"b\"", R"("a,\"b\"")"},
        {IndexValue(std::int64_t{9007199254740993}), "9007199254740993", "9007199254740993"},
        {IndexValue(std::span<const std::int32_t>(ints)), "1,-2", "[1,-2]"},
        {IndexValue(std::span<const double>(doubles)), "0.5,NaN,-inf,2", "[0.5,null,null,2.0]"},
        {IndexValue(TextList(arena, bounds, 2)), "x,y,z", R"(["x","y,z"])"},
        {IndexValue(std::span<const std::int64_t>(longs)), "-9007199254740993,4", "[-9007199254740993,4]"},
        {IndexValue(std::span<const std::int64_t>(no_longs)), "", "[]"},
    };
    for (const auto& c : cases) {
        // The "|" prefix checks that both append functions add at the end and leave what the
        // buffer already held.
        std::string text = "|";
        append_index_value_text(text, c.value);
        EXPECT_EQ(text, "|" + c.text) << c.json;
        EXPECT_EQ(dump_json(index_value_json(c.value)), c.json) << c.text;
        std::string json = "|";
        EXPECT_TRUE(append_index_value_json(json, c.value)) << c.json;
        EXPECT_EQ(json, "|" + c.json);
    }
}

// For valid UTF-8, the straight writer must give the library's dump byte for byte. For text that
// fails validation, it must return false and add nothing.
TEST(RowValue, StraightJsonTextIsTheLibrarys) {
    // Escapes, and texts the library would repair, which the straight writer refuses.
    const std::string escapes = "q\"b\\s\x01\x1f\t\n\x7f\xc3\xa9\xf0\x9f\x98\x80";
    const char bad[] = "ok\xff";
    const std::uint32_t bad_bounds[] = {0, 2, 3};
    // The view of bad is given length 3 so that the array's terminating NUL is left out. The empty
    // text is included as the zero-length case.
    const std::vector<std::string_view> texts = {escapes, std::string_view(""), std::string_view("\xed\xa0\x80"),
                                                 std::string_view("\xc0\xaf"), std::string_view(bad, 3)};
    for (const auto text : texts) {
        const IndexValue value(text);
        std::string out = "|";
        const bool valid = qel::text::is_valid_utf8(text);
        // The expected result follows is_valid_utf8 for each text rather than a fixed list, so
        // writer and validator must agree.
        EXPECT_EQ(append_index_value_json(out, value), valid);
        EXPECT_EQ(out, valid ? "|" + dump_json(index_value_json(value)) : std::string("|"));
    }
    std::string out = "|";
    // The bounds {0,2,3} give the items "ok" and one byte that fails validation. The whole list is
    // refused, and the buffer is still "|", with no partial output from the first item.
    EXPECT_FALSE(append_index_value_json(out, IndexValue(TextList(bad, bad_bounds, 2))));
    EXPECT_EQ(out, "|");
    // append_json_string_if_valid adds the quoted text on success. On failure it leaves the
    // earlier "\"k\"" in place and appends nothing.
    EXPECT_TRUE(qel::text::append_json_string_if_valid(out, "k"));
    EXPECT_FALSE(qel::text::append_json_string_if_valid(out, std::string_view(bad, 3)));
    EXPECT_EQ(out, "|\"k\"");
}

// Texts inside a value are escaped as the terminal sink shows a field; numbers are untouched.
TEST(RowValue, TextsEscapedForATerminal) {
    const char arena[] = "a\tb\x1b[2J";
    // The bounds split the arena into "a\tb" (3 bytes, since the tab is one byte) and the 4-byte
    // escape sequence. Each item is escaped on its own before the comma join.
    const std::uint32_t bounds[] = {0, 3, 7};
    const Sink terminal(true);
    struct Case {
        IndexValue value;
        std::string shown;
    };
    const Case cases[] = {
        {IndexValue(std::string_view("x\ry\x7f")), "x\\ry\\u{7f}"},
        {IndexValue(TextList(arena, bounds, 2)), "a\\tb,\\u{1b}[2J"},
        {IndexValue(std::int32_t{-7}), "-7"},
    };
    for (const auto& c : cases) {
        std::string text = "|";
        // Passing the terminal sink turns on escaping. Without it, as in the first test, texts are
        // appended raw.
        append_index_value_text(text, c.value, &terminal);
        EXPECT_EQ(text, "|" + c.shown);
    }
}

/*
 * Checks the CLI's time helpers. parse_time_value is table-tested over three forms: signed epoch
 * milliseconds, a compact .YYYYmmdd or .YYYYmmddHHMMSS, and a calendar date with an optional time,
 * each read as UTC; every refused input must give its exact message. civil_to_epoch_ms,
 * parse_time_part and parse_compact_time are tested on their own for check order, accepted digits
 * and the edges of the 64-bit range. format_row_datetime is tested for UTC text, its sentinel, and
 * round trips through the calendar parser.
 */
#include "cli/render/time_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

namespace qel::cli {
namespace {

struct Case {
    std::string input;
    std::variant<std::int64_t, std::string> expected;  // milliseconds, or the exact message
};

// googletest prints a parameter through this PrintTo, so a failing case names its input in quotes,
// which shows any surrounding whitespace.
void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.input << "'"; }

class ParseTimeValue : public testing::TestWithParam<Case> {};

// The text streamed after each ASSERT is built only when the assertion fails, so *got and
// got.error() are read only when they hold something.
TEST_P(ParseTimeValue, YieldsMillisecondsOrExactMessage) {
    const Case& c = GetParam();
    auto got = parse_time_value(c.input);
    if (const auto* ms = std::get_if<std::int64_t>(&c.expected)) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, *ms);
    } else {
        ASSERT_FALSE(got.has_value()) << "got " << *got;
        EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
    }
}

using S = std::string;

// Tracing the numbers: .20240105 is 19727 days after 1970 at 86400000 ms a day, which is
// 1704412800000, and 12:30:00 adds 45000000. Days past a month's end roll forward, so 2024-02-30
// becomes March 1 and 2023-02-31 March 3, but a day of 32 is refused. Bare digits such as 20240105
// stay milliseconds. 292278994-08-17T07:12:55 is the last whole second at or below INT64_MAX, so
// one more second is out of range. A year too long for 64 bits fails as an invalid year.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTimeValue,
    testing::Values(
        // epoch milliseconds, sign allowed, no date reading of bare digits
        Case{"1700000000000", std::int64_t{1700000000000}},
        Case{"-1", std::int64_t{-1}},
        Case{"-0", std::int64_t{0}},
        Case{"20240105", std::int64_t{20240105}},
        Case{"  1700000000000\t", std::int64_t{1700000000000}},
        Case{"9223372036854775807", INT64_MAX},
        Case{"-9223372036854775808", INT64_MIN},
        Case{"9223372036854775808", S{"time out of range: '9223372036854775808'"}},
        Case{" -9223372036854775809 ", S{"time out of range: ' -9223372036854775809 '"}},
        Case{"99999999999999999999999", S{"time out of range: '99999999999999999999999'"}},

        // compact .YYYYmmdd and .YYYYmmddHHMMSS
        Case{".20240105", std::int64_t{1704412800000}},
        Case{".20240105123000", std::int64_t{1704457800000}},
        Case{".19700101", std::int64_t{0}},
        Case{".00010101", std::int64_t{-62135596800000}},
        Case{".99991231235959", std::int64_t{253402300799000}},
        Case{".2024010", S{"invalid time '.2024010': a leading '.' expects .YYYYmmdd or .YYYYmmddHHMMSS"}},
        Case{" .2024010 ", S{"invalid time ' .2024010 ': a leading '.' expects .YYYYmmdd or .YYYYmmddHHMMSS"}},
        Case{".202401051230", S{"invalid time '.202401051230': a leading '.' expects .YYYYmmdd or .YYYYmmddHHMMSS"}},
        Case{".2024-01-05", S{"invalid time '.2024-01-05': a leading '.' expects .YYYYmmdd or .YYYYmmddHHMMSS"}},
        Case{".", S{"invalid time '.': a leading '.' expects .YYYYmmdd or .YYYYmmddHHMMSS"}},
        Case{".20241301", S{"month out of range: 13"}},
        Case{".20240100", S{"day out of range: 0"}},
        Case{".20240105240000", S{"time out of range: 24:00:00"}},
        Case{".20240105006000", S{"time out of range: 00:60:00"}},

        // calendar form
        Case{"2024-01-05", std::int64_t{1704412800000}},
        Case{"2024/1/5 9:30", std::int64_t{1704447000000}},
        Case{"2024.01.05T09", std::int64_t{1704445200000}},
        Case{"2024-01-05T", std::int64_t{1704412800000}},
        Case{"2024-01-05 ", std::int64_t{1704412800000}},
        Case{"2024-1/05.", S{"invalid date in '2024-1/05.' (expected YYYY-MM-DD)"}},
        Case{"2024-01-05T09:30:15", std::int64_t{1704447015000}},
        Case{"2024-01-05   09:30:15", std::int64_t{1704447015000}},
        Case{"2024-01-05T09:30:15:99", std::int64_t{1704447015000}},
        Case{"+2024-+01-05", std::int64_t{1704412800000}},
        Case{"1969-12-31 23:59:59", std::int64_t{-1000}},
        Case{"2000-02-29", std::int64_t{951782400000}},
        Case{"2024-02-30", std::int64_t{1709251200000}},
        Case{"2023-02-31", std::int64_t{1677801600000}},
        Case{"2024-12-32", S{"day out of range: 32"}},
        Case{"2024-13-01", S{"month out of range: 13"}},
        Case{"2024-0-01", S{"month out of range: 0"}},
        Case{"2024-01-05T24:00", S{"time out of range: 24:00:00"}},
        Case{"2024-01-05T-1:00", S{"time out of range: -1:00:00"}},
        Case{"2024-01-05T09:30:00Z", S{"invalid second in '2024-01-05T09:30:00Z'"}},
        Case{"2024-01-05T09:30:00.5", S{"invalid second in '2024-01-05T09:30:00.5'"}},
        Case{"2024-01-05T09::", S{"invalid minute in '2024-01-05T09::'"}},
        Case{"2024-01-05Tnine", S{"invalid hour in '2024-01-05Tnine'"}},
        Case{"2024-Jan-05", S{"invalid month in '2024-Jan-05'"}},
        Case{" x-01-05 ", S{"invalid year in 'x-01-05'"}},
        Case{"2024-01-++5", S{"invalid day in '2024-01-++5'"}},
        Case{"2024-01", S{"invalid date in '2024-01' (expected YYYY-MM-DD)"}},
        Case{"2024-01-05-06", S{"invalid date in '2024-01-05-06' (expected YYYY-MM-DD)"}},
        Case{"-", S{"invalid date in '-' (expected YYYY-MM-DD)"}},
        Case{"+5", S{"invalid date in '+5' (expected YYYY-MM-DD)"}},
        Case{"--5", S{"invalid year in '--5'"}},
        Case{"", S{"empty time value"}},
        Case{" \t\n", S{"empty time value"}},
        Case{"\xC2\xA0" "2024-01-05\xE3\x80\x80", std::int64_t{1704412800000}},

        // years whose milliseconds do not fit in i64 are refused, never wrapped
        Case{"292278994-08-17T07:12:55", std::int64_t{9223372036854775000}},
        Case{"292278994-08-17T07:12:56", S{"time out of range: '292278994-08-17T07:12:56'"}},
        Case{" 99999999999-01-01 ", S{"time out of range: ' 99999999999-01-01 '"}},
        Case{"9223372036854775807-12-31", S{"time out of range: '9223372036854775807-12-31'"}},
        Case{"99999999999999999999-01-01", S{"invalid year in '99999999999999999999-01-01'"}}));

// Checks run month, then day, then time, so month 0 is reported even when the hour is 99.
TEST(CivilToEpochMs, ChecksRangesInOrderThenConverts) {
    EXPECT_EQ(civil_to_epoch_ms(13, 0, 0, 99, 0, 0).error().message(), "month out of range: 0");
    EXPECT_EQ(civil_to_epoch_ms(2024, 1, 0, 99, 0, 0).error().message(), "day out of range: 0");
    EXPECT_EQ(civil_to_epoch_ms(2024, 1, 1, 0, 0, 60).error().message(), "time out of range: 00:00:60");
    EXPECT_EQ(civil_to_epoch_ms(2024, 1, 1, 5, -3, 7).error().message(), "time out of range: 05:-3:07");
    EXPECT_EQ(civil_to_epoch_ms(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(civil_to_epoch_ms(0, 3, 1, 0, 0, 0), -62162035200000);  // year 0 is a leap year
    // 0000-01-01 lies 60 days, 5184000000 ms, before 0000-03-01 at -62167219200000, and this value
    // is one second earlier.
    EXPECT_EQ(civil_to_epoch_ms(-1, 12, 31, 23, 59, 59), -62167219201000);
}

TEST(CivilToEpochMs, ExtremeYearsAreOutOfRangeNotOverflow) {
    // -292275055-05-16T16:47:05 is the earliest whole second at or above INT64_MIN. One second
    // earlier is refused, with the full date in the message.
    EXPECT_EQ(civil_to_epoch_ms(-292275055, 5, 16, 16, 47, 5), -9223372036854775000);
    EXPECT_EQ(civil_to_epoch_ms(-292275055, 5, 16, 16, 47, 4).error().message(),
              "time out of range: '-292275055-05-16T16:47:04'");
    EXPECT_EQ(civil_to_epoch_ms(-1000, 1, 1, 0, 0, 0), -93724128000000);
    // Years past either end, up to the int64 limits themselves, report OutOfRange instead of
    // overflowing.
    for (std::int64_t year : {std::int64_t{-292275056}, std::int64_t{292278995}, INT64_MAX, INT64_MIN}) {
        auto r = civil_to_epoch_ms(year, 1, 1, 0, 0, 0);
        ASSERT_FALSE(r.has_value()) << year;
        EXPECT_EQ(r.error().kind(), TimeValueError::Kind::OutOfRange);
    }
}

TEST(ParseTimePart, AcceptsSignedDecimalAndNamesThePiece) {
    // A single leading sign and leading zeros are accepted.
    EXPECT_EQ(parse_time_part("+07", "hour", "x"), 7);
    EXPECT_EQ(parse_time_part("-07", "hour", "x"), -7);
    EXPECT_EQ(parse_time_part("0009", "minute", "x"), 9);
    // Empty text, a bare or doubled sign, whitespace, an exponent and hex all fail. The message
    // names the piece and quotes the third argument, not the piece.
    for (const char* bad : {"", "+", "-", "1e3", " 7", "7 ", "0x10", "++1", "+-1"}) {
        auto r = parse_time_part(bad, "minute", "2024-01-05T09");
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "invalid minute in '2024-01-05T09'");
    }
}

TEST(ParseCompactTime, ReadsFieldsByPosition) {
    // Fields are read by position, so 20240230 rolls to March 1 as in the calendar form. A 7-digit
    // string, or a letter in place of a digit, gives the invalid-digits message.
    EXPECT_EQ(parse_compact_time("20240105"), 1704412800000);
    EXPECT_EQ(parse_compact_time("20240105123000"), 1704457800000);
    EXPECT_EQ(parse_compact_time("20240230"), 1709251200000);
    EXPECT_EQ(parse_compact_time("2024010").error().message(), "invalid digits in time '2024010'");
    EXPECT_EQ(parse_compact_time("2024O105").error().message(), "invalid digits in time '2024O105'");
}

TEST(FormatRowDatetime, RendersUtcAndSentinel) {
    struct Row {
        std::uint64_t ms;
        const char* text;
    };
    for (const Row& r : {
             // Milliseconds are dropped, not rounded: 999 stays at the epoch second and
             // 1704457800999 shows 12:30:00. The last millisecond of 9999 still formats, while
             // DATETIME_SENTINEL_MS and every value above it print as (sentinel).
             Row{0, "1970-01-01 00:00:00"},
             Row{999, "1970-01-01 00:00:00"},
             Row{1704457800999, "2024-01-05 12:30:00"},
             Row{951782400000, "2000-02-29 00:00:00"},
             Row{951868799000, "2000-02-29 23:59:59"},
             Row{253402300799999, "9999-12-31 23:59:59"},
             Row{DATETIME_SENTINEL_MS, "(sentinel)"},
             Row{DATETIME_SENTINEL_MS + 1, "(sentinel)"},
             Row{UINT64_MAX, "(sentinel)"},
         }) {
        EXPECT_EQ(format_row_datetime(r.ms), r.text) << r.ms;
    }
}

TEST(FormatRowDatetime, InvertsTheCalendarParser) {
    // Only whole-second texts are used, since formatting drops milliseconds, and each must come
    // back unchanged.
    for (const char* text : {"1970-01-01 00:00:00", "2024-02-29 23:59:59", "1999-12-31 12:00:01", "2100-03-01 00:00:00"}) {
        auto ms = parse_time_value(text);
        ASSERT_TRUE(ms.has_value()) << text;
        EXPECT_EQ(format_row_datetime(static_cast<std::uint64_t>(*ms)), text);
    }
}

}  // namespace
}  // namespace qel::cli

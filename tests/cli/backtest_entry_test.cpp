/*
 * Tests the lenient readers behind backtest entries: parse_datetime_secs for date texts, the
 * json_u64, json_i64 and json_time_ms scalar readers, BacktestState names, and
 * BacktestEntry::from_json with its universe lookups and display_name fallback. Each table row
 * runs under SCOPED_TRACE, so a failure names its input. The expectations fix which odd inputs are
 * accepted and which give none.
 */
#include "cli/backtests/entry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using namespace qel::cli;

namespace {

Json json_of(const char* text) { return Json::parse(text); }

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k20240102 = 1704153600;  // 2024-01-02 00:00:00 UTC

}  // namespace

// Dates use - or / between parts and may carry surrounding spaces or a leading +. After T or a
// space come the hour, then an optional minute and second; each may be padded with spaces, and
// none is range-checked, so 25 or -1 hours simply add on.
TEST(ParseDatetimeSecs, FormsZonesAndRanges) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> secs;
    };
    // An unreadable second becomes 0, but an unreadable hour or minute gives none: in 10:00-05:00
    // the minute "00-05:00" fails, while in 10:00:30-05:00 only the second is lost. The day is
    // checked only against 1 to 31, so 2024-02-30 is 59 days past k20240102: 1704153600 + 59 ×
    // 86400 = 1709251200. Year 0 is allowed, and 0000-03-01 lies 719468 days before 1970-01-01.
    const Row rows[] = {
        {"2023-11-14T22:13:20Z", 1700000000},
        {"2024/1/2", k20240102},
        {"2024-01-02", k20240102},
        {"  2024-01-02  ", k20240102},
        {"+2024-01-02", k20240102},
        {"2024-01-02 03:04:05.678+08:00", k20240102 + 3 * 3600 + 4 * 60 + 5},  // offset and fraction dropped
        {"2024-01-02T10:00:30-05:00", k20240102 + 10 * 3600},                  // a minus offset spoils the seconds
        {"2024-01-02T10:00-05:00", std::nullopt},                               // … or the minute
        {"2024-01-02T10", k20240102 + 10 * 3600},
        {"2024-01-02T10:05", k20240102 + 10 * 3600 + 5 * 60},
        {"2024-01-02T 10 : 05 ", k20240102 + 10 * 3600 + 5 * 60},
        {"2024-01-02T10:00:xx", k20240102 + 10 * 3600},  // an unreadable second is 0
        {"2024-01-02T10:00:00:99", k20240102 + 10 * 3600},
        {"2024-01-02T10:00:00ZZZ", k20240102 + 10 * 3600},
        {"2024-01-02T25:00", k20240102 + 25 * 3600},  // not range-checked
        {"2024-01-02T-1", k20240102 - 3600},
        {"2024-02-30", 1709251200},  // counts on into March
        {"1969-12-31", -kDay},
        {"0000-03-01", -719468 * kDay},
        {"2024-01-02Tab", std::nullopt},
        {"2024-01-02T", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024-01-32", std::nullopt},
        {"2024-01", std::nullopt},
        {"2024-01-02-03", std::nullopt},
        {"-2024-01-02", std::nullopt},
        {"2024- 01-02", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"yesterday", std::nullopt},
        // Overflow gives none, never a wrapped value.
        {"9223372036854775807-01-01", std::nullopt},
        {"300000000000-01-01", std::nullopt},
        {"99999999999999999999-01-01", std::nullopt},
        {"2024-01-01T9223372036854775807", std::nullopt},
        {"2024-01-01T0:153722867280912931", std::nullopt},
        {"2024-01-01T0:0:9223372036854775807", std::nullopt},
        {"-9223372036854775808/03/01", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Overflow rows: the minute 153722867280912931 times 60 already passes the int64 maximum
        // 9223372036854775807, and year 300000000000 overflows through its day count.
        EXPECT_EQ(parse_datetime_secs(row.text), row.secs);
    }
}

// Both numbers and digit texts are read. A JSON number out of range keeps its 64-bit pattern, so
// -1 reads as the u64 maximum, while a text out of range gives none. Floats, booleans, null,
// arrays and texts with spaces give none.
TEST(LenientScalars, NumbersTextsAndOtherTypes) {
    struct Row {
        const char* json;  // nullptr: the key is absent
        std::optional<std::uint64_t> u64;
        std::optional<std::int64_t> i64;
        std::optional<std::int64_t> time_ms;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // json_time_ms takes a number or a digit text as milliseconds unchanged and turns a date text
    // into its seconds × 1000; for example, 03:04:05 adds 11045 s to k20240102.
    const Row rows[] = {
        {nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"77", 77, 77, 77},
        {R"("77")", 77, 77, 77},
        {R"("+77")", 77, 77, 77},
        {"-1", kMax, -1, -1},
        {R"("-1")", std::nullopt, -1, -1},
        {"18446744073709551615", kMax, -1, -1},
        {"9223372036854775808", 9223372036854775808ull, kMin, kMin},
        {R"("18446744073709551616")", std::nullopt, std::nullopt, std::nullopt},
        {R"("9223372036854775808")", 9223372036854775808ull, std::nullopt, std::nullopt},
        {R"("-9223372036854775808")", std::nullopt, kMin, kMin},
        {"77.0", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt, std::nullopt},
        {R"(" 77")", std::nullopt, std::nullopt, std::nullopt},
        {R"("")", std::nullopt, std::nullopt, std::nullopt},
        {R"("+")", std::nullopt, std::nullopt, std::nullopt},
        // Times: the same instant as ms, as their digits, and as a date-time text in whole seconds.
        {"1700000000000", 1700000000000, 1700000000000, 1700000000000},
        {R"("2023-11-14T22:13:20Z")", std::nullopt, std::nullopt, 1700000000000},
        {R"("1700000000")", 1700000000, 1700000000, 1700000000},  // ten digits of seconds: not scaled
        {R"("2024-01-02 03:04:05.678+08:00")", std::nullopt, std::nullopt, (k20240102 + 11045) * 1000},
        {R"("1970/1/1")", std::nullopt, std::nullopt, 0},
        {R"("garbage")", std::nullopt, std::nullopt, std::nullopt},
        // Seconds that fit, milliseconds that do not.
        {R"("100000000000-01-01")", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json ? row.json : "(absent)");
        std::optional<Json> value;
        if (row.json) value = json_of(row.json);
        const Json* p = value ? &*value : nullptr;
        EXPECT_EQ(json_u64(p), row.u64);
        EXPECT_EQ(json_i64(p), row.i64);
        EXPECT_EQ(json_time_ms(p), row.time_ms);
    }
    // The year parses to seconds, so the none in the last row comes from the ×1000 step: about
    // 3.16 × 10^18 s fits in int64, but the milliseconds do not.
    EXPECT_TRUE(parse_datetime_secs("100000000000-01-01").has_value());
}

// Codes 0 to 4 have names, and anything else reads as UNKNOWN. from_name ignores case and
// surrounding whitespace but not extra characters, and UNKNOWN does not read back as a code.
TEST(BacktestState, NamesAndTheirReading) {
    EXPECT_EQ(BacktestState::name(0), "STARTED");
    EXPECT_EQ(BacktestState::name(4), "STOPPED");
    EXPECT_EQ(BacktestState::name(5), "UNKNOWN");
    EXPECT_EQ(BacktestState::name(-1), "UNKNOWN");
    struct Row {
        const char* text;
        std::optional<std::int64_t> code;
    };
    const Row rows[] = {{"STARTED", 0}, {"finished", 1}, {" Failed\t", 2}, {"aborted", 3}, {"  stopped ", 4},
                        {"START", std::nullopt}, {"UNKNOWN", std::nullopt}, {"", std::nullopt},
                        {"stopped!", std::nullopt}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(BacktestState::from_name(row.text), row.code);
    }
}

// Non-objects and {} give a default entry, whose back_test_state of 0 names STARTED.
TEST(BacktestEntry, AnythingButAnObjectOrAnEmptyObjectReadsAsDefaults) {
    for (const char* text : {"{}", "null", "5", "[]", R"("x")"}) {
        SCOPED_TRACE(text);
        const auto e = BacktestEntry::from_json(json_of(text));
        EXPECT_EQ(e, BacktestEntry{});
        EXPECT_EQ(BacktestState::name(e.back_test_state), "STARTED");
    }
}

TEST(BacktestEntry, ScalarFieldsAreLenient) {
    struct Row {
        const char* id;
        std::uint32_t expected;
    };
    // id is 32 bits wide: -1 gives 4294967295 and 4294967297 (2^32 + 1) gives 1, while a float, a
    // boolean or a non-digit text gives 0.
    const Row rows[] = {{"77", 77}, {R"("77")", 77}, {"77.0", 0}, {"true", 0}, {"-1", 4294967295u},
                        {"4294967297", 1}, {R"("x")", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const auto e = BacktestEntry::from_json(json_of((std::string(R"({"id":)") + row.id + "}").c_str()));
        EXPECT_EQ(e.id, row.expected);
    }
    // Number fields accept digit texts and date texts; text fields accept only JSON strings,
    // copied as they are, and null or a number gives an empty text.
    const auto e = BacktestEntry::from_json(json_of(R"({
        "granularity": "300", "back_test_state": "2", "status": 1,
        "begin_time": "2023-11-14T22:13:20Z", "end_time": "1700000000000",
        "created_at": "2024-03-01 10:00:00", "updated_at": 5, "unique_id": " u ",
        "strategy_uuid": null, "strategy": {"name": "momentum"}})"));
    EXPECT_EQ(e.granularity, 300u);
    EXPECT_EQ(e.back_test_state, 2);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.begin_time, 1700000000000);
    EXPECT_EQ(e.end_time, 1700000000000);
    EXPECT_EQ(e.created_at, "2024-03-01 10:00:00");
    EXPECT_EQ(e.updated_at, "");  // only a JSON string counts
    EXPECT_EQ(e.unique_id, " u ");  // copied without trimming
    EXPECT_EQ(e.strategy_uuid, "");
    EXPECT_EQ(e.strategy_name, "momentum");
}

// The output namespace, name and fields come from the first namespace whose export has an entry.
// universe_out may be an object or a text holding one, and when it is absent at the top level it
// is looked up inside universe.
TEST(BacktestEntry, UniverseOutChoosesTheFirstEntryWithAnExport) {
    struct Row {
        const char* name;
        const char* record;
        const char* ns;
        const char* output;
        std::vector<std::string> fields;
    };
    const Row rows[] = {
        {"object", R"({"universe_out":{"private":{"export":{"Sig":{"fields":["a","b"]}}}}})", "private", "Sig",
         {"a", "b"}},
        {"a JSON document in a text",
         R"({"universe_out":"{\"private\":{\"export\":{\"Sig\":{\"fields\":[\"a\"]}}}}"})", "private", "Sig", {"a"}},
        {"inside universe", R"({"universe":{"universe_out":{"p":{"export":{"S":{}}}}}})", "p", "S", {}},
        {"top-level null hides universe",
         R"({"universe_out":null,"universe":{"universe_out":{"p":{"export":{"S":{}}}}}})", "", "", {}},
        {"empty export skipped",
         R"({"universe_out":{"a":{"export":{}},"b":{"export":{"X":{"fields":["f"]},"Y":{}}}}})", "b", "X", {"f"}},
        {"first export without fields keeps the names",
         R"({"universe_out":{"a":{"export":{"X":{"fields":"f"}}}}})", "a", "X", {}},
        {"items that are not texts skipped", R"({"universe_out":{"a":{"export":{"X":{"fields":["f",1,null,"g"]}}}}})",
         "a", "X", {"f", "g"}},
        {"an unparseable text", R"({"universe_out":"{not json"})", "", "", {}},
        {"a text holding an array", R"({"universe_out":"[1]"})", "", "", {}},
        {"export not an object", R"({"universe_out":{"a":{"export":[1]}}})", "", "", {}},
    };
    // Non-text items in fields are skipped, a fields value that is not a list leaves fields empty,
    // and an unreadable or wrongly typed value leaves all three empty.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto e = BacktestEntry::from_json(json_of(row.record));
        EXPECT_EQ(e.output_namespace, row.ns);
        EXPECT_EQ(e.output_name, row.output);
        EXPECT_EQ(e.fields, row.fields);
    }
}

// market is the first market text of the first node whose market is non-empty, and code is the
// first text of that node's first securities list. A node's imports are searched before moving on
// to the next node.
TEST(BacktestEntry, UniverseInTakesTheFirstNodeWithAMarket) {
    struct Row {
        const char* name;
        const char* record;
        const char* market;
        const char* code;
    };
    const Row rows[] = {
        {"market and code", R"({"universe_in":{"n":{"markets":["SSE","X"],"securities":[["600000","y"]]}}})", "SSE",
         "600000"},
        {"an empty market is skipped",
         R"({"universe_in":{"a":{"markets":[""],"securities":[["c"]]},"b":{"markets":["CME"]}}})", "CME", ""},
        {"found only under imports",
         R"({"universe_in":{"a":{"markets":[]},"b":{"imports":{"i":{"markets":["NYMEX"],"securities":[["CL<00>"]]}}}}})",
         "NYMEX", "CL<00>"},
        {"a direct market of a later node after imports of an earlier one",
         R"({"universe_in":{"a":{"imports":{"i":{"markets":["X"]}}},"b":{"markets":["Y"]}}})", "X", ""},
        {"securities not a list of lists", R"({"universe_in":{"n":{"markets":["M"],"securities":["c"]}}})", "M", ""},
        {"a document in a text inside universe",
         R"({"universe":{"universe_in":"{\"n\":{\"markets\":[\"M\"],\"securities\":[[\"C\"]]}}"}})", "M", "C"},
        {"market not a text", R"({"universe_in":{"n":{"markets":[1]}}})", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto e = BacktestEntry::from_json(json_of(row.record));
        EXPECT_EQ(e.market, row.market);
        EXPECT_EQ(e.code, row.code);
    }
    // first_market_code works on a single node and gives none for a non-object; an empty code
    // stays empty instead of causing the node to be skipped.
    EXPECT_EQ(first_market_code(json_of(R"({"markets":["M"],"securities":[[""]]})")),
              (std::pair<std::string, std::string>{"M", ""}));
    EXPECT_EQ(first_market_code(json_of("[]")), std::nullopt);
}

// A top-level text is parsed as JSON; a key missing at the top level is taken from universe, and a
// universe that is not an object gives none.
TEST(BacktestEntry, UniverseSectionLookup) {
    const Json record = json_of(R"({"universe_in":"{\"a\":1}","universe":{"universe_out":{"b":2},"universe_in":{"c":3}}})");
    EXPECT_EQ(universe_section(record, "universe_in"), json_of(R"({"a":1})"));
    EXPECT_EQ(universe_section(record, "universe_out"), json_of(R"({"b":2})"));
    EXPECT_EQ(universe_section(json_of(R"({"universe":[1]})"), "universe_out"), std::nullopt);
}

// The priority is output_name, then strategy_name, then unique_id, then an empty name.
TEST(BacktestEntry, DisplayNameFallsBack) {
    BacktestEntry e;
    EXPECT_EQ(e.display_name(), "");
    e.unique_id = "u";
    EXPECT_EQ(e.display_name(), "u");
    e.strategy_name = "s";
    EXPECT_EQ(e.display_name(), "s");
    e.output_name = "o";
    EXPECT_EQ(e.display_name(), "o");
}

// The record is destroyed before the checks, so the entry's texts, including those parsed from the
// embedded document, must be its own copies.
TEST(BacktestEntry, OwnsItsTexts) {
    BacktestEntry e;
    {
        Json record = json_of(R"({"unique_id":"u-1","universe_out":"{\"p\":{\"export\":{\"S\":{\"fields\":[\"f\"]}}}}"})");
        e = BacktestEntry::from_json(record);
    }
    EXPECT_EQ(e.unique_id, "u-1");
    EXPECT_EQ(e.output_name, "S");
    EXPECT_EQ(e.fields, std::vector<std::string>{"f"});
}

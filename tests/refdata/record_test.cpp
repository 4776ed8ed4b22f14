/*
 * Tests decoding of reference-data rows into typed universe records. RowCase builds a one-schema
 * catalogue with the test-side encoder, encodes a row and decodes it back with IndexSerializer. It
 * then hands the decoded row and the catalogue to decode_universe_row, which picks the record kind
 * from the schema's qualified name. The tests cover error messages and the header, read from
 * trade_day/rev columns or from the row time. They also cover the column lookup helpers,
 * per-instrument entries driven by the code column, enum and share range checks, and columns
 * holding JSON text, whose failures carry the same messages as the JSON text readers.
 */
#include "refdata/record.hpp"

#include "fakes/vantrel_encode.hpp"
#include "protocol/index_serializer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <optional>

using namespace qel::refdata;
namespace fk = qel::fakes;
namespace pr = qel::protocol;
using qel::tradetime::TradingSession;

namespace {

constexpr std::uint64_t kMar1 = 1709251200000;  // 2024-03-01 00:00:00 UTC

// Flags a catalogue that fails to decode but still returns an empty one, so the test runs on and
// fails at its own checks.
pr::IndexSchemaCatalog catalog_of(const std::vector<fk::SchemaSpec>& schemas) {
    auto cat = pr::IndexSchemaCatalog::decode(fk::catalog_body(schemas));
    EXPECT_TRUE(cat.has_value());
    return cat ? *cat : pr::IndexSchemaCatalog{};
}

// Encodes one row of `schema` with the test-side encoder and decodes it with the real decoder,
// then turns it into a record.
struct RowCase {
    fk::SchemaSpec schema;
    pr::IndexSchemaCatalog catalog;
    // Rows are views into their batches: every decoded payload stays here while the case lives.
    mutable std::deque<pr::IndexRows> kept;

    // The schema uses namespace 1 and id 7, the same pair that row() writes into its batch, so the
    // decoder finds the schema in this catalogue.
    RowCase(std::string name, std::vector<fk::FieldSpec> fields)
        : schema(fk::schema(1, 7, std::move(name), std::move(fields))), catalog(catalog_of({schema})) {}

    std::optional<pr::IndexRow> row(std::vector<fk::Cell> cells, std::uint64_t time = kMar1,
                                    std::string market = "SSE") const {
        // The batch declares as many columns as the schema has fields even when fewer cells are
        // given. The row carries the time, the market code, an empty string and the cells.
        auto payload = fk::index_payload({fk::batch(1, 7, schema.fields.size(), {fk::row(time, market, "", cells)})});
        auto rows = pr::IndexSerializer::deserialize(catalog, payload);
        EXPECT_TRUE(rows.has_value());
        // Returns nullopt when the payload fails to decode or yields no rows, after flagging the
        // failure.
        if (!rows || rows->empty()) return std::nullopt;
        // A deque keeps earlier payloads at fixed addresses when a new one is appended, so rows
        // returned by earlier calls stay valid. Being mutable lets the const row() store them.
        kept.push_back(std::move(*rows));
        return kept.back().front();
    }

    UniverseResult<UniverseRecord> decode(std::vector<fk::Cell> cells, std::uint64_t time = kMar1) const {
        auto r = row(std::move(cells), time);
        // A row that does not decode becomes a deserialize error, so tests that compare messages
        // see a failure instead of dereferencing nothing.
        if (!r) return std::unexpected(UniverseError::deserialize("the test row did not decode"));
        return decode_universe_row(*r, catalog);
    }
};

fk::Cell vs(std::vector<std::string> v) { return fk::cell::VString{std::move(v)}; }
fk::Cell vi(std::vector<std::int32_t> v) { return fk::cell::VInt{std::move(v)}; }
fk::Cell vl(std::vector<std::int64_t> v) { return fk::cell::VInt64{std::move(v)}; }
// vd takes raw integers that the field's third argument scales by ten to the minus that power. For
// example, last_close with 2 turns 1234 into 12.34, and bonus with 1 turns 10 into 1.0.
fk::Cell vd(std::vector<std::int64_t> raw) { return fk::cell::VDouble{std::move(raw)}; }

// Returns "(decoded)" on success, so a comparison with an expected message fails visibly.
std::string error_of(const UniverseResult<UniverseRecord>& r) { return r ? "(decoded)" : r.error().message(); }

}  // namespace

TEST(UniverseErrorTest, Messages) {
    struct Case {
        UniverseError error;
        const char* text;
    } cases[] = {
        {UniverseError::snappy("bad"), "snappy decompression failed: bad"},
        {UniverseError::deserialize("short"), "IndexSerializer deserialization failed: short"},
        {UniverseError::unknown_qualified_name("x::Y"), "unknown qualified_name: x::Y"},
        {UniverseError::missing_field("f"), "missing field: f"},
        {UniverseError::type_mismatch("f", "Int", "Double"), "field f type mismatch: expected Int, got Double"},
        {UniverseError::corrupt_integer(), "corrupt integer (out of range)"},
        {UniverseError::unknown_enum_value(-1), "unknown enum value: -1"},
        {UniverseError::json_field("margin: x"), "json field parse failed: margin: x"},
        {UniverseError::column_length_mismatch("c"), "column length mismatch: c"},
    };
    // Each factory prefixes its detail with a fixed phrase. json_field gives the same prefix the
    // JSON text readers use.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(UniverseRowTest, KindComesFromTheLastSegmentOfTheName) {
    // Only the segment after the last "::" selects the kind, so any namespace, or none, decodes as
    // Market.
    for (const char* name : {"global::Market", "a::b::Market", "Market"}) {
        RowCase rc(name, {fk::field("name", 3)});
        auto r = rc.decode({fk::cell::String{"Shanghai"}});
        ASSERT_TRUE(r) << name << ": " << error_of(r);
        ASSERT_TRUE(std::holds_alternative<MarketRecord>(*r)) << name;
        EXPECT_EQ(std::get<MarketRecord>(*r).name, "Shanghai");
        EXPECT_EQ(kind_name(*r), "Market");
    }
    // The match is case-sensitive, so "market" fails. A name such as Trade that no record kind
    // covers is also rejected, with the full qualified name in the message.
    RowCase lower("global::market", {});
    EXPECT_EQ(error_of(lower.decode({})), "unknown qualified_name: global::market");
    RowCase trade("global::Trade", {});
    EXPECT_EQ(error_of(trade.decode({})), "unknown qualified_name: global::Trade");

    // A row whose schema the catalogue lacks names both numbers.
    auto rows = pr::IndexSerializer::deserialize(catalog_of({fk::schema(1, 57, "global::Market", {})}),
                                                 fk::index_payload({fk::batch(1, 57, 0, {fk::row(kMar1, "SSE", "")})}));
    ASSERT_TRUE(rows && rows->size() == 1);
    // lower.catalog knows only id 7, so the row's schema 57 is not found. The message then falls
    // back to the namespace and id pair.
    EXPECT_EQ(decode_universe_row(rows->front(), lower.catalog).error().message(),
              "unknown qualified_name: (ns=1, meta_id=57)");
}

TEST(UniverseRowTest, HeaderColumnsAliasesAndDefaults) {
    const std::vector<fk::FieldSpec> fields = {fk::field("trade_day", 1), fk::field("tradeDay", 1),
                                               fk::field("rev", 1), fk::field("revision", 1),
                                               fk::field("time_zone", 1)};
    // Each header value has two column names. The first name is read when it holds a value, and
    // the alias is read otherwise.
    RowCase rc("global::Market", fields);
    struct Case {
        const char* what;
        std::vector<fk::Cell> cells;
        std::uint64_t time;
        std::int32_t trade_day;
        std::int32_t rev;
    } cases[] = {
        {"both columns", {fk::cell::Int{20240105}, fk::cell::Int{20230101}, fk::cell::Int{4}, fk::cell::Int{5}}, kMar1,
         20240105, 4},
        {"aliases when the first names are empty",
         {fk::cell::Absent{}, fk::cell::Int{20230101}, fk::cell::Absent{}, fk::cell::Int{5}}, kMar1, 20230101, 5},
        // 23:30 UTC is already the next day at UTC+8; the header takes the UTC date all the same.
        {"UTC date of the row time", {fk::cell::Absent{}, fk::cell::Absent{}, fk::cell::Absent{}, fk::cell::Absent{},
                                      fk::cell::Int{8}}, kMar1 + 84'600'000, 20240301, -1},
        {"time before the first second", {}, 999, 19700101, -1},
    };
    // With both columns set, trade_day and rev win over tradeDay and revision. With the first
    // names absent, the aliases are used. With all absent, trade_day is the UTC date of the row
    // time and rev is -1, and time_zone 8 does not shift the date. A time of 999 ms still falls on
    // 19700101.
    for (const auto& c : cases) {
        auto r = rc.decode(c.cells, c.time);
        ASSERT_TRUE(r) << c.what << ": " << error_of(r);
        EXPECT_EQ(header_of(*r).trade_day, c.trade_day) << c.what;
        EXPECT_EQ(header_of(*r).rev, c.rev) << c.what;
        // The header key is the row's market code, "SSE" by default in RowCase.
        EXPECT_EQ(header_of(*r).key, "SSE") << c.what;
    }
}

TEST(UniverseRowTest, HeaderFailures) {
    RowCase rc("global::Holiday", {fk::field("trade_day", 2), fk::field("tradeDay", 2), fk::field("revision", 3)});
    // The error names the first alias even when the second one matched.
    EXPECT_EQ(error_of(rc.decode({fk::cell::Double{5}})), "field trade_day type mismatch: expected Int, got Double");
    // A wrong type in the alias tradeDay is still reported under trade_day.
    EXPECT_EQ(error_of(rc.decode({fk::cell::Absent{}, fk::cell::Double{5}})),
              "field trade_day type mismatch: expected Int, got Double");
    // A wrong type in the revision column is reported under rev.
    EXPECT_EQ(error_of(rc.decode({fk::cell::Absent{}, fk::cell::Absent{}, fk::cell::String{"3"}})),
              "field rev type mismatch: expected Int, got String");

    // A row time whose UTC date does not fit YYYYMMDD in 32 bits.
    RowCase bare("global::Holiday", {});
    // The date is year*10000 + month*100 + day. For year 214749 this is at least 2,147,490,000,
    // past 2^31 - 1, so the row fails instead of wrapping, as it does for the largest 64-bit time.
    EXPECT_EQ(error_of(bare.decode({}, std::numeric_limits<std::uint64_t>::max())), "corrupt integer (out of range)");
    EXPECT_EQ(error_of(bare.decode({}, 6'714'656'697'600'000)), "corrupt integer (out of range)");  // 214749-01-01
    // The last millisecond whose date still fits: 214748-12-31.
    auto fits = bare.decode({}, 6'714'656'697'599'999);
    ASSERT_TRUE(fits) << error_of(fits);
    EXPECT_EQ(header_of(*fits).trade_day, 2147481231);
}

TEST(UniverseRowTest, TypeMismatchNamesFirstAliasAndKinds) {
    struct Case {
        const char* kind;
        fk::FieldSpec field;
        fk::Cell cell;
        const char* error;
    } cases[] = {
        {"global::Market", fk::field("time_zone", 2), fk::cell::Double{8},
         "field time_zone type mismatch: expected Int, got Double"},
        {"global::Market", fk::field("currency", 6), vs({"CNY"}), "field currency type mismatch: expected String, got VString"},
        {"global::Commodity", fk::field("trading_period", 4), vi({930}),
         "field trade_period type mismatch: expected VString, got VInt"},
        {"global::Stock", fk::field("begin_shares", 5), vd({1}),
         "field begin_shares type mismatch: expected VInt64, got VDouble"},
        {"global::Security", fk::field("category", 8), vl({1}), "field category type mismatch: expected VInt, got VInt64"},
        {"global::Dividend", fk::field("bonus", 7), fk::cell::Int64{1}, "field bonus type mismatch: expected VDouble, got Int64"},
        {"global::Holiday", fk::field("days", 1), fk::cell::Int{20240101}, "field days type mismatch: expected VInt, got Int"},
    };
    // Each field demands one cell type, and the message gives the expected and the actual cell
    // type. For trading_period it names trade_period, the first of that field's names.
    // begin_shares names VInt64 as expected even though VInt is also accepted (see
    // StockSharesWidenedAndAliases).
    for (const auto& c : cases) {
        RowCase rc(c.kind, {c.field});
        EXPECT_EQ(error_of(rc.decode({c.cell})), c.error) << c.kind;
    }
}

TEST(UniverseRowTest, ColumnsBeyondTheRowOrEmptyAreAbsent) {
    RowCase rc("global::Market", {fk::field("a", 3), fk::field("b", 3)});
    auto row = rc.row({fk::cell::Absent{}, fk::cell::String{"x"}});
    ASSERT_TRUE(row);
    const pr::StructValue values = row->values();
    // Column "c" points at index 5, past the two-value row, and "a" holds an empty cell; both
    // count as absent.
    ColumnIndex index = {{"a", 0}, {"b", 1}, {"c", 5}};
    // find_column tries the names in order and returns the first present value, so only the list
    // that includes "b" finds one.
    EXPECT_FALSE(find_column(values, index, {"a", "c"}));
    auto b = find_column(values, index, {"a", "c", "b"});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->as_string(), "x");
    EXPECT_EQ(*get_text(values, index, {"c", "a", "b"}), "x");
    // Absent columns give 0 for integers and an empty list for lists, not an error.
    EXPECT_EQ(*get_int(values, index, {"a"}), 0);
    EXPECT_EQ(get_int_list(values, index, {"c"})->size(), 0u);
    EXPECT_EQ(type_name(values[0]), "Empty");
    EXPECT_EQ(type_name(values[1]), "String");

    const char arena[] = "ab";
    const std::uint32_t bounds[] = {0, 1, 2};
    // A two-item text list over a shared arena. An index at or past the count returns the fallback
    // "z".
    const pr::TextList list(arena, bounds, 2);
    EXPECT_EQ(text_at(list, 1, "z"), "b");
    EXPECT_EQ(text_at(list, 2, "z"), "z");
}

TEST(UniverseRowTest, EntriesFollowTheCodeColumn) {
    RowCase rc("global::Security",
               {fk::field("code", 6), fk::field("name", 6), fk::field("abbreviation", 6), fk::field("category", 4),
                fk::field("last_close", 5, 2)});
    // The code column has three entries and fixes the instrument count. Shorter columns leave
    // later instruments at their defaults: name "", category code 0 and last_close 0.0. Extra
    // elements, such as the last three abbreviations, are ignored. Category 3 is Index, and raw
    // last_close 1234 at scale 2 is 12.34.
    auto r = rc.decode({vs({"600000", "600001", "600002"}), vs({"Pudong", "Handan"}), vs({"PD", "HD", "X", "Y", "Z"}),
                        vi({3}), vd({1234, 5})});
    ASSERT_TRUE(r) << error_of(r);
    const auto& s = std::get<SecurityRecord>(*r).securities;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(instrument_count(*r), 3u);
    EXPECT_EQ(s.at("600000").name, "Pudong");
    EXPECT_EQ(s.at("600000").category, SecurityCategory::Index);
    EXPECT_EQ(s.at("600000").last_close, 1234 * 0.01);
    EXPECT_EQ(s.at("600002").name, "");
    EXPECT_EQ(s.at("600002").abbreviation, "X");
    EXPECT_EQ(s.at("600002").category, SecurityCategory::Stock);  // no element: code 0
    EXPECT_EQ(s.at("600002").last_close, 0.0);

    // No code column: no instruments, whatever the other columns hold.
    auto none = rc.decode({fk::cell::Absent{}, vs({"a", "b"})});
    ASSERT_TRUE(none);
    EXPECT_EQ(instrument_count(*none), 0u);
}

TEST(UniverseRowTest, DuplicateCodesAndDuplicateFieldNames) {
    RowCase stock("global::Stock", {fk::field("code", 6), fk::field("name", 6), fk::field("list_shares", 8)});
    // Stock entries are keyed by code, so the second "A" overwrites the first, giving name
    // "second" and list_shares 3, with two entries in all.
    auto s = stock.decode({vs({"A", "B", "A"}), vs({"first", "b", "second"}), vl({1, 2, 3})});
    ASSERT_TRUE(s) << error_of(s);
    const auto& stocks = std::get<StockRecord>(*s).stocks;
    ASSERT_EQ(stocks.size(), 2u);
    EXPECT_EQ(stocks.at("A").name, "second");
    EXPECT_EQ(stocks.at("A").list_shares, 3u);

    RowCase dividend("global::Dividend", {fk::field("code", 6), fk::field("bonus", 5, 1)});
    // Dividend events are kept as a list, so both "A" rows stay, in order. Raw bonus values 10 and
    // 20 at scale 1 become 1.0 and 2.0.
    auto d = dividend.decode({vs({"A", "A"}), vd({10, 20})});
    ASSERT_TRUE(d) << error_of(d);
    const auto& events = std::get<DividendRecord>(*d).dividends;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bonus, 10 * 0.1);
    EXPECT_EQ(events[1].bonus, 20 * 0.1);

    // Two fields of one name: the later column is read.
    RowCase dup("global::Holiday", {fk::field("days", 4), fk::field("days", 4)});
    auto h = dup.decode({vi({1}), vi({2, 3})});
    ASSERT_TRUE(h) << error_of(h);
    EXPECT_EQ(std::get<HolidayRecord>(*h).days, (std::vector<std::int32_t>{2, 3}));
}

TEST(UniverseRowTest, EnumerationsAndShares) {
    struct Case {
        const char* kind;
        std::vector<fk::FieldSpec> fields;
        std::vector<fk::Cell> cells;
        const char* error;  // nullptr: decodes
    } cases[] = {
        {"global::Security", {fk::field("code", 6), fk::field("category", 4)}, {vs({"a"}), vi({10})}, nullptr},
        {"global::Security", {fk::field("code", 6), fk::field("category", 4)}, {vs({"a"}), vi({11})},
         "unknown enum value: 11"},
        {"global::Security", {fk::field("code", 6), fk::field("category", 4)}, {vs({"a"}), vi({-1})},
         "unknown enum value: -1"},
        {"global::Security", {fk::field("code", 6), fk::field("state", 4)}, {vs({"a"}), vi({4})}, "unknown enum value: 4"},
        {"global::Dividend", {fk::field("code", 6), fk::field("operation", 4)}, {vs({"a"}), vi({3})}, nullptr},
        {"global::Dividend", {fk::field("code", 6), fk::field("operation", 4)}, {vs({"a"}), vi({4})},
         "unknown enum value: 4"},
        {"global::Stock", {fk::field("code", 6), fk::field("begin_shares", 8)}, {vs({"a"}), vl({-5})},
         "corrupt integer (out of range)"},
        {"global::Stock", {fk::field("code", 6), fk::field("begin_shares", 8)}, {vs({"a"}), vl({0})}, nullptr},
        {"global::Stock", {fk::field("code", 6), fk::field("unlimit_shares", 4)}, {vs({"a"}), vi({-1})},
         "corrupt integer (out of range)"},
        // An element past the code column is never read.
        {"global::Stock", {fk::field("code", 6), fk::field("list_shares", 8)}, {vs({"a"}), vl({1, -1})}, nullptr},
    };
    // Category 10 passes, while 11 and -1 fail. State 4 and operation 4 are unknown, and operation
    // 3 is known. Share counts must not be negative and zero passes, whether the column holds
    // VInt64 or VInt.
    for (const auto& c : cases) {
        RowCase rc(c.kind, c.fields);
        auto r = rc.decode(c.cells);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.kind << ": " << error_of(r);
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.kind;
        }
    }
}

TEST(UniverseRowTest, StockSharesWidenedAndAliases) {
    RowCase rc("global::Stock", {fk::field("code", 6), fk::field("begin_shares", 4), fk::field("list_shares", 8),
                                 fk::field("limit_sharess", 4), fk::field("historical_names", 6),
                                 fk::field("historical_name_days", 6)});
    // begin_shares arrives as VInt and is widened, and list_shares holds 9e9, past 32 bits. The
    // column "limit_sharess", spelled this way, fills limit_shares. The two history columns are
    // JSON array texts: the number 1 becomes "1", and the string "x" is dropped from the days.
    auto r = rc.decode({vs({"S"}), vi({2147483647}), vl({9'000'000'000}), vi({7}), vs({R"(["old",1])"}),
                        vs({R"([20200101,"x",20210101])"})});
    ASSERT_TRUE(r) << error_of(r);
    const auto& s = std::get<StockRecord>(*r).stocks.at("S");
    EXPECT_EQ(s.begin_shares, 2147483647u);
    EXPECT_EQ(s.list_shares, 9'000'000'000u);
    EXPECT_EQ(s.limit_shares, 7u);
    EXPECT_EQ(s.historical_names, (std::vector<std::string>{"old", "1"}));
    EXPECT_EQ(s.historical_name_days, (std::vector<std::int32_t>{20200101, 20210101}));
}

TEST(UniverseRowTest, FuturesAndCommodityColumns) {
    RowCase fut("global::Futures",
                {fk::field("code", 6), fk::field("expired_at", 4), fk::field("trading_period", 6), fk::field("margin", 6),
                 fk::field("commission", 6), fk::field("extra", 6), fk::field("price_tick", 5, 1)});
    // expired_at fills expires_at. The JSON columns follow the text readers, so algorithm 1 gives
    // ByPreSettlement and long_type 2 gives ByFixed. Raw price_tick 5 at scale 1 is 0.5.
    auto f = fut.decode({vs({"i2601", "i2605"}), vi({20260115}), vs({R"({"trading_period":[[900,1130]]})"}),
                         vs({R"({"algorithm":1,"long_type":2,"long_rate":0.12})"}), vs({R"({"open_rate_by_money":1e-4})"}),
                         vs({R"({"a":"x","b":5})"}), vd({5})});
    ASSERT_TRUE(f) << error_of(f);
    const auto& futures = std::get<FuturesRecord>(*f).futures;
    const auto& a = futures.at("i2601");
    EXPECT_EQ(a.expires_at, 20260115);
    EXPECT_EQ(a.trade_period.at("trading_period"), (std::vector<TradingSession>{{900, 1130}}));
    EXPECT_EQ(a.margin.algorithm, MarginAlgorithm::ByPreSettlement);
    EXPECT_EQ(a.margin.long_type, RateType::ByFixed);
    EXPECT_EQ(a.margin.long_rate, 0.12);
    EXPECT_EQ(a.commission.open_rate_by_money, 1e-4);
    EXPECT_EQ(a.extra, (TextMap{{"a", "x"}, {"b", "5"}}));
    EXPECT_EQ(a.price_tick, 0.5);
    // The second contract has no elements: every JSON text takes its empty value.
    const auto& b = futures.at("i2605");
    EXPECT_TRUE(b.trade_period.empty());
    EXPECT_EQ(b.margin, MarginRate{});
    EXPECT_EQ(b.commission, CommissionRate{});
    EXPECT_TRUE(b.extra.empty());

    RowCase com("global::Commodity", {fk::field("code", 6), fk::field("delivery_month_ord", 6), fk::field("margin", 6)});
    // A bad JSON margin fails the whole row with the reader's message.
    auto c = com.decode({vs({"i"}), vs({R"({"m": [1, 5]})"}), vs({R"({"algorithm":3})"})});
    EXPECT_EQ(error_of(c), "unknown enum value: 3");
    // Without the margin column the row decodes. delivery_month_ord is stored as raw text, spaces
    // included, without parsing.
    auto ok = com.decode({vs({"i"}), vs({R"({"m": [1, 5]})"})});
    ASSERT_TRUE(ok) << error_of(ok);
    EXPECT_EQ(std::get<CommodityRecord>(*ok).commodities.at("i").delivery_month_ord, R"({"m": [1, 5]})");
}

TEST(UniverseRowTest, MarketAndHolidayWithOnlyAHeader) {
    RowCase market("global::Market", {fk::field("trade_day", 1)});
    auto m = market.decode({fk::cell::Int{20240102}});
    ASSERT_TRUE(m) << error_of(m);
    // A Market row with only trade_day gets rev -1, key "SSE", and every other field at its
    // default.
    EXPECT_EQ(std::get<MarketRecord>(*m), (MarketRecord{{"SSE", 20240102, -1}, "", 0, "", {}, 0, 0, {}, {}}));
    // Market and Holiday records count as one instrument each, even with no data columns.
    EXPECT_EQ(instrument_count(*m), 1u);

    RowCase holiday("global::Holiday", {});
    auto h = holiday.decode({});
    ASSERT_TRUE(h) << error_of(h);
    EXPECT_TRUE(std::get<HolidayRecord>(*h).days.empty());
    EXPECT_EQ(instrument_count(*h), 1u);

    RowCase full("global::Market", {fk::field("trading_period", 3), fk::field("revs", 3), fk::field("extra", 3)});
    // Plain String cells are accepted for these JSON columns as well as VString ones.
    auto f = full.decode({fk::cell::String{R"({"day":[[930,1130],[1300,1500]]})"}, fk::cell::String{R"({"a":3,"b":"4"})"},
                          fk::cell::String{"  "}});
    ASSERT_TRUE(f) << error_of(f);
    const auto& rec = std::get<MarketRecord>(*f);
    EXPECT_EQ(rec.trade_period.at("day"), (std::vector<TradingSession>{{930, 1130}, {1300, 1500}}));
    // The string "4" is dropped from revs, and the blank extra text gives an empty map.
    EXPECT_EQ(rec.revs, (RevMap{{"a", 3}}));
    EXPECT_TRUE(rec.extra.empty());
    // With trading_period absent, the unclosed revs text "{" fails with the revs prefix.
    auto bad = full.decode({fk::cell::Absent{}, fk::cell::String{"{"}});
    EXPECT_TRUE(error_of(bad).starts_with("json field parse failed: revs: ")) << error_of(bad);
}

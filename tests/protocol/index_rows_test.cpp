/*
 * Tests the row views that IndexSerializer::deserialize builds from an index payload and a schema
 * catalogue. It covers typed value accessors, type names, lookup by position and by name, per-row
 * columns and slots, the market and code dictionaries of each batch, and row indexing across
 * several batches. Each payload is built from catalogue and batch specs by the fakes' encoder,
 * then decoded and compared with values worked out from those specs. A seeded random round trip
 * compares decoded records with what was encoded, both from the plain payload and through
 * decode_compressed_rows over a Snappy block of it.
 */
#include "protocol/index_rows.hpp"
#include "protocol/index_serializer.hpp"

#include "fakes/row_record.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qel::protocol;
namespace fk = qel::fakes;
using qel::test::OwnedValue;
using qel::test::RowRecord;
using qel::test::records_of;

namespace {

// Encodes the schema specs with the fakes' encoder and decodes them back. A decode failure is
// reported, with its message, as a non-fatal failure of the calling test.
IndexSchemaCatalog catalog_of(const std::vector<fk::SchemaSpec>& schemas) {
    auto cat = IndexSchemaCatalog::decode(fk::catalog_body(schemas));
    EXPECT_TRUE(cat) << cat.error().message();
    return *cat;
}

// ---- The row views over a small batch of every kind of value. ----

struct ViewFixture : ::testing::Test {
    // One schema in namespace 2 with meta_id 5 and one field for each type code from 1 to 8,
    // followed by a second field named "i", so lookup by name can be checked to take the first
    // match. Field "d" has precision 1 and "vd" has precision 2, and these scale their raw values.
    IndexSchemaCatalog cat = catalog_of({fk::schema(
        2, 5, "g::V",
        {fk::field("i", 1), fk::field("d", 2, 1), fk::field("s", 3), fk::field("vi", 4), fk::field("vd", 5, 2),
         fk::field("vs", 6), fk::field("l", 7), fk::field("vl", 8), fk::field("i", 1)})});
    IndexRows rows;

    void SetUp() override {
        // Row 0 fills all nine fields and row 1 has no cells at all. Row 2 has an absent first
        // value and a Double second, with the rest left out. Rows 0 and 2 share market and code,
        // which the dictionary checks depend on; the 9 is the field count.
        fk::BatchSpec b = fk::batch(
            2, 5, 9,
            {fk::row(10, "SH", "600000",
                     {fk::cell::Int{-3}, fk::cell::Double{25}, fk::cell::String{"é"}, fk::cell::VInt{{1, 2, 3}},
                      fk::cell::VDouble{{150, -1}}, fk::cell::VString{{"a", "", "bc"}}, fk::cell::Int64{1LL << 40},
                      fk::cell::VInt64{{-1}}, fk::cell::Int{99}}),
             fk::row(20, "SZ", "000001", {}), fk::row(30, "SH", "600000", {fk::cell::Absent{}, fk::cell::Double{-5}})});
        b.slot_mask = 0x0012;  // slots 1 and 4
        // Slots are written only inside the mask. The decoded slots array is expected to hold
        // these values at the same indexes and 0 at every other index.
        b.rows[0].slots[1] = 11;
        b.rows[0].slots[4] = 44;
        b.rows[2].slots[4] = 7;
        b.rows[1].row_word = 9;
        // The batch travels as a payload of one batch. A decode failure stops SetUp, so no test of
        // the fixture runs on empty rows.
        auto decoded = IndexSerializer::deserialize(cat, fk::index_payload({b}));
        ASSERT_TRUE(decoded) << decoded.error().message();
        rows = std::move(*decoded);
    }
};

TEST_F(ViewFixture, TypedAccessorsGiveTheValueOfTheirTypeOnly) {
    const IndexRow r = rows[0];
    EXPECT_EQ(r.value(0).as_int(), -3);
    // Field d has precision 1, so the raw 25 comes back multiplied by 0.1.
    EXPECT_EQ(r.value(1).as_double(), 25 * 0.1);
    EXPECT_EQ(r.value(2).as_string(), "é");
    EXPECT_EQ(qel::test::owned(r.value(3)), OwnedValue(std::vector<std::int32_t>{1, 2, 3}));
    // Field vd has precision 2, so each item is scaled by 0.01: 150 becomes 1.5 and -1 becomes
    // -0.01.
    EXPECT_EQ(qel::test::owned(r.value(4)), OwnedValue(std::vector<double>{150 * 0.01, -1 * 0.01}));
    const auto vs = r.value(5).as_vstring();
    ASSERT_TRUE(vs);
    EXPECT_EQ(std::vector<std::string_view>(vs->begin(), vs->end()), (std::vector<std::string_view>{"a", "", "bc"}));
    EXPECT_EQ(r.value(6).as_int64(), std::int64_t{1} << 40);
    EXPECT_EQ(qel::test::owned(r.value(7)), OwnedValue(std::vector<std::int64_t>{-1}));

    // The wrong accessor, or an absent value, gives nothing.
    EXPECT_EQ(r.value(0).as_double(), std::nullopt);
    EXPECT_EQ(r.value(1).as_int(), std::nullopt);
    // There is no conversion between integer widths: the Int64 field, holding 2^40 here, gives
    // nothing through as_int.
    EXPECT_EQ(r.value(6).as_int(), std::nullopt);
    EXPECT_EQ(rows[1].value(0).as_int(), std::nullopt);
}

TEST_F(ViewFixture, TypeNamesPositionsNamesAndIteration) {
    std::vector<std::string_view> names;
    for (const auto v : rows[0].values()) names.push_back(v.type_name());
    EXPECT_EQ(names, (std::vector<std::string_view>{"Int", "Double", "String", "VInt", "VDouble", "VString", "Int64",
                                                   "VInt64", "Int"}));
    // A row without cells still yields one value per schema field, each one Empty and with no
    // type.
    for (const auto v : rows[1].values()) EXPECT_TRUE(v.is_empty());
    EXPECT_EQ(rows[1].values().size(), 9u);
    EXPECT_EQ(rows[1].value(1).type(), std::nullopt);

    // By name: the first field that bears it; a name the schema lacks gives nothing.
    EXPECT_EQ(rows[0].get("i"), IndexValue(-3));
    EXPECT_EQ(rows[0].get("vd")->type(), DataType::VDouble);
    EXPECT_EQ(rows[0].get("nosuch"), std::nullopt);
    // A known name whose value is absent gives an engaged optional holding the Empty IndexValue.
    // This differs from the nullopt given for an unknown name.
    EXPECT_EQ(rows[1].get("s"), IndexValue());
    // A position beyond the schema is Empty.
    EXPECT_TRUE(rows[0].value(9).is_empty());
    EXPECT_EQ(rows[0].fields()[1].name, "d");
    EXPECT_EQ(rows[0].fields()[1].precision, 1u);
}

TEST_F(ViewFixture, RowColumnsSlotsAndDictionaries) {
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].time(), 30u);
    EXPECT_EQ(rows[2].market(), "SH");
    EXPECT_EQ(rows[1].code(), "000001");
    EXPECT_EQ(rows[1].row_word(), 9u);
    EXPECT_EQ(rows[0].ns(), 2u);
    EXPECT_EQ(rows[0].meta_id(), 5u);
    // All 12 slots are returned. Only slots 1 and 4 were in the mask, so every other slot reads 0,
    // and index 12, past the last slot, also reads 0.
    EXPECT_EQ(rows[0].slots(), (std::array<std::uint32_t, 12>{0, 11, 0, 0, 44, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rows[2].slot(4), 7u);
    EXPECT_EQ(rows[2].slot(12), 0u);

    // Repeated markets and codes are held once.
    const IndexBatch& b = rows.batches().at(0);
    // The three rows carry markets SH, SZ, SH and codes 600000, 000001, 600000, so each dictionary
    // holds two entries.
    EXPECT_EQ(b.market_dictionary().size(), 2u);
    EXPECT_EQ(b.code_dictionary().size(), 2u);
    EXPECT_EQ(b.market_id(0), b.market_id(2));
    EXPECT_EQ(b.slot_mask(), 0x0012);
}

// Entry numbers are held in as few bytes as the dictionary needs: none for one entry, then 1, 2
// and 4 bytes. Each row still names its own text on either side of every width's limit.
TEST(IndexBatch, EntryNumbersOfEveryWidthNameTheirTexts) {
    const auto cat = catalog_of({fk::schema(1, 1, "g::A", {})});
    // The counts sit on either side of each width limit: one entry against two, 256 against 257
    // for one byte, and 65536 against 65537 for two bytes.
    for (const std::size_t distinct : {1u, 2u, 256u, 257u, 65536u, 65537u}) {
        SCOPED_TRACE(distinct);
        std::vector<fk::RowSpec> specs;
        // Every code once, then again in reverse; the market alternates between two texts.
        for (std::size_t i = 0; i < 2 * distinct; ++i) {
            // k counts up, then back down. With distinct 2 the rows carry codes c0, c1, c1, c0, so
            // the second half reuses every entry in reverse order.
            const std::size_t k = i < distinct ? i : 2 * distinct - 1 - i;
            specs.push_back(fk::row(i, i % 2 ? "SZ" : "SH", "c" + std::to_string(k)));
        }
        const auto rows = IndexSerializer::deserialize(cat, fk::index_payload({fk::batch(1, 1, 0, specs)}));
        ASSERT_TRUE(rows) << rows.error().message();
        const IndexBatch& b = rows->batches().at(0);
        EXPECT_EQ(b.code_dictionary().size(), distinct);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            // Mismatches are summed rather than asserted row by row, so a fault gives one failure
            // instead of up to 131074. Code ids are expected in order of first appearance, which
            // is k.
            wrong += b.code(i) != specs[i].code || b.market(i) != specs[i].market ||
                     b.code_id(i) != (i < distinct ? i : 2 * distinct - 1 - i);
        }
        EXPECT_EQ(wrong, 0u);
        // Market ids also follow first appearance: SH on row 0 is entry 0 and SZ on row 1 is entry
        // 1, for every count.
        EXPECT_EQ(b.market_id(0), 0u);
        EXPECT_EQ(b.market_id(1), 1u);
    }
}

TEST(IndexValue, EqualityComparesContents) {
    const std::vector<std::int32_t> a{1, 2}, b{1, 2}, c{1, 3};
    EXPECT_EQ(IndexValue(std::span<const std::int32_t>(a)), IndexValue(std::span<const std::int32_t>(b)));
    EXPECT_NE(IndexValue(std::span<const std::int32_t>(a)), IndexValue(std::span<const std::int32_t>(c)));
    // Equality checks the type as well as the contents: Int 1 differs from Int64 1, and an Empty
    // value differs from an empty String.
    EXPECT_NE(IndexValue(std::int32_t{1}), IndexValue(std::int64_t{1}));
    EXPECT_NE(IndexValue(), IndexValue(std::string_view()));
    EXPECT_EQ(IndexValue(), IndexValue());
}

TEST(IndexRows, RowsAcrossBatchesByIndexAndByIteration) {
    const auto cat = catalog_of({fk::schema(1, 1, "g::A", {fk::field("a", 1)}), fk::schema(1, 2, "g::B", {})});
    std::vector<fk::BatchSpec> batches;
    std::uint64_t t = 0;
    // Four batches of 3, 0, 1 and 5 rows, with times numbered 0 to 8 across them. Both indexing
    // and iteration must therefore step over batch edges in order.
    for (std::size_t size : {3u, 0u, 1u, 5u}) {
        std::vector<fk::RowSpec> r;
        for (std::size_t i = 0; i < size; ++i) r.push_back(fk::row(t++, "M", "C", {fk::cell::Int{1}}));
        // The one-row batch uses meta_id 2, whose schema has no fields, so its field count is 0.
        // The other batches use meta_id 1 with its one field.
        batches.push_back(fk::batch(1, size == 1 ? 2 : 1, size == 1 ? 0 : 1, std::move(r)));
    }
    const auto rows = IndexSerializer::deserialize(cat, fk::index_payload(batches));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 9u);
    EXPECT_EQ(rows->batches().size(), 3u);  // the empty batch is not kept
    std::uint64_t expect = 0;
    for (const auto row : *rows) EXPECT_EQ(row.time(), expect++);
    EXPECT_EQ(expect, 9u);
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].time(), i);
    // Row 3 is the only row of the one-row batch, after the 3 rows of the first batch and none
    // from the empty one.
    EXPECT_EQ((*rows)[3].meta_id(), 2u);
    EXPECT_EQ((*rows)[3].value_count(), 0u);
}

// ---- Randomised round trip through the test-side encoder. ----

// Builds random schemas and rows, encodes them with the fakes' encoder and checks every decoded
// row against what was encoded: every data type, absent values, empty and long lists, texts
// with multi-byte characters, repeated markets and codes, all slot masks.
class RoundTrip {
public:
    explicit RoundTrip(std::uint32_t seed) : rng_(seed) {}

    void run() {
        std::vector<fk::SchemaSpec> schemas;
        for (std::uint32_t m = 0; m < 3; ++m) {
            std::vector<fk::FieldSpec> fields;
            // Each of the three schemas gets 0 to 9 fields with type codes 1 to 8. Precision is 12
            // one time in five, which is outside the 0 to 9 range that precision_scale maps to
            // powers of ten; otherwise it is 0 to 9.
            const auto count = pick(0, 9);
            for (std::size_t f = 0; f < count; ++f) {
                fields.push_back(fk::field("f" + std::to_string(f), static_cast<std::uint8_t>(pick(1, 8)),
                                           pick(0, 4) == 0 ? 12 : static_cast<std::uint32_t>(pick(0, 9))));
            }
            schemas.push_back(fk::schema(7, m, "g::R" + std::to_string(m), std::move(fields)));
        }
        const auto cat = catalog_of(schemas);

        std::vector<fk::BatchSpec> batches;
        std::vector<RowRecord> expected;
        const auto batch_count = pick(1, 5);
        for (std::size_t k = 0; k < batch_count; ++k) {
            const auto& schema = schemas[pick(0, 2)];
            fk::BatchSpec b = fk::batch(7, schema.meta_id, schema.fields.size());
            // Any 16-bit mask is used, yet only bits 0 to 11 feed the expected slots, so a set bit
            // above 11 must change nothing.
            b.slot_mask = static_cast<std::uint16_t>(pick(0, 0xFFFF));
            // One batch in ten gets 100 to 300 rows and the rest get 0 to 6, so both empty batches
            // and large batches occur.
            const auto row_count = pick(0, 9) == 0 ? pick(100, 300) : pick(0, 6);
            for (std::size_t i = 0; i < row_count; ++i) {
                fk::RowSpec r = fk::row(rng_(), kMarkets[pick(0, 2)], kCodes[pick(0, 3)]);
                r.row_word = static_cast<std::uint32_t>(rng_());
                RowRecord want{r.market, r.code, r.time, {}, schema.meta_id, r.row_word, 7, {}};
                // Every slot gets a random value in the encoded row. The expected record keeps
                // that value only where the mask bit is set, leaving 0 elsewhere.
                for (std::size_t bit = 0; bit < 12; ++bit) {
                    r.slots[bit] = static_cast<std::uint32_t>(rng_());
                    if (b.slot_mask & (1u << bit)) want.slots[bit] = r.slots[bit];
                }
                for (const auto& field : schema.fields) {
                    auto [cell, value] = random_cell(field);
                    r.cells.push_back(std::move(cell));
                    want.values.push_back(std::move(value));
                }
                b.rows.push_back(std::move(r));
                expected.push_back(std::move(want));
            }
            batches.push_back(std::move(b));
        }

        const auto payload = fk::index_payload(batches);
        const auto rows = IndexSerializer::deserialize(cat, payload);
        ASSERT_TRUE(rows) << rows.error().message();
        ASSERT_EQ(records_of(*rows), expected);
        // The same through the Snappy block of a reply payload.
        const auto compressed = decode_compressed_rows(fk::snappy_block(payload), cat);
        ASSERT_TRUE(compressed) << compressed.error().message();
        ASSERT_EQ(records_of(*compressed), expected);
    }

private:
    static constexpr const char* kMarkets[] = {"SH", "SZ", "NYMEX"};
    static constexpr const char* kCodes[] = {"600000", "CL<00>", "", "日経"};

    std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

    std::size_t list_length() { return pick(0, 20) == 0 ? pick(100, 300) : pick(0, 3); }

    std::string text() {
        static const std::string pieces[] = {"a", "é", "中", "😀", "\t", "\"", "\\", "z"};
        std::string s;
        for (std::size_t n = pick(0, 6); n > 0; --n) s += pieces[pick(0, 7)];
        return s;
    }

    // Spreads 64-bit values over four cases: a full random bit pattern (negative about half the
    // time), small negatives down to -1000, the minimum value and the one above it, and
    // non-negatives up to one million.
    std::int64_t wide() {
        switch (pick(0, 3)) {
        case 0: return static_cast<std::int64_t>(rng_());
        case 1: return -static_cast<std::int64_t>(pick(0, 1000));
        case 2: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(pick(0, 1));
        default: return static_cast<std::int64_t>(pick(0, 1'000'000));
        }
    }

    std::pair<fk::Cell, OwnedValue> random_cell(const fk::FieldSpec& field) {
        if (pick(0, 3) == 0) return {fk::cell::Absent{}, OwnedValue()};
        // Expected doubles use the same precision_scale, so each decoded value must equal the raw
        // value times that scale exactly.
        const double scale = precision_scale(field.precision);
        // Type codes 1 to 8 stand for Int, Double, String, VInt, VDouble, VString, Int64 and
        // VInt64; the default branch serves code 8.
        switch (field.type) {
        case 1: {
            const auto v = static_cast<std::int32_t>(rng_());
            return {fk::cell::Int{v}, v};
        }
        case 2: {
            const auto raw = wide();
            return {fk::cell::Double{raw}, static_cast<double>(raw) * scale};
        }
        case 3: {
            auto s = text();
            return {fk::cell::String{s}, s};
        }
        case 4: {
            std::vector<std::int32_t> v(list_length());
            for (auto& x : v) x = static_cast<std::int32_t>(rng_());
            return {fk::cell::VInt{v}, v};
        }
        case 5: {
            std::vector<std::int64_t> raw(list_length());
            std::vector<double> v;
            for (auto& x : raw) {
                x = wide();
                v.push_back(static_cast<double>(x) * scale);
            }
            return {fk::cell::VDouble{raw}, v};
        }
        case 6: {
            std::vector<std::string> v(list_length());
            for (auto& x : v) x = text();
            return {fk::cell::VString{v}, v};
        }
        case 7: {
            const auto v = wide();
            return {fk::cell::Int64{v}, v};
        }
        default: {
            std::vector<std::int64_t> v(list_length());
            for (auto& x : v) x = wide();
            return {fk::cell::VInt64{v}, v};
        }
        }
    }

    std::mt19937_64 rng_;
};

}  // namespace

TEST(IndexSerializerRoundTrip, RandomPayloadsDecodeToWhatWasEncoded) {
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        RoundTrip(seed).run();
        // An ASSERT failure inside run only returns from run. The loop therefore checks for a
        // fatal failure and stops at the first failing seed.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

/*
 * Checks the decoding layer against byte layouts worked out by hand. It covers the schema
 * catalogue's decode, plain encode and Snappy save; batch deserialisation with every data type,
 * precision scaling, presence bits, and empty and skipped batches; error messages; and reply and
 * push messages that carry a compressed batch payload. The hex fixtures are used both ways: the
 * library must decode them to known values, and the fakes' encoder must reproduce them byte for
 * byte. Errors are compared by full message text, so the prefix each error layer adds is part of
 * what is checked.
 */
#include "protocol/index_serializer.hpp"

#include "fakes/vantrel_encode.hpp"
#include "fakes/hex.hpp"
#include "fakes/row_record.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qel::protocol;
namespace fk = qel::fakes;
using qel::test::concat;
using qel::test::hex;
using qel::test::OwnedValue;
using qel::test::RowRecord;
using qel::test::records_of;

namespace {

// Writes v most significant byte first, so 0x01020304 becomes 01 02 03 04. This is the order used
// for the payload's batch count and batch lengths.
Bytes u32_be(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// A payload of one batch: count 1, the batch's length, the batch.
Bytes one_batch(const Bytes& batch) {
    return concat({hex("00000001"), u32_be(static_cast<std::uint32_t>(batch.size())), batch});
}

// ---- A catalogue of one meta with a field of every data type, worked out by hand. ----

const char* kFieldsHex =
    "00000008"
    "00000000 00000001 61 01 00000000 FFFFFFFF 00"  // a: Int, multiple -1
    "00000001 00000001 62 02 00000002 00000001 01"  // b: Double, precision 2, sample type 1
    "00000002 00000001 63 03 00000000 00000000 00"  // c: String
    "00000003 00000001 64 04 00000000 00000000 00"  // d: VInt
    "00000004 00000001 65 05 00000003 00000000 00"  // e: VDouble, precision 3
    "00000005 00000001 66 06 00000000 00000000 00"  // f: VString
    "00000006 00000001 67 07 00000000 00000000 00"  // g: Int64
    "00000007 00000001 68 08 00000000 00000000 00";  // h: VInt64

// As received: id pairs (5,1), (3,2), (5,7); flag byte 2; text set "b", "a", "b".
const std::string kCatalogHex = std::string(
    "00000001"
    "0001 00000064"                // key: ns 1, meta_id 100
    "00000064 0001"                // record meta_id, namespace_id
    "00000004 673A3A51"            // name "g::Q"
    "00000000"                     // extra_text_1
    "00000003 00000005 00000001 00000003 00000002 00000005 00000007"
    "02"                           // flag
    "00000003 00000001 62 00000001 61 00000001 62"
    "00000001 78"                  // extra_text_2 "x"
    "00000009"                     // revision
    "00000000") + kFieldsHex;      // extra_text_3, fields

// What save() writes for it: pairs in key order with the repeat collapsed, flag 0, set order.
const std::string kSavedHex = std::string(
    "00000001"
    "0001 00000064"
    "00000064 0001"
    "00000004 673A3A51"
    "00000000"
    "00000002 00000003 00000002 00000005 00000007"
    "00"
    "00000002 00000001 61 00000001 62"
    "00000001 78"
    "00000009"
    "00000000") + kFieldsHex;

// Field specs that the encoder turns into kFieldsHex. Field a keeps multiple -1, b keeps precision
// 2 and sample type 1, and e keeps precision 3; the last number rises 0 to 7 with the field
// position.
std::vector<fk::FieldSpec> every_type_fields() {
    return {{"a", 1, 0, -1, 0, 0}, {"b", 2, 2, 1, 1, 1}, {"c", 3, 0, 0, 0, 2}, {"d", 4, 0, 0, 0, 3},
            {"e", 5, 3, 0, 0, 4},  {"f", 6, 0, 0, 0, 5}, {"g", 7, 0, 0, 0, 6}, {"h", 8, 0, 0, 0, 7}};
}

// decode_plain reads the layout as it stands, while decode takes it inside a Snappy block, as the
// Errors test shows. The fixture is the as-received form, with the repeated pair and the repeated
// text.
IndexSchemaCatalog every_type_catalog() {
    const auto layout = hex(kCatalogHex);
    auto cat = IndexSchemaCatalog::decode_plain(layout);
    EXPECT_TRUE(cat) << cat.error().message();
    return *cat;
}

// Two rows against that meta, slot_mask 0x8005 (slots 0 and 2; bit 15 ignored).
const char* kBatchHex =
    "0001 00000064 8005 0000000000000002"
    "0000018BCFE56800 0000018BCFE56BE8"      // times 1700000000000, 1700000001000
    "00000007 00000008"                      // row words
    "00000002 5348 00000002 535A"            // markets SH, SZ
    "00000006 363030303030 00000000"         // codes 600000, ""
    "00000001 00000002 00000003 00000004"    // row 0 slots 0, 2; row 1 slots 0, 2
    "00000001 000000000000B66D"              // one presence word: bits 0 2 3 5 6 9 10 12 13 15
    "80000000"                               // a r0: Int -2147483648
    "0000000000003039 FFFFFFFFFFFFFA24"      // b r0 12345, r1 -1500 (precision 2)
    "00000002 C3A9"                          // c r1: "é"
    "00000002 01000000 FFFFFFFF"             // d r0: [1, -1]
    "00000001 24FAFFFFFFFFFFFF"              // e r1: [-1500] (precision 3)
    "00000002 00000001 78 00000000"          // f r0: ["x", ""]
    "FFFFFFFFFFFFFFFE 0000010000000000"      // g r0 -2, r1 2^40
    "00000000";                              // h r1: []

// The encoder-side form of kBatchHex. The slot lists give values for slots 0, 1 and 2, but the
// mask 0x8005 keeps only 0 and 2, so slot 1 is not written. Absent cells become cleared presence
// bits and take no bytes.
fk::BatchSpec every_type_batch() {
    fk::BatchSpec b;
    b.ns = 1;
    b.meta_id = 100;
    b.slot_mask = 0x8005;
    b.field_count = 8;
    fk::RowSpec r0{1700000000000, "SH", "600000", 7, {1, 0, 2}, {}};
    r0.cells = {fk::cell::Int{std::numeric_limits<std::int32_t>::min()}, fk::cell::Double{12345}, fk::cell::Absent{},
                fk::cell::VInt{{1, -1}}, fk::cell::Absent{}, fk::cell::VString{{"x", ""}}, fk::cell::Int64{-2},
                fk::cell::Absent{}};
    fk::RowSpec r1{1700000001000, "SZ", "", 8, {3, 0, 4}, {}};
    r1.cells = {fk::cell::Absent{},       fk::cell::Double{-1500},   fk::cell::String{"\xC3\xA9"},
                fk::cell::Absent{},       fk::cell::VDouble{{-1500}}, fk::cell::Absent{},
                fk::cell::Int64{1LL << 40}, fk::cell::VInt64{{}}};
    b.rows = {r0, r1};
    return b;
}

// Double fields come back scaled by their precision: b has precision 2, so 12345 is multiplied by
// 0.01, and e has precision 3, so -1500 is multiplied by 0.001. The code of r1 stays empty,
// matching the empty code in the batch.
std::vector<RowRecord> expected_every_type_rows() {
    RowRecord r0;
    r0.market = "SH";
    r0.code = "600000";
    r0.time = 1700000000000;
    r0.slots[0] = 1;
    r0.slots[2] = 2;
    r0.meta_id = 100;
    r0.row_word = 7;
    r0.ns = 1;
    r0.values = {OwnedValue(std::numeric_limits<std::int32_t>::min()),
                 OwnedValue(12345 * 0.01),
                 OwnedValue(),
                 OwnedValue(std::vector<std::int32_t>{1, -1}),
                 OwnedValue(),
                 OwnedValue(std::vector<std::string>{"x", ""}),
                 OwnedValue(std::int64_t{-2}),
                 OwnedValue()};
    RowRecord r1;
    r1.market = "SZ";
    r1.time = 1700000001000;
    r1.slots[0] = 3;
    r1.slots[2] = 4;
    r1.meta_id = 100;
    r1.row_word = 8;
    r1.ns = 1;
    r1.values = {OwnedValue(),
                 OwnedValue(-1500 * 0.01),
                 OwnedValue(std::string("\xC3\xA9")),
                 OwnedValue(),
                 OwnedValue(std::vector<double>{-1500 * 0.001}),
                 OwnedValue(),
                 OwnedValue(std::int64_t{1} << 40),
                 OwnedValue(std::vector<std::int64_t>{})};
    return {r0, r1};
}

// A catalogue of one meta (ns 1, meta_id 7) with the given fields, built by the test encoder.
IndexSchemaCatalog fields_catalog(std::vector<fk::FieldSpec> fields) {
    // Used where a test writes its own batch bytes against meta_id 7 in namespace 1.
    auto cat = IndexSchemaCatalog::decode(fk::catalog_body({fk::schema(1, 7, "g::T", std::move(fields))}));
    EXPECT_TRUE(cat) << cat.error().message();
    return *cat;
}

using fk::frame;

std::string error_text(const std::expected<IndexRows, IndexSerializerError>& r) {
    // Returns "ok" on success, so a case that decodes unexpectedly shows up as a text mismatch.
    return r ? "ok" : r.error().message();
}

}  // namespace

TEST(AuthRequest, TokenIsInsertedWithQuotesAndBackslashesReplaced) {
    EXPECT_EQ(AuthRequest{"abc"}.to_text(), R"({"cmd":20512,"seq":1,"token":"abc","protocol":1})");
    // A quote and a backslash each become an underscore.
    EXPECT_EQ(AuthRequest{"a\"b\\c"}.to_text(), R"({"cmd":20512,"seq":1,"token":"a_b_c","protocol":1})");
    // Only those two characters are replaced: a newline and a 0x01 byte are inserted as they are.
    EXPECT_EQ(AuthRequest{"x\ny\x01"}.to_text(), "{\"cmd\":20512,\"seq\":1,\"token\":\"x\ny\x01\",\"protocol\":1}");
}

TEST(IndexSchemaCatalog, DecodesEveryDataTypeAndCollapsesSetsAndMaps) {
    const auto cat = every_type_catalog();
    ASSERT_EQ(cat.size(), 1u);
    // find takes the namespace first, then the meta_id; the swapped call at the end of the test
    // gets nothing.
    const IndexSchema* s = cat.find(1, 100);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->meta_id, 100u);
    EXPECT_EQ(s->namespace_id, 1);
    EXPECT_EQ(s->name, "g::Q");
    // The received pairs (5,1), (3,2), (5,7) collapse into a map ordered by key, in which the
    // later value for key 5 replaces the earlier one.
    EXPECT_EQ(s->id_pairs, (std::map<std::uint32_t, std::uint32_t>{{3, 2}, {5, 7}}));
    EXPECT_FALSE(s->flag);  // only the byte 1 is true
    // The received "b", "a", "b" become a set of two.
    EXPECT_EQ(s->text_set, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(s->extra_text_2, "x");
    EXPECT_EQ(s->revision, 9u);
    ASSERT_EQ(s->fields.size(), 8u);
    const DataType types[] = {DataType::Int,     DataType::Double,  DataType::String, DataType::VInt,
                              DataType::VDouble, DataType::VString, DataType::Int64,  DataType::VInt64};
    const char* names[] = {"Int", "Double", "String", "VInt", "VDouble", "VString", "Int64", "VInt64"};
    // Row sizes are 8 bytes for Double and Int64 and 4 for every other type, the string and list
    // types included.
    const std::uint32_t sizes[] = {4, 8, 4, 4, 4, 4, 8, 4};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s->fields[i].pos, i);
        EXPECT_EQ(s->fields[i].name, std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(s->fields[i].data_type, types[i]);
        EXPECT_EQ(data_type_name(types[i]), names[i]);
        EXPECT_EQ(row_byte_size(types[i]), sizes[i]);
    }
    EXPECT_EQ(s->fields[0].multiple, -1);
    EXPECT_EQ(s->fields[1].precision, 2u);
    EXPECT_EQ(s->fields[1].sample_type, 1);
    EXPECT_EQ(cat.find(100, 1), nullptr);
}

TEST(IndexSchemaCatalog, SaveWritesTheLayoutInKeyOrderAndDecodesBackEqual) {
    const auto cat = every_type_catalog();
    // encode_plain writes kSavedHex: two pairs, flag 0 and a two-entry text set, with the fields
    // unchanged.
    EXPECT_EQ(cat.encode_plain(), hex(kSavedHex));
    // save gives the same layout compressed with Snappy, and decoding that gives back an equal
    // catalogue.
    const auto saved = cat.save();
    ASSERT_TRUE(saved);
    EXPECT_EQ(snappy_decompress(*saved), hex(kSavedHex));
    EXPECT_EQ(IndexSchemaCatalog::decode(*saved), cat);

    // An empty catalogue still saves, as a layout holding only a zero count.
    const auto empty = IndexSchemaCatalog{}.save();
    ASSERT_TRUE(empty);
    EXPECT_EQ(snappy_decompress(*empty), hex("00000000"));
}

TEST(IndexSchemaCatalog, TestEncoderMatchesTheHandWorkedLayout) {
    // The spec carries the as-received values, repeats included, so the encoder must write them as
    // given rather than collapsed.
    fk::SchemaSpec s = fk::schema(1, 100, "g::Q", every_type_fields());
    s.revision = 9;
    s.id_pairs = {{5, 1}, {3, 2}, {5, 7}};
    s.flag = 2;
    s.text_set = {"b", "a", "b"};
    s.extra_text_2 = "x";
    EXPECT_EQ(fk::catalog_layout({s}), hex(kCatalogHex));
}

TEST(IndexSchemaCatalog, KeyOrderAndRepeatedKeys) {
    auto second = fk::schema(1, 3, "a::Second");
    second.record_meta_id = 33;
    const auto body = fk::catalog_body({
        fk::schema(2, 1, "b::One"),
        fk::schema(1, 9, "a::Nine"),
        fk::schema(1, 3, "a::First"),
        second,
    });
    // Entries come back ordered by namespace, then meta_id: (1,3), (1,9), (2,1). The fourth schema
    // repeats key (1,3) and takes its place, so a::First is gone.
    const auto cat = IndexSchemaCatalog::decode(body);
    ASSERT_TRUE(cat) << cat.error().message();
    std::vector<std::string> names;
    for (const auto& [key, s] : cat->entries()) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a::Second", "a::Nine", "b::One"}));
    EXPECT_EQ(cat->find(1, 3)->meta_id, 33u);  // the record's own id is kept apart from the key
}

TEST(IndexSchemaCatalog, EmptyBodyIsAnEmptyCatalogue) {
    // A body with no bytes decodes to an empty catalogue instead of an error.
    const auto cat = IndexSchemaCatalog::decode({});
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->empty());
}

TEST(IndexSchemaCatalog, Errors) {
    // Type codes outside 1 to 8, here 9 and 0, are rejected as unknown enum values.
    auto with_type = [](std::uint8_t type) {
        return fk::catalog_body({fk::schema(1, 1, "g::T", {fk::field("x", type)})});
    };
    auto layout = hex(kCatalogHex);
    layout.pop_back();  // last byte of the last field
    // The truncated layouts are wrapped in Snappy, so the failure comes from reading the layout
    // rather than from decompression. The last case is not a valid Snappy block at all.
    const std::pair<Bytes, std::string> cases[] = {
        {with_type(9), "codec: unknown enum value 0x9"},
        {with_type(0), "codec: unknown enum value 0x0"},
        {fk::snappy_block(layout), "codec: unexpected end of input: needed 1 more bytes"},
        {fk::snappy_block(hex("00000002 0001")), "codec: unexpected end of input: needed 4 more bytes"},
        {hex("0A 00"), "snappy: invalid block: corrupt or truncated input"},
    };
    for (const auto& [body, text] : cases) {
        const auto cat = IndexSchemaCatalog::decode(body);
        ASSERT_FALSE(cat) << text;
        EXPECT_EQ(cat.error().message(), text);
    }
}

TEST(IndexSerializer, DecodesTheHandWorkedBatch) {
    const auto cat = every_type_catalog();
    const auto payload = one_batch(hex(kBatchHex));
    const auto rows = IndexSerializer::deserialize(cat, payload);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(records_of(*rows), expected_every_type_rows());
    EXPECT_EQ((*rows)[0].value(0).type_name(), "Int");
    // An absent value reports the type name Empty.
    EXPECT_EQ((*rows)[0].value(2).type_name(), "Empty");
}

TEST(IndexSerializer, TestEncoderMatchesTheHandWorkedBatch) {
    // Together with DecodesTheHandWorkedBatch, this ties the encoder to the hand layout, which
    // every encoder-built test relies on.
    EXPECT_EQ(fk::index_batch(every_type_batch()), hex(kBatchHex));
}

// Precisions 0 to 9 scale by the matching negative power of ten. Precisions 10 and 12 and the
// largest u32 fall back to a scale of 1.0.
TEST(IndexSerializer, ScaleMultipliesByTheConstantOfThePrecision) {
    const std::pair<std::uint32_t, double> scales[] = {
        {0, 1.0},   {1, 0.1},   {2, 0.01},  {3, 0.001}, {4, 0.0001}, {5, 1e-05}, {6, 1e-06},
        {7, 1e-07}, {8, 1e-08}, {9, 1e-09}, {10, 1.0},  {12, 1.0},   {0xFFFFFFFF, 1.0},
    };
    for (const auto& [p, scale] : scales) EXPECT_EQ(precision_scale(p), scale) << p;

    // Both a Double and a VDouble field are scaled: once with precision 3, inside the range, and
    // once with precision 12, outside it.
    for (std::uint32_t p : {3u, 12u}) {
        const auto cat = fields_catalog({fk::field("px", 2, p), fk::field("v", 5, p)});
        const auto b =
            fk::batch(1, 7, 2, {fk::row(0, "", "", {fk::cell::Double{-1500}, fk::cell::VDouble{{-1500, 7}}})});
        const auto rows = IndexSerializer::deserialize(cat, fk::index_payload({b}));
        ASSERT_TRUE(rows) << rows.error().message();
        const double scale = p == 3 ? 0.001 : 1.0;
        EXPECT_EQ((*rows)[0].value(0).as_double(), -1500 * scale);
        EXPECT_EQ(qel::test::owned((*rows)[0].value(1)), OwnedValue(std::vector<double>{-1500 * scale, 7 * scale}));
    }
}

TEST(IndexSerializer, PresenceBitsIndexFieldMajor) {
    // 2 fields x 2 rows, word 0x5: bit 0 = field 0 row 0, bit 2 = field 1 row 0.
    const auto cat = fields_catalog({fk::field("a", 1), fk::field("b", 1)});
    const auto payload = one_batch(hex(
        "0001 00000007 0000 0000000000000002"
        "0000000000000001 0000000000000002 00000000 00000000"
        "00000000 00000000 00000000 00000000"
        "00000001 0000000000000005"
        "0000000A 0000000B"));
    const auto rows = IndexSerializer::deserialize(cat, payload);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    const auto records = records_of(*rows);
    EXPECT_EQ(records[0].values, (std::vector<OwnedValue>{10, 11}));
    EXPECT_EQ(records[1].values, (std::vector<OwnedValue>{{}, {}}));
}

TEST(IndexSerializer, EmptyPayloadsAndSkippedBatches) {
    const auto cat = fields_catalog({fk::field("a", 1)});
    // A payload count of 0, and a count of 1 with a zero-length batch, both give no rows.
    for (const char* payload : {"00000000", "00000001 00000000"}) {
        const auto rows = IndexSerializer::deserialize(cat, hex(payload));
        ASSERT_TRUE(rows) << payload;
        EXPECT_TRUE(rows->empty());
        EXPECT_EQ(rows->begin(), rows->end());
    }

    // Bytes left inside a batch are skipped; the next batch is still read.
    auto b = fk::batch(1, 7, 1, {fk::row(5, "", "", {fk::cell::Int{1}})});
    auto first = fk::index_batch(b);
    // The extra byte lies inside the first batch's length, so it is skipped and the second batch
    // is read from the next length.
    first.push_back(0xEE);
    // The second batch gets time 6, so its row can be told apart from the first.
    b.rows[0].time = 6;
    const auto second = fk::index_batch(b);
    const auto payload = concat({hex("00000002"), u32_be(static_cast<std::uint32_t>(first.size())), first,
                                 u32_be(static_cast<std::uint32_t>(second.size())), second});
    const auto rows = IndexSerializer::deserialize(cat, payload);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].time(), 5u);
    EXPECT_EQ((*rows)[1].time(), 6u);
}

TEST(IndexSerializer, ManyBatchesKeepTheirOrder) {
    const auto cat = fields_catalog({fk::field("a", 1), fk::field("s", 3)});
    std::vector<fk::BatchSpec> batches;
    // Batch b gets b % 4 rows, so every fourth batch is empty and each group of four adds 0 + 1 +
    // 2 + 3 = 6 rows. The 75 groups give 450 rows.
    for (int b = 0; b < 300; ++b) {
        std::vector<fk::RowSpec> rows;
        for (int i = 0; i < b % 4; ++i) {
            rows.push_back(fk::row(static_cast<std::uint64_t>(b * 10 + i), "M", std::to_string(b),
                                   {fk::cell::Int{b}, fk::cell::String{std::string(static_cast<std::size_t>(i), 'x')}}));
        }
        batches.push_back(fk::batch(1, 7, 2, std::move(rows)));
    }
    const auto rows = IndexSerializer::deserialize(cat, fk::index_payload(batches));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 450u);
    std::size_t k = 0;
    for (int b = 0; b < 300; ++b) {
        for (int i = 0; i < b % 4; ++i, ++k) {
            ASSERT_EQ((*rows)[k].time(), static_cast<std::uint64_t>(b * 10 + i));
            ASSERT_EQ((*rows)[k].code(), std::to_string(b));
            ASSERT_EQ(qel::test::record_of((*rows)[k]).values,
                      (std::vector<OwnedValue>{b, std::string(static_cast<std::size_t>(i), 'x')}));
        }
    }
}

TEST(IndexSerializer, Errors) {
    const auto cat = fields_catalog({fk::field("a", 1), fk::field("b", 4)});
    // The first two cases are short reads of the payload itself. In the first, three bytes are
    // left where the batch count needs four. In the second, the batch length is 0x10 with 2 bytes
    // left, which is 14 short.
    const std::pair<Bytes, std::string> cases[] = {
        {hex("000000"), "codec: unexpected end of input: needed 1 more bytes"},
        {hex("00000001 00000010 0001"), "codec: unexpected end of input: needed 14 more bytes"},
        {one_batch(hex("0001 000003E7 0000 0000000000000000")), "unknown schema: namespace=1 meta_id=999"},
        // 2 fields x 3 rows need one presence word, not two.
        {one_batch(hex("0001 00000007 0000 0000000000000003"
                       "0000000000000001 0000000000000002 0000000000000003 00000000 00000000 00000000"
                       "00000000 00000000 00000000 00000000 00000000 00000000"
                       "00000002 0000000000000000 0000000000000000")),
         "codec: length prefix 2 exceeds remaining buffer (1 bytes)"},
        // Presence words announced but missing.
        {one_batch(hex("0001 00000007 0000 0000000000000001 0000000000000001 00000000 00000000 00000000"
                       "00000001 00000000")),
         "codec: unexpected end of input: needed 4 more bytes"},
        // VInt count 2 with one item: checked before any item is read.
        {one_batch(hex("0001 00000007 0000 0000000000000001 0000000000000001 00000000 00000000 00000000"
                       "00000001 0000000000000002 00000002 01000000")),
         "codec: unexpected end of input: needed 4 more bytes"},
        // Market that is not UTF-8.
        {one_batch(hex("0001 00000007 0000 0000000000000001 0000000000000001 00000000 00000001 FF 00000000"
                       "00000001 0000000000000000")),
         "codec: invalid utf-8 in string field"},
        // Absurd row counts end on the first short read, without allocating for them.
        {one_batch(hex("0001 00000007 0000 FFFFFFFFFFFFFFFF")), "codec: unexpected end of input: needed 8 more bytes"},
        {one_batch(hex("0001 00000007 0000 8000000000000000 0000000000000001 00000002")),
         "codec: unexpected end of input: needed 4 more bytes"},
        {one_batch(hex("0001 00000007 0FFF 0000000100000000 0000000000000001 0000000000000002 00000000")),
         "codec: unexpected end of input: needed 4 more bytes"},
    };
    for (const auto& [payload, text] : cases) {
        EXPECT_EQ(error_text(IndexSerializer::deserialize(cat, payload)), text);
    }
}

TEST(IndexSerializer, RowCountCheckCountsTheSlots) {
    // One row with all 12 slots needs 68 bytes of columns; 67 are there.
    const auto cat = fields_catalog({});
    // After the row count come 8 bytes of time and three 4-byte words. Adding 47 zero bytes of
    // slots gives 67 bytes, one short of the 8 + 4 + 4 + 4 + 12 * 4 = 68 the row needs.
    Bytes batch = hex("0001 00000007 0FFF 0000000000000001 0000000000000001 00000000 00000000 00000000");
    batch.resize(batch.size() + 47, 0);
    EXPECT_EQ(error_text(IndexSerializer::deserialize(cat, one_batch(batch))),
              "codec: unexpected end of input: needed 1 more bytes");
    batch.resize(batch.size() + 1 + 4, 0);  // the last slot byte and an empty presence count
    const auto rows = IndexSerializer::deserialize(cat, one_batch(batch));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 1u);
}

TEST(IndexSerializerError, Messages) {
    // Each error kind has a fixed message, and a wrapped codec or Snappy error is prefixed with
    // the name of its layer.
    const std::pair<IndexSerializerError, std::string> cases[] = {
        {IndexSerializerError::codec(CodecError::unexpected_end(3)), "codec: unexpected end of input: needed 3 more bytes"},
        {IndexSerializerError::unknown_schema(2, 77), "unknown schema: namespace=2 meta_id=77"},
        {IndexSerializerError::field_count_mismatch(3, 4, 1, 9),
         "StructValue field count 3 does not match schema field count 4 for (ns=1, meta_id=9)"},
        {IndexSerializerError::field_type_mismatch(2, "String", DataType::Double),
         "StructValue field 2 is String but schema declares Double"},
        {IndexSerializerError::empty_input_batch(), "empty input batch"},
        {IndexSerializerError::snappy(SnappyError("boom")), "snappy: boom"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

TEST(MessageError, Messages) {
    // Command numbers print as four lowercase hex digits. An index serializer error nests its own
    // message under an "index serializer: " prefix.
    const std::pair<MessageError, std::string> cases[] = {
        {MessageError::unexpected_cmd(0x5006, 0x5008), "unexpected cmd 0x5008 (expected 0x5006)"},
        {MessageError::unexpected_cmd(0x0001, 0x00A0), "unexpected cmd 0x00a0 (expected 0x0001)"},
        {MessageError::frame(FrameError::total_len_too_small(2)), "frame: total_len 2 is smaller than header length (8)"},
        {MessageError::codec(CodecError::invalid_utf8()), "codec: invalid utf-8 in string field"},
        {MessageError::index_serializer(IndexSerializerError::unknown_schema(1, 2)),
         "index serializer: unknown schema: namespace=1 meta_id=2"},
        {MessageError::snappy(SnappyError("bad")), "snappy: bad"},
        {MessageError::server(3, 40, "no such code"), "server reported error: status=3 code=40 msg=no such code"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

TEST(QueryReply, HeaderOnlyBodiesHaveNoRows) {
    const auto cat = every_type_catalog();
    // A 16-byte header followed by up to three more bytes counts as header only, with no rows and
    // no payload.
    for (const char* tail : {"", "00", "0000", "000000"}) {
        const auto body = concat({hex("00000001 00000000 00000000 00000000"), hex(tail)});
        const auto reply = QueryReply::decode(body, cat);
        ASSERT_TRUE(reply) << tail;
        EXPECT_EQ(reply->header, (ReplyHeader{1, 0, 0, ""}));
        EXPECT_TRUE(reply->rows.empty());
        EXPECT_TRUE(reply->payload.empty());
    }
    // Four bytes after the header: the text, list and payload must follow.
    const auto body = hex("00000001 00000000 00000000 00000000 00000000");
    const auto reply = QueryReply::decode(body, cat);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "codec: unexpected end of input: needed 4 more bytes");
}

TEST(QueryReply, DecodesHeaderTextListAndRows) {
    const auto cat = every_type_catalog();
    const auto payload = fk::snappy_block(fk::index_payload({every_type_batch()}));
    // The payload is a Snappy block of the every-type batch. The reply keeps it as received and
    // also decodes its rows.
    const auto body = fk::query_reply_body({4, 0, 0, "ok"}, "hint", {"l1"}, payload);
    // The query reply commands 0x5006, 0x5007 and 0x5031 are accepted. 0x5008 is refused, and its
    // error names 0x5006 as the expected command.
    for (std::uint16_t cmd : {0x5006, 0x5007, 0x5031}) {
        const auto reply = QueryReply::decode_frame(frame(cmd, 4, body), cat);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->header, (ReplyHeader{4, 0, 0, "ok"}));
        EXPECT_EQ(reply->reply_text, "hint");
        EXPECT_EQ(reply->reply_list, std::vector<std::string>{"l1"});
        EXPECT_EQ(reply->payload, payload);
        EXPECT_EQ(records_of(reply->rows), expected_every_type_rows());
    }
    const auto wrong = QueryReply::decode_frame(frame(0x5008, 0, body), cat);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), MessageError::unexpected_cmd(0x5006, 0x5008));
    EXPECT_EQ(wrong.error().message(), "unexpected cmd 0x5008 (expected 0x5006)");
}

TEST(QueryReply, PayloadErrorsKeepTheirNesting) {
    const auto cat = every_type_catalog();
    // A batch cut inside the first market string.
    auto batch = hex(kBatchHex);
    // 16 bytes of batch header, 16 of times and 8 of row words, then the 4-byte market length and
    // one of the two bytes of "SH", so the read is 1 byte short.
    batch.resize(16 + 16 + 8 + 4 + 1);
    const auto body = fk::query_reply_body({}, "", {}, fk::snappy_block(one_batch(batch)));
    // A batch error inside a reply keeps both prefixes: index serializer, then codec.
    const auto reply = QueryReply::decode(body, cat);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "index serializer: codec: unexpected end of input: needed 1 more bytes");

    const auto unknown = fk::query_reply_body({}, "", {}, fk::snappy_block(one_batch(hex("0009 00000001 0000 0000000000000000"))));
    EXPECT_EQ(QueryReply::decode(unknown, cat).error().message(),
              "index serializer: unknown schema: namespace=9 meta_id=1");
}

TEST(SubscriptionPush, DecodesAndKeepsTheCommand) {
    const auto cat = every_type_catalog();
    const auto payload = fk::snappy_block(fk::index_payload({every_type_batch()}));
    const WsFrame push_frame = frame(0x5022, 0, fk::push_body({}, {"sub-1"}, payload));
    // A push keeps the frame's command, so different push commands decode through the same call.
    const auto push = SubscriptionPush::decode(push_frame, cat);
    ASSERT_TRUE(push) << push.error().message();
    EXPECT_EQ(push->cmd, 0x5022);
    EXPECT_EQ(push->reply_list, std::vector<std::string>{"sub-1"});
    EXPECT_EQ(records_of(push->rows), expected_every_type_rows());

    // A body that is only the reply header decodes to a push with the header's status and no rows.
    const WsFrame header_only = frame(0x500E, 2, fk::reply_header({2, 1, 0, "x"}));
    const auto empty = SubscriptionPush::decode(header_only, cat);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->cmd, 0x500E);
    EXPECT_EQ(empty->header.status, 1u);
    EXPECT_TRUE(empty->rows.empty());
}

TEST(SubscriptionPush, PayloadIsKeptAsReceivedWhetherTheFrameIsLentOrGiven) {
    const auto cat = every_type_catalog();
    const auto payload = fk::snappy_block(fk::index_payload({every_type_batch()}));
    WsFrame lent = frame(0x5022, 0, fk::push_body({}, {"sub-1"}, payload));
    const auto copied = SubscriptionPush::decode(lent, cat);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->payload, payload);

    // The given frame's body is gone with the frame; the push keeps what it needs of it.
    std::optional<SubscriptionPush> kept;
    {
        WsFrame given = frame(0x5022, 0, fk::push_body({}, {"sub-1"}, payload));
        auto push = SubscriptionPush::decode(std::move(given), cat);
        ASSERT_TRUE(push) << push.error().message();
        // The push is moved out of the scope in which the given frame ends, so its payload, list
        // and rows must not depend on that frame.
        kept = std::move(*push);
    }
    EXPECT_EQ(kept->payload, payload);
    EXPECT_EQ(kept->reply_list, std::vector<std::string>{"sub-1"});
    EXPECT_EQ(records_of(kept->rows), expected_every_type_rows());
}

TEST(SubscriptionPush, PayloadThatIsNotSnappyIsASnappyError) {
    const auto cat = every_type_catalog();
    // A payload that fails Snappy decompression is reported as a Snappy error at the message
    // level, not nested under the index serializer as batch errors are.
    const auto push = SubscriptionPush::decode(frame(0x5022, 0, fk::push_body({}, {}, hex("0A 00 01"))), cat);
    ASSERT_FALSE(push);
    EXPECT_EQ(push.error().kind(), MessageError::Kind::Snappy);
    EXPECT_EQ(push.error().message(), "snappy: invalid block: corrupt or truncated input");
}

TEST(DecodeCompressedRows, EmptyPayloadHasNoRows) {
    // An empty compressed payload gives no rows rather than a Snappy error, even with an empty
    // catalogue.
    const auto rows = decode_compressed_rows({}, IndexSchemaCatalog{});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

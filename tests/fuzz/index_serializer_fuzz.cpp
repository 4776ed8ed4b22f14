// IndexSerializer payloads and data reply bodies against a fixed catalogue: one meta per data
// type (ns 1, meta_id = the type code), one meta with every type (ns 1, meta_id 100) and one
// without fields (ns 2, meta_id 0). Results are compared with a plain reference decoder that
// follows the format step by step: field-major, one checked read per value.
#include "protocol/index_serializer.hpp"

#include "fakes/row_record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace qel::protocol;
using qel::test::OwnedValue;
using qel::test::RowRecord;

namespace {

// Builds one single-field schema per type code 1..8 under key {1, t}, with each field's precision
// equal to its type code. It gathers the same fields, in order, into "g::All" under {1, 100}, so
// field f there has type code f + 1. The key {2, 0} holds a schema with no fields.
IndexSchemaCatalog make_catalog() {
    IndexSchemaCatalog cat;
    IndexSchema all;
    all.name = "g::All";
    for (std::uint8_t t = 1; t <= 8; ++t) {
        IndexField f;
        f.name = "f";
        f.data_type = static_cast<DataType>(t);
        f.precision = t;
        IndexSchema one;
        one.name = "g::One";
        one.fields.push_back(f);
        cat.insert({1, t}, one);
        all.fields.push_back(f);
    }
    cat.insert({1, 100}, all);
    cat.insert({2, 0}, IndexSchema{});
    return cat;
}

// The function-local static is built on the first call only, so every fuzz iteration shares one
// catalogue and pays its construction once.
const IndexSchemaCatalog& catalog() {
    static const IndexSchemaCatalog cat = make_catalog();
    return cat;
}

// Declares both var##_r and var. Each use needs its own var name in a scope, which is why every
// case below is braced. A failed read returns its error straight out of the enclosing function.
#define TRY(var, expr)                              \
    auto var##_r = (expr);                          \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

// Decodes exactly one value of the given type with checked reads. Int is a u32 reinterpreted as
// signed. Double and VDouble are i64 integers times scale, so a stored -1500 with scale s becomes
// -1500 * s.
CodecResult<OwnedValue> reference_value(WireReader& r, DataType type, double scale) {
    switch (type) {
    case DataType::Int: {
        TRY(v, r.read_u32());
        return OwnedValue(static_cast<std::int32_t>(v));
    }
    case DataType::Double: {
        TRY(v, r.read_i64());
        return OwnedValue(static_cast<double>(v) * scale);
    }
    case DataType::String: {
        TRY(v, r.read_string());
        return OwnedValue(std::move(v));
    }
    case DataType::VInt: {
        TRY(count, r.read_u32());
        std::vector<std::int32_t> out;
        // The vector grows only as bytes are actually read and is never reserved from count. A
        // huge count therefore fails at the first missing byte rather than allocating up front.
        for (std::uint32_t i = 0; i < count; ++i) {
            // Items are little-endian; read them byte by byte.
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                TRY(b, r.read_u8());
                // Byte k is shifted by 8k, so the bytes FF FF FF FF give 0xFFFFFFFF, which the
                // cast turns into -1, and 01 00 00 00 gives 1.
                v |= std::uint32_t{b} << (8 * k);
            }
            out.push_back(static_cast<std::int32_t>(v));
        }
        return OwnedValue(std::move(out));
    }
    case DataType::VDouble: {
        TRY(items, r.read_i64_list_le());
        std::vector<double> out;
        for (auto v : items) out.push_back(static_cast<double>(v) * scale);
        return OwnedValue(std::move(out));
    }
    case DataType::VString: {
        TRY(v, r.read_string_list());
        return OwnedValue(std::move(v));
    }
    case DataType::Int64: {
        TRY(v, r.read_i64());
        return OwnedValue(v);
    }
    case DataType::VInt64: {
        TRY(v, r.read_i64_list_le());
        return OwnedValue(std::move(v));
    }
    }
    // Reached only by a type that matches none of the cases; aborting makes libFuzzer report it as
    // a finding.
    std::abort();
}

// nullopt: the batch failed (the error is not compared: the real decoder reports a short
// column as one block, the reference as the first short read inside it).
std::optional<std::vector<RowRecord>> reference_batch(ByteView bytes) {
    WireReader r(bytes);
    // All four header fields are read before any is checked, and a failure in any one rejects the
    // batch.
    auto ns = r.read_u16();
    auto meta_id = r.read_u32();
    auto mask = r.read_u16();
    auto row_count = r.read_u64();
    if (!ns || !meta_id || !mask || !row_count) return std::nullopt;
    // An (ns, meta_id) pair missing from the catalogue rejects the batch, for example ns 1 with
    // meta_id 9.
    const IndexSchema* schema = catalog().find(*ns, *meta_id);
    if (!schema) return std::nullopt;
    // Bound the reference itself: a row takes at least 20 bytes.
    if (*row_count > bytes.size() / 20) return std::nullopt;
    const std::size_t n = *row_count;
    const std::size_t fields = schema->fields.size();
    // Every row is pre-sized to one default value per field. A value whose presence bit is clear
    // stays default.
    std::vector<RowRecord> rows(n);
    for (auto& row : rows) {
        row.ns = *ns;
        row.meta_id = *meta_id;
        row.values.resize(fields);
    }
    // Columns are field-major: every row's time, then every row_word, then every market, then
    // every code.
    for (auto& row : rows) {
        auto v = r.read_u64();
        if (!v) return std::nullopt;
        row.time = *v;
    }
    for (auto& row : rows) {
        auto v = r.read_u32();
        if (!v) return std::nullopt;
        row.row_word = *v;
    }
    for (auto& row : rows) {
        auto v = r.read_string();
        if (!v) return std::nullopt;
        row.market = *v;
    }
    for (auto& row : rows) {
        auto v = r.read_string();
        if (!v) return std::nullopt;
        row.code = *v;
    }
    for (auto& row : rows) {
        // Only the low 12 mask bits are read, and bits 12 to 15 are ignored. For each set bit,
        // each row carries a u32, read row by row; mask 0x0005 reads slots 0 and 2 of every row.
        for (int bit = 0; bit < 12; ++bit) {
            if (!(*mask & (1 << bit))) continue;
            auto v = r.read_u32();
            if (!v) return std::nullopt;
            row.slots[bit] = *v;
        }
    }
    auto words = r.read_u32();
    // The word count must be exactly ceil(fields * n / 64). For example, 8 fields times 2 rows is
    // 16 bits, giving (16 + 63) / 64 = 1 word, and zero fields or zero rows require 0 words.
    if (!words || *words != (fields * n + 63) / 64) return std::nullopt;
    std::vector<bool> present;
    for (std::uint32_t w = 0; w < *words; ++w) {
        auto v = r.read_u64();
        if (!v) return std::nullopt;
        // Words are unpacked LSB first, so flag f * n + i is field f of row i. Up to 63 padding
        // bits at the end are never looked at.
        for (int bit = 0; bit < 64; ++bit) present.push_back((*v >> bit) & 1);
    }
    // Values are field-major too: for each field, every present row's value in row order, scaled
    // by that field's precision.
    for (std::size_t f = 0; f < fields; ++f) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!present[f * n + i]) continue;
            auto v = reference_value(r, schema->fields[f].data_type, precision_scale(schema->fields[f].precision));
            if (!v) return std::nullopt;
            rows[i].values[f] = std::move(*v);
        }
    }
    return rows;
}

// The payload is a u32 batch count followed by length-prefixed batches. An empty batch is skipped
// rather than failing, and any bad batch fails the whole payload. Rows concatenate in batch order.
std::optional<std::vector<RowRecord>> reference(ByteView payload) {
    WireReader r(payload);
    auto count = r.read_u32();
    if (!count) return std::nullopt;
    std::vector<RowRecord> all;
    for (std::uint32_t b = 0; b < *count; ++b) {
        auto batch = r.read_bytes_view();
        if (!batch) return std::nullopt;
        if (batch->empty()) continue;
        auto rows = reference_batch(*batch);
        if (!rows) return std::nullopt;
        all.insert(all.end(), rows->begin(), rows->end());
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    auto rows = IndexSerializer::deserialize(catalog(), input);
    const auto expected = reference(input);
    // The two decoders must agree on success or failure; abort is how libFuzzer records a
    // disagreement.
    if (rows.has_value() != expected.has_value()) std::abort();
    // Doubles come from integers times a constant, so they compare exactly.
    if (rows && qel::test::records_of(*rows) != *expected) std::abort();
    if (rows) {
        for (const auto row : *rows) {
            // Every decoded row must name a catalogued schema, carry one value per field, and have
            // each non-empty value typed as its field.
            const auto* schema = catalog().find(row.ns(), row.meta_id());
            if (!schema || row.value_count() != schema->fields.size()) std::abort();
            for (std::size_t f = 0; f < row.value_count(); ++f) {
                const auto v = row.value(f);
                if (!v.is_empty() && *v.type() != schema->fields[f].data_type) std::abort();
            }
        }
    }
    (void)decode_compressed_rows(input, catalog());
    // A body lent (payload copied out) and a body given (payload kept inside it) decode alike.
    const auto lent = QueryReply::decode(input, catalog());
    const auto given = QueryReply::decode(Bytes(input.begin(), input.end()), catalog());
    if (lent.has_value() != given.has_value()) std::abort();
    if (lent && !(lent->payload == given->payload)) std::abort();
    // The same bytes also go through the push decoder as a frame body. It is decoded once from the
    // named frame and once after moving it in, and push is not touched after the move.
    WsFrame push;
    push.cmd = 0x5022;
    push.body.assign(data, data + size);
    const auto lent_push = SubscriptionPush::decode(push, catalog());
    const auto given_push = SubscriptionPush::decode(std::move(push), catalog());
    if (lent_push.has_value() != given_push.has_value()) std::abort();
    if (lent_push && !(lent_push->payload == given_push->payload)) std::abort();
    return 0;
}

/*
 * Builds the authentication text and reads and writes the schema catalogue. decode removes one
 * Snappy block and hands the layout to decode_plain, which reads an entry count and then, for each
 * entry, a (namespace, meta id) key and one schema record through read_schema and read_field. The
 * first failed read ends decoding, and its error comes back wrapped as IndexSchemaError.
 * encode_plain writes the same fields in the same order from the key-ordered map, and save
 * compresses that output. The DataType helpers map wire codes to the enum, to display names and to
 * storage sizes.
 */
#include "protocol/index_schema.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::protocol {

// Each quote and backslash in the token becomes '_', so a token a"b becomes a_b. The doubled
// braces in the format string are the JSON object's literal braces, and seq and protocol are
// always 1.
std::string AuthRequest::to_text() const {
    std::string safe = token;
    std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '"' || c == '\\'; }, '_');
    return fmt::format(R"({{"cmd":{},"seq":{},"token":"{}","protocol":{}}})", CMD_AUTH, 1, safe, 1);
}

// Code 0 and every code above 8 give nullopt. The plain cast works because codes 1..8 equal the
// enumerators.
std::optional<DataType> data_type_from_code(std::uint8_t code) {
    if (code < 1 || code > 8) return std::nullopt;
    return static_cast<DataType>(code);
}

std::string_view data_type_name(DataType t) {
    switch (t) {
    case DataType::Int: return "Int";
    case DataType::Double: return "Double";
    case DataType::String: return "String";
    case DataType::VInt: return "VInt";
    case DataType::VDouble: return "VDouble";
    case DataType::VString: return "VString";
    case DataType::Int64: return "Int64";
    case DataType::VInt64: return "VInt64";
    }
    // Reached only for a DataType that holds a value outside its enumerators.
    return "Unknown";
}

// Double and Int64 report 8. Every other type reports 4, String and the list types included.
std::uint32_t row_byte_size(DataType t) {
    switch (t) {
    case DataType::Double:
    case DataType::Int64:
        return 8;
    default:
        return 4;
    }
}

// A Codec-kind error is only ever built with a CodecError, so codec_ holds a value on this path.
std::string IndexSchemaError::message() const {
    if (kind_ == Kind::Snappy) return "snappy: " + snappy_;
    return "codec: " + codec_->message();
}

namespace {

// Unwraps a read or returns its error from the enclosing function as IndexSchemaError.
#define QEL_TRY_READ(var, expr)                                                   \
    auto var##_r = (expr);                                                        \
    if (!var##_r) return std::unexpected(IndexSchemaError::codec(var##_r.error())); \
    auto var = std::move(*var##_r)

// Smallest wire size of one field: pos, name length, type, precision, multiple, sample type.
constexpr std::size_t kMinFieldBytes = 4 + 4 + 1 + 4 + 4 + 1;

// Reads one field in wire order: position, name, type code, precision, multiple, sample type. An
// unknown type code fails with that code. multiple arrives as a u32 and is reinterpreted as
// signed.
std::expected<IndexField, IndexSchemaError> read_field(WireReader& r) {
    QEL_TRY_READ(pos, r.read_u32());
    QEL_TRY_READ(name, r.read_text());
    QEL_TRY_READ(code, r.read_u8());
    const auto type = data_type_from_code(code);
    if (!type) return std::unexpected(IndexSchemaError::codec(CodecError::unknown_enum_value(code)));
    QEL_TRY_READ(precision, r.read_u32());
    QEL_TRY_READ(multiple, r.read_u32());
    QEL_TRY_READ(sample_type, r.read_u8());
    return IndexField{pos, std::move(name), *type, precision, static_cast<std::int32_t>(multiple), sample_type};
}

// The reads must follow the record's wire order exactly: header texts, id pairs, flag, text set,
// the two trailing texts around revision, then the fields.
std::expected<IndexSchema, IndexSchemaError> read_schema(WireReader& r) {
    IndexSchema s;
    QEL_TRY_READ(meta_id, r.read_u32());
    QEL_TRY_READ(namespace_id, r.read_u16());
    QEL_TRY_READ(name, r.read_text());
    QEL_TRY_READ(extra_text_1, r.read_text());
    s.meta_id = meta_id;
    s.namespace_id = namespace_id;
    s.name = std::move(name);
    s.extra_text_1 = std::move(extra_text_1);

    QEL_TRY_READ(pair_count, r.read_u32());
    for (std::uint32_t i = 0; i < pair_count; ++i) {
        QEL_TRY_READ(k, r.read_u32());
        QEL_TRY_READ(v, r.read_u32());
        // When a key repeats within one record, its last value is kept.
        s.id_pairs.insert_or_assign(k, v);
    }
    QEL_TRY_READ(flag, r.read_u8());
    // Only byte 1 means true. Byte 0 and any other byte give false.
    s.flag = flag == 1;
    QEL_TRY_READ(text_count, r.read_u32());
    for (std::uint32_t i = 0; i < text_count; ++i) {
        QEL_TRY_READ(text, r.read_string());
        // Equal texts collapse, so the set can end up with fewer entries than the stated count.
        s.text_set.insert(std::move(text));
    }
    QEL_TRY_READ(extra_text_2, r.read_text());
    QEL_TRY_READ(revision, r.read_u32());
    QEL_TRY_READ(extra_text_3, r.read_text());
    s.extra_text_2 = std::move(extra_text_2);
    s.revision = revision;
    s.extra_text_3 = std::move(extra_text_3);

    QEL_TRY_READ(field_count, r.read_u32());
    // The reserve is capped by how many 18-byte minimal fields the remaining bytes could hold, so
    // a huge stated count cannot allocate beyond the input. The loop still fails at the first
    // short read.
    s.fields.reserve(std::min<std::size_t>(field_count, r.remaining() / kMinFieldBytes));
    for (std::uint32_t i = 0; i < field_count; ++i) {
        auto f = read_field(r);
        if (!f) return std::unexpected(f.error());
        s.fields.push_back(std::move(*f));
    }
    return s;
}

#undef QEL_TRY_READ

void put_text(Bytes& out, const std::string& s) { put_string(out, s); }

}  // namespace

std::expected<IndexSchemaCatalog, IndexSchemaError> IndexSchemaCatalog::decode(ByteView body) {
    // An empty body gives an empty catalogue without calling Snappy.
    if (body.empty()) return IndexSchemaCatalog{};
    auto layout = snappy_decompress(body);
    if (!layout) return std::unexpected(IndexSchemaError::snappy(layout.error()));
    return decode_plain(*layout);
}

std::expected<IndexSchemaCatalog, IndexSchemaError> IndexSchemaCatalog::decode_plain(ByteView layout) {
    WireReader r(layout);
    auto count = r.read_u32();
    if (!count) return std::unexpected(IndexSchemaError::codec(count.error()));
    IndexSchemaCatalog cat;
    // Each entry is an outer (namespace, meta id) key followed by a record that carries its own
    // meta_id and namespace_id. Both are kept, and nothing requires them to agree.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto ns = r.read_u16();
        if (!ns) return std::unexpected(IndexSchemaError::codec(ns.error()));
        auto meta_id = r.read_u32();
        if (!meta_id) return std::unexpected(IndexSchemaError::codec(meta_id.error()));
        auto schema = read_schema(r);
        if (!schema) return std::unexpected(schema.error());
        cat.insert(Key{*ns, *meta_id}, std::move(*schema));
    }
    return cat;
}

// Writes the fields in the order decode_plain and read_schema read them, with entries in key order
// and every size cast to u32.
Bytes IndexSchemaCatalog::encode_plain() const {
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [key, s] : entries_) {
        put_u16(out, key.ns);
        put_u32(out, key.meta_id);
        put_u32(out, s.meta_id);
        put_u16(out, s.namespace_id);
        put_text(out, s.name);
        put_text(out, s.extra_text_1);
        put_u32(out, static_cast<std::uint32_t>(s.id_pairs.size()));
        for (const auto& [k, v] : s.id_pairs) {
            put_u32(out, k);
            put_u32(out, v);
        }
        put_u8(out, s.flag ? 1 : 0);
        put_u32(out, static_cast<std::uint32_t>(s.text_set.size()));
        for (const auto& t : s.text_set) put_text(out, t);
        put_text(out, s.extra_text_2);
        put_u32(out, s.revision);
        put_text(out, s.extra_text_3);
        put_u32(out, static_cast<std::uint32_t>(s.fields.size()));
        for (const auto& f : s.fields) {
            put_u32(out, f.pos);
            put_text(out, f.name);
            put_u8(out, static_cast<std::uint8_t>(f.data_type));
            put_u32(out, f.precision);
            put_u32(out, static_cast<std::uint32_t>(f.multiple));
            put_u8(out, f.sample_type);
        }
    }
    return out;
}

std::expected<Bytes, IndexSchemaError> IndexSchemaCatalog::save() const {
    auto block = snappy_compress(encode_plain());
    if (!block) return std::unexpected(IndexSchemaError::snappy(block.error()));
    return std::move(*block);
}

// Returns nullptr when no entry has this key.
const IndexSchema* IndexSchemaCatalog::find(std::uint16_t ns, std::uint32_t meta_id) const {
    const auto it = entries_.find(Key{ns, meta_id});
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qel::protocol

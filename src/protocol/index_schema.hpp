#pragma once
// The authentication text and the schema catalogue that the vantrel service answers it with:
// the description of every meta (record structure) it can return, keyed by (namespace, meta id).
// Data replies are decoded against this catalogue (index_serializer.hpp).

#include "protocol/codec.hpp"
#include "protocol/snappy_block.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::protocol {

inline constexpr std::uint16_t CMD_AUTH = 0x5020;
inline constexpr std::uint16_t CMD_DATADEF = 0x6668;

// The one text message sent right after the WebSocket opens. The token is inserted without
// JSON escaping; each '"' and '\' becomes '_' so the token cannot end the string early.
struct AuthRequest {
    std::string token;

    std::string to_text() const;
};

enum class DataType : std::uint8_t {
    Int = 1,
    Double = 2,
    String = 3,
    VInt = 4,
    VDouble = 5,
    VString = 6,
    Int64 = 7,
    VInt64 = 8,
};

// nullopt outside 1..8.
std::optional<DataType> data_type_from_code(std::uint8_t code);
// "Int", "Double", ... as shown to users.
std::string_view data_type_name(DataType t);
// Bytes one row of the type takes in the service's storage, as the schema listing reports it.
std::uint32_t row_byte_size(DataType t);

struct IndexField {
    std::uint32_t pos = 0;  // as the server states it; fields are ordered by wire order
    std::string name;       // bytes as received
    DataType data_type = DataType::Int;
    std::uint32_t precision = 0;  // decimal places of Double and VDouble values
    std::int32_t multiple = 0;
    std::uint8_t sample_type = 0;

    bool operator==(const IndexField&) const = default;
};

struct IndexSchema {
    std::uint32_t meta_id = 0;
    std::uint16_t namespace_id = 0;
    std::string name;  // qualified, e.g. "global::SampleQuote"; bytes as received
    // Not interpreted; kept so that a saved catalogue reproduces what was received.
    std::string extra_text_1;
    std::map<std::uint32_t, std::uint32_t> id_pairs;
    bool flag = false;
    std::set<std::string> text_set;
    std::string extra_text_2;
    std::uint32_t revision = 0;
    std::string extra_text_3;
    std::vector<IndexField> fields;  // column order

    bool operator==(const IndexSchema&) const = default;
};

class IndexSchemaError {
public:
    enum class Kind : std::uint8_t { Snappy, Codec };

    static IndexSchemaError snappy(SnappyError e) { return IndexSchemaError(Kind::Snappy, e.message(), std::nullopt); }
    static IndexSchemaError codec(CodecError e) { return IndexSchemaError(Kind::Codec, {}, std::move(e)); }

    Kind kind() const { return kind_; }
    const std::string& snappy_detail() const { return snappy_; }
    const CodecError& codec_error() const { return *codec_; }

    std::string message() const;
    bool operator==(const IndexSchemaError&) const = default;

private:
    IndexSchemaError(Kind k, std::string s, std::optional<CodecError> c)
        : kind_(k), snappy_(std::move(s)), codec_(std::move(c)) {}

    Kind kind_;
    std::string snappy_;
    std::optional<CodecError> codec_;
};

class IndexSchemaCatalog {
public:
    struct Key {
        std::uint16_t ns = 0;
        std::uint32_t meta_id = 0;
        auto operator<=>(const Key&) const = default;
    };
    using Entries = std::map<Key, IndexSchema>;

    // Decodes a DATADEF body: one Snappy raw block of the catalogue layout; an empty body is
    // an empty catalogue. A key that appears twice keeps the later record; bytes after the
    // last entry are ignored. No partial catalogue on failure.
    static std::expected<IndexSchemaCatalog, IndexSchemaError> decode(ByteView body);
    // As decode, over the already decompressed layout.
    static std::expected<IndexSchemaCatalog, IndexSchemaError> decode_plain(ByteView layout);

    // The catalogue in the layout decode reads, in key order, as one Snappy raw block.
    std::expected<Bytes, IndexSchemaError> save() const;
    // The same layout, uncompressed.
    Bytes encode_plain() const;

    const IndexSchema* find(std::uint16_t ns, std::uint32_t meta_id) const;
    void insert(Key key, IndexSchema schema) { entries_.insert_or_assign(key, std::move(schema)); }
    const Entries& entries() const { return entries_; }  // ns ascending, then meta_id
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    bool operator==(const IndexSchemaCatalog&) const = default;

private:
    Entries entries_;
};

}  // namespace qel::protocol

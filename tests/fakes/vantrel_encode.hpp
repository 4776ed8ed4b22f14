#pragma once
// Test-side encoders of the vantrel wire format, used by the fake server and by tests to
// build frames, schema catalogues and IndexSerializer payloads. They are written from the
// format's tables and share no code with the client's decoders or writers, so a fault in
// those cannot hide behind itself.
//
//   auto body = query_reply_body({.seq = 1}, "", {}, snappy_block(index_payload({batch})));
//   send(frame_message(0x5006, 1, body));
//
// All scalars are big-endian, strings and byte strings are u32 length + bytes, lists are a
// u32 count + items; the items of VInt, VDouble and VInt64 lists are little-endian.

#include "protocol/frame.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::fakes {

// A frame as requests and replies travel: tag 4, flags 0.
inline protocol::WsFrame frame(std::uint16_t cmd, std::uint32_t seq, protocol::Bytes body = {}) {
    return protocol::WsFrame{.tag = 4, .seq = seq, .flags = 0, .cmd = cmd, .body = std::move(body)};
}

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Appends wire primitives; chainable.
class WireWriter {
public:
    WireWriter& u8(std::uint8_t v);
    WireWriter& u16(std::uint16_t v);
    WireWriter& u32(std::uint32_t v);
    WireWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    WireWriter& u64(std::uint64_t v);
    WireWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
    WireWriter& le32(std::uint32_t v);
    WireWriter& le64(std::uint64_t v);
    WireWriter& raw(ByteView b);
    WireWriter& str(std::string_view s);  // u32 length + bytes (also the "bytes" form)
    WireWriter& bytes(ByteView b);        // u32 length + bytes
    WireWriter& str_list(const std::vector<std::string>& items);

    Bytes& out() { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// ---- frames ----

// magic 75 F4 C4 65, total_len = 8 + body, tag, seq, flags, cmd, body.
Bytes frame_bytes(std::uint16_t cmd, std::uint32_t seq, ByteView body, std::uint8_t tag = 4, std::uint8_t flags = 0);
// One Snappy raw block of `plain`.
Bytes snappy_block(ByteView plain);
// A frame as the service sends it: one binary WebSocket message.
Bytes frame_message(std::uint16_t cmd, std::uint32_t seq, ByteView body, std::uint8_t tag = 4,
                    std::uint8_t flags = 0);

// ---- schema catalogue ----

struct FieldSpec {
    std::string name;
    std::uint8_t type = 1;  // DataType code: 1 Int, 2 Double, 3 String, 4 VInt, 5 VDouble, 6 VString, 7 Int64, 8 VInt64
    std::uint32_t precision = 0;
    std::int32_t multiple = 0;
    std::uint8_t sample_type = 0;
    std::uint32_t pos = 0;  // written as given
};

struct SchemaSpec {
    std::uint16_t ns = 0;
    std::uint32_t meta_id = 0;
    std::string name;  // qualified, "global::SampleQuote"
    std::vector<FieldSpec> fields;
    std::uint32_t revision = 1;
    std::string extra_text_1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> id_pairs;  // written in this order
    std::uint8_t flag = 0;
    std::vector<std::string> text_set;  // written in this order
    std::string extra_text_2;
    std::string extra_text_3;
    // The record's own ids; when unset they equal the key.
    std::optional<std::uint32_t> record_meta_id;
    std::optional<std::uint16_t> record_namespace_id;
};

// Shorthands (g++ 12 warns on designated initializers that leave members out).
FieldSpec field(std::string name, std::uint8_t type, std::uint32_t precision = 0);
SchemaSpec schema(std::uint16_t ns, std::uint32_t meta_id, std::string name, std::vector<FieldSpec> fields = {});

// The catalogue layout: u32 count, then per entry the key and the record, in the given order.
Bytes catalog_layout(const std::vector<SchemaSpec>& schemas);
// A DATADEF (0x6668) frame body: the layout as one Snappy raw block.
Bytes catalog_body(const std::vector<SchemaSpec>& schemas);

// ---- IndexSerializer ----

namespace cell {
struct Absent {};
struct Int { std::int32_t v; };
struct Double { std::int64_t raw; };  // the wire integer; the reader scales it by the field's precision
struct String { std::string v; };
struct VInt { std::vector<std::int32_t> v; };
struct VDouble { std::vector<std::int64_t> raw; };
struct VString { std::vector<std::string> v; };
struct Int64 { std::int64_t v; };
struct VInt64 { std::vector<std::int64_t> v; };
}  // namespace cell

using Cell = std::variant<cell::Absent, cell::Int, cell::Double, cell::String, cell::VInt, cell::VDouble,
                          cell::VString, cell::Int64, cell::VInt64>;

struct RowSpec {
    std::uint64_t time = 0;
    std::string market;
    std::string code;
    std::uint32_t row_word = 0;
    std::array<std::uint32_t, 12> slots{};  // written for the bits of the batch's slot_mask
    std::vector<Cell> cells;                // missing trailing cells are absent
};

struct BatchSpec {
    std::uint16_t ns = 0;
    std::uint32_t meta_id = 0;
    std::uint16_t slot_mask = 0;
    std::size_t field_count = 0;  // F, the schema's field count: sizes the presence bitmap
    std::vector<RowSpec> rows;
};

RowSpec row(std::uint64_t time, std::string market, std::string code, std::vector<Cell> cells = {});
BatchSpec batch(std::uint16_t ns, std::uint32_t meta_id, std::size_t field_count, std::vector<RowSpec> rows = {});

// One batch (without its length prefix).
Bytes index_batch(const BatchSpec& batch);
// The decompressed payload: u32 batch count, then per batch u32 length + batch.
Bytes index_payload(const std::vector<BatchSpec>& batches);

// ---- reply bodies ----

struct HeaderSpec {
    std::uint32_t seq = 0;
    std::uint32_t status = 0;
    std::uint32_t code = 0;
    std::string msg;
};

Bytes reply_header(const HeaderSpec& h);
// Data reply: header, reply text, reply list, payload bytes (already Snappy-compressed).
Bytes query_reply_body(const HeaderSpec& h, std::string_view reply_text, const std::vector<std::string>& reply_list,
                       ByteView compressed_payload);
// Push: header, reply list, payload bytes (already Snappy-compressed).
Bytes push_body(const HeaderSpec& h, const std::vector<std::string>& reply_list, ByteView compressed_payload);

}  // namespace qel::fakes

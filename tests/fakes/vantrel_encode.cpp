/*
 * Implements the test-side vantrel encoders on top of WireWriter, which appends to one growing
 * buffer and hands it over with take. frame_bytes lays out a frame and frame_message wraps it in a
 * Snappy block. catalog_layout writes schema entries. index_batch and index_payload write
 * IndexSerializer batches through CellWriter, which dispatches on the Cell variant. The reply-body
 * functions join a length-free reply header with texts, lists and an already compressed payload.
 * The spec helpers only fill structs.
 */
#include "fakes/vantrel_encode.hpp"

#include <snappy.h>

namespace qel::fakes {

WireWriter& WireWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}

// High byte first: 0x5006 becomes 50 06.
WireWriter& WireWriter::u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    return *this;
}

WireWriter& WireWriter::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    return *this;
}

WireWriter& WireWriter::u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    return *this;
}

// Low byte first, the form used for vector elements: 0x01020304 becomes 04 03 02 01.
WireWriter& WireWriter::le32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    return *this;
}

WireWriter& WireWriter::le64(std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    return *this;
}

WireWriter& WireWriter::raw(ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

WireWriter& WireWriter::str(std::string_view s) { return bytes(view(s)); }

WireWriter& WireWriter::bytes(ByteView b) {
    // The prefix counts bytes, so "abc" becomes 00 00 00 03 61 62 63.
    u32(static_cast<std::uint32_t>(b.size()));
    return raw(b);
}

WireWriter& WireWriter::str_list(const std::vector<std::string>& items) {
    u32(static_cast<std::uint32_t>(items.size()));
    for (const auto& s : items) str(s);
    return *this;
}

Bytes frame_bytes(std::uint16_t cmd, std::uint32_t seq, ByteView body, std::uint8_t tag, std::uint8_t flags) {
    WireWriter w;
    // The 8 added to the body size counts tag (1), seq (4), flags (1) and cmd (2). total_len
    // therefore covers everything after the magic and the length field. An empty body gives
    // total_len 8 and a 16-byte frame.
    w.u32(0x75F4C465).u32(static_cast<std::uint32_t>(8 + body.size())).u8(tag).u32(seq).u8(flags).u16(cmd).raw(body);
    return w.take();
}

Bytes snappy_block(ByteView plain) {
    std::string out;
    // snappy::Compress fills a std::string, which is then copied into Bytes.
    snappy::Compress(reinterpret_cast<const char*>(plain.data()), plain.size(), &out);
    return Bytes(out.begin(), out.end());
}

Bytes frame_message(std::uint16_t cmd, std::uint32_t seq, ByteView body, std::uint8_t tag, std::uint8_t flags) {
    // The whole frame, magic included, is compressed as one block, which makes one WebSocket
    // message per frame.
    return snappy_block(frame_bytes(cmd, seq, body, tag, flags));
}

FieldSpec field(std::string name, std::uint8_t type, std::uint32_t precision) {
    FieldSpec f;
    f.name = std::move(name);
    f.type = type;
    f.precision = precision;
    return f;
}

SchemaSpec schema(std::uint16_t ns, std::uint32_t meta_id, std::string name, std::vector<FieldSpec> fields) {
    SchemaSpec s;
    s.ns = ns;
    s.meta_id = meta_id;
    s.name = std::move(name);
    s.fields = std::move(fields);
    return s;
}

RowSpec row(std::uint64_t time, std::string market, std::string code, std::vector<Cell> cells) {
    RowSpec r;
    r.time = time;
    r.market = std::move(market);
    r.code = std::move(code);
    r.cells = std::move(cells);
    return r;
}

BatchSpec batch(std::uint16_t ns, std::uint32_t meta_id, std::size_t field_count, std::vector<RowSpec> rows) {
    BatchSpec b;
    b.ns = ns;
    b.meta_id = meta_id;
    b.field_count = field_count;
    b.rows = std::move(rows);
    return b;
}

Bytes catalog_layout(const std::vector<SchemaSpec>& schemas) {
    WireWriter w;
    w.u32(static_cast<std::uint32_t>(schemas.size()));
    for (const auto& s : schemas) {
        w.u16(s.ns).u32(s.meta_id);
        // Unset record ids fall back to the key's. The record writes its meta id before its
        // namespace, the reverse of the key's order.
        w.u32(s.record_meta_id.value_or(s.meta_id));
        w.u16(s.record_namespace_id.value_or(s.ns));
        w.str(s.name).str(s.extra_text_1);
        w.u32(static_cast<std::uint32_t>(s.id_pairs.size()));
        for (const auto& [k, v] : s.id_pairs) w.u32(k).u32(v);
        w.u8(s.flag);
        w.str_list(s.text_set);
        w.str(s.extra_text_2).u32(s.revision).str(s.extra_text_3);
        w.u32(static_cast<std::uint32_t>(s.fields.size()));
        for (const auto& f : s.fields) {
            // pos is written as the FieldSpec holds it; it is not derived from the field's place
            // in the list.
            w.u32(f.pos).str(f.name).u8(f.type).u32(f.precision).i32(f.multiple).u8(f.sample_type);
        }
    }
    return w.take();
}

Bytes catalog_body(const std::vector<SchemaSpec>& schemas) { return snappy_block(catalog_layout(schemas)); }

namespace {

// Scalars go big-endian. Vectors get a big-endian u32 count followed by little-endian elements.
// Double and VDouble write their raw integers. Absent writes nothing, since the presence bitmap
// already records it.
struct CellWriter {
    WireWriter& w;
    void operator()(const cell::Absent&) const {}
    void operator()(const cell::Int& c) const { w.i32(c.v); }
    void operator()(const cell::Double& c) const { w.i64(c.raw); }
    void operator()(const cell::String& c) const { w.str(c.v); }
    void operator()(const cell::VInt& c) const {
        w.u32(static_cast<std::uint32_t>(c.v.size()));
        for (auto v : c.v) w.le32(static_cast<std::uint32_t>(v));
    }
    void operator()(const cell::VDouble& c) const {
        w.u32(static_cast<std::uint32_t>(c.raw.size()));
        for (auto v : c.raw) w.le64(static_cast<std::uint64_t>(v));
    }
    void operator()(const cell::VString& c) const { w.str_list(c.v); }
    void operator()(const cell::Int64& c) const { w.i64(c.v); }
    void operator()(const cell::VInt64& c) const {
        w.u32(static_cast<std::uint32_t>(c.v.size()));
        for (auto v : c.v) w.le64(static_cast<std::uint64_t>(v));
    }
};

bool present(const RowSpec& row, std::size_t field) {
    // Cells past the end of the row's list count as absent, so short rows need no padding.
    return field < row.cells.size() && !std::holds_alternative<cell::Absent>(row.cells[field]);
}

}  // namespace

Bytes index_batch(const BatchSpec& b) {
    WireWriter w;
    const std::size_t rows = b.rows.size();
    // After this header, every per-row section runs over all rows before the next begins.
    w.u16(b.ns).u32(b.meta_id).u16(b.slot_mask).u64(rows);
    for (const auto& r : b.rows) w.u64(r.time);
    for (const auto& r : b.rows) w.u32(r.row_word);
    for (const auto& r : b.rows) w.str(r.market);
    for (const auto& r : b.rows) w.str(r.code);
    for (const auto& r : b.rows) {
        for (int bit = 0; bit < 12; ++bit) {
            // Only the slots whose bits, 0 to 11, are set in slot_mask are written. Mask bits
            // above 11 are ignored.
            if (b.slot_mask & (1u << bit)) w.u32(r.slots[bit]);
        }
    }
    // Presence: value i = field * rows + row is bit (i % 64) of word (i / 64), LSB first.
    const std::size_t flags = b.field_count * rows;
    // Rounds up to whole 64-bit words. For example, 10 fields and 2 rows give 20 flags in one
    // word, and field 3 of row 1 is bit 7.
    std::vector<std::uint64_t> words((flags + 63) / 64, 0);
    for (std::size_t f = 0; f < b.field_count; ++f) {
        for (std::size_t r = 0; r < rows; ++r) {
            if (present(b.rows[r], f)) {
                const std::size_t i = f * rows + r;
                words[i / 64] |= std::uint64_t{1} << (i % 64);
            }
        }
    }
    w.u32(static_cast<std::uint32_t>(words.size()));
    for (auto word : words) w.u64(word);
    // Values go field by field, then row by row, skipping absent cells, in the same order as the
    // bitmap bits.
    for (std::size_t f = 0; f < b.field_count; ++f) {
        for (const auto& r : b.rows) {
            if (present(r, f)) std::visit(CellWriter{w}, r.cells[f]);
        }
    }
    return w.take();
}

Bytes index_payload(const std::vector<BatchSpec>& batches) {
    WireWriter w;
    w.u32(static_cast<std::uint32_t>(batches.size()));
    // Each batch gets its own u32 length prefix from bytes.
    for (const auto& b : batches) w.bytes(index_batch(b));
    return w.take();
}

Bytes reply_header(const HeaderSpec& h) {
    WireWriter w;
    w.u32(h.seq).u32(h.status).u32(h.code).str(h.msg);
    return w.take();
}

Bytes query_reply_body(const HeaderSpec& h, std::string_view reply_text, const std::vector<std::string>& reply_list,
                       ByteView compressed_payload) {
    WireWriter w;
    // raw splices the header in without a length prefix, while the payload gets one through bytes.
    w.raw(reply_header(h)).str(reply_text).str_list(reply_list).bytes(compressed_payload);
    return w.take();
}

Bytes push_body(const HeaderSpec& h, const std::vector<std::string>& reply_list, ByteView compressed_payload) {
    WireWriter w;
    w.raw(reply_header(h)).str_list(reply_list).bytes(compressed_payload);
    return w.take();
}

}  // namespace qel::fakes

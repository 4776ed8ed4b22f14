#include "protocol/index_serializer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qel::protocol {

namespace {

constexpr std::uint16_t CMD_QUERY_BY_CODE = 0x5006;
constexpr std::uint16_t CMD_QUERY_BY_CODE_ALT = 0x5007;
constexpr std::uint16_t CMD_QUERY_BY_TIME_RANGE = 0x5031;

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

using BatchResult = std::expected<void, IndexSerializerError>;

IndexSerializerError codec(CodecError e) { return IndexSerializerError::codec(std::move(e)); }

// The error that reading the columns one value at a time would end with. Used only when
// row_count is too large for the batch, so that the count never sizes an allocation; the
// loop stops at the first short read, after at most remaining / 4 iterations.
CodecError column_shortage(WireReader r, std::uint64_t row_count, std::size_t slot_count) {
    for (std::uint64_t i = 0; i < row_count; ++i) {
        if (auto v = r.read_u64(); !v) return v.error();
    }
    for (std::uint64_t i = 0; i < row_count; ++i) {
        if (auto v = r.read_u32(); !v) return v.error();
    }
    for (int column = 0; column < 2; ++column) {
        for (std::uint64_t i = 0; i < row_count; ++i) {
            auto v = r.read_bytes_view();
            if (!v) return v.error();
            if (!is_valid_utf8(as_chars(*v))) return CodecError::invalid_utf8();
        }
    }
    const std::uint64_t slot_values = saturating_mul(row_count, slot_count);
    for (std::uint64_t i = 0; i < slot_values; ++i) {
        if (auto v = r.read_u32(); !v) return v.error();
    }
    return CodecError::unexpected_end(0);  // not reached: the batch was too short
}

// Checks and skips one present value of the given type, with the reads (and errors) of
// decoding it; strings are checked for UTF-8 here so that building the value cannot fail.
std::optional<CodecError> skip_value(WireReader& r, DataType type) {
    switch (type) {
    case DataType::Int:
        if (auto v = r.take(4); !v) return v.error();
        return std::nullopt;
    case DataType::Double:
    case DataType::Int64:
        if (auto v = r.take(8); !v) return v.error();
        return std::nullopt;
    case DataType::String: {
        auto v = r.read_bytes_view();
        if (!v) return v.error();
        if (!is_valid_utf8(as_chars(*v))) return CodecError::invalid_utf8();
        return std::nullopt;
    }
    case DataType::VInt:
    case DataType::VDouble:
    case DataType::VInt64: {
        auto count = r.read_u32();
        if (!count) return count.error();
        const std::uint64_t item = type == DataType::VInt ? 4 : 8;
        if (auto v = r.take(*count * item); !v) return v.error();
        return std::nullopt;
    }
    case DataType::VString: {
        auto count = r.read_u32();
        if (!count) return count.error();
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto v = r.read_bytes_view();
            if (!v) return v.error();
            if (!is_valid_utf8(as_chars(*v))) return CodecError::invalid_utf8();
        }
        return std::nullopt;
    }
    }
    return CodecError::unknown_enum_value(static_cast<std::uint8_t>(type));
}

// Reads from bytes that the checking pass has already walked: no bounds checks here.
std::string_view take_string(const std::uint8_t*& p) {
    const std::uint32_t len = load_be32(p);
    const std::string_view s(reinterpret_cast<const char*>(p + 4), len);
    p += 4 + std::size_t{len};
    return s;
}

template <class T, class Load>
std::vector<T> take_list(const std::uint8_t*& p, std::size_t item_size, Load load) {
    const std::uint32_t count = load_be32(p);
    p += 4;
    std::vector<T> out(count);
    for (std::uint32_t i = 0; i < count; ++i, p += item_size) out[i] = load(p);
    return out;
}

void append_value(StructValue& values, const std::uint8_t*& p, DataType type, double scale) {
    switch (type) {
    case DataType::Int:
        values.emplace_back(std::in_place_index<1>, static_cast<std::int32_t>(load_be32(p)));
        p += 4;
        return;
    case DataType::Double:
        values.emplace_back(std::in_place_index<2>, static_cast<double>(static_cast<std::int64_t>(load_be64(p))) * scale);
        p += 8;
        return;
    case DataType::String:
        values.emplace_back(std::in_place_index<3>, take_string(p));
        return;
    case DataType::VInt:
        values.emplace_back(std::in_place_index<4>, take_list<std::int32_t>(p, 4, [](const std::uint8_t* q) {
                                return static_cast<std::int32_t>(load_le32(q));
                            }));
        return;
    case DataType::VDouble:
        values.emplace_back(std::in_place_index<5>, take_list<double>(p, 8, [scale](const std::uint8_t* q) {
                                return static_cast<double>(static_cast<std::int64_t>(load_le64(q))) * scale;
                            }));
        return;
    case DataType::VString: {
        const std::uint32_t count = load_be32(p);
        p += 4;
        std::vector<std::string> out;
        out.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(take_string(p));
        values.emplace_back(std::in_place_index<6>, std::move(out));
        return;
    }
    case DataType::Int64:
        values.emplace_back(std::in_place_index<7>, static_cast<std::int64_t>(load_be64(p)));
        p += 8;
        return;
    case DataType::VInt64:
        values.emplace_back(std::in_place_index<8>, take_list<std::int64_t>(p, 8, [](const std::uint8_t* q) {
                                return static_cast<std::int64_t>(load_le64(q));
                            }));
        return;
    }
}

// Number of set bits in [begin, begin + count) of big-endian presence words.
std::uint64_t count_present(const std::uint8_t* words, std::uint64_t begin, std::uint64_t count) {
    std::uint64_t total = 0;
    std::uint64_t i = begin;
    const std::uint64_t end = begin + count;
    while (i < end) {
        const std::uint64_t bit = i & 63;
        const std::uint64_t take = std::min<std::uint64_t>(64 - bit, end - i);
        std::uint64_t w = load_be64(words + (i >> 6) * 8) >> bit;
        if (take < 64) w &= (std::uint64_t{1} << take) - 1;
        total += static_cast<std::uint64_t>(__builtin_popcountll(w));
        i += take;
    }
    return total;
}

// Decodes one batch and appends its rows to `out`; on failure `out` may hold partial rows
// and is discarded by the caller.
//
// The wire holds the batch column by column and the values field by field, while rows are
// built one at a time. A first pass makes every read of the batch in wire order, with its
// checks and errors, and notes where each column and each field's values begin; the second
// pass then builds each row once, reading every column through its own cursor, so the output
// is written front to back instead of once per column.
BatchResult decode_batch(const IndexSchemaCatalog& catalog, ByteView bytes, std::vector<IndexRow>& out) {
    WireReader r(bytes);
    IndexBatch b;
    {
        auto ns = r.read_u16();
        if (!ns) return std::unexpected(codec(ns.error()));
        auto meta_id = r.read_u32();
        if (!meta_id) return std::unexpected(codec(meta_id.error()));
        auto mask = r.read_u16();
        if (!mask) return std::unexpected(codec(mask.error()));
        auto row_count = r.read_u64();
        if (!row_count) return std::unexpected(codec(row_count.error()));
        b = IndexBatch{*ns, *meta_id, *mask, *row_count};
    }
    const IndexSchema* schema = catalog.find(b.ns, b.meta_id);
    if (!schema) return std::unexpected(IndexSerializerError::unknown_schema(b.ns, b.meta_id));

    std::array<std::uint8_t, INDEX_ROW_SLOTS> slot_ids{};
    std::size_t slot_count = 0;
    for (std::uint8_t bit = 0; bit < INDEX_ROW_SLOTS; ++bit) {
        if (b.slot_mask & (1u << bit)) slot_ids[slot_count++] = bit;
    }

    // Every row needs its time, row word, two string lengths and its slot values.
    const std::uint64_t min_row_bytes = 8 + 4 + 4 + 4 + 4 * slot_count;
    if (b.row_count > r.remaining() / min_row_bytes) {
        return std::unexpected(codec(column_shortage(r, b.row_count, slot_count)));
    }
    const auto n = static_cast<std::size_t>(b.row_count);

    // Checking pass. The fixed-size columns fit: checked above.
    const std::uint8_t* times = r.take(n * 8)->data();
    const std::uint8_t* row_words = r.take(n * 4)->data();
    const std::uint8_t* markets = r.rest().data();
    for (int column = 0; column < 2; ++column) {  // markets, then codes
        for (std::size_t i = 0; i < n; ++i) {
            auto s = r.read_bytes_view();
            if (!s) return std::unexpected(codec(s.error()));
            if (!is_valid_utf8(as_chars(*s))) return std::unexpected(codec(CodecError::invalid_utf8()));
        }
    }
    const std::uint8_t* slots = nullptr;
    if (slot_count > 0) {
        auto block = r.take(std::uint64_t{n} * slot_count * 4);
        if (!block) return std::unexpected(codec(block.error()));
        slots = block->data();
    }

    const std::size_t field_count = schema->fields.size();
    const std::uint64_t flags = saturating_mul(field_count, b.row_count);
    const std::uint64_t want_words = flags / 64 + (flags % 64 != 0 ? 1 : 0);
    auto word_count = r.read_u32();
    if (!word_count) return std::unexpected(codec(word_count.error()));
    if (*word_count != want_words) {
        return std::unexpected(codec(CodecError::length_prefix(*word_count, want_words)));
    }
    auto presence = r.take(std::uint64_t{*word_count} * 8);
    if (!presence) return std::unexpected(codec(presence.error()));
    const std::uint8_t* pw = presence->data();

    struct FieldCursor {
        const std::uint8_t* p;
        DataType type;
        double scale;
    };
    std::vector<FieldCursor> fields;
    fields.reserve(field_count);
    for (std::size_t f = 0; f < field_count; ++f) {
        const IndexField& field = schema->fields[f];
        fields.push_back({r.rest().data(), field.data_type, precision_scale(field.precision)});
        const std::uint64_t first = std::uint64_t{f} * n;
        std::size_t fixed = 0;
        if (field.data_type == DataType::Int) fixed = 4;
        if (field.data_type == DataType::Double || field.data_type == DataType::Int64) fixed = 8;
        if (fixed != 0) {
            const std::uint64_t k = count_present(pw, first, n);
            if (k * fixed > r.remaining()) {
                // Where reading the values one by one would have stopped.
                return std::unexpected(codec(CodecError::unexpected_end(fixed - r.remaining() % fixed)));
            }
            r.skip(static_cast<std::size_t>(k * fixed));
            continue;
        }
        for (std::uint64_t i = first; i < first + n; ++i) {
            if (!((load_be64(pw + (i >> 6) * 8) >> (i & 63)) & 1)) continue;
            if (auto e = skip_value(r, field.data_type)) return std::unexpected(codec(*e));
        }
    }

    // Building pass: every read below was made and checked above.
    const std::uint8_t* codes = markets;
    for (std::size_t i = 0; i < n; ++i) codes += 4 + std::size_t{load_be32(codes)};
    // Geometric growth: a payload of many small batches must not reallocate once per batch.
    if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, out.capacity() * 2));
    for (std::size_t i = 0; i < n; ++i) {
        IndexRow& row = out.emplace_back();
        row.ns = b.ns;
        row.meta_id = b.meta_id;
        row.time = load_be64(times + i * 8);
        row.row_word = load_be32(row_words + i * 4);
        row.market.assign(take_string(markets));
        row.code.assign(take_string(codes));
        for (std::size_t k = 0; k < slot_count; ++k, slots += 4) row.slots[slot_ids[k]] = load_be32(slots);
        row.values.reserve(field_count);
        for (std::size_t f = 0; f < field_count; ++f) {
            const std::uint64_t bit = std::uint64_t{f} * n + i;
            if ((load_be64(pw + (bit >> 6) * 8) >> (bit & 63)) & 1) {
                append_value(row.values, fields[f].p, fields[f].type, fields[f].scale);
            } else {
                row.values.emplace_back();
            }
        }
    }
    return {};
}

}  // namespace

double precision_scale(std::uint32_t precision) {
    static constexpr double kScale[] = {1.0, 0.1, 0.01, 0.001, 0.0001, 1e-05, 1e-06, 1e-07, 1e-08, 1e-09};
    return precision < std::size(kScale) ? kScale[precision] : 1.0;
}

std::string IndexSerializerError::message() const {
    switch (kind_) {
    case Kind::Codec:
        return "codec: " + codec_->message();
    case Kind::UnknownSchema:
        return fmt::format("unknown schema: namespace={} meta_id={}", ns_, meta_id_);
    case Kind::FieldCountMismatch:
        return fmt::format("StructValue field count {} does not match schema field count {} for (ns={}, meta_id={})",
                           got_, expected_, ns_, meta_id_);
    case Kind::FieldTypeMismatch:
        return fmt::format("StructValue field {} is {} but schema declares {}", got_, text_,
                           data_type_name(declared_));
    case Kind::EmptyInputBatch:
        return "empty input batch";
    case Kind::Snappy:
        return "snappy: " + text_;
    }
    return "unknown index serializer error";
}

std::expected<std::vector<IndexRow>, IndexSerializerError> IndexSerializer::deserialize(
    const IndexSchemaCatalog& catalog, ByteView payload) {
    WireReader r(payload);
    auto batch_count = r.read_u32();
    if (!batch_count) return std::unexpected(codec(batch_count.error()));
    std::vector<IndexRow> rows;
    for (std::uint32_t i = 0; i < *batch_count; ++i) {
        auto len = r.read_u32();
        if (!len) return std::unexpected(codec(len.error()));
        auto batch = r.take(*len);
        if (!batch) return std::unexpected(codec(batch.error()));
        if (*len == 0) continue;
        if (auto ok = decode_batch(catalog, *batch, rows); !ok) return std::unexpected(ok.error());
    }
    return rows;
}

std::string MessageError::message() const {
    switch (kind_) {
    case Kind::UnexpectedCmd:
        return fmt::format("unexpected cmd 0x{:04x} (expected 0x{:04x})", b_, a_);
    case Kind::Frame:
        return "frame: " + frame_error().message();
    case Kind::Codec:
        return "codec: " + codec_error().message();
    case Kind::IndexSerializer:
        return "index serializer: " + index_serializer_error().message();
    case Kind::Snappy:
        return "snappy: " + text_;
    case Kind::Server:
        return fmt::format("server reported error: status={} code={} msg={}", a_, b_, text_);
    }
    return "unknown message error";
}

std::expected<std::vector<IndexRow>, MessageError> decode_compressed_rows(ByteView payload,
                                                                          const IndexSchemaCatalog& catalog) {
    if (payload.empty()) return std::vector<IndexRow>{};
    auto plain = snappy_decompress(payload);
    if (!plain) return std::unexpected(MessageError::snappy(plain.error()));
    auto rows = IndexSerializer::deserialize(catalog, *plain);
    if (!rows) return std::unexpected(MessageError::index_serializer(rows.error()));
    return std::move(*rows);
}

std::expected<QueryReply, MessageError> QueryReply::decode(ByteView body, const IndexSchemaCatalog& catalog) {
    WireReader r(body);
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(MessageError::codec(header.error()));
    QueryReply reply;
    reply.header = std::move(*header);
    if (r.remaining() <= 3) return reply;

    auto text = r.read_string();
    if (!text) return std::unexpected(MessageError::codec(text.error()));
    auto list = r.read_string_list();
    if (!list) return std::unexpected(MessageError::codec(list.error()));
    auto payload = r.read_bytes_view();
    if (!payload) return std::unexpected(MessageError::codec(payload.error()));
    auto rows = decode_compressed_rows(*payload, catalog);
    if (!rows) return std::unexpected(rows.error());
    reply.reply_text = std::move(*text);
    reply.reply_list = std::move(*list);
    reply.payload.assign(payload->begin(), payload->end());
    reply.rows = std::move(*rows);
    return reply;
}

std::expected<QueryReply, MessageError> QueryReply::decode_frame(const WsFrame& frame,
                                                                 const IndexSchemaCatalog& catalog) {
    if (frame.cmd != CMD_QUERY_BY_CODE && frame.cmd != CMD_QUERY_BY_CODE_ALT && frame.cmd != CMD_QUERY_BY_TIME_RANGE) {
        return std::unexpected(MessageError::unexpected_cmd(CMD_QUERY_BY_CODE, frame.cmd));
    }
    return decode(frame.body, catalog);
}

std::expected<SubscriptionPush, MessageError> SubscriptionPush::decode(const WsFrame& frame,
                                                                       const IndexSchemaCatalog& catalog) {
    WireReader r(frame.body);
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(MessageError::codec(header.error()));
    SubscriptionPush push;
    push.header = std::move(*header);
    push.cmd = frame.cmd;
    if (r.remaining() <= 3) return push;

    auto list = r.read_string_list();
    if (!list) return std::unexpected(MessageError::codec(list.error()));
    auto payload = r.read_bytes_view();
    if (!payload) return std::unexpected(MessageError::codec(payload.error()));
    auto rows = decode_compressed_rows(*payload, catalog);
    if (!rows) return std::unexpected(rows.error());
    push.reply_list = std::move(*list);
    push.payload.assign(payload->begin(), payload->end());
    push.rows = std::move(*rows);
    return push;
}

}  // namespace qel::protocol

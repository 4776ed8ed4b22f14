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

// Reads one present value of the given type.
CodecResult<IndexValue> read_value(WireReader& r, DataType type, double scale) {
    switch (type) {
    case DataType::Int: {
        auto v = r.read_u32();
        if (!v) return std::unexpected(v.error());
        return IndexValue(std::in_place_index<1>, static_cast<std::int32_t>(*v));
    }
    case DataType::Double: {
        auto v = r.read_i64();
        if (!v) return std::unexpected(v.error());
        return IndexValue(std::in_place_index<2>, static_cast<double>(*v) * scale);
    }
    case DataType::String: {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        return IndexValue(std::in_place_index<3>, std::move(*v));
    }
    case DataType::VInt: {
        auto count = r.read_u32();
        if (!count) return std::unexpected(count.error());
        auto items = r.take(std::uint64_t{*count} * 4);
        if (!items) return std::unexpected(items.error());
        std::vector<std::int32_t> out(*count);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::int32_t>(load_le32(items->data() + i * 4));
        }
        return IndexValue(std::in_place_index<4>, std::move(out));
    }
    case DataType::VDouble: {
        auto count = r.read_u32();
        if (!count) return std::unexpected(count.error());
        auto items = r.take(std::uint64_t{*count} * 8);
        if (!items) return std::unexpected(items.error());
        std::vector<double> out(*count);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<double>(static_cast<std::int64_t>(load_le64(items->data() + i * 8))) * scale;
        }
        return IndexValue(std::in_place_index<5>, std::move(out));
    }
    case DataType::VString: {
        auto v = r.read_string_list();
        if (!v) return std::unexpected(v.error());
        return IndexValue(std::in_place_index<6>, std::move(*v));
    }
    case DataType::Int64: {
        auto v = r.read_i64();
        if (!v) return std::unexpected(v.error());
        return IndexValue(std::in_place_index<7>, *v);
    }
    case DataType::VInt64: {
        auto v = r.read_i64_list_le();
        if (!v) return std::unexpected(v.error());
        return IndexValue(std::in_place_index<8>, std::move(*v));
    }
    }
    return std::unexpected(CodecError::unknown_enum_value(static_cast<std::uint8_t>(type)));
}

// Decodes one batch and appends its rows to `out`; on failure `out` may hold partial rows
// and is discarded by the caller.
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
    const std::size_t base = out.size();
    out.resize(base + n);
    const auto rows = std::span<IndexRow>(out).subspan(base);
    for (auto& row : rows) {
        row.ns = b.ns;
        row.meta_id = b.meta_id;
    }

    // The checks above guarantee the fixed-size columns are present.
    const std::uint8_t* times = r.take(n * 8)->data();
    for (std::size_t i = 0; i < n; ++i) rows[i].time = load_be64(times + i * 8);
    const std::uint8_t* words = r.take(n * 4)->data();
    for (std::size_t i = 0; i < n; ++i) rows[i].row_word = load_be32(words + i * 4);
    for (auto& row : rows) {
        auto s = r.read_bytes_view();
        if (!s) return std::unexpected(codec(s.error()));
        if (!is_valid_utf8(as_chars(*s))) return std::unexpected(codec(CodecError::invalid_utf8()));
        row.market.assign(as_chars(*s));
    }
    for (auto& row : rows) {
        auto s = r.read_bytes_view();
        if (!s) return std::unexpected(codec(s.error()));
        if (!is_valid_utf8(as_chars(*s))) return std::unexpected(codec(CodecError::invalid_utf8()));
        row.code.assign(as_chars(*s));
    }
    if (slot_count > 0) {
        auto block = r.take(std::uint64_t{n} * slot_count * 4);
        if (!block) return std::unexpected(codec(block.error()));
        const std::uint8_t* p = block->data();
        for (auto& row : rows) {
            for (std::size_t k = 0; k < slot_count; ++k, p += 4) row.slots[slot_ids[k]] = load_be32(p);
        }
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

    // Only now, with the presence words in hand, is field_count * row_count known to be
    // backed by bytes of the batch.
    for (auto& row : rows) row.values.resize(field_count);

    std::uint64_t flag = 0;
    for (std::size_t f = 0; f < field_count; ++f) {
        const IndexField& field = schema->fields[f];
        const double scale = precision_scale(field.precision);
        for (std::size_t i = 0; i < n; ++i, ++flag) {
            if (!((load_be64(pw + (flag >> 6) * 8) >> (flag & 63)) & 1)) continue;
            IndexValue& slot = rows[i].values[f];
            switch (field.data_type) {
            // The fixed-size kinds are the bulk of market data: read them without a detour.
            case DataType::Int: {
                auto v = r.read_u32();
                if (!v) return std::unexpected(codec(v.error()));
                slot.emplace<1>(static_cast<std::int32_t>(*v));
                break;
            }
            case DataType::Double: {
                auto v = r.read_i64();
                if (!v) return std::unexpected(codec(v.error()));
                slot.emplace<2>(static_cast<double>(*v) * scale);
                break;
            }
            case DataType::Int64: {
                auto v = r.read_i64();
                if (!v) return std::unexpected(codec(v.error()));
                slot.emplace<7>(*v);
                break;
            }
            default: {
                auto v = read_value(r, field.data_type, scale);
                if (!v) return std::unexpected(codec(v.error()));
                slot = std::move(*v);
            }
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

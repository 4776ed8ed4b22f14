#pragma once
// IndexSerializer, the columnar row format of data replies, pushes and universe blobs, and
// the decoders of the reply bodies that carry it.
//
// A payload is a u32 batch count, then per batch a u32 length and the batch: ns, meta_id,
// slot mask, row count, the time/row-word/market/code columns, the slot values row by row,
// a presence bitmap, then the present values field by field. Each batch is decoded against
// the schema that the catalogue holds for its (ns, meta_id), into a column batch
// (index_rows.hpp).

#include "protocol/codec.hpp"
#include "protocol/frame.hpp"
#include "protocol/index_rows.hpp"
#include "protocol/index_schema.hpp"
#include "protocol/snappy_block.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::protocol {

class IndexSerializerError {
public:
    enum class Kind : std::uint8_t {
        Codec,
        UnknownSchema,
        FieldCountMismatch,
        FieldTypeMismatch,
        EmptyInputBatch,
        Snappy,
    };

    static IndexSerializerError codec(CodecError e) { return IndexSerializerError(Kind::Codec, std::move(e)); }
    static IndexSerializerError unknown_schema(std::uint16_t ns, std::uint32_t meta_id) {
        return IndexSerializerError(Kind::UnknownSchema, ns, meta_id);
    }
    static IndexSerializerError field_count_mismatch(std::uint64_t got, std::uint64_t expected, std::uint16_t ns,
                                                     std::uint32_t meta_id) {
        auto e = IndexSerializerError(Kind::FieldCountMismatch, ns, meta_id);
        e.got_ = got;
        e.expected_ = expected;
        return e;
    }
    static IndexSerializerError field_type_mismatch(std::uint64_t index, std::string value_type, DataType declared) {
        auto e = IndexSerializerError(Kind::FieldTypeMismatch, 0, 0);
        e.got_ = index;
        e.text_ = std::move(value_type);
        e.declared_ = declared;
        return e;
    }
    static IndexSerializerError empty_input_batch() { return IndexSerializerError(Kind::EmptyInputBatch, 0, 0); }
    static IndexSerializerError snappy(SnappyError e) {
        auto r = IndexSerializerError(Kind::Snappy, 0, 0);
        r.text_ = e.message();
        return r;
    }

    Kind kind() const { return kind_; }
    const CodecError& codec_error() const { return *codec_; }
    std::uint16_t ns() const { return ns_; }
    std::uint32_t meta_id() const { return meta_id_; }

    std::string message() const;
    bool operator==(const IndexSerializerError&) const = default;

private:
    IndexSerializerError(Kind k, CodecError e) : kind_(k), codec_(std::move(e)) {}
    IndexSerializerError(Kind k, std::uint16_t ns, std::uint32_t meta_id) : kind_(k), ns_(ns), meta_id_(meta_id) {}

    Kind kind_;
    std::optional<CodecError> codec_;
    std::uint16_t ns_ = 0;
    std::uint32_t meta_id_ = 0;
    std::uint64_t got_ = 0;       // FieldCountMismatch: got; FieldTypeMismatch: field index
    std::uint64_t expected_ = 0;  // FieldCountMismatch
    std::string text_;            // FieldTypeMismatch: value type; Snappy: detail
    DataType declared_ = DataType::Int;
};

struct IndexSerializer {
    // Decodes every batch of a decompressed payload, in order, into column batches. A batch of
    // length 0 is skipped; bytes left over inside a batch are ignored. Raises only Codec and
    // UnknownSchema. No rows on failure; no count from the payload sizes an allocation beyond
    // what the bytes of the batch can hold. The rows do not refer to the payload.
    static std::expected<IndexRows, IndexSerializerError> deserialize(const IndexSchemaCatalog& catalog,
                                                                      ByteView payload);
};

// The scale applied to Double and VDouble values of a field with this precision.
double precision_scale(std::uint32_t precision);

class MessageError {
public:
    enum class Kind : std::uint8_t { UnexpectedCmd, Frame, Codec, IndexSerializer, Snappy, Server };

    static MessageError unexpected_cmd(std::uint16_t expected, std::uint16_t got) {
        auto e = MessageError(Kind::UnexpectedCmd);
        e.a_ = expected;
        e.b_ = got;
        return e;
    }
    static MessageError frame(FrameError e) { return MessageError(Kind::Frame, std::move(e)); }
    static MessageError codec(CodecError e) { return MessageError(Kind::Codec, std::move(e)); }
    static MessageError index_serializer(IndexSerializerError e) {
        return MessageError(Kind::IndexSerializer, std::move(e));
    }
    static MessageError snappy(SnappyError e) {
        auto r = MessageError(Kind::Snappy);
        r.text_ = e.message();
        return r;
    }
    static MessageError server(std::uint32_t status, std::uint32_t code, std::string msg) {
        auto e = MessageError(Kind::Server);
        e.a_ = status;
        e.b_ = code;
        e.text_ = std::move(msg);
        return e;
    }

    Kind kind() const { return kind_; }
    std::uint16_t expected_cmd() const { return static_cast<std::uint16_t>(a_); }  // UnexpectedCmd
    std::uint16_t got_cmd() const { return static_cast<std::uint16_t>(b_); }       // UnexpectedCmd
    std::uint32_t status() const { return a_; }                                    // Server
    std::uint32_t code() const { return b_; }                                      // Server
    const std::string& text() const { return text_; }  // Server: msg; Snappy: detail
    const FrameError& frame_error() const { return std::get<FrameError>(nested_); }
    const CodecError& codec_error() const { return std::get<CodecError>(nested_); }
    const IndexSerializerError& index_serializer_error() const { return std::get<IndexSerializerError>(nested_); }

    std::string message() const;
    bool operator==(const MessageError&) const = default;

private:
    explicit MessageError(Kind k) : kind_(k) {}
    template <class E>
    MessageError(Kind k, E e) : kind_(k), nested_(std::move(e)) {}

    Kind kind_;
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
    std::string text_;
    std::variant<std::monostate, FrameError, CodecError, IndexSerializerError> nested_;
};

// An empty payload gives no rows; otherwise one Snappy raw block of an IndexSerializer payload,
// decompressed once (without zeroing) and released when its rows are decoded.
std::expected<IndexRows, MessageError> decode_compressed_rows(ByteView payload, const IndexSchemaCatalog& catalog);

// Commands whose replies carry rows (0x5007 answers a by-code query too).
inline constexpr std::uint16_t CMD_QUERY_BY_CODE = 0x5006;
inline constexpr std::uint16_t CMD_QUERY_BY_CODE_ALT = 0x5007;
inline constexpr std::uint16_t CMD_QUERY_BY_TIME_RANGE = 0x5031;

// The body of a data reply (by code, by time range, orders).
struct QueryReply {
    ReplyHeader header;
    // Present only when more than 3 bytes follow the header; otherwise empty.
    std::string reply_text;
    std::vector<std::string> reply_list;
    SharedBytes payload;  // Snappy-compressed, as received
    IndexRows rows;

    static std::expected<QueryReply, MessageError> decode(ByteView body, const IndexSchemaCatalog& catalog);
    // As decode, keeping the payload inside the body instead of copying it out.
    static std::expected<QueryReply, MessageError> decode(Bytes&& body, const IndexSchemaCatalog& catalog);
    // Accepts frames with cmd 0x5006, 0x5007 or 0x5031 only; the payload is kept inside the body.
    static std::expected<QueryReply, MessageError> decode_frame(const WsFrame& frame,
                                                                const IndexSchemaCatalog& catalog);
    static std::expected<QueryReply, MessageError> decode_frame(WsFrame&& frame, const IndexSchemaCatalog& catalog);
    // As decode and decode_frame for a reader of the rows: `payload` stays empty, and the body
    // (unless held elsewhere too) is released with the compressed payload as soon as that is
    // decompressed, before the rows are decoded.
    static std::expected<QueryReply, MessageError> decode_releasing_payload(SharedBytes body,
                                                                            const IndexSchemaCatalog& catalog);
    static std::expected<QueryReply, MessageError> decode_frame_releasing_payload(WsFrame&& frame,
                                                                                  const IndexSchemaCatalog& catalog);
};

// The body of a pushed frame; the command is copied, not checked.
struct SubscriptionPush {
    ReplyHeader header;
    // Present only when more than 3 bytes follow the header; otherwise empty.
    std::vector<std::string> reply_list;
    SharedBytes payload;  // Snappy-compressed, as received
    IndexRows rows;
    std::uint16_t cmd = 0;

    static std::expected<SubscriptionPush, MessageError> decode(const WsFrame& frame,
                                                                const IndexSchemaCatalog& catalog);
    // As decode, keeping the payload inside the frame's body instead of copying it out.
    static std::expected<SubscriptionPush, MessageError> decode(WsFrame&& frame, const IndexSchemaCatalog& catalog);
};

}  // namespace qel::protocol

#pragma once
// Request bodies of the time-series family (historical rows, orders, realtime subscription,
// universe), the replies that are not plain data replies, and the rules by which a waiting
// client tells its reply from pushes and strays.
//
// Every request body starts with seq and token. A request record is built with seq 0 and any
// token; the client overwrites both just before encoding (encode_request), and the same seq
// goes into the frame header. Request frames have tag 4 and flags 0.

#include "protocol/codec.hpp"
#include "protocol/frame.hpp"
#include "protocol/index_serializer.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::protocol {

inline constexpr std::uint16_t CMD_QUERY_UNIVERSE_REV = 0x5003;
inline constexpr std::uint16_t CMD_QUERY_UNIVERSE_META = 0x5004;
// Also a push code: its reply is recognised by the request's seq.
inline constexpr std::uint16_t CMD_QUERY_UNIVERSE_SEEDS = 0x5005;
inline constexpr std::uint16_t CMD_SUBSCRIBE = 0x500D;
inline constexpr std::uint16_t CMD_UNSUBSCRIBE = 0x500F;
inline constexpr std::uint16_t CMD_QUERY_ORDERS = 0x501C;

// Command codes the server pushes on its own (subscription rows arrive as 0x5022).
inline constexpr std::array<std::uint16_t, 10> PUSH_CMDS = {0x5005, 0x500E, 0x5021, 0x5022, 0x5023,
                                                           0x5024, 0x5025, 0x5026, 0x5027, 0x5028};

constexpr bool is_push_cmd(std::uint16_t cmd) {
    return cmd == 0x5005 || cmd == 0x500E || (cmd >= 0x5021 && cmd <= 0x5028);
}

template <class T>
using MessageResult = std::expected<T, MessageError>;

// A request frame: tag 4, flags 0, seq in the header as in the body.
WsFrame request_frame(std::uint16_t cmd, std::uint32_t seq, Bytes body);

// Fills seq and token into a request record and frames it.
template <class Request>
WsFrame encode_request(Request request, std::uint32_t seq, std::string token) {
    request.seq = seq;
    request.token = std::move(token);
    return request_frame(Request::CMD, seq, request.encode_body());
}

// 0x5006: one series by market and code.
struct WsQueryByCodeRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_BY_CODE;

    std::uint32_t seq = 0;
    std::string token;
    std::string namespace_name;  // "global"
    std::string qualified_name;  // "SampleQuote"
    std::int32_t revision = -1;  // -1: no universe revision pin
    std::string market;
    std::string code;
    std::uint64_t from_time_tag = 0;  // epoch ms
    std::uint64_t to_time_tag = 0;
    std::uint32_t granularity = 0;    // seconds; 0 = realtime ticks
    std::vector<std::string> fields;  // empty: the server's default set

    Bytes encode_body() const;
};

// 0x5031: as by-code, with market and code lists.
struct WsQueryByTimeRangeRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_BY_TIME_RANGE;

    std::uint32_t seq = 0;
    std::string token;
    std::string namespace_name;
    std::string qualified_name;
    std::int32_t revision = -1;
    std::vector<std::string> markets;
    std::vector<std::string> codes;
    std::uint64_t from_time_tag = 0;
    std::uint64_t to_time_tag = 0;
    std::uint32_t granularity = 0;
    std::vector<std::string> fields;

    Bytes encode_body() const;
};

enum class OrderFetchType : std::uint8_t { Order = 0, Transaction = 1 };
// What kind of account account_uuid names.
enum class AccountCategory : std::uint8_t { Strategy = 0, Physical = 1, Virtual = 2, Basket = 3 };

// 0x501C: order or transaction history. On the wire fetch_type precedes the two uuids and
// category follows them.
struct WsQueryOrdersRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_ORDERS;

    std::uint32_t seq = 0;
    std::string token;
    OrderFetchType fetch_type = OrderFetchType::Order;
    std::string account_uuid;    // empty: no filter
    std::string secondary_uuid;  // empty: no filter
    AccountCategory category = AccountCategory::Strategy;
    std::uint64_t from_time_tag = 0;
    std::uint64_t to_time_tag = 0;
    std::vector<std::string> fields;

    Bytes encode_body() const;
};

// 0x500D. The lists could name several series; the program always sends one, built by single().
struct WsSubscribeRequest {
    static constexpr std::uint16_t CMD = CMD_SUBSCRIBE;

    std::uint32_t seq = 0;
    std::string token;
    std::string reserved_text;
    std::vector<std::string> markets;
    std::vector<std::string> codes;
    std::vector<std::uint32_t> granularities;
    std::vector<std::string> qualified_names;  // "namespace::name"
    std::vector<std::vector<std::string>> field_lists;
    // The server's meaning of these is not settled; the values single() gives are the ones sent.
    std::uint32_t reserved_u32_a = 0;
    std::uint32_t reserved_u32_b = 1;
    std::vector<std::string> reserved_list;
    Bytes reserved_bytes;
    std::uint32_t reserved_tail = 0;

    // One series; an empty token is replaced by the client's own when sent.
    static WsSubscribeRequest single(std::string token, std::string qualified_name, std::string market,
                                     std::string code, std::uint32_t granularity, std::vector<std::string> fields);

    Bytes encode_body() const;
};

// 0x500F; no reply is awaited.
struct WsUnsubscribeRequest {
    static constexpr std::uint16_t CMD = CMD_UNSUBSCRIBE;

    std::uint32_t seq = 0;
    std::string token;
    std::string subscription_id;

    Bytes encode_body() const;
};

// 0x5003: the current universe blobs, one per namespace.
struct WsQueryUniverseRevRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_UNIVERSE_REV;

    std::uint32_t seq = 0;
    std::string token;

    Bytes encode_body() const;
};

// 0x5004: revision metadata.
struct WsQueryUniverseMetaRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_UNIVERSE_META;

    std::uint32_t seq = 0;
    std::string token;
    std::uint32_t revision = 0;  // 0: the server's current revision

    Bytes encode_body() const;
};

// 0x5005: one slice of a seed collection.
struct WsQueryUniverseSeedsRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_UNIVERSE_SEEDS;

    std::uint32_t seq = 0;
    std::string token;
    std::uint32_t revision = 0;  // 0: the server's current revision
    std::string namespace_name;  // "global"
    std::string qualified_name;  // "Trade"
    std::string market;          // empty: all markets
    std::uint32_t trade_day = 0;

    Bytes encode_body() const;
};

// Reply decoders. Each reads the ReplyHeader and leaves status and code for the caller to
// judge. The optional tail fields are read only when at least 4 bytes follow the header;
// 1 to 3 stray bytes give the empty value, and bytes after the last field are ignored.

// 0x500D.
struct WsSubscribeReply {
    ReplyHeader header;
    std::string subscription_id;  // empty when the server sent none

    static MessageResult<WsSubscribeReply> decode(ByteView body);
    bool operator==(const WsSubscribeReply&) const = default;
};

struct UniverseRevEntry {
    std::string namespace_name;
    Bytes blob;  // as received

    bool operator==(const UniverseRevEntry&) const = default;
};

// 0x5003: u32 count, then (namespace, blob) pairs. A short entry fails the whole reply.
struct WsQueryUniverseRevReply {
    ReplyHeader header;
    std::vector<UniverseRevEntry> entries;

    static MessageResult<WsQueryUniverseRevReply> decode(ByteView body);
    bool operator==(const WsQueryUniverseRevReply&) const = default;
};

// 0x5004: everything after the header, unparsed.
struct WsQueryUniverseMetaReply {
    ReplyHeader header;
    Bytes raw_payload;

    static MessageResult<WsQueryUniverseMetaReply> decode(ByteView body);
    bool operator==(const WsQueryUniverseMetaReply&) const = default;
};

// 0x5005: the namespace and a Snappy-compressed IndexSerializer payload, kept compressed.
struct WsQueryUniverseSeedsReply {
    ReplyHeader header;
    std::string namespace_name;
    Bytes raw_blob;

    static MessageResult<WsQueryUniverseSeedsReply> decode(ByteView body);
    bool operator==(const WsQueryUniverseSeedsReply&) const = default;
};

// What a waiting client does with a received frame.
enum class FrameMatch : std::uint8_t {
    Reply,       // the awaited reply
    SetAside,    // a push: keep it for next_push (or drop it where the wait discards pushes)
    Unexpected,  // drop it and fail the wait with UnexpectedCmd (expected, got)
};

// Every wait but the seeds one (the subscription acknowledgement included): matched by
// command code alone, never by seq.
constexpr FrameMatch match_reply(std::uint16_t expected, std::uint16_t cmd) {
    if (cmd == expected) return FrameMatch::Reply;
    return is_push_cmd(cmd) ? FrameMatch::SetAside : FrameMatch::Unexpected;
}

// A reply whose command is also a push code, told apart by its seq: a frame with `expected` whose
// body starts with the request's seq. Other frames with that code (the server's own pushes, or a
// body too short to carry a seq) are set aside, as are other pushes.
FrameMatch match_reply_by_seq(const WsFrame& frame, std::uint16_t expected, std::uint32_t seq);
// The seeds reply (0x5005) matched by seq.
FrameMatch match_seeds_reply(const WsFrame& frame, std::uint32_t seq);

}  // namespace qel::protocol

/*
 * Encodes the bodies of outgoing requests, decodes a few reply bodies, and decides whether an
 * incoming frame answers a given request. Every encode_body starts with put_request_prefix from
 * seq and token, then writes its fields in a fixed order that the peer reads back in that order.
 * Each decoder first reads a ReplyHeader, then optional trailing fields, and turns any codec
 * failure into a MessageError. request_frame wraps an encoded body for sending, and
 * match_reply_by_seq sorts received frames by command and by the sequence number at the front of
 * the body.
 */
#include "protocol/messages.hpp"

#include <algorithm>

namespace qel::protocol {

namespace {

// The length as a u32, then the bytes unchanged.
void put_bytes(Bytes& out, ByteView b) {
    put_u32(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}

// The count first, then each value as a u32.
void put_u32_list(Bytes& out, std::span<const std::uint32_t> items) {
    put_u32(out, static_cast<std::uint32_t>(items.size()));
    for (std::uint32_t v : items) put_u32(out, v);
}

// The number of lists first, then each list in the form put_string_list writes.
void put_string_lists(Bytes& out, std::span<const std::vector<std::string>> lists) {
    put_u32(out, static_cast<std::uint32_t>(lists.size()));
    for (const auto& l : lists) put_string_list(out, l);
}

// Bytes reserved for a string list: 4 for the count, plus a 4-byte length and the text for each
// string. For example, {"ab", "c"} gives 4 + 6 + 5 = 15.
std::size_t strings_size(std::span<const std::string> items) {
    std::size_t n = 4;
    for (const auto& s : items) n += 4 + s.size();
    return n;
}

MessageError codec(CodecError e) { return MessageError::codec(std::move(e)); }

}  // namespace

// Tag and flags are fixed, so only the command, the sequence number and the body differ from one
// request to the next.
WsFrame request_frame(std::uint16_t cmd, std::uint32_t seq, Bytes body) {
    WsFrame f;
    f.tag = 4;
    f.seq = seq;
    f.flags = 0;
    f.cmd = cmd;
    f.body = std::move(body);
    return f;
}

Bytes WsQueryByCodeRequest::encode_body() const {
    Bytes out;
    // The leading 4 + 4 + token size stands for the prefix, each 4 before a string is its length,
    // and 8 + 8 + 4 are the two time tags and the granularity.
    out.reserve(4 + 4 + token.size() + 4 + namespace_name.size() + 4 + qualified_name.size() + 4 + 4 +
                market.size() + 4 + code.size() + 8 + 8 + 4 + strings_size(fields));
    put_request_prefix(out, seq, token);
    put_string(out, namespace_name);
    put_string(out, qualified_name);
    put_u32(out, static_cast<std::uint32_t>(revision));
    put_string(out, market);
    put_string(out, code);
    put_u64(out, from_time_tag);
    put_u64(out, to_time_tag);
    put_u32(out, granularity);
    put_string_list(out, fields);
    return out;
}

Bytes WsQueryByTimeRangeRequest::encode_body() const {
    Bytes out;
    out.reserve(4 + 4 + token.size() + 4 + namespace_name.size() + 4 + qualified_name.size() + 4 +
                strings_size(markets) + strings_size(codes) + 8 + 8 + 4 + strings_size(fields));
    put_request_prefix(out, seq, token);
    put_string(out, namespace_name);
    put_string(out, qualified_name);
    put_u32(out, static_cast<std::uint32_t>(revision));
    put_string_list(out, markets);
    put_string_list(out, codes);
    put_u64(out, from_time_tag);
    put_u64(out, to_time_tag);
    put_u32(out, granularity);
    put_string_list(out, fields);
    return out;
}

// Both enums are written as single bytes.
Bytes WsQueryOrdersRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u8(out, static_cast<std::uint8_t>(fetch_type));
    put_string(out, account_uuid);
    put_string(out, secondary_uuid);
    put_u8(out, static_cast<std::uint8_t>(category));
    put_u64(out, from_time_tag);
    put_u64(out, to_time_tag);
    put_string_list(out, fields);
    return out;
}

// Each list holds exactly one entry, so the entries at the same position across the lists describe
// the one subscription.
WsSubscribeRequest WsSubscribeRequest::single(std::string token, std::string qualified_name, std::string market,
                                              std::string code, std::uint32_t granularity,
                                              std::vector<std::string> fields) {
    WsSubscribeRequest r;
    r.token = std::move(token);
    r.markets = {std::move(market)};
    r.codes = {std::move(code)};
    r.granularities = {granularity};
    r.qualified_names = {std::move(qualified_name)};
    r.field_lists = {std::move(fields)};
    return r;
}

Bytes WsSubscribeRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    // The reserved fields are written even when empty, because the position of every later field
    // depends on them.
    put_string(out, reserved_text);
    put_string_list(out, markets);
    put_string_list(out, codes);
    put_u32_list(out, granularities);
    put_string_list(out, qualified_names);
    put_string_lists(out, field_lists);
    put_u32(out, reserved_u32_a);
    put_u32(out, reserved_u32_b);
    put_string_list(out, reserved_list);
    put_bytes(out, reserved_bytes);
    put_u32(out, reserved_tail);
    return out;
}

Bytes WsUnsubscribeRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_string(out, subscription_id);
    return out;
}

Bytes WsQueryUniverseRevRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    return out;
}

Bytes WsQueryUniverseMetaRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u32(out, revision);
    return out;
}

Bytes WsQueryUniverseSeedsRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u32(out, revision);
    put_string(out, namespace_name);
    put_string(out, qualified_name);
    put_string(out, market);
    put_u32(out, trade_day);
    return out;
}

MessageResult<WsSubscribeReply> WsSubscribeReply::decode(ByteView body) {
    WireReader r(body);
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(codec(header.error()));
    WsSubscribeReply reply{std::move(*header), {}};
    // The subscription id is read only when at least a 4-byte length remains; with a shorter tail
    // it stays empty.
    if (r.remaining() >= 4) {
        auto id = r.read_string();
        if (!id) return std::unexpected(codec(id.error()));
        reply.subscription_id = std::move(*id);
    }
    return reply;
}

MessageResult<WsQueryUniverseRevReply> WsQueryUniverseRevReply::decode(ByteView body) {
    WireReader r(body);
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(codec(header.error()));
    WsQueryUniverseRevReply reply{std::move(*header), {}};
    if (r.remaining() < 4) return reply;
    // At least 4 bytes remain at this point, so the count can be read without checking.
    const std::uint32_t count = *r.read_u32();
    // Each entry takes at least its two 4-byte length prefixes.
    reply.entries.reserve(std::min<std::size_t>(count, r.remaining() / 8));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto ns = r.read_string();
        if (!ns) return std::unexpected(codec(ns.error()));
        auto blob = r.read_bytes();
        if (!blob) return std::unexpected(codec(blob.error()));
        reply.entries.push_back({std::move(*ns), std::move(*blob)});
    }
    return reply;
}

MessageResult<WsQueryUniverseMetaReply> WsQueryUniverseMetaReply::decode(ByteView body) {
    WireReader r(body);
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(codec(header.error()));
    // Everything after the header is kept as it stands.
    const ByteView rest = r.rest();
    return WsQueryUniverseMetaReply{std::move(*header), Bytes(rest.begin(), rest.end())};
}

MessageResult<WsQueryUniverseSeedsReply> WsQueryUniverseSeedsReply::decode(ByteView body) {
    WireReader r(body);
    auto header = ReplyHeader::decode(r);
    if (!header) return std::unexpected(codec(header.error()));
    WsQueryUniverseSeedsReply reply{std::move(*header), {}, {}};
    // With fewer than 4 bytes left, the reply keeps an empty namespace and blob.
    if (r.remaining() < 4) return reply;
    auto ns = r.read_string();
    if (!ns) return std::unexpected(codec(ns.error()));
    auto blob = r.read_bytes();
    if (!blob) return std::unexpected(codec(blob.error()));
    reply.namespace_name = std::move(*ns);
    reply.raw_blob = std::move(*blob);
    return reply;
}

FrameMatch match_reply_by_seq(const WsFrame& frame, std::uint16_t expected, std::uint32_t seq) {
    // A push command arriving in between is kept for later; any other command is unexpected.
    if (frame.cmd != expected) return is_push_cmd(frame.cmd) ? FrameMatch::SetAside : FrameMatch::Unexpected;
    // The body must have 4 bytes before load_be32 can read the big-endian sequence number. A frame
    // with the same command but another sequence number is set aside.
    if (frame.body.size() > 3 && load_be32(frame.body.data()) == seq) return FrameMatch::Reply;
    return FrameMatch::SetAside;
}

FrameMatch match_seeds_reply(const WsFrame& frame, std::uint32_t seq) {
    return match_reply_by_seq(frame, CMD_QUERY_UNIVERSE_SEEDS, seq);
}

}  // namespace qel::protocol

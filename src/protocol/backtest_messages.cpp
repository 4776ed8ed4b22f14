/*
 * Encodes the request bodies and decodes the reply bodies of the strategy-instance and backtest
 * commands. Each encoder writes the seq-and-token prefix and then its own fields, in wire order,
 * with the codec's put_* writers. Each decoder goes through decode_reply, which reads the
 * ReplyHeader and, only if bytes remain, passes a FieldReader to a lambda that chains reads with
 * &&. The first failing read stops the chain, and its kept error becomes the result. Lists go
 * through FieldReader::list, which bounds its reservation by the per-record minimum sizes defined
 * below.
 */
#include "protocol/backtest_messages.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

namespace qel::protocol {

namespace {

// Reads one field into `out`; false (with the error kept) on the first failure.
class FieldReader {
public:
    explicit FieldReader(WireReader& r) : r_(r) {}

    // Widens the unsigned byte, so 0xFF becomes 255, not -1.
    bool u8_as_i32(std::int32_t& out) { return take(r_.read_u8(), [&](std::uint8_t v) { out = v; }); }
    bool u32(std::uint32_t& out) { return take(r_.read_u32(), [&](std::uint32_t v) { out = v; }); }
    // Keeps the 32-bit pattern, so wire bytes FF FF FF FF give -1.
    bool i32(std::int32_t& out) {
        return take(r_.read_u32(), [&](std::uint32_t v) { out = static_cast<std::int32_t>(v); });
    }
    bool u64(std::uint64_t& out) { return take(r_.read_u64(), [&](std::uint64_t v) { out = v; }); }
    bool i64(std::int64_t& out) { return take(r_.read_i64(), [&](std::int64_t v) { out = v; }); }
    // Reinterprets the eight big-endian bytes as a double rather than converting the integer, so
    // 0x3FF0000000000000 gives 1.0.
    bool f64(double& out) {
        return take(r_.read_u64(), [&](std::uint64_t v) { out = std::bit_cast<double>(v); });
    }
    // string fails with InvalidUtf8 on malformed content, while bytes keeps whatever was received.
    bool string(std::string& out) { return take(r_.read_string(), [&](std::string& v) { out = std::move(v); }); }
    bool bytes(std::string& out) { return take(r_.read_text(), [&](std::string& v) { out = std::move(v); }); }

    // u32 count, then count records read by `one`. At most remaining / min_size records are
    // reserved up front: a lying count costs no memory before the body runs out.
    template <class T, class ReadOne>
    bool list(std::vector<T>& out, std::size_t min_size, ReadOne one) {
        std::uint32_t count = 0;
        if (!u32(count)) return false;
        // Runs only after the count read succeeds, so a missing count leaves `out` untouched.
        out.clear();
        // Example: a count of 1,000,000 with 160 bytes left and min_size 16 reserves 10 records,
        // and the loop then fails on the first short read.
        out.reserve(std::min<std::size_t>(count, r_.remaining() / min_size));
        for (std::uint32_t i = 0; i < count; ++i) {
            T item;
            // Returns at once with the records read so far still in `out`; decode_reply then
            // discards the whole reply.
            if (!one(*this, item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }

    // Call only after a method returned false, because error_ is engaged only by a failed take.
    CodecError take_error() { return std::move(*error_); }

private:
    // Runs `store` on the value only when the read succeeded; otherwise it keeps the error for
    // take_error and returns false.
    template <class R, class F>
    bool take(R&& result, F&& store) {
        if (!result) {
            error_.emplace(std::move(result.error()));
            return false;
        }
        store(*result);
        return true;
    }

    WireReader& r_;
    // Empty until a read fails.
    std::optional<CodecError> error_;
};

// The header, then `rest` over the fields when at least one byte follows it.
template <class Reply, class ReadRest>
CodecResult<Reply> decode_reply(ByteView body, ReadRest rest) {
    WireReader r(body);
    auto header = ReplyHeader::decode(r);
    // A body too short for seq, status, code and msg fails here with the header's own error.
    if (!header) return std::unexpected(std::move(header.error()));
    Reply reply;
    reply.header = std::move(*header);
    // Checked before any field read, so a body ending right after the header decodes to default
    // zeros and empty lists rather than UnexpectedEnd.
    if (r.empty()) return reply;
    FieldReader f(r);
    // Bytes left after the last field are not checked, so trailing data is ignored.
    if (!rest(f, reply)) return std::unexpected(f.take_error());
    return reply;
}

// Smallest wire size of each record: fixed fields plus the 4-byte prefix of each text.
constexpr std::size_t kInstanceMin = 4 + 4 + 4 + 4;
constexpr std::size_t kInstanceLogMin = 4 + 4 + 4 + 4;
// Ten 8-byte numbers (pid, cpu, threads, mem, memp, time, both io rates, host_id, work_no) plus
// four text prefixes: 96 bytes.
constexpr std::size_t kProcMin = 10 * 8 + 4 * 4;
// Eight 4-byte integers plus three text prefixes: 44 bytes.
constexpr std::size_t kNodeMin = 11 * 4;
constexpr std::size_t kEdgeMin = 4 + 4;
// Sums to 65: the 1 is task_status, which is a single byte on the wire.
constexpr std::size_t kFailedCalcMin = 8 + 4 + 8 + 8 + 4 + 8 + 4 + 4 + 4 + 4 + 4 + 1 + 4;

}  // namespace

Bytes WsQueryStrategyInstanceRequest::encode_body() const {
    Bytes out;
    // Every request body starts with the same prefix; the fields after it must follow the order
    // the server reads.
    put_request_prefix(out, seq, token);
    put_string(out, uuid);
    put_string(out, strategy_uuid);
    put_u32(out, backtest_id);
    put_u32(out, strategy_status);
    put_u32(out, page);
    put_u32(out, page_size);
    return out;
}

Bytes WsQueryStrategyInstanceLogRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_string(out, uuid);
    return out;
}

Bytes WsQueryBackTestProcsRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u32(out, session_id);
    put_u64(out, cols);
    return out;
}

Bytes WsQueryBackTestProcLogRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u32(out, session_id);
    put_u32(out, worker_no);
    put_u64(out, host_id);
    put_string(out, log_name);
    put_u64(out, lines);
    // The flag travels as one byte.
    put_u8(out, forever);
    return out;
}

WsFrame WsQueryBackTestProcLogRequest::encode(std::uint32_t frame_seq) const {
    // frame_seq goes only into the frame head; the body keeps this->seq as written by encode_body.
    return request_frame(CMD, frame_seq, encode_body());
}

Bytes WsQueryBackTestRelationRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u64(out, session_id);
    put_u32(out, ns);
    put_u32(out, meta_id);
    put_u32(out, revision);
    put_string(out, name);
    return out;
}

Bytes WsDownloadBackTestFileRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u32(out, session_id);
    put_u32(out, worker_no);
    put_string(out, log_name);
    return out;
}

Bytes WsQueryCalculateInfoRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    return out;
}

Bytes WsQueryBackTestProfUrlRequest::encode_body() const {
    Bytes out;
    put_request_prefix(out, seq, token);
    put_u32(out, session_id);
    put_u32(out, worker_no);
    return out;
}

CodecResult<WsQueryStrategyInstanceReply> WsQueryStrategyInstanceReply::decode(ByteView body) {
    return decode_reply<WsQueryStrategyInstanceReply>(body, [](FieldReader& f, WsQueryStrategyInstanceReply& reply) {
        return f.list(reply.instances, kInstanceMin, [](FieldReader& g, StrategyInstanceRecord& x) {
            // Order matches the wire: two texts, then two integers read as bit patterns.
            return g.string(x.uuid) && g.string(x.strategy_uuid) && g.i32(x.backtest_id) && g.i32(x.status);
        });
    });
}

CodecResult<WsQueryStrategyInstanceLogReply> WsQueryStrategyInstanceLogReply::decode(ByteView body) {
    return decode_reply<WsQueryStrategyInstanceLogReply>(
        body, [](FieldReader& f, WsQueryStrategyInstanceLogReply& reply) {
            return f.list(reply.entries, kInstanceLogMin, [](FieldReader& g, StrategyInstanceLogEntry& x) {
                return g.string(x.created_at) && g.i32(x.operation) && g.i32(x.operator_id) && g.string(x.archive);
            });
        });
}

CodecResult<WsQueryBackTestProcsReply> WsQueryBackTestProcsReply::decode(ByteView body) {
    return decode_reply<WsQueryBackTestProcsReply>(body, [](FieldReader& f, WsQueryBackTestProcsReply& reply) {
        return f.list(reply.procs, kProcMin, [](FieldReader& g, BackTestProcRecord& x) {
            // The reads follow wire order exactly; swapping any two changes how every later byte
            // is read.
            return g.u64(x.pid) && g.string(x.cmd) && g.f64(x.cpu) && g.u64(x.threads) && g.u64(x.mem) &&
                   g.f64(x.memp) && g.f64(x.time) && g.f64(x.io_read_rate) && g.f64(x.io_write_rate) &&
                   g.u64(x.host_id) && g.string(x.host) && g.string(x.source_code) && g.u64(x.work_no) &&
                   g.string(x.profile);
        });
    });
}

CodecResult<WsQueryBackTestProcLogReply> WsQueryBackTestProcLogReply::decode(ByteView body) {
    return decode_reply<WsQueryBackTestProcLogReply>(
        body, [](FieldReader& f, WsQueryBackTestProcLogReply& reply) { return f.bytes(reply.log); });
}

MessageResult<WsQueryBackTestProcLogReply> WsQueryBackTestProcLogReply::decode_frame(const WsFrame& frame) {
    // The command is checked before any body byte is read, so a wrong frame never reaches decode.
    if (frame.cmd != CMD_AT_QUERY_BACK_TEST_PROC_LOG) {
        return std::unexpected(MessageError::unexpected_cmd(CMD_AT_QUERY_BACK_TEST_PROC_LOG, frame.cmd));
    }
    auto reply = decode(frame.body);
    // Wraps the codec error unchanged as a Codec message error.
    if (!reply) return std::unexpected(MessageError::codec(std::move(reply.error())));
    return std::move(*reply);
}

CodecResult<WsQueryBackTestRelationReply> WsQueryBackTestRelationReply::decode(ByteView body) {
    return decode_reply<WsQueryBackTestRelationReply>(body, [](FieldReader& f, WsQueryBackTestRelationReply& reply) {
        // Edges are read only if every node decoded, through the second list call after &&.
        return f.list(reply.nodes, kNodeMin,
                      [](FieldReader& g, RelationNode& x) {
                          return g.string(x.id) && g.i32(x.ns) && g.i32(x.meta_id) && g.u32(x.revision) &&
                                 g.i32(x.category) && g.string(x.name) && g.i32(x.backtest_id) &&
                                 g.i32(x.backtest_state) && g.i32(x.status) && g.i32(x.task_status) &&
                                 g.string(x.strategy_uuid);
                      }) &&
               f.list(reply.edges, kEdgeMin,
                      [](FieldReader& g, RelationEdge& x) { return g.string(x.from) && g.string(x.to); });
    });
}

CodecResult<WsDownloadBackTestFileReply> WsDownloadBackTestFileReply::decode(ByteView body) {
    return decode_reply<WsDownloadBackTestFileReply>(
        body, [](FieldReader& f, WsDownloadBackTestFileReply& reply) { return f.bytes(reply.content); });
}

CodecResult<WsQueryBackTestProfUrlReply> WsQueryBackTestProfUrlReply::decode(ByteView body) {
    return decode_reply<WsQueryBackTestProfUrlReply>(
        body, [](FieldReader& f, WsQueryBackTestProfUrlReply& reply) { return f.string(reply.prof_url); });
}

CodecResult<WsQueryCalculateInfoReply> WsQueryCalculateInfoReply::decode(ByteView body) {
    return decode_reply<WsQueryCalculateInfoReply>(body, [](FieldReader& f, WsQueryCalculateInfoReply& x) {
        // Nine scalars (three u64, six u32) come before the failed-record list; failed_count is
        // read as sent and is not compared with the list length.
        return f.u64(x.timestamp) && f.u64(x.boot_start_time) && f.u64(x.boot_end_time) &&
               f.u32(x.total_deploy_count) && f.u32(x.total_finished_count) && f.u32(x.working_count) &&
               f.u32(x.deploying_count) && f.u32(x.pending_count) && f.u32(x.failed_count) &&
               f.list(x.failed_records, kFailedCalcMin, [](FieldReader& g, FailedCalcRecord& r) {
                   return g.u64(r.op_id) && g.u32(r.op_type) && g.u64(r.begin_time) && g.u64(r.end_time) &&
                          g.i32(r.ns) && g.i64(r.session_id) && g.i32(r.category) && g.i32(r.meta_id) &&
                          g.u32(r.revision) && g.string(r.name) && g.i32(r.related_to_strategy) &&
                          g.u8_as_i32(r.task_status) && g.string(r.error_message);
               });
    });
}

}  // namespace qel::protocol

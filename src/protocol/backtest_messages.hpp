#pragma once
// Request and reply bodies of the strategy-instance and backtest family: strategy instances and
// their operation log, the worker processes of a backtest session, a worker's log (one reply, or a
// stream of continuation chunks with the same body), the relation graph around a backtest, a
// worker's file, a worker's profiling URL and the calculation service's summary.
//
// Requests follow messages.hpp: seq and token first, both filled by the client (encode_request).
// Replies start with a ReplyHeader whose status and code are left to the caller. The fields after
// it are read only when at least one byte follows the header: a body that ends with the header
// gives empty lists, texts and bytes and zeros. Bytes after the last field are ignored. `string`
// fields must be UTF-8; the log and file contents are bytes, kept exactly as received. A list
// decoder stops at the first failing read and keeps nothing; a count never reserves more records
// than the remaining bytes can hold.

#include "protocol/codec.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::protocol {

inline constexpr std::uint16_t CMD_QUERY_STRATEGY_INSTANCE = 0x5019;
inline constexpr std::uint16_t CMD_QUERY_STRATEGY_INSTANCE_LOG = 0x501A;
inline constexpr std::uint16_t CMD_AT_QUERY_BACK_TEST_PROCS = 0x502B;
// Also the command of every continuation chunk of a log stream.
inline constexpr std::uint16_t CMD_AT_QUERY_BACK_TEST_PROC_LOG = 0x502C;
inline constexpr std::uint16_t CMD_AT_QUERY_BACK_TEST_RELATION = 0x5032;
inline constexpr std::uint16_t CMD_AT_DOWNLOAD_BACK_TEST_FILE = 0x5033;
inline constexpr std::uint16_t CMD_AT_QUERY_CALCULATE_INFO = 0x5034;
inline constexpr std::uint16_t CMD_AT_QUERY_BACK_TEST_PROF_URL = 0x5035;

// ---- requests ----

// 0x5019. Empty texts and zeros disable a filter; i32 options travel as their bit pattern.
struct WsQueryStrategyInstanceRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_STRATEGY_INSTANCE;

    std::uint32_t seq = 0;
    std::string token;
    std::string uuid;
    std::string strategy_uuid;
    std::uint32_t backtest_id = 0;
    std::uint32_t strategy_status = 0;
    std::uint32_t page = 1;  // 1-based
    std::uint32_t page_size = 0;

    Bytes encode_body() const;
};

// 0x501A.
struct WsQueryStrategyInstanceLogRequest {
    static constexpr std::uint16_t CMD = CMD_QUERY_STRATEGY_INSTANCE_LOG;

    std::uint32_t seq = 0;
    std::string token;
    std::string uuid;

    Bytes encode_body() const;
};

// 0x502B.
struct WsQueryBackTestProcsRequest {
    static constexpr std::uint16_t CMD = CMD_AT_QUERY_BACK_TEST_PROCS;

    std::uint32_t seq = 0;
    std::string token;
    std::uint32_t session_id = 0;
    std::uint64_t cols = 0;  // field-selection bit set; 0 = all

    Bytes encode_body() const;
};

// 0x502C.
struct WsQueryBackTestProcLogRequest {
    static constexpr std::uint16_t CMD = CMD_AT_QUERY_BACK_TEST_PROC_LOG;

    std::uint32_t seq = 0;
    std::string token;
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;
    std::uint64_t host_id = 0;
    std::string log_name;
    std::uint64_t lines = 0;   // most lines to return
    std::uint8_t forever = 0;  // 1: the server goes on sending continuation chunks

    Bytes encode_body() const;
    // The body as it stands (its own seq field) under a frame head carrying `seq`; the client
    // sets both to the same number.
    WsFrame encode(std::uint32_t seq) const;
};

// 0x5032. The only request of the family whose session id is 64-bit.
struct WsQueryBackTestRelationRequest {
    static constexpr std::uint16_t CMD = CMD_AT_QUERY_BACK_TEST_RELATION;

    std::uint32_t seq = 0;
    std::string token;
    std::uint64_t session_id = 0;
    std::uint32_t ns = 0;
    std::uint32_t meta_id = 0;
    std::uint32_t revision = 0;  // 0: the server picks
    std::string name;

    Bytes encode_body() const;
};

// 0x5033.
struct WsDownloadBackTestFileRequest {
    static constexpr std::uint16_t CMD = CMD_AT_DOWNLOAD_BACK_TEST_FILE;

    std::uint32_t seq = 0;
    std::string token;
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;
    std::string log_name;

    Bytes encode_body() const;
};

// 0x5034: no fields of its own.
struct WsQueryCalculateInfoRequest {
    static constexpr std::uint16_t CMD = CMD_AT_QUERY_CALCULATE_INFO;

    std::uint32_t seq = 0;
    std::string token;

    Bytes encode_body() const;
};

// 0x5035.
struct WsQueryBackTestProfUrlRequest {
    static constexpr std::uint16_t CMD = CMD_AT_QUERY_BACK_TEST_PROF_URL;

    std::uint32_t seq = 0;
    std::string token;
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;

    Bytes encode_body() const;
};

// ---- replies ----

struct StrategyInstanceRecord {
    std::string uuid;
    std::string strategy_uuid;
    std::int32_t backtest_id = 0;
    std::int32_t status = 0;

    bool operator==(const StrategyInstanceRecord&) const = default;
};

// 0x5019: u32 count, then the records.
struct WsQueryStrategyInstanceReply {
    ReplyHeader header;
    std::vector<StrategyInstanceRecord> instances;

    static CodecResult<WsQueryStrategyInstanceReply> decode(ByteView body);
    bool operator==(const WsQueryStrategyInstanceReply&) const = default;
};

struct StrategyInstanceLogEntry {
    std::string created_at;
    std::int32_t operation = 0;
    std::int32_t operator_id = 0;
    std::string archive;

    bool operator==(const StrategyInstanceLogEntry&) const = default;
};

// 0x501A: u32 count, then the entries.
struct WsQueryStrategyInstanceLogReply {
    ReplyHeader header;
    std::vector<StrategyInstanceLogEntry> entries;

    static CodecResult<WsQueryStrategyInstanceLogReply> decode(ByteView body);
    bool operator==(const WsQueryStrategyInstanceLogReply&) const = default;
};

// One worker process of a backtest session. f64 fields are the bit pattern of an IEEE 754 double.
struct BackTestProcRecord {
    std::uint64_t pid = 0;
    std::string cmd;
    double cpu = 0;
    std::uint64_t threads = 0;
    std::uint64_t mem = 0;
    double memp = 0;
    double time = 0;
    double io_read_rate = 0;
    double io_write_rate = 0;
    std::uint64_t host_id = 0;
    std::string host;
    std::string source_code;
    std::uint64_t work_no = 0;
    std::string profile;

    bool operator==(const BackTestProcRecord&) const = default;
};

// 0x502B: u32 count, then the records.
struct WsQueryBackTestProcsReply {
    ReplyHeader header;
    std::vector<BackTestProcRecord> procs;

    static CodecResult<WsQueryBackTestProcsReply> decode(ByteView body);
    bool operator==(const WsQueryBackTestProcsReply&) const = default;
};

// 0x502C, the one-shot reply and every continuation chunk of a stream.
struct WsQueryBackTestProcLogReply {
    ReplyHeader header;
    std::string log;  // bytes as received, not checked for UTF-8

    static CodecResult<WsQueryBackTestProcLogReply> decode(ByteView body);
    // A frame of another command is UnexpectedCmd (0x502C, got); a body that does not decode is Codec.
    static MessageResult<WsQueryBackTestProcLogReply> decode_frame(const WsFrame& frame);
    bool operator==(const WsQueryBackTestProcLogReply&) const = default;
};

struct RelationNode {
    std::string id;
    std::int32_t ns = 0;
    std::int32_t meta_id = 0;
    std::uint32_t revision = 0;
    std::int32_t category = 0;
    std::string name;
    std::int32_t backtest_id = 0;
    std::int32_t backtest_state = 0;
    std::int32_t status = 0;
    std::int32_t task_status = 0;
    std::string strategy_uuid;

    bool operator==(const RelationNode&) const = default;
};

// Ids of two nodes.
struct RelationEdge {
    std::string from;
    std::string to;

    bool operator==(const RelationEdge&) const = default;
};

// 0x5032: u32 node count and the nodes, then u32 edge count and the edges.
struct WsQueryBackTestRelationReply {
    ReplyHeader header;
    std::vector<RelationNode> nodes;
    std::vector<RelationEdge> edges;

    static CodecResult<WsQueryBackTestRelationReply> decode(ByteView body);
    bool operator==(const WsQueryBackTestRelationReply&) const = default;
};

// 0x5033.
struct WsDownloadBackTestFileReply {
    ReplyHeader header;
    std::string content;  // bytes as received, not checked for UTF-8

    static CodecResult<WsDownloadBackTestFileReply> decode(ByteView body);
    bool operator==(const WsDownloadBackTestFileReply&) const = default;
};

// 0x5035.
struct WsQueryBackTestProfUrlReply {
    ReplyHeader header;
    std::string prof_url;

    static CodecResult<WsQueryBackTestProfUrlReply> decode(ByteView body);
    bool operator==(const WsQueryBackTestProfUrlReply&) const = default;
};

// On the wire task_status is a single byte between related_to_strategy and error_message.
struct FailedCalcRecord {
    std::uint64_t op_id = 0;
    std::uint32_t op_type = 0;
    std::uint64_t begin_time = 0;
    std::uint64_t end_time = 0;
    std::int32_t ns = 0;
    std::int64_t session_id = 0;
    std::int32_t category = 0;
    std::int32_t meta_id = 0;
    std::uint32_t revision = 0;
    std::string name;
    std::int32_t related_to_strategy = 0;
    std::int32_t task_status = 0;
    std::string error_message;

    bool operator==(const FailedCalcRecord&) const = default;
};

// 0x5034. failed_count is the server's own counter, independent of failed_records.
struct WsQueryCalculateInfoReply {
    ReplyHeader header;
    std::uint64_t timestamp = 0;
    std::uint64_t boot_start_time = 0;
    std::uint64_t boot_end_time = 0;
    std::uint32_t total_deploy_count = 0;
    std::uint32_t total_finished_count = 0;
    std::uint32_t working_count = 0;
    std::uint32_t deploying_count = 0;
    std::uint32_t pending_count = 0;
    std::uint32_t failed_count = 0;
    std::vector<FailedCalcRecord> failed_records;

    static CodecResult<WsQueryCalculateInfoReply> decode(ByteView body);
    bool operator==(const WsQueryCalculateInfoReply&) const = default;
};

}  // namespace qel::protocol

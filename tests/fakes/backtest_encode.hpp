#pragma once
// Test-side encoders of the strategy-instance and backtest reply bodies, written from the wire
// tables like vantrel_encode.hpp and sharing no code with the client's decoders. Each body is the
// reply header followed by the reply's fields; `tail` = false stops after the header.
//
//   Bytes body = proc_log_reply({.seq = 3}, "line 1\nline 2\n");
//   FakeAction::frame(WsFrame{4, 3, 0, 0x502C, body});

#include "fakes/vantrel_encode.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fakes {

struct InstanceSpec {
    std::string uuid;
    std::string strategy_uuid;
    std::int32_t backtest_id = 0;
    std::int32_t status = 0;
};

struct InstanceLogSpec {
    std::string created_at;
    std::int32_t operation = 0;
    std::int32_t operator_id = 0;
    std::string archive;
};

struct ProcSpec {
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
};

struct NodeSpec {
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
};

struct EdgeSpec {
    std::string from;
    std::string to;
};

struct FailedCalcSpec {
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
    std::uint8_t task_status = 0;  // one byte on the wire
    std::string error_message;
};

struct CalcInfoSpec {
    std::uint64_t timestamp = 0;
    std::uint64_t boot_start_time = 0;
    std::uint64_t boot_end_time = 0;
    std::uint32_t total_deploy_count = 0;
    std::uint32_t total_finished_count = 0;
    std::uint32_t working_count = 0;
    std::uint32_t deploying_count = 0;
    std::uint32_t pending_count = 0;
    std::uint32_t failed_count = 0;
    std::vector<FailedCalcSpec> failed_records;
};

// 0x5019 and 0x501A.
Bytes strategy_instance_reply(const HeaderSpec& h, const std::vector<InstanceSpec>& instances, bool tail = true);
Bytes strategy_instance_log_reply(const HeaderSpec& h, const std::vector<InstanceLogSpec>& entries, bool tail = true);
// 0x502B.
Bytes procs_reply(const HeaderSpec& h, const std::vector<ProcSpec>& procs, bool tail = true);
void write_proc(WireWriter& w, const ProcSpec& p);
// 0x502C (also every continuation chunk), 0x5033 and 0x5035: one byte string after the header.
Bytes proc_log_reply(const HeaderSpec& h, std::string_view log, bool tail = true);
Bytes download_reply(const HeaderSpec& h, std::string_view content, bool tail = true);
Bytes prof_url_reply(const HeaderSpec& h, std::string_view url, bool tail = true);
// 0x5032.
Bytes relation_reply(const HeaderSpec& h, const std::vector<NodeSpec>& nodes, const std::vector<EdgeSpec>& edges,
                     bool tail = true);
// 0x5034.
Bytes calculate_info_reply(const HeaderSpec& h, const CalcInfoSpec& info, bool tail = true);
void write_failed_calc(WireWriter& w, const FailedCalcSpec& r);

}  // namespace qel::fakes

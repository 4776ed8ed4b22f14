/*
 * Implements the reply-body encoders declared in the header. Each one starts a WireWriter with the
 * encoded reply header and returns only that when tail is false. Otherwise it appends the reply's
 * fields in wire order. Lists are a u32 count followed by the items, and doubles are written as
 * their raw bit pattern through u64. write_proc and write_failed_calc expose the per-item layouts
 * to tests that assemble bodies of their own.
 */
#include "fakes/backtest_encode.hpp"

#include <cstring>

namespace qel::fakes {

namespace {

// An f64 field: the 8 bytes of the IEEE 754 bit pattern, big-endian.
void f64(WireWriter& w, double v) {
    std::uint64_t bits = 0;
    // memcpy reinterprets the double's bits without a pointer cast; for example, 1.0 becomes
    // 0x3FF0000000000000.
    std::memcpy(&bits, &v, sizeof bits);
    w.u64(bits);
}

WireWriter header(const HeaderSpec& h) {
    WireWriter w;
    // The header bytes are appended unchanged, so the first field follows them directly.
    w.raw(reply_header(h));
    return w;
}

}  // namespace

Bytes strategy_instance_reply(const HeaderSpec& h, const std::vector<InstanceSpec>& instances, bool tail) {
    WireWriter w = header(h);
    if (!tail) return w.take();
    // The count comes first, then each instance as two strings followed by two i32s.
    w.u32(static_cast<std::uint32_t>(instances.size()));
    for (const auto& x : instances) w.str(x.uuid).str(x.strategy_uuid).i32(x.backtest_id).i32(x.status);
    return w.take();
}

Bytes strategy_instance_log_reply(const HeaderSpec& h, const std::vector<InstanceLogSpec>& entries, bool tail) {
    WireWriter w = header(h);
    if (!tail) return w.take();
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) w.str(e.created_at).i32(e.operation).i32(e.operator_id).str(e.archive);
    return w.take();
}

void write_proc(WireWriter& w, const ProcSpec& p) {
    // The call order is the wire order; the five doubles interleave with the integers and go
    // through f64.
    w.u64(p.pid).str(p.cmd);
    f64(w, p.cpu);
    w.u64(p.threads).u64(p.mem);
    f64(w, p.memp);
    f64(w, p.time);
    f64(w, p.io_read_rate);
    f64(w, p.io_write_rate);
    w.u64(p.host_id).str(p.host).str(p.source_code).u64(p.work_no).str(p.profile);
}

Bytes procs_reply(const HeaderSpec& h, const std::vector<ProcSpec>& procs, bool tail) {
    WireWriter w = header(h);
    if (!tail) return w.take();
    w.u32(static_cast<std::uint32_t>(procs.size()));
    for (const auto& p : procs) write_proc(w, p);
    return w.take();
}

Bytes proc_log_reply(const HeaderSpec& h, std::string_view log, bool tail) {
    WireWriter w = header(h);
    // A single string follows the header. With tail false the body is the header alone, which
    // gives tests a reply cut short after it.
    if (tail) w.str(log);
    return w.take();
}

Bytes download_reply(const HeaderSpec& h, std::string_view content, bool tail) {
    WireWriter w = header(h);
    if (tail) w.str(content);
    return w.take();
}

Bytes prof_url_reply(const HeaderSpec& h, std::string_view url, bool tail) {
    WireWriter w = header(h);
    if (tail) w.str(url);
    return w.take();
}

Bytes relation_reply(const HeaderSpec& h, const std::vector<NodeSpec>& nodes, const std::vector<EdgeSpec>& edges,
                     bool tail) {
    WireWriter w = header(h);
    if (!tail) return w.take();
    // Two counted lists back to back: all nodes, then all edges. Each node spans two chained
    // statements but is one contiguous record of eleven fields.
    w.u32(static_cast<std::uint32_t>(nodes.size()));
    for (const auto& n : nodes) {
        w.str(n.id).i32(n.ns).i32(n.meta_id).u32(n.revision).i32(n.category).str(n.name).i32(n.backtest_id);
        w.i32(n.backtest_state).i32(n.status).i32(n.task_status).str(n.strategy_uuid);
    }
    w.u32(static_cast<std::uint32_t>(edges.size()));
    for (const auto& e : edges) w.str(e.from).str(e.to);
    return w.take();
}

void write_failed_calc(WireWriter& w, const FailedCalcSpec& r) {
    w.u64(r.op_id).u32(r.op_type).u64(r.begin_time).u64(r.end_time).i32(r.ns).i64(r.session_id).i32(r.category);
    w.i32(r.meta_id).u32(r.revision).str(r.name).i32(r.related_to_strategy).u8(r.task_status).str(r.error_message);
}

Bytes calculate_info_reply(const HeaderSpec& h, const CalcInfoSpec& info, bool tail) {
    WireWriter w = header(h);
    if (!tail) return w.take();
    // Three u64 times and six u32 counters come before the counted records. failed_count is
    // written as given and is not derived from failed_records.size().
    w.u64(info.timestamp).u64(info.boot_start_time).u64(info.boot_end_time);
    w.u32(info.total_deploy_count).u32(info.total_finished_count).u32(info.working_count);
    w.u32(info.deploying_count).u32(info.pending_count).u32(info.failed_count);
    w.u32(static_cast<std::uint32_t>(info.failed_records.size()));
    for (const auto& r : info.failed_records) write_failed_calc(w, r);
    return w.take();
}

}  // namespace qel::fakes

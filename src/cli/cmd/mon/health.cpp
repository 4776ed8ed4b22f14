/*
 * Gives every fleet node a health class and a reason text by running decide's checks in a fixed
 * order: failure text, hard-failed backtest or task state, zero worker processes, output freshness
 * and lag, then control-plane state. classify_node takes the failure text from the failed-record
 * index when the node's key is there, else the node's own text, and writes the verdict back onto
 * the node.
 */
#include "cli/cmd/mon/health.hpp"

#include "cli/backtests/entry.hpp"
#include "text/trim.hpp"

#include <fmt/format.h>

namespace qel::cli {

namespace {

// The first `max` characters and "…" when the text is longer, else the text.
std::string cut_reason_text(std::string_view text, std::size_t max) {
    // Counts characters by UTF-8 lead bytes, skipping bytes of the form 10xxxxxx, so a multibyte
    // character is never split. With max 3, "abcd" is cut at the fourth lead byte and gives
    // "abc…", while "abc" is returned whole.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == max) return std::string(text.substr(0, i)) + "\u2026";
        ++seen;
    }
    return std::string(text);
}

// The category part of a failed-record key: 1 for indicators, 2 for strategies, the node's own
// category for any other kind.
std::uint32_t kind_code(const FleetNode& node) {
    switch (node.kind) {
        case NodeKind::Indicator: return 1;
        case NodeKind::Strategy: return 2;
        case NodeKind::Other: break;
    }
    return node.category;
}

struct Verdict {
    Health health;
    std::string reason;
};

// The first matching check decides, so a failure text outranks every state and freshness check,
// and a failed or aborted backtest outranks a zero process count.
Verdict decide(const FleetNode& node, const std::optional<std::string>& failure) {
    if (failure && !text::is_blank(*failure)) {
        return {Health::Aborted, "fleet failedRecord: " + cut_reason_text(*failure, FAILURE_REASON_MAX_CHARS)};
    }
    if (node.back_test_state == BacktestState::Failed || node.back_test_state == BacktestState::Aborted) {
        return {Health::Aborted, fmt::format("back_test_state = {}({}) — crashed / hard-failed",
                                             BacktestState::short_name(node.back_test_state), node.back_test_state)};
    }
    if (node.task_status == TaskStatus::Aborted) return {Health::Aborted, "task_status = Aborted(10)"};
    // Only telemetry reporting zero processes is judged here; a node without telemetry goes on to
    // the freshness checks.
    if (node.telemetry && node.telemetry->procs == 0) {
        return {Health::Unknown, "no worker process reported — cannot confirm liveness"};
    }
    const bool deployed = node.has_deployment || node.status == 1;
    // Cast to unsigned, a negative state compares huge and fails the <= 1 test, so only states 0
    // and 1 of a deployed node count as the control plane being up.
    const auto state = static_cast<std::uint64_t>(node.back_test_state);
    const bool control_plane_up = state <= 1 && deployed;
    // Without freshness a node is Healthy only with the control plane up and the task Working;
    // every other case is Unknown with its own reason.
    if (!node.freshness) {
        if (node.output_unreadable) {
            return {Health::Unknown, "output stream(s) unreadable (author-scoped) — cannot confirm freshness"};
        }
        if (!control_plane_up) return {Health::Unknown, "state / telemetry insufficient and freshness not computable"};
        if (node.task_status == TaskStatus::Working) {
            return {Health::Healthy,
                    "control-plane healthy (deployed, Working, workers alive); output freshness NOT verified — "
                    "author-scoped, not owner"};
        }
        return {Health::Unknown, fmt::format("deployed but task_status = {}({}); freshness not computable",
                                             TaskStatus::name(node.task_status), node.task_status)};
    }
    const Freshness& f = *node.freshness;
    if (f.expected_ms <= 0) return {Health::Unknown, "output stream unreadable — freshness not computable"};
    if (!f.market_open) return {Health::Idle, "market closed — expected bucket == last session close"};
    // Saturating negation: a buckets_behind_neg of i64 min cannot be reached (at most 100,000
    // steps), but the value is the node's and costs nothing to guard.
    const std::int64_t behind = f.buckets_behind_neg == INT64_MIN ? INT64_MAX : -f.buckets_behind_neg;
    // buckets_behind_neg holds the lag negated: -3 gives behind 3, which is Lagging while the
    // stream advances and Stuck when it does not.
    if (behind >= 2) {
        if (f.advancing) {
            return {Health::Lagging,
                    fmt::format("newest bucket {} bucket(s) behind expected but still advancing", behind)};
        }
        return {Health::Stuck, fmt::format("newest bucket {} buckets behind expected ({} {}) and not advancing", behind,
                                           f.market, f.code)};
    }
    if (behind == 1 && !f.advancing) {
        return {Health::Lagging, "newest bucket 1 bucket(s) behind expected but still advancing"};
    }
    if (control_plane_up && node.task_status == TaskStatus::Working) {
        return {Health::Healthy, fmt::format("newest bucket on time ({} {} @{}), advancing", f.market, f.code,
                                             f.expected_ms)};
    }
    return {Health::Unknown, "on-time bar but control-plane state not confirmed Working"};
}

}  // namespace

std::string_view TaskStatus::name(std::uint32_t code) {
    switch (code) {
        case Created: return "Created";
        case Inited: return "Inited";
        case Working: return "Working";
        case Aborted: return "Aborted";
        case Stopping: return "Stopping";
        case Retired: return "Retired";
        default: return "?";
    }
}

// The key is the node's namespace number, meta id and kind code, which apply_failed_record sets
// from calc-info.
void classify_node(FleetNode& node, const FailedRecordIndex& failed_index, bool awaiting) {
    std::optional<std::string> indexed;
    if (auto it = failed_index.find({node.namespace_no, node.meta_id, kind_code(node)}); it != failed_index.end()) {
        indexed = it->second;
    }
    const std::optional<std::string>& failure = indexed ? indexed : node.failure_text;
    Verdict v = decide(node, failure);
    node.health = v.health;
    node.reason = std::move(v.reason);
    // The indexed text is stored only when the node had none, so a text the node already carries
    // stays even when the index's text decided the verdict.
    if (!node.failure_text) node.failure_text = std::move(indexed);
    // Only an Unknown verdict with nothing yet to judge (no failure text, telemetry, freshness or
    // unreadable-output flag) takes the awaiting reason; verdicts from real data keep theirs.
    if (awaiting && node.health == Health::Unknown && (!node.failure_text || text::is_blank(*node.failure_text)) &&
        !node.telemetry && !node.freshness && !node.output_unreadable) {
        node.reason = std::string(AWAITING_REASON);
    }
}

void classify_nodes(FleetSnapshot& snapshot, const FailedRecordIndex& failed_index, bool awaiting) {
    for (auto& [id, node] : snapshot.nodes) classify_node(node, failed_index, awaiting);
}

}  // namespace qel::cli

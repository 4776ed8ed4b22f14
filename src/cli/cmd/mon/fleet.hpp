#pragma once
// The fleet monitor's data model: one FleetSnapshot per refresh, made of FleetNode values with
// their worker telemetry and output freshness, and the limits and small helpers that the data
// layer and the screens share.
//
// Everything the data layer reads from outside the process (the QEL_MON_* variables and the wall
// clock) goes through FleetContext, read afresh at every use, so that tests can inject values.

#include "cli/cmd/mon/shared_text.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::cli {

struct CommandContext;
struct DeploymentObjects;

using Json = nlohmann::ordered_json;

// Severity order, most severe first. Aborted and Stuck count as broken for root causes.
enum class Health : std::uint8_t { Aborted = 0, Stuck = 1, Lagging = 2, Unknown = 3, Idle = 4, Healthy = 5 };
inline constexpr std::size_t HEALTH_COUNT = 6;

// "ABORTED", "STUCK", "LAGGING", "UNKNOWN", "IDLE", "HEALTHY".
std::string_view health_name(Health h);
// Glyph and letter without a space: "●A", "●S", "●L", "◐U", "·I", "○H".
std::string_view health_badge(Health h);
constexpr bool is_broken(Health h) { return h == Health::Aborted || h == Health::Stuck; }

enum class NodeKind : std::uint8_t { Indicator, Strategy, Other };
// 1 Indicator, 2 Strategy, anything else Other (the code stays in FleetNode::category).
NodeKind node_kind_of(std::uint32_t category);

struct WorkerTelemetry {
    std::optional<double> w1_cpu;        // percent, of the process whose work_no is 1
    std::optional<std::uint64_t> w1_mem;  // bytes, as the procs reply gives it
    std::uint64_t procs = 0;
    std::uint64_t max_work_no = 0;

    bool operator==(const WorkerTelemetry&) const = default;
};

struct Freshness {
    std::string market;
    std::string code;  // the code that produced rows
    std::int64_t expected_ms = 0;
    std::int64_t newest_ms = 0;
    std::int64_t buckets_behind_neg = 0;  // minus the buckets between newest and expected
    std::uint32_t period_s = 0;
    bool advancing = false;
    bool market_open = false;

    bool operator==(const Freshness&) const = default;
};

struct FleetNode {
    std::string id;
    SharedText label;
    std::string strategy_uuid;
    std::optional<std::uint64_t> author_id;
    std::uint32_t session_id = 0;
    NodeKind kind = NodeKind::Indicator;
    std::uint32_t category = 0;
    std::uint32_t namespace_no = 0;
    std::uint32_t meta_id = 0;
    std::uint32_t revision = 0;
    std::int64_t back_test_state = 0;
    std::uint64_t status = 0;  // 1 = deployed/live
    std::uint32_t task_status = 0;
    std::uint32_t granularity = 0;  // seconds; 0 unknown
    std::optional<std::pair<SharedText, SharedText>> market_code;  // the deployment's texts
    bool has_deployment = false;
    bool output_unreadable = false;
    bool connected = false;
    std::uint32_t layer = 0;
    std::optional<WorkerTelemetry> telemetry;
    std::optional<Freshness> freshness;
    std::vector<Freshness> freshness_streams;
    std::optional<std::string> failure_text;
    Health health = Health::Unknown;
    std::string reason;
    std::optional<std::string> root_cause;
    // What the deployment keeps of its catalogue object; shared by every snapshot of a refresh.
    std::shared_ptr<const Json> deployment_json;

    bool operator==(const FleetNode&) const = default;  // the catalogue object by identity
};

using FleetEdge = std::pair<std::string, std::string>;  // (from, to): to consumes from's output

// Author id -> display name.
using UsersIndex = std::map<std::uint64_t, std::string>;

struct FleetSnapshot {
    std::vector<FleetEdge> edges;  // each pair once, in order of first appearance
    std::map<std::string, FleetNode> nodes;
    std::map<std::string, std::vector<std::string>> upstream;
    std::map<std::string, std::vector<std::string>> downstream;
    // One index per fetch, shared by every snapshot it hands out; none: no names.
    std::shared_ptr<const UsersIndex> users;
    std::string status_line;

    const UsersIndex& user_names() const;

    bool operator==(const FleetSnapshot&) const = default;
};

// One node of a relation reply, as the fleet keeps it.
struct RelationNodeRecord {
    std::string id;
    std::string name;
    std::string strategy_uuid;
    std::uint32_t namespace_no = 0;
    std::uint32_t meta_id = 0;
    std::uint32_t revision = 0;
    std::uint32_t category = 0;
    std::uint32_t session_id = 0;
    std::uint32_t back_test_state = 0;
    std::uint32_t status = 0;
    std::uint32_t task_status = 0;

    bool operator==(const RelationNodeRecord&) const = default;
};

struct FreshnessOutcome {
    enum class Kind : std::uint8_t { NotAttempted, NoRows, Code };  // NoRows also for a time-out
    Kind kind = Kind::NotAttempted;
    std::string code;            // with Code
    std::int64_t newest_ms = 0;  // with Code

    bool operator==(const FreshnessOutcome&) const = default;
};

// What a connection worker reports for one deployment.
struct EnrichmentResult {
    std::uint32_t session_id = 0;
    std::optional<WorkerTelemetry> telemetry;
    std::vector<RelationNodeRecord> relation_nodes;
    std::vector<FleetEdge> relation_edges;
    bool relation_ok = false;
    FreshnessOutcome freshness;
};

// Node id -> newest_ms of the previous refresh; decides `advancing`.
using PreviousNewest = std::map<std::string, std::int64_t>;

inline constexpr std::uint32_t FETCH_CONNS_DEFAULT = 8;
inline constexpr std::uint32_t FETCH_CONNS_MAX = 16;
inline constexpr std::chrono::milliseconds READ_TIMEOUT_DEFAULT{10'000};
inline constexpr std::uint64_t READ_TIMEOUT_MIN_MS = 250;
inline constexpr std::chrono::milliseconds ENRICH_BUDGET_DEFAULT{240'000};
inline constexpr std::uint64_t ENRICH_BUDGET_MIN_MS = 1000;
inline constexpr std::size_t ENRICH_QUEUE_CAPACITY = 64;

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_unix_ms();

// A variable's value, none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The outside values of the data layer. Defaults: the command's environment and the wall clock.
// The command, which outlives every fetch it starts, also takes the reports of failed connections
// and Rails calls; without one (a test) variables are unset and failures go to standard error.
struct FleetContext {
    EnvLookup env;                         // empty: the command's environment
    std::function<std::int64_t()> now_ms;  // empty: now_unix_ms
    const CommandContext* command = nullptr;
    // The live view's: the last deployed list's objects, which the next list reuses where unchanged.
    std::shared_ptr<DeploymentObjects> deployment_objects = nullptr;

    std::optional<std::string> var(std::string_view name) const;
    std::int64_t now() const;
    // QEL_MON_READ_TIMEOUT_MS, read afresh.
    std::chrono::milliseconds read_timeout() const;
};

// The values of the QEL_MON_* variables, from their texts (none: unset).
// 250 ms or more as given, else 10 s.
std::chrono::milliseconds read_timeout_from(std::optional<std::string_view> text);
// Unset or not a decimal number: 8; 0: 1; else at most 16; then at most `deployments`, at least 1.
std::uint32_t fetch_conns_from(std::optional<std::string_view> text, std::size_t deployments);
// 1000 ms or more as given, else 240 s.
std::chrono::milliseconds enrich_budget_from(std::optional<std::string_view> text);
// A u32 in decimal, else none.
std::optional<std::uint32_t> fault_session_from(std::optional<std::string_view> text);

// The text when it has at most `max` characters, else its first max - 1 and "…".
std::string truncate_chars(std::string_view text, std::size_t max);
// At most 10 bytes: as is ("strategy" for an empty text); longer: the bytes before the last
// character boundary at or below byte 8, then "…".
std::string short_id(std::string_view text);

}  // namespace qel::cli

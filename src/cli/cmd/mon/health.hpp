#pragma once
// Health classification: one Health class and one reason text for every node of a snapshot,
// from what the node already carries (deployment state, task status, telemetry, freshness and
// calc-info failure text). Run by the inventory and every enrichment pass, before the topology
// pass, which traces root causes from the result.

#include "cli/cmd/mon/fleet.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace qel::cli {

// Control-plane task status codes of a deployment.
struct TaskStatus {
    static constexpr std::uint32_t Created = 0;
    static constexpr std::uint32_t Inited = 1;
    static constexpr std::uint32_t Working = 7;
    static constexpr std::uint32_t Aborted = 10;
    static constexpr std::uint32_t Stopping = 12;
    static constexpr std::uint32_t Retired = 13;

    // "Created", "Inited", "Working", "Aborted", "Stopping", "Retired"; "?" for other codes.
    static std::string_view name(std::uint32_t code);
};

// (namespace_no, meta_id, category) -> error text of a calc-info failed record.
using FailedRecordKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
using FailedRecordIndex = std::map<FailedRecordKey, std::string>;

// Failure texts longer than this many characters are cut in the reason.
inline constexpr std::size_t FAILURE_REASON_MAX_CHARS = 120;

inline constexpr std::string_view AWAITING_REASON =
    "awaiting liveness enrichment (relation / worker telemetry / freshness pending)";

// Sets health and reason of one node (and its failure text when it has none yet). `awaiting`:
// enrichment has not finished.
void classify_node(FleetNode& node, const FailedRecordIndex& failed_index, bool awaiting);
// classify_node for every node of the snapshot.
void classify_nodes(FleetSnapshot& snapshot, const FailedRecordIndex& failed_index, bool awaiting);

}  // namespace qel::cli

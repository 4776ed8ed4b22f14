#pragma once
// Node enrichment: the freshness read of one deployment's output series (run by the connection
// workers) and the enrichment pass, which builds the whole snapshot from the inventory and the
// results gathered so far: the summary pass at the end of a fetch, and the reference that the
// progress passes of FleetEnricher follow.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/health.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "client/ws_client.hpp"
#include "protocol/backtest_messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qel::cli {

inline constexpr std::uint32_t DEFAULT_PERIOD_S = 900;
inline constexpr std::int64_t LOOKBACK_MS = 34'560'000'000;   // 400 days
inline constexpr std::int64_t LOOKAHEAD_MS = 31'622'400'000;  // 366 days
inline constexpr std::int64_t MAX_BEHIND_STEPS = 100'000;

inline constexpr std::string_view UNREADABLE_TIMED_OUT_REASON = "unreadable (enrichment timed out — link degraded)";

// Session id -> the worker's result for that deployment.
using EnrichmentResults = std::map<std::uint32_t, EnrichmentResult>;

RelationNodeRecord relation_node_record(const protocol::RelationNode& node);

// The output series a freshness read asks for: qualified name and namespace ("global"/"private").
struct OutputSeries {
    std::string qualified_name;
    std::string namespace_name;
};
// From the deployment's own relation node (first whose session id is the deployment's), else from
// its output name (strategy name when empty) and output namespace.
OutputSeries output_series_of(const DeploymentRecord& deployment, const std::vector<RelationNodeRecord>& relation);

// The newest row of the output series for the code, then its continuous contract when the code has
// no '<'. A time-out ends the read with NoRows.
boost::asio::awaitable<FreshnessOutcome> read_freshness(client::WsClient& client, const DeploymentRecord& deployment,
                                                        const std::vector<RelationNodeRecord>& relation,
                                                        std::int64_t now_ms, std::chrono::milliseconds read_timeout);

// The freshness of a reading at now_ms on the market's round-the-clock calendar.
Freshness compute_freshness(std::string_view market, std::string_view code, std::int64_t newest_ms,
                            std::uint32_t granularity, std::int64_t now_ms, const PreviousNewest& previous,
                            const std::string& node_id);

// Freshness readings worked out by earlier passes of the same fetch, whose now_ms and previous
// map do not change, so that each pass stays cheap however far behind a node is.
struct FreshnessMemo {
    using Key = std::tuple<std::string, std::string, std::string, std::int64_t, std::uint32_t>;
    std::map<Key, Freshness> entries;  // (node id, market, code, newest_ms, granularity)
};

// The steps of a pass that concern one node, shared with FleetEnricher.
// A node as a relation reply describes it.
FleetNode relation_fleet_node(const RelationNodeRecord& record);
// What a deployment adds to its node, with the worker's result for it when there is one; true
// when the result carried telemetry.
bool apply_deployment(FleetNode& node, const DeploymentRecord& deployment, const EnrichmentResult* result);
// A deployment's freshness outcome on its node (nothing without a market); true when it counts as
// fresh.
bool apply_freshness_outcome(FleetNode& node, const FreshnessOutcome& outcome, const PreviousNewest& previous_newest,
                             std::int64_t now_ms, FreshnessMemo* memo);

struct EnrichPass {
    FleetSnapshot snapshot;  // status line empty: the caller prefixes the notes
    std::string line;        // the progress or summary line
};

// `final` selects the summary line and the unreadable reasons; `started` is the fetch's start.
EnrichPass enrich(const FleetInventory& inventory, const EnrichmentResults& results,
                  const PreviousNewest& previous_newest, std::int64_t now_ms, std::uint32_t conns, bool final,
                  std::chrono::steady_clock::time_point started, FreshnessMemo* memo = nullptr);

}  // namespace qel::cli

#pragma once
// The enrichment passes of one fetch, kept up to date one worker result at a time. A result
// rebuilds only the nodes it concerns (its relation nodes, the node of its deployment, a node its
// deployment leaves) and adds its edges in place. Only a pass that hands out a snapshot redoes the
// adjacency lists of the ids whose edges or node changed and runs the layer and root-cause walks
// again over a graph kept by number; a pass that wants the line alone stops before. Each progress
// snapshot is the one `enrich` builds from the same results, at a fraction of the cost of a
// rebuild. Rare shapes that such an update cannot follow (a second result for one
// session, a relation node whose id is a deployment node's) make every later pass a rebuild.

#include "cli/cmd/mon/enrich.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace qel::cli {

class FleetEnricher {
public:
    // The inventory must outlive the enricher.
    FleetEnricher(const FleetInventory& inventory, const PreviousNewest& previous_newest, std::int64_t now_ms,
                  std::uint32_t conns, std::chrono::steady_clock::time_point started);
    ~FleetEnricher();
    FleetEnricher(const FleetEnricher&) = delete;
    FleetEnricher& operator=(const FleetEnricher&) = delete;

    // Keeps a worker's result; a later result for the same session replaces the earlier one.
    void add(EnrichmentResult result);
    const EnrichmentResults& results() const;

    // The progress pass over every result kept so far: `enrich(…, final = false, …)`.
    EnrichPass progress();
    // Its line alone, without laying out or copying the snapshot. Results can be added between
    // passes of either kind, one or many at a time.
    std::string progress_line();
    // The summary pass: `enrich(…, final = true, …)`.
    EnrichPass finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qel::cli

#pragma once
// The node detail screen: identity and health, the chain of broken ancestors, static facts of
// the deployment record, output freshness against the node's anchors, its worker, its
// neighbours and the tail of its worker log.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/node_config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

class FleetView;

std::vector<std::string> node_detail_lines(const FleetView& view, const std::string& id);

// Entry names under record["universe"][doc][*][key], distinct and sorted.
std::vector<std::string> universe_names(const Json& record, std::string_view doc, std::string_view key);
// A number as printed, a non-blank text as is; anything else none.
std::optional<std::string> record_text(const Json& record, std::string_view key);
// Some anchor has the stream's market and code and a granularity equal to its period.
bool is_anchored(const Freshness& stream, const std::vector<Anchor>& anchors);
// The anchors the freshness region counts: the cached ones, else none without a record, else the
// record's derived default.
std::vector<Anchor> node_anchors(const FleetView& view, const FleetNode& node);

}  // namespace qel::cli

#pragma once
// The reference data of the demo platform: seven universe schemas (global::Market …
// global::Futures, namespace 1) and seed rows for a stock market (SSE: Market, Holiday,
// Security, Dividend, Stock) and a futures market (DCE: Market, Holiday, Commodity, Futures).
// Only the test-side encoder is used, so the fuzz seeds and benchmarks can build them too.

#include "fakes/vantrel_encode.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::fakes {

inline constexpr std::uint16_t kUniverseNamespace = 1;

std::vector<SchemaSpec> universe_schemas();
// The uncompressed IndexSerializer payload of one seed slice: the rows of the kind named (or of
// every kind for "Trade", refused for DCE alone) for the market, both markets when it is empty;
// nullopt when there are none.
std::optional<Bytes> universe_seed_payload(std::string_view qualified_name, std::string_view market);

}  // namespace qel::fakes

#pragma once
// The reference data of the demo platform: seven universe schemas (global::Market …
// global::Futures) and seed rows for a stock market (SSE: Market, Holiday, Security, Dividend,
// Stock) and a futures market (DCE: Market, Holiday, Commodity, Futures), served as the vantrel
// service serves them:
//   0x5003  the namespaces "global" (every seed row) and "private" (an empty payload);
//   0x5004  a short opaque payload;
//   0x5005  answered by seq: the seed blob of (qualified_name, market) in namespace "global"; an
//           empty market means both; "Trade" means every collection of the markets asked for and
//           is refused for DCE alone. A collection the market lacks gets status 1, code 16,
//           "Data Connection is Lost".

#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::fakes {

inline constexpr std::uint16_t kUniverseNamespace = 1;

std::vector<SchemaSpec> universe_schemas();
// The uncompressed IndexSerializer payload of one seed slice; nullopt when there is none.
std::optional<Bytes> universe_seed_payload(std::string_view qualified_name, std::string_view market);
// Answers 0x5003, 0x5004 and 0x5005 on `vantrel`.
void serve_universe(FakeVantrel& vantrel);

}  // namespace qel::fakes

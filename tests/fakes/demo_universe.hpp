#pragma once
// The reference data of universe_seeds.hpp served as the vantrel service serves it:
//   0x5003  the namespaces "global" (every seed row) and "private" (an empty payload);
//   0x5004  a short opaque payload;
//   0x5005  answered by seq: the seed blob of (qualified_name, market) in namespace "global"; an
//           empty market means both; "Trade" means every collection of the markets asked for and
//           is refused for DCE alone. A collection the market lacks gets status 1, code 16,
//           "Data Connection is Lost".

#include "fakes/fake_vantrel.hpp"
#include "fakes/universe_seeds.hpp"

namespace qel::fakes {

// Answers 0x5003, 0x5004 and 0x5005 on `vantrel`.
void serve_universe(FakeVantrel& vantrel);

}  // namespace qel::fakes

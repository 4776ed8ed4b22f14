#pragma once
// The deployed fleet of the demo platform, built relative to the wall clock at each request: a
// chain of indicators with a broken root, on-time and lagging outputs, a task the control plane
// aborted while its worker runs on, an unreadable output, a deployment whose input series the feed
// does not carry, and a strategy with an account plane. Every deployment names a market and code
// and has workers with a log, so each opens in the backtest monitor. Freshness runs on the
// weekday round-the-clock calendar, so on Saturdays and Sundays every node with a reading is Idle;
// a lagging node turns Stuck from the second refresh on.
//
// bench_fleet(n): n on-time indicator deployments in chains of ten, each with one worker; its shape
// can fatten the Rails side (long output names, a large users reply) or make deployments share
// session ids.

#include "fakes/fake_fleet.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::fakes {

// Session ids of the demo fleet start here.
inline constexpr std::uint32_t DEMO_FLEET_FIRST_SESSION = 3001;
// The demo strategy's uuid, whose account plane is served.
inline constexpr const char* DEMO_FLEET_STRATEGY_UUID = "strat-demo-0001-mm";

FleetDescription demo_fleet();
struct BenchFleetShape {
    // Each deployment's output name in its "universe_out" export padded to this many bytes (the
    // relation nodes and series keep the short name); 0 leaves it short.
    std::size_t name_bytes = 0;
    // Users beyond the author until the users reply's array holds about this many bytes.
    std::size_t users_bytes = 0;
    // Deployment i gets session id 50001 + i mod sessions; 0 gives each its own.
    std::size_t sessions = 0;
    // The market, code, output namespace and output name of each Rails record padded to this many
    // characters (the vantrel side keeps the short ones); 0 leaves them short.
    std::size_t text_chars = 0;
    // That many users beyond the author, each with a first name of first_name_bytes bytes.
    std::size_t users = 0;
    std::size_t first_name_bytes = 0;
};

FleetDescription bench_fleet(std::size_t n, const BenchFleetShape& shape = {});

}  // namespace qel::fakes

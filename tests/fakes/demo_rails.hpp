#pragma once
// Small synthetic answers for the read-only Rails admin endpoints of the demo platform: users,
// markets, accounts, source codes over several pages, logs, settings, reference lists and master
// structures. Every answer has the shape the `rails` renderings read; the backtest catalogues are
// those of demo_backtests.

#include "fakes/fake_rails.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::fakes {

struct DemoRailsData {
    std::uint64_t user_id = 1001;
    std::string username = "demo";
    std::size_t source_codes = 1234;  // three pages at the default page size of 500
};

// Routes every endpoint on the server (replacing earlier routes of the same paths).
void serve_demo_rails_endpoints(FakeRails& rails, DemoRailsData data);

}  // namespace qel::fakes

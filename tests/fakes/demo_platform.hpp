#pragma once
// A small synthetic platform on loopback: the Rails login and a vantrel service whose catalogue
// holds one daily-quote schema and whose by-code reads serve deterministic daily bars. Used by the
// end-to-end tests, `qel-fake-platform` and the demo.

#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::fakes {

struct DemoOptions {
    bool tls = false;
    std::string username = "demo";
    std::string password = "demo";  // the login checks the SHA-1 of this
    std::uint64_t user_id = 1001;
    // Rows of the extra series BENCH/ROWS (one per second), for throughput runs; 0 leaves it out.
    std::uint64_t bench_rows = 0;
};

class DemoPlatform {
public:
    explicit DemoPlatform(DemoOptions options = {});
    ~DemoPlatform();

    FakeRails& rails() { return *rails_; }
    FakeVantrel& vantrel() { return *vantrel_; }
    // The token minted for the configured user: random per platform.
    const std::string& token() const { return token_; }
    const DemoOptions& options() const { return options_; }

    // Series served by the vantrel fake, as MARKET/CODE.
    static std::vector<std::string> series();
    // Field names of the daily-quote schema, in schema order.
    static std::vector<std::string> quote_fields();

private:
    DemoOptions options_;
    std::string token_;
    std::unique_ptr<FakeRails> rails_;
    std::unique_ptr<FakeVantrel> vantrel_;
};

}  // namespace qel::fakes

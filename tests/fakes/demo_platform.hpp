#pragma once
// A small synthetic platform on loopback: the Rails login, share-logon and user lookups, and a
// vantrel service whose catalogue holds a daily-quote schema and the order and transaction
// schemas. By-code and time-range reads serve deterministic daily bars, orders reads a few orders
// and transactions, and a subscription is acknowledged and then fed one quote push per tick until
// it is unsubscribed or the connection closes. Used by the end-to-end tests, `qel-fake-platform`
// and the demo.
//
// The Rails routes answer at the root and under "/private-api", the prefix a short link derives.
// A read or subscription naming a field its schema lacks is refused, naming the field.

#include "fakes/demo_backtests.hpp"
#include "fakes/demo_fleet.hpp"
#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::fakes {

// A MariaDB server holding the demo tables (tests/fakes/demo_pools.sql), for the pool registry.
struct DemoDatabase {
    std::string host = "127.0.0.1";
    std::uint16_t port = 3306;
    std::string user;
    std::string password;
    std::string schema = "qel_demo";
};

struct DemoOptions {
    bool tls = false;
    std::string username = "demo";
    std::string password = "demo";  // the login checks the SHA-1 of this
    std::uint64_t user_id = 1001;
    // Rows of the extra series BENCH/ROWS (one per second), for throughput runs; 0 leaves it out.
    std::uint64_t bench_rows = 0;
    // When set, a subscription is answered by this many one-row pushes back to back, then a close.
    std::uint64_t bench_pushes = 0;
    // Pause between the pushes of a subscription's ticking stream.
    std::chrono::milliseconds tick{200};
    // Serves "/database_pool/query" with data, index and relation pools over the demo tables.
    std::optional<DemoDatabase> database;
    // Serves "/database_pool/query" with these "records" (a JSON array) instead.
    std::optional<std::string> pool_records;
    // Strategy instances, the backtest catalogue and one backtest session with two workers.
    DemoBacktestOptions backtests;
    // Records of the Rails source-code listing (500 a page by default).
    std::size_t source_codes = 1234;
    // The deployed fleet: the demo fleet, or with bench_fleet > 0 that many on-time deployments.
    std::uint64_t bench_fleet = 0;
    BenchFleetShape bench_fleet_shape;
};

class DemoPlatform {
public:
    explicit DemoPlatform(DemoOptions options = {});
    ~DemoPlatform();

    FakeRails& rails() { return *rails_; }
    FakeVantrel& vantrel() { return *vantrel_; }
    // The token minted for the configured user: random per platform.
    const std::string& token() const { return token_; }
    // The share code that the share-logon exchange accepts (32 hex digits, random per platform), and
    // the links that carry it: the hash-route link names the Rails base and the vantrel URL; the
    // short link carries only the code.
    const std::string& share_code() const { return share_code_; }
    std::string share_link() const;
    std::string short_link() const;
    const DemoOptions& options() const { return options_; }

    // Series served by the vantrel fake, as MARKET/CODE.
    static std::vector<std::string> series();
    // Field names of the daily-quote schema, in schema order.
    static std::vector<std::string> quote_fields();
    // The accounts that the orders belong to: (uuid, category name).
    static std::vector<std::pair<std::string, std::string>> accounts();
    // The registry records served for a demo database.
    static std::string demo_pool_records(const DemoDatabase& database);

private:
    DemoOptions options_;
    std::string token_;
    std::string share_code_;
    std::unique_ptr<FakeRails> rails_;
    std::unique_ptr<FakeVantrel> vantrel_;
    std::shared_ptr<DemoRun> run_;
    std::unique_ptr<FakeFleet> fleet_;
};

}  // namespace qel::fakes

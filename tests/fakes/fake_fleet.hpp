#pragma once
// A deployed fleet served from one description: the Rails deployed-backtest list (paged, through
// FakeBacktestCatalog) and users, and on the vantrel fake the calc-info, relation, procs, proc-log,
// by-time-range and orders requests of the fleet monitor. Replies are built by the test-side
// encoders. Requests the description does not cover go to the handler that was installed before
// (when there was one), so the fleet can join another fake platform.
//
//   FleetDescription fleet;
//   fleet.deployments.push_back({.record = {{"id", 7}, …}, .procs = {{…}}});
//   FakeFleet served(rails, vantrel, fleet);     // also sets the catalogue of fleet_schemas()

#include "fakes/backtest_encode.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::fakes {

// Namespace and meta ids of the fleet's schemas.
inline constexpr std::uint16_t FLEET_NS = 1;
inline constexpr std::uint32_t FLEET_OUTPUT_META = 9101;  // close (Double, precision 2)
inline constexpr std::uint32_t FLEET_ORDER_META = 9102;
inline constexpr std::uint32_t FLEET_TXN_META = 9103;
inline constexpr std::uint32_t FLEET_SIGNAL_META = 9104;
inline constexpr std::uint32_t FLEET_STATUS_META = 9105;
inline constexpr std::uint32_t FLEET_CAPITAL_META = 9106;
inline constexpr std::uint32_t FLEET_POSITION_META = 9107;
inline constexpr std::uint32_t FLEET_MTM_META = 9108;

// The schemas of the fleet's replies. Field orders (cells of RowSpec follow them):
//   output:   close
//   order:    uuid signal_uuid basket_uuid account_uuid market symbol state buy_sell open_close
//             order_type volume price frozen_margin
//   txn:      uuid order_uuid signal_uuid basket_uuid account_uuid market symbol buy_sell open_close
//             volume order_volume price order_price
//   signal:   uuid signal_type market_code symbol basket_uuid basket_leverage basket_captial_ratio
//             reference_price order_type buy_sell open_close volume
//   status:   uuid market code direction leverage captial_ratio reference_price
//   capital:  cash margin float_pnl frozen_margin capital draw_down maximum_capital
//   position: market symbol(VString) direction(VInt) cost(VDouble) volume(VInt64) margin pnl
//   mtm:      ending_net_value float_pnl market_value margin cash draw_down
// Doubles have precision 2 (raw 150 is 1.50).
std::vector<SchemaSpec> fleet_schemas();

struct FleetDeployment {
    nlohmann::ordered_json record;  // the deployed-backtest object
    std::vector<NodeSpec> relation_nodes;
    std::vector<EdgeSpec> relation_edges;
    std::uint32_t relation_status = 0;          // non-zero: the relation reply refuses
    std::optional<std::vector<ProcSpec>> procs;  // none: the procs reply refuses
};

// Rows of one output series, read by (qualified name as "namespace::name", market, code).
struct FleetSeries {
    std::string qualified_name;
    std::string market;
    std::string code;
    std::vector<std::uint64_t> times;
    // When set, the row times at the moment of each request instead (a series that keeps up).
    std::function<std::vector<std::uint64_t>()> live;
};

struct FleetLog {
    std::uint32_t session_id = 0;
    std::uint32_t worker_no = 0;
    std::uint64_t host_id = 0;  // 0: the worker route
    std::string log_name;
    std::string text;
};

// One strategy's order store and private series, rows in the schema orders above.
struct FleetAccount {
    std::string strategy_uuid;
    std::vector<RowSpec> orders, txns, signals, statuses, capitals, positions, mtms;
};

struct FleetDescription {
    std::vector<FleetDeployment> deployments;
    std::vector<FleetSeries> series;
    std::vector<FailedCalcSpec> failed_records;
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    std::vector<FleetLog> logs;
    std::vector<FleetAccount> accounts;
};

class FakeFleet {
public:
    struct Options {
        // Serve the deployed list on the Rails fake (off when another installer serves it).
        bool deployed_list = true;
        // Set the vantrel fake's catalogue to fleet_schemas() (off when the caller builds it).
        bool catalog = true;
    };
    // Extra wait before answering a request (cmd, request body); zero answers at once.
    using DelayRule = std::function<std::chrono::milliseconds(std::uint16_t cmd, const protocol::Bytes& body)>;

    FakeFleet(FakeRails& rails, FakeVantrel& vantrel, FleetDescription description);
    FakeFleet(FakeRails& rails, FakeVantrel& vantrel, FleetDescription description, Options options);

    void set_delay_rule(DelayRule rule);
    // The deployed list's pages: the next `times` requests of that page fail (HTTP 500).
    void fail_deployed_page(std::uint32_t page, unsigned times);
    // The deployed-backtest records, in list order.
    std::vector<nlohmann::ordered_json> deployed_records() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<FakeBacktestCatalog> catalog_;
};

}  // namespace qel::fakes

// Every backtest the demo platform lists opens in the backtest monitor: its plan resolves (a worker
// is found), a worker's log has lines, and the configure screen saves with its defaults; all but two
// of the fleet's deployments have output rows. A new user may pick any row of the picker.

#include "cli/backtests/entry.hpp"
#include "cli_sandbox.hpp"
#include "cli/cmd/backtest_monitor/configure.hpp"
#include "cli/cmd/backtest_monitor/plan.hpp"
#include "cli/cmd/backtest_monitor/producer_support.hpp"
#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/store.hpp"
#include "client/ws_client.hpp"
#include "fakes/demo_fleet.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/run_async.hpp"
#include "protocol/backtest_messages.hpp"
#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace qel::cli;
namespace fk = qel::fakes;
namespace asio = boost::asio;

namespace {

// What stands in the way of opening one backtest; empty when it opens.
asio::awaitable<std::string> open_backtest(qel::client::WsClient& client, const BacktestEntry& entry) {
    MonitorPlan plan = build_monitor_plan(entry, "", MonitorArgs{}, 0);
    auto procs = co_await client.query_back_test_procs(entry.id, 0);
    if (!procs) co_return "procs: " + procs.error().message();
    if (!procs->header.is_success()) co_return fmt::format("procs: status={} {}", procs->header.status, procs->header.msg);
    std::vector<std::uint32_t> workers;
    for (const auto& p : procs->procs) workers.push_back(static_cast<std::uint32_t>(p.work_no));
    const auto index = pick_worker_index(workers, std::nullopt);
    if (!index) co_return "no worker process";

    qel::protocol::WsQueryBackTestProcLogRequest log;
    log.session_id = entry.id;
    log.worker_no = workers[*index];
    log.log_name = "stdout";
    log.lines = 20;
    auto tail = co_await client.query_back_test_proc_log(std::move(log));
    if (!tail) co_return "log: " + tail.error().message();
    if (!tail->header.is_success()) co_return fmt::format("log: status={} {}", tail->header.status, tail->header.msg);
    if (tail->log.find_first_not_of(" \t\r\n") == std::string::npos) co_return "log: empty";

    // The series as the follower resolves its code: the code, else its continuous contract.
    std::size_t rows = co_await probe_series_rows(client, plan, {}, plan.code);
    if (rows == 0 && needs_code_probe(plan.code, false)) {
        const std::string continuous = continuous_contract_code(plan.code);
        rows = co_await probe_series_rows(client, plan, {}, continuous);
        if (rows > 0) plan.code = continuous;
    }
    // The configure screen the picker opens, saved as it opens.
    ConfigureScreen screen = open_configure_screen(plan, "qel-monitor.json", 1);
    save_configure(screen);
    if (!screen.saved) co_return "configure: " + screen.error.value_or("not saved");
    if (rows == 0) co_return fmt::format("no rows on {} {}/{}", series_qualified_name(plan), plan.market, plan.code);
    co_return std::string();
}

}  // namespace

TEST(DemoPlatformWalk, EveryListedBacktestOpensWithItsWorkersLogAndSeries) {
    fk::DemoPlatform platform;
    Session session;
    session.token = platform.token();
    session.ws_host = platform.vantrel().host();
    session.rails_host = platform.rails().base_url();

    std::map<std::uint32_t, BacktestEntry> listed;
    std::set<std::uint32_t> deployed_ids;
    std::map<std::uint32_t, std::string> refused;
    std::string failure;
    fk::run_async([&]() -> asio::awaitable<void> {
        auto rails = qel::protocol::RailsClient::create(rails_base_url(session.rails_host), session.token, false,
                                                        qel::protocol::ProxySettings{},
                                                        qel::runtime::BlockingPool::shared());
        std::optional<std::string> no_name;
        auto deployed = co_await rails->query_deployed_backtests_all(100, no_name);
        auto regular = co_await rails->query_backtests_all(100, no_name);
        if (!deployed || !regular || !deployed->complete || !regular->complete) {
            failure = "the catalogue sweeps did not complete";
            co_return;
        }
        for (const auto* sweep : {&*deployed, &*regular}) {
            for (const auto& record : sweep->records) {
                BacktestEntry entry = BacktestEntry::from_json(record);
                if (sweep == &*deployed) deployed_ids.insert(entry.id);
                listed.emplace(entry.id, std::move(entry));
            }
        }
        auto client = co_await connect_producer(session);
        if (!client) {
            failure = client.error().message();
            co_return;
        }
        for (const auto& [id, entry] : listed) {
            std::string problem = co_await open_backtest(*client, entry);
            if (!problem.empty()) refused.emplace(id, entry.display_name() + ": " + problem);
        }
    });
    ASSERT_EQ(failure, "");
    // The picker's rows: the moving run, the regular catalogue, the deployed demo and the fleet.
    EXPECT_EQ(listed.size(), 1u + 130u + 2u + 9u);

    // The deployed rows, which hold the fleet, through the command: the plan resolves and one
    // snapshot of the worker log prints lines. (The regular rows, all alike, are opened above only.)
    test::CliSandbox box;
    box.write_session(fmt::format(R"({{"version":2,"user_id":1001,"token":"{}","rails_host":"{}","ws_host":"{}",)"
                                  R"("minted_at_unix_seconds":1,"insecure":false}})",
                                  session.token, session.rails_host, session.ws_host));
    std::map<std::uint32_t, std::string> unopened;
    for (const std::uint32_t id : deployed_ids) {
        const auto r = box.run({"backtest", "monitor", std::to_string(id), "--once", "--no-sv"});
        if (r.status != 0 || r.out.find("\tLOG\t") == std::string::npos) {
            unopened.emplace(id, fmt::format("{}: status {}: {}{}", listed[id].display_name(), r.status, r.out, r.err));
        }
    }
    EXPECT_EQ(unopened, (std::map<std::uint32_t, std::string>{}));

    // The fleet is mon's demonstration of what goes wrong on a cluster. Two of its faults leave a
    // monitor without rows to show: an output that cannot be read, a deployment whose input series
    // the feed does not carry. The others (a failed calculation, an aborted state, an aborted task,
    // stale outputs) still have rows.
    const std::uint32_t fleet = fk::DEMO_FLEET_FIRST_SESSION;
    const std::map<std::uint32_t, std::string> expected = {
        {fleet + 7, "carry_basis: no rows on private::carry_basis CME/ZN"},
        {fleet + 8, "fx_overlay: no rows on private::fx_overlay CME/6E"},
    };
    EXPECT_EQ(refused, expected);
}

// The fleet monitor's node detail gives a worker's memory, which the service reports in bytes, in
// megabytes: the moving run's worker holds 256 MiB.
TEST(DemoPlatformWalk, NodeDetailShowsTheWorkersMemoryInMegabytes) {
    fk::DemoPlatform platform;
    test::CliSandbox box;
    box.write_session(fmt::format(R"({{"version":2,"user_id":1001,"token":"{}","rails_host":"{}","ws_host":"{}",)"
                                  R"("minted_at_unix_seconds":1,"insecure":false}})",
                                  platform.token(), platform.rails().base_url(), platform.vantrel().host()));
    const auto r = box.run({"mon", "--once", "--node", "TrendPulse_v1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" · mem 268 MB\n"), std::string::npos) << r.out;
    // A fleet deployment's worker: 704 MiB.
    const auto fleet = box.run({"mon", "--once", "--node", "vol_surface"});
    ASSERT_EQ(fleet.status, 0) << fleet.err;
    EXPECT_NE(fleet.out.find(" · mem 738 MB\n"), std::string::npos) << fleet.out;
}

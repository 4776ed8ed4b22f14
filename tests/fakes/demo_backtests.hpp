#pragma once
// The strategy and backtest side of the demo platform: strategy instances with an operation log,
// a backtest catalogue on the Rails fake (regular and deployed, paged, with the name filter), one
// backtest session whose two workers answer every worker request on the vantrel fake, and the
// backtest that moves (demo_run.hpp).

#include "fakes/demo_run.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fakes {

struct DemoBacktestOptions {
    // Catalogue sizes; by default more than one page of regular backtests (the monitor's picker
    // pages through them) and three deployed ones, the demo session among them.
    std::uint64_t regular = 130;
    std::uint64_t deployed = 3;
    // Size of the worker file "bench.log" (session DEMO_SESSION_ID, any worker); 0 leaves it out.
    std::uint64_t download_bytes = 0;
    // Wall time of one day of the moving backtest's replay.
    std::chrono::milliseconds run_step{1000};
    // Further deployed records after those (the demo fleet's), as given.
    std::vector<nlohmann::ordered_json> extra_deployed;
};

// The backtest session whose workers answer (0 and 1, both on host 1).
inline constexpr std::uint32_t DEMO_SESSION_ID = 1007;
// A strategy instance that has an operation log.
inline constexpr const char* DEMO_INSTANCE_UUID = "inst-7f3a-0001";

// `run` serves the moving backtest's catalogue records and worker requests; its output series is
// the caller's to serve. Every other backtest of the catalogues (the fleet's aside) has two workers
// with a log of their own.
void install_demo_backtests(FakeRails& rails, FakeVantrel& vantrel, const DemoBacktestOptions& options,
                            std::shared_ptr<DemoRun> run);

// The output series of the catalogued demo backtests, "private::MomentumSignal_v2" and the like
// (the moving run's aside): each a daily-looking history of 48 bars of its own granularity up to
// the end of its backtest, with the moving run's fields, on the market and code its record names.
inline constexpr std::uint32_t DEMO_OUTPUT_META = 400;  // clear of the universe metas from 301
struct DemoOutputSeries {
    std::string market;
    std::string code;
    std::uint32_t granularity = 0;
};
// The series of a qualified name the catalogues list, else none.
std::optional<DemoOutputSeries> demo_output_series(const DemoBacktestOptions& options, std::string_view qualified_name);
// Its rows inside [from, to] for that market and code (none for any other).
std::vector<RowSpec> demo_output_rows(const DemoOutputSeries& series, const std::string& market,
                                      const std::string& code, std::uint64_t from, std::uint64_t to);
SchemaSpec demo_output_schema();

}  // namespace qel::fakes

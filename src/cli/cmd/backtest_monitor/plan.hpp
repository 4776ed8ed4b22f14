#pragma once
// The monitor plan: which catalogue record a `backtest monitor` target names, which output series
// follows from it and which worker's log is tailed; target classification and match, the code
// probe and the series name.

#include "cli/cmd/backtest_monitor/args.hpp"
#include "cli/backtests/entry.hpp"
#include "cli/backtests/rules.hpp"
#include "cli/session/store.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::cli {

struct CommandContext;

// Every report of the monitor goes under this label.
inline constexpr std::string_view MONITOR_LABEL = "backtest monitor";

struct MonitorPlan {
    std::string name;            // output name, else strategy name, else the target as typed
    std::string namespace_name;  // --namespace, else the record's output namespace
    std::string qualified_name;  // --qualified-name, else the record's output name
    std::vector<std::string> fields;
    std::string market;
    std::string code;
    std::string created_at;
    std::string updated_at;
    std::int64_t begin_time = 0;  // epoch ms
    std::int64_t end_time = 0;    // epoch ms
    std::int64_t back_test_state = 0;
    std::int64_t status = 0;  // 1: deployed and live
    std::uint64_t host_id = 0;
    std::uint32_t session_id = 0;
    std::uint32_t granularity = 0;
    std::uint32_t worker_no = 0;
    // --code gave a non-empty code: the series follower takes it as it is.
    bool code_pinned = false;

    bool operator==(const MonitorPlan&) const = default;
};

struct MonitorTarget {
    enum class Kind { SessionId, Name };
    Kind kind = Kind::Name;
    std::string text;     // SessionId: the trimmed text; Name: as typed
    std::uint32_t id = 0;  // SessionId only
};

// The trimmed text as a decimal u32 (one leading '+' allowed), else none.
std::optional<std::uint32_t> parse_session_id(std::string_view text);
MonitorTarget classify_monitor_target(std::string_view text);

// The first record whose id equals the target's number (the trimmed target as a u32), or whose
// output_name, strategy_name, unique_id or strategy_uuid equals the target exactly as typed.
std::optional<BacktestEntry> match_backtest_target(const std::vector<Json>& records, std::string_view target);

// A code worth probing for its continuous contract: not empty, not pinned, no '<'.
bool needs_code_probe(std::string_view code, bool code_pinned);

// The plan's series name: qualified_name when it holds "::", else "namespace::qualified_name".
std::string series_qualified_name(const MonitorPlan& plan);
// Split at the first "::"; without one the namespace is "global".
std::pair<std::string, std::string> split_qualified_name(std::string_view name);

// Builds the plan from a matched record and the command's overrides (worker number given).
MonitorPlan build_monitor_plan(const BacktestEntry& entry, std::string_view target, const MonitorArgs& args,
                               std::uint32_t worker_no);

// Resolves the target against the catalogue (deployed records first) and the worker processes;
// every failure is reported through the context and given back as its status.
boost::asio::awaitable<std::expected<MonitorPlan, ExitStatus>> resolve_monitor_plan(Session session,
                                                                                  std::string target,
                                                                                  MonitorArgs args,
                                                                                  const CommandContext& ctx);

// The plan block on the error sink, or (with --json) one envelope on the output.
void print_monitor_plan(const CommandContext& ctx, const MonitorPlan& plan);

}  // namespace qel::cli

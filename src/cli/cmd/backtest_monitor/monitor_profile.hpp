#pragma once
// The monitor profile: a version-1 JSON file that reopens the full-screen monitor on one backtest
// with its series criteria and worker log. The configure screen writes it; `--config` reads it.
//
// Records may be written as objects (any key order, unknown keys ignored) or as arrays of their
// values in declaration order. Reading errors name the problem and its line and column.

#include "cli/cmd/backtest_monitor/criteria.hpp"
#include "cli/cmd/backtest_monitor/plan.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

inline constexpr std::uint32_t MONITOR_PROFILE_VERSION = 1;
// Profiles are small; a larger file is refused rather than read into memory.
inline constexpr std::uint64_t MONITOR_PROFILE_MAX_BYTES = 1024 * 1024;

struct BacktestRef {
    std::optional<std::uint32_t> id;
    std::optional<std::string> name;
    std::optional<std::uint32_t> session_id;

    bool operator==(const BacktestRef&) const = default;
};

enum class SvMode : std::uint8_t { Query = 0, Subscribe = 1 };

struct SvCriteria {
    SvMode mode = SvMode::Subscribe;
    std::string market;
    std::string code;
    std::string qualified_name;
    std::string namespace_name;
    std::uint32_t granularity = 0;
    std::vector<std::string> fields;
    std::optional<std::string> from;  // epoch ms or a date-time text
    std::optional<std::string> to;

    bool operator==(const SvCriteria&) const = default;
};

struct LogCriteria {
    std::optional<std::uint32_t> worker_no;
    std::uint64_t interval = 0;  // seconds

    bool operator==(const LogCriteria&) const = default;
};

struct MonitorConfig {
    std::uint32_t version = MONITOR_PROFILE_VERSION;
    BacktestRef backtest;
    SvCriteria sv;
    LogCriteria log;

    bool operator==(const MonitorConfig&) const = default;
};

// The configure screen's values, as written.
struct MonitorProfileValues {
    std::uint32_t backtest_id = 0;
    std::string backtest_name;
    bool query = false;
    std::string market;
    std::string code;
    std::string qualified_name;
    std::string namespace_name;
    std::uint32_t granularity = 0;
    std::vector<std::string> fields;
    std::string from;
    std::string to;
    std::uint32_t worker_no = 0;
    std::uint64_t interval = 0;
};

// The file's exact bytes: two-space pretty JSON, absent keys left out, no final newline.
std::string serialize_monitor_profile(const MonitorProfileValues& values);
// Replaces the file atomically; "write monitor profile '{}': {}" (path, system error) on failure.
std::expected<void, std::string> write_monitor_profile(const MonitorProfileValues& values,
                                                       const std::filesystem::path& path);

// Parses a profile's text; "parse monitor profile: {}" or the unsupported-version message.
std::expected<MonitorConfig, std::string> parse_monitor_profile(std::string_view text);
// Reads and parses; "read monitor profile '{}': {}" when the file cannot be read.
std::expected<MonitorConfig, std::string> read_monitor_profile(const std::filesystem::path& path);

// The query window in query mode, none in subscribe mode; the first failed check's message.
std::expected<std::optional<QueryWindow>, std::string> validate_monitor_profile(const MonitorConfig& config);

// session_id, else id (both in decimal), else name (even empty), else none.
std::optional<std::string> monitor_profile_target(const BacktestRef& ref);

// "qel-monitor-{slug}-{session_id}.json": the plan's name with every character that is not a
// Unicode letter or digit replaced by '_' ("backtest" when the name is empty).
std::string default_profile_path(const MonitorPlan& plan);

}  // namespace qel::cli

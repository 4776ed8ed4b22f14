#pragma once
// The options of `backtest monitor`, as the `backtest` command fills them and hands them on.

#include "cli/cmdline.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli {

struct MonitorArgs {
    std::optional<std::string> target;  // a session id or a name
    std::optional<std::string> config;  // a monitor profile; exclusive with target (checked by the monitor)
    std::optional<std::uint32_t> worker_no;
    std::optional<std::uint64_t> host_id;  // absent: 0
    std::uint64_t interval = 3;            // seconds
    std::uint64_t duration = 0;            // seconds; 0: unbounded
    std::vector<std::string> field;
    bool no_log = false;
    bool no_sv = false;
    bool force_poll = false;
    std::uint64_t lines = 200;
    bool no_stream = false;
    bool once = false;  // also --no-follow
    std::string log_name = "stdout";
    std::optional<std::string> qualified_name;
    std::optional<std::string> namespace_name;  // --namespace
    std::optional<std::uint32_t> granularity;
    std::optional<std::string> market;
    std::optional<std::string> code;
    bool plan_only = false;
    bool tui = false;
    std::optional<std::string> name;  // the picker's initial filter

    static void define_options(CommandDef& cmd);
    static std::expected<MonitorArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

}  // namespace qel::cli

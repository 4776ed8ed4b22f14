#pragma once
// `mon`: the fleet monitor. One headless capture on standard output (`--once` or
// QEL_MON_CAPTURE), or the live full-screen view fed by the background refresh task.

#include "cli/cmdline.hpp"
#include "cli/exit_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

struct CommandContext;
struct FleetSnapshot;

struct MonArgs {
    std::uint64_t poll_secs = 10;
    bool once = false;
    bool dag = false;
    std::string lens = "indicator";
    std::optional<std::string> node;

    static void define_options(CommandDef& cmd);
    static std::expected<MonArgs, FillError> from_parsed(const ParsedCommand& parsed);
};

inline constexpr const char* MON_DESCRIPTION =
    "Fleet monitor: every live deployment on the session's ring as one severity-ranked Fleet Summary. Read-only. "
    "`--once` prints a headless snapshot; otherwise a live full-screen view runs";
inline constexpr const char* MON_LONG_DESCRIPTION =
    "`qel-cli mon` — fleet monitor. Cluster comes from the active session (switch with `qel-cli login` / `session "
    "use`).\n\n"
    "Shows every live deployment on the session's ring as one severity-ranked Fleet Summary. Read-only: it never "
    "starts, stops or changes anything on the cluster. `--once` (or QEL_MON_CAPTURE) prints one headless snapshot "
    "and needs no terminal; otherwise a live full-screen view runs, refreshed in the background every "
    "max(--poll-secs, 2) seconds.";

// --json is accepted; every output and report of mon is text.
boost::asio::awaitable<ExitStatus> run_mon(MonArgs args, CommandContext& ctx);

// What `mon` does, from its options and QEL_MON_CAPTURE / QEL_MON_NODE (none: unset).
struct MonMode {
    enum class Kind : std::uint8_t { Live, Summary, Topology, Node, Strategy, Config };
    Kind kind = Kind::Live;
    std::optional<std::string> node;
    bool operator==(const MonMode&) const = default;
};
MonMode choose_mon_mode(const MonArgs& args, const std::optional<std::string>& capture,
                        const std::optional<std::string>& mon_node);

// "{first piece}-private" of the WebSocket host, else the host without its scheme.
std::string cluster_label(std::string_view ws_host);
// The wall clock in UTC+8: "YYYY-MM-DD HH:MM:SS CST"; before the epoch counts as the epoch.
std::string clock_text();
std::string clock_text_at(std::int64_t unix_seconds);

}  // namespace qel::cli

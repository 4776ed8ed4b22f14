#pragma once
// The whole state of one run of the fleet monitor's view: the latest snapshot, the open screen
// and its history, the fleet table's selection, filter and sort, the topology lens and focus,
// the modal, the configuration pane with its anchor dialog, what was fetched for a node, and
// the request slots that the main loop empties between two frames. Nothing here touches the
// network or the disk.

#include "cli/cmd/mon/account_plane.hpp"
#include "cli/cmd/mon/fleet.hpp"
#include "cli/cmd/mon/node_config.hpp"
#include "cli/cmd/mon/topology.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qel::cli {

enum class FleetSort : std::uint8_t { Severity = 0, Tier = 1, Name = 2, Author = 3 };
enum class FleetFilter : std::uint8_t { All = 0, Indicators = 1, Strategies = 2, AbnormalCategories = 3 };
enum class FleetModal : std::uint8_t { Log = 0, OutputGrid = 1, MtmAggregate = 2, None = 3 };
enum class DetailRegion : std::uint8_t { Record = 0, OutputFreshness = 1, WorkerProcess = 2, Linkage = 3, Log = 4 };

std::string_view sort_label(FleetSort sort);
std::string_view filter_label(FleetFilter filter);
std::string_view lens_label(TopologyLens lens);

struct FleetScreen {
    enum class Kind : std::uint8_t { FleetSummary, Topology, NodeDetail, StrategyAccount, SignalEvent };
    Kind kind = Kind::FleetSummary;
    std::string node;    // NodeDetail, StrategyAccount, SignalEvent (the strategy)
    std::string signal;  // SignalEvent

    static FleetScreen summary() { return {}; }
    static FleetScreen topology() { return {Kind::Topology, {}, {}}; }
    static FleetScreen node_detail(std::string id) { return {Kind::NodeDetail, std::move(id), {}}; }
    static FleetScreen strategy_account(std::string id) { return {Kind::StrategyAccount, std::move(id), {}}; }
    static FleetScreen signal_event(std::string strategy, std::string signal) {
        return {Kind::SignalEvent, std::move(strategy), std::move(signal)};
    }
    bool operator==(const FleetScreen&) const = default;
};

// What a deployment record offers the anchor dialog.
struct AnchorChoices {
    std::vector<std::string> markets;  // first-seen order, no duplicates
    std::vector<std::uint32_t> granularities;
    std::vector<std::string> fields;
    std::map<std::string, std::vector<std::string>> codes;  // market -> codes, first-seen order
};

struct AnchorDialog {
    AnchorChoices choices;
    std::string filter;
    std::vector<bool> picked;  // one per field
    std::string status;
    std::size_t market_index = 0;
    std::size_t code_cursor = 0;
    std::size_t granularity_index = 0;
    std::size_t field_cursor = 0;
};

struct ConfigPane {
    static constexpr std::array<std::string_view, 3> kDocNames = {"universe_in", "universe_out", "launch"};

    std::string node_id;
    std::string node_name;
    std::array<std::string, 3> docs;
    AnchorChoices choices;
    std::vector<Anchor> default_anchors;
    std::vector<Anchor> anchors;
    std::vector<LaunchEntry> launch_entries;
    std::string status;
    std::optional<AnchorDialog> dialog;
    std::size_t scroll = 0;
    std::size_t anchor_cursor = 0;
    std::size_t doc_index = 0;
};

struct PendingLog {
    std::string node_id;
    std::uint32_t session_id = 0;
    std::uint8_t stream = 0;
};

struct PendingAccount {
    std::string node_id;
    std::uint32_t session_id = 0;
    std::string strategy_uuid;
};

struct PendingWrite {
    std::string path;
    std::string contents;
};

struct PendingLaunch {
    std::string params_json;
    std::string ws_host;
};

struct PendingConfigSave {
    std::string key;
    NodeConfig config;  // with `entry` at the end of its launch entries
    // A launch entry being saved ([s]): it joins the pane's list only once the file is written.
    std::optional<LaunchEntry> entry;
};

using HealthCounts = std::array<std::size_t, HEALTH_COUNT>;

class FleetView {
public:
    explicit FleetView(std::string cluster_label);

    FleetSnapshot snapshot;
    std::string cluster_label;
    std::string ws_host;
    std::optional<std::string> local_ws;  // QEL_MON_LOCAL_WS: the harness a launch may go to
    std::string market_time;
    std::string status = "connecting…";
    std::vector<FleetScreen> history;
    std::vector<std::string> log_lines;
    std::optional<std::string> log_node;
    std::optional<std::string> focus;
    std::optional<PendingLog> pending_log;
    std::optional<AccountPlane> account_plane;
    std::optional<std::string> account_owner;
    std::optional<PendingAccount> pending_account;
    std::optional<ConfigPane> config_pane;
    std::optional<std::string> pending_anchor_load;
    std::optional<PendingConfigSave> pending_config_save;
    std::optional<std::string> pending_yank;
    std::optional<PendingWrite> pending_write;
    std::optional<PendingLaunch> pending_launch;
    FleetScreen screen;
    std::map<std::string, std::vector<Anchor>> anchor_cache;
    std::size_t selected = 0;
    std::uint64_t refresh_generation = 0;
    std::size_t linkage_cursor = 0;
    std::size_t log_scroll = 0;
    std::size_t account_cursor = 0;
    std::size_t signal_cursor = 0;
    std::int64_t signal_window_ms = 7'200'000;
    FleetModal modal = FleetModal::None;
    std::uint8_t modal_stream = 0;
    bool abnormal_only = false;
    bool refreshing = true;
    bool quit = false;
    TopologyLens lens = TopologyLens::Indicator;
    std::uint8_t account_focus = 0;
    bool signal_detail = false;
    std::uint8_t detail_stream = 0;
    FleetSort sort = FleetSort::Severity;
    FleetFilter filter = FleetFilter::All;
    DetailRegion detail_region = DetailRegion::Record;

    // ---- rows and selection ----
    std::vector<const FleetNode*> deployment_nodes() const;
    std::vector<const FleetNode*> visible_rows() const;
    std::vector<std::string> visible_row_keys() const;
    std::optional<std::string> selected_row_key() const;
    HealthCounts health_counts() const;
    const FleetNode* node(const std::string& id) const;

    // ---- results from the main loop ----
    void apply_snapshot(FleetSnapshot next, std::string market_time_text);
    void apply_worker_log(std::string node_id, std::vector<std::string> lines);
    void apply_account_plane(std::string node_id, AccountPlane plane);
    void apply_anchors(const std::string& key, const std::vector<Anchor>& anchors);

    // ---- screens ----
    void open_node_detail(const std::string& id);
    void open_strategy_account(const std::string& id);
    // open_strategy_account for a strategy node, open_node_detail for any other.
    void open_node(const std::string& id);
    void open_topology(std::optional<std::string> preferred);
    void set_lens(TopologyLens next);
    // Esc: close the modal, else back in the history, else the summary.
    void go_back();

    // ---- topology ----
    void refocus(std::optional<std::string> preferred);
    void move_topology_cursor(int delta_layer, int delta_index);
    std::string focus_label() const;
    std::set<std::string> focus_chain() const;

    // ---- strategy / account ----
    std::vector<AccountView> accounts() const;
    std::optional<AccountView> selected_account() const;
    void move_account_cursor(int delta);

    // ---- node detail ----
    std::vector<std::pair<std::string, bool>> neighbors(const std::string& id) const;
    void move_detail_cursor(const std::string& id, int delta);

    // ---- configuration pane ----
    // Queues the pane's anchors and launch entries, and `entry` after them, for the store.
    void stage_config_save(std::optional<LaunchEntry> entry = std::nullopt);

    // ---- helpers of the screens ----
    std::string display_name(const std::string& id) const;
    std::string author_text(std::optional<std::uint64_t> author_id) const;
};

// Health of one output stream of a node.
Health stream_state(const Freshness& f);
// The node's id when non-empty, else "{namespace_no}:{label}".
std::string node_ref_label(const FleetNode& node);
// Health code + 1 (1 Aborted … 6 Healthy); 9 for an id missing from the map.
unsigned health_rank(const FleetSnapshot& snapshot, const std::string& id);
// The id of smallest rank, the first in list order winning ties; none for an empty list.
std::optional<std::string> most_severe_node(const std::vector<std::string>& ids, const FleetSnapshot& snapshot);

// The selected account's timeline on the strategy/account screen; empty elsewhere.
std::vector<TimelineRow> account_signals(const FleetView& view);

}  // namespace qel::cli

/*
 * Holds the fleet view's logic as pure state changes. The fleet table is recomputed from the
 * snapshot on each call by filtering deployment nodes and stable-sorting them. The selection is
 * stored as an index and re-pinned to its node's id when a new snapshot arrives. Opening a screen
 * pushes the current one onto history, resets that screen's cursors and may fill a pending slot
 * for the main loop; apply_* methods later store the results. Cursor moves clamp through
 * clamp_index.
 */
#include "cli/cmd/mon/fleet_view.hpp"

#include "cli/cmd/mon/fleet_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace {

// Adds delta to index and clamps the result to [0, count-1], with count 0 giving 0: index 2 with
// delta -5 gives 0, and index 2 with delta +5 over 4 items gives 3.
std::size_t clamp_index(std::size_t index, long delta, std::size_t count) {
    long next = static_cast<long>(index) + delta;
    if (next < 0) next = 0;
    if (count == 0) return 0;
    if (static_cast<std::size_t>(next) > count - 1) return count - 1;
    return static_cast<std::size_t>(next);
}

bool author_less(const FleetNode* a, const FleetNode* b) {
    // Nodes without an author come first, then authors by ascending id, then health as the
    // tie-breaker.
    if (a->author_id.has_value() != b->author_id.has_value()) return !a->author_id.has_value();
    if (a->author_id && *a->author_id != *b->author_id) return *a->author_id < *b->author_id;
    return a->health < b->health;
}

}  // namespace

std::string_view sort_label(FleetSort sort) {
    static constexpr std::string_view kLabels[] = {"severity", "tier", "name", "author"};
    // The modulo keeps any stored value inside the four-entry table.
    return kLabels[static_cast<std::size_t>(sort) % 4];
}

std::string_view filter_label(FleetFilter filter) {
    static constexpr std::string_view kLabels[] = {"all", "ind", "str", "abnormal-cat"};
    return kLabels[static_cast<std::size_t>(filter) % 4];
}

std::string_view lens_label(TopologyLens lens) {
    return lens == TopologyLens::Indicator ? "indicator" : "strategy/account";
}

FleetView::FleetView(std::string label) : cluster_label(std::move(label)) {}

std::vector<const FleetNode*> FleetView::deployment_nodes() const {
    std::vector<const FleetNode*> out;
    for (const auto& [id, n] : snapshot.nodes)
        if (n.has_deployment) out.push_back(&n);
    return out;
}

std::vector<const FleetNode*> FleetView::visible_rows() const {
    std::vector<const FleetNode*> rows;
    for (const FleetNode* n : deployment_nodes()) {
        // The abnormal-only toggle and the filter both apply, so a node must pass each.
        if (abnormal_only && !is_broken(n->health)) continue;
        switch (filter) {
            case FleetFilter::All: break;
            case FleetFilter::Indicators:
                if (n->kind != NodeKind::Indicator) continue;
                break;
            case FleetFilter::Strategies:
                if (n->kind != NodeKind::Strategy) continue;
                break;
            case FleetFilter::AbnormalCategories:
                // Keeps only nodes whose health code is below Idle's.
                if (n->health >= Health::Idle) continue;
                break;
        }
        rows.push_back(n);
    }
    switch (sort) {
        case FleetSort::Severity:
            // Sorts on the health code first, then layer, then label; ties keep the order
            // deployment_nodes produced.
            std::stable_sort(rows.begin(), rows.end(), [](const FleetNode* a, const FleetNode* b) {
                return std::tie(a->health, a->layer, a->label) < std::tie(b->health, b->layer, b->label);
            });
            break;
        case FleetSort::Tier:
            std::stable_sort(rows.begin(), rows.end(), [](const FleetNode* a, const FleetNode* b) {
                return std::tie(a->layer, a->health, a->label) < std::tie(b->layer, b->health, b->label);
            });
            break;
        case FleetSort::Name:
            std::stable_sort(rows.begin(), rows.end(),
                             [](const FleetNode* a, const FleetNode* b) { return a->label < b->label; });
            break;
        case FleetSort::Author: std::stable_sort(rows.begin(), rows.end(), author_less); break;
    }
    return rows;
}

std::vector<std::string> FleetView::visible_row_keys() const {
    std::vector<std::string> keys;
    for (const FleetNode* n : visible_rows()) keys.push_back(n->id);
    return keys;
}

std::optional<std::string> FleetView::selected_row_key() const {
    auto rows = visible_rows();
    // Rows are rebuilt on each call, so selected is checked against the current count, and an
    // out-of-range index yields none.
    if (selected >= rows.size()) return std::nullopt;
    return rows[selected]->id;
}

HealthCounts FleetView::health_counts() const {
    HealthCounts counts{};
    for (const FleetNode* n : deployment_nodes()) ++counts[static_cast<std::size_t>(n->health) % HEALTH_COUNT];
    return counts;
}

const FleetNode* FleetView::node(const std::string& id) const {
    auto it = snapshot.nodes.find(id);
    return it == snapshot.nodes.end() ? nullptr : &it->second;
}

void FleetView::apply_snapshot(FleetSnapshot next, std::string market_time_text) {
    // Taken before the snapshot is replaced, because the current rows point into the old one. The
    // id is then sought among the new rows, so the cursor follows the same node even if it moved;
    // when the node is gone, the cursor falls back to row 0.
    const auto remembered = selected_row_key();
    snapshot = std::move(next);
    market_time = std::move(market_time_text);
    refreshing = false;
    const auto keys = visible_row_keys();
    selected = 0;
    if (remembered) {
        auto it = std::find(keys.begin(), keys.end(), *remembered);
        if (it != keys.end()) selected = static_cast<std::size_t>(it - keys.begin());
    }
    if (!keys.empty()) selected = std::min(selected, keys.size() - 1);
    status = fmt::format("{} deployment(s), {} node(s), {} edge(s)", deployment_nodes().size(), snapshot.nodes.size(),
                         snapshot.edges.size());
}

void FleetView::apply_worker_log(std::string node_id, std::vector<std::string> lines) {
    log_lines = std::move(lines);
    // log_node records whose lines these are; open_node_detail and move_detail_cursor check it
    // before using them.
    log_node = std::move(node_id);
}

void FleetView::apply_account_plane(std::string node_id, AccountPlane plane) {
    // The account cursor stays where it was, pulled back to the last account when the new list is
    // shorter. The signal cursor restarts because the signal list belongs to the account.
    account_cursor = plane.accounts.empty() ? 0 : std::min(account_cursor, plane.accounts.size() - 1);
    signal_cursor = 0;
    account_plane = std::move(plane);
    account_owner = std::move(node_id);
}

void FleetView::apply_anchors(const std::string& key, const std::vector<Anchor>& anchors) {
    // An empty result leaves both the cache and the pane as they were.
    if (anchors.empty()) return;
    anchor_cache[key] = anchors;
    if (config_pane) {
        config_pane->anchors = anchors;
        // anchors is non-empty here, so size() - 1 cannot wrap.
        config_pane->anchor_cursor = std::min(config_pane->anchor_cursor, anchors.size() - 1);
    }
}

void FleetView::open_node_detail(const std::string& id) {
    history.push_back(screen);
    screen = FleetScreen::node_detail(id);
    detail_region = DetailRegion::Record;
    detail_stream = 0;
    linkage_cursor = 0;
    log_scroll = 0;
    modal = FleetModal::None;
    // Lines fetched for another node are dropped; lines already held for this node stay shown
    // until the new fetch lands.
    if (log_node != id) log_lines.clear();
    // A log fetch is queued only for a node present in the snapshot with a non-zero session id,
    // starting with stream 0.
    if (const FleetNode* n = node(id); n != nullptr && n->session_id != 0)
        pending_log = PendingLog{id, n->session_id, detail_stream};
}

void FleetView::open_strategy_account(const std::string& id) {
    history.push_back(screen);
    screen = FleetScreen::strategy_account(id);
    account_focus = 0;
    account_cursor = 0;
    signal_cursor = 0;
    modal = FleetModal::None;
    // A plane owned by another node is discarded, so its accounts never show under this strategy.
    if (account_owner != id) {
        account_plane.reset();
        account_owner.reset();
    }
    // The account fetch is queued for any node found in the snapshot, whatever its session id.
    if (const FleetNode* n = node(id)) pending_account = PendingAccount{id, n->session_id, n->strategy_uuid};
}

void FleetView::open_node(const std::string& id) {
    const FleetNode* n = node(id);
    if (n != nullptr && n->kind == NodeKind::Strategy)
        open_strategy_account(id);
    else
        open_node_detail(id);
}

void FleetView::open_topology(std::optional<std::string> preferred) {
    history.push_back(screen);
    screen = FleetScreen::topology();
    refocus(std::move(preferred));
}

void FleetView::set_lens(TopologyLens next) {
    lens = next;
    // Keeps the current focus if the new lens also shows that node, else moves to the lens's first
    // node.
    refocus(focus);
}

void FleetView::go_back() {
    // An open modal is closed first, without touching the screen or the history.
    if (modal != FleetModal::None) {
        modal = FleetModal::None;
        return;
    }
    if (!history.empty()) {
        screen = std::move(history.back());
        history.pop_back();
        return;
    }
    screen = FleetScreen::summary();
}

void FleetView::refocus(std::optional<std::string> preferred) {
    std::vector<std::string> flat;
    for (const auto& layer : lens_layers(snapshot, lens)) flat.insert(flat.end(), layer.begin(), layer.end());
    auto contains = [&](const std::string& id) { return std::find(flat.begin(), flat.end(), id) != flat.end(); };
    // Order of preference: the preferred id, then the current focus, then the lens's first node;
    // none when the lens is empty.
    if (preferred && contains(*preferred)) {
        focus = std::move(preferred);
    } else if (focus && contains(*focus)) {
        // kept
    } else if (!flat.empty()) {
        focus = flat.front();
    } else {
        focus.reset();
    }
}

void FleetView::move_topology_cursor(int delta_layer, int delta_index) {
    const auto layers = lens_layers(snapshot, lens);
    if (layers.empty()) {
        focus.reset();
        return;
    }
    std::size_t layer = 0;
    std::size_t index = 0;
    // Locates the focus by layer and index; an absent focus, or one not found in any layer, starts
    // at layer 0, index 0.
    if (focus) {
        for (std::size_t l = 0; l < layers.size(); ++l) {
            auto it = std::find(layers[l].begin(), layers[l].end(), *focus);
            if (it != layers[l].end()) {
                layer = l;
                index = static_cast<std::size_t>(it - layers[l].begin());
                break;
            }
        }
    }
    if (delta_layer != 0) {
        layer = clamp_index(layer, delta_layer, layers.size());
        // Changing layer keeps the index, pulled down to the new layer's last entry: index 3
        // moving into a two-node layer becomes 1.
        index = std::min(index, layers[layer].size() - 1);
    }
    if (delta_index != 0) index = clamp_index(index, delta_index, layers[layer].size());
    focus = layers[layer][index];
}

std::string FleetView::focus_label() const {
    if (!focus) return std::string(kDash);
    const FleetNode* n = node(*focus);
    return n == nullptr ? std::string(kDash) : n->label.str();
}

std::set<std::string> FleetView::focus_chain() const {
    if (!focus || snapshot.nodes.empty() || node(*focus) == nullptr) return {};
    std::set<std::string> chain = reachable(snapshot.upstream, *focus);
    // Upstream and downstream reach are merged, and the focus is added so it belongs to its own
    // chain.
    chain.merge(reachable(snapshot.downstream, *focus));
    chain.insert(*focus);
    return chain;
}

std::vector<AccountView> FleetView::accounts() const {
    // Empty unless the strategy/account screen is open for the node the plane was fetched for.
    if (screen.kind != FleetScreen::Kind::StrategyAccount || !account_plane || account_owner != screen.node) return {};
    return account_plane->accounts;
}

std::optional<AccountView> FleetView::selected_account() const {
    // The signal event screen reads the account chosen on the strategy screen.
    if (!account_plane || !account_owner || account_owner != screen.node) return std::nullopt;
    if (screen.kind != FleetScreen::Kind::StrategyAccount && screen.kind != FleetScreen::Kind::SignalEvent)
        return std::nullopt;
    // A cursor beyond the list gives none rather than indexing past it.
    if (account_cursor >= account_plane->accounts.size()) return std::nullopt;
    return account_plane->accounts[account_cursor];
}

void FleetView::move_account_cursor(int delta) {
    // account_focus 1 means the signal list has focus, and moving it leaves the account cursor
    // alone.
    if (account_focus == 1) {
        const auto count = account_signals(*this).size();
        if (count == 0) return;
        signal_cursor = clamp_index(signal_cursor, delta, count);
        return;
    }
    const auto count = accounts().size();
    if (count == 0) return;
    account_cursor = clamp_index(account_cursor, delta, count);
    // Each account has its own signal list, so the signal cursor restarts.
    signal_cursor = 0;
}

std::vector<std::pair<std::string, bool>> FleetView::neighbors(const std::string& id) const {
    auto by_name = [this](const std::string& a, const std::string& b) { return display_name(a) < display_name(b); };
    std::vector<std::pair<std::string, bool>> out;
    // Upstream ids come first, then downstream, each sorted by display name. The bool is true for
    // upstream, and a node on both sides appears twice.
    for (const auto* map : {&snapshot.upstream, &snapshot.downstream}) {
        auto it = map->find(id);
        if (it == map->end()) continue;
        std::vector<std::string> ids = it->second;
        std::stable_sort(ids.begin(), ids.end(), by_name);
        for (auto& n : ids) out.emplace_back(std::move(n), map == &snapshot.upstream);
    }
    return out;
}

void FleetView::move_detail_cursor(const std::string& id, int delta) {
    if (detail_region == DetailRegion::Linkage) {
        const auto count = neighbors(id).size();
        if (count > 0) linkage_cursor = clamp_index(linkage_cursor, delta, count);
    } else if (detail_region == DetailRegion::Log) {
        // The log scroll moves opposite to delta, and only when the held lines belong to this
        // node.
        if (log_node == id && !log_lines.empty()) log_scroll = clamp_index(log_scroll, -delta, log_lines.size());
    }
}

void FleetView::stage_config_save(std::optional<LaunchEntry> entry) {
    if (!config_pane) return;
    const FleetNode* n = node(config_pane->node_id);
    // The store key is node_ref_label of the pane's node, or the pane's raw node id when the
    // snapshot no longer has it; the anchor cache is updated at once under that key.
    std::string key = n != nullptr ? node_ref_label(*n) : config_pane->node_id;
    anchor_cache[key] = config_pane->anchors;
    NodeConfig config{config_pane->anchors, config_pane->launch_entries};
    // The entry goes into the queued copy only; the pane's own list stays unchanged.
    if (entry) config.launch_entries.push_back(*entry);
    pending_config_save = PendingConfigSave{std::move(key), std::move(config), std::move(entry)};
}

std::string FleetView::display_name(const std::string& id) const {
    const FleetNode* n = node(id);
    return n == nullptr ? id : n->label.str();
}

std::string FleetView::author_text(std::optional<std::uint64_t> author_id) const {
    return author_label(snapshot.user_names(), author_id);
}

Health stream_state(const Freshness& f) {
    // No data yet reads as Unknown, and a closed market reads as Idle whatever the lag.
    if (f.newest_ms <= 0) return Health::Unknown;
    if (!f.market_open) return Health::Idle;
    const auto b = f.buckets_behind_neg;
    if (b == 0) return Health::Healthy;
    // More than one bucket behind (b < -1) is Lagging while the stream advances and Stuck when it
    // does not. At b = -1 or above, an advancing stream counts as Healthy and a stalled one as
    // Lagging. For example, b = -3 with advancing false gives Stuck.
    if (b < -1) return f.advancing ? Health::Lagging : Health::Stuck;
    return f.advancing ? Health::Healthy : Health::Lagging;
}

std::string node_ref_label(const FleetNode& node) {
    if (!node.id.empty()) return node.id;
    return fmt::format("{}:{}", node.namespace_no, node.label);
}

unsigned health_rank(const FleetSnapshot& snapshot, const std::string& id) {
    auto it = snapshot.nodes.find(id);
    // 9 sorts a missing id after every known health.
    if (it == snapshot.nodes.end()) return 9;
    return static_cast<unsigned>(it->second.health) + 1;
}

std::optional<std::string> most_severe_node(const std::vector<std::string>& ids, const FleetSnapshot& snapshot) {
    std::optional<std::string> best;
    unsigned best_rank = 0;
    for (const auto& id : ids) {
        const unsigned rank = health_rank(snapshot, id);
        // Strict less-than lets the first id of a rank win; a missing id (rank 9) is still chosen
        // when nothing better is in the list.
        if (!best || rank < best_rank) {
            best = id;
            best_rank = rank;
        }
    }
    return best;
}

std::vector<TimelineRow> account_signals(const FleetView& view) {
    // Uses the same guard as accounts(), so the list is empty on the signal event screen even
    // though selected_account answers there.
    if (view.screen.kind != FleetScreen::Kind::StrategyAccount || !view.account_plane ||
        view.account_owner != view.screen.node)
        return {};
    const auto account = view.selected_account();
    if (!account) return {};
    return signal_rows(*view.account_plane, account->account_uuid);
}

}  // namespace qel::cli

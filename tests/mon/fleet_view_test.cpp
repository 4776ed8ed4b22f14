// The fleet view's state: rows under every filter and sort, selection across refreshes, screens
// opened and left by keys, topology focus moves and root-cause traces.

#include "cli/cmd/mon/account_screens.hpp"
#include "cli/cmd/mon/fleet_keys.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/topology_screen.hpp"
#include "view_fixture.hpp"
#include "tui/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace qel::cli;
using namespace qel::cli::test;
using qel::tui::KeyCode;
using qel::tui::KeyEvent;
using qel::tui::KeyModifiers;
using ::testing::ElementsAre;
using Kind = FleetScreen::Kind;

namespace {

// Four deployments of mixed health, tier, name and author for the sort and filter tables.
FleetView mixed_view() {
    // The snapshot is filled by a lambda so that each node differs only in the fields the sort and
    // filter cases read: health, kind, layer, label and author.
    FleetSnapshot s;
    auto add = [&](std::string id, std::string label, Health h, NodeKind kind, std::uint32_t layer,
                   std::optional<std::uint64_t> author) {
        // fleet_node's last argument is passed as 1 for every node, and the layer is then
        // overwritten, so tier order comes only from the layer given to add.
        FleetNode n = fleet_node(id, label, h, kind, 1);
        n.layer = layer;
        n.author_id = author;
        s.nodes[id] = n;
    };
    // The labels run opposite to the ids (a is delta, d is alpha), so Name order differs from key
    // order. The authors are 9, none, 3, 3 and 9, which gives two pairs of equal authors for the
    // Author tie-break.
    add("a", "delta", Health::Healthy, NodeKind::Indicator, 1, 9);
    add("b", "charlie", Health::Stuck, NodeKind::Strategy, 2, std::nullopt);
    add("c", "bravo", Health::Lagging, NodeKind::Indicator, 1, 3);
    add("d", "alpha", Health::Aborted, NodeKind::Indicator, 3, 3);
    add("e", "echo", Health::Idle, NodeKind::Strategy, 1, 9);
    FleetView v("x");
    // Applying the snapshot is what fills the rows and the status. Assigning v.snapshot directly,
    // as the root-cause test does, skips that work.
    v.apply_snapshot(std::move(s), "t");
    return v;
}

}  // namespace

// Each case fixes abnormal_only, the filter and the sort, then compares the whole visible key
// list, so both membership and order are checked at once.
TEST(FleetViewRows, FilterAndSortTable) {
    struct Case {
        bool abnormal;
        FleetFilter filter;
        FleetSort sort;
        std::vector<std::string> ids;
    };
    // Severity ranks the nodes Aborted d, Stuck b, Lagging c, Idle e, Healthy a. Tier puts layer 1
    // (c, e, a, ordered by severity) before layer 2 (b) and layer 3 (d). Name follows alpha
    // through echo. AbnormalCategories keeps Lagging c, while abnormal_only keeps only the Aborted
    // and Stuck nodes.
    const Case cases[] = {
        {false, FleetFilter::All, FleetSort::Severity, {"d", "b", "c", "e", "a"}},
        {false, FleetFilter::All, FleetSort::Tier, {"c", "e", "a", "b", "d"}},
        {false, FleetFilter::All, FleetSort::Name, {"d", "c", "b", "a", "e"}},
        // Absent author first; equal authors by health, then map order.
        {false, FleetFilter::All, FleetSort::Author, {"b", "d", "c", "e", "a"}},
        {false, FleetFilter::Indicators, FleetSort::Severity, {"d", "c", "a"}},
        {false, FleetFilter::Strategies, FleetSort::Severity, {"b", "e"}},
        {false, FleetFilter::AbnormalCategories, FleetSort::Severity, {"d", "b", "c"}},
        {true, FleetFilter::All, FleetSort::Severity, {"d", "b"}},
        {true, FleetFilter::AbnormalCategories, FleetSort::Name, {"d", "b"}},
    };
    for (const auto& c : cases) {
        // A fresh view for each case keeps one case's abnormal_only, filter and sort from leaking
        // into the next.
        FleetView v = mixed_view();
        v.abnormal_only = c.abnormal;
        v.filter = c.filter;
        v.sort = c.sort;
        // The streamed labels name the failing case, because the table itself has no case names.
        EXPECT_EQ(v.visible_row_keys(), c.ids) << filter_label(c.filter) << " " << sort_label(c.sort) << " "
                                               << c.abnormal;
    }
}

TEST(FleetViewRows, AuthorSortKeepsMapOrderForEqualAuthorAndHealth) {
    FleetSnapshot s;
    // The nodes are inserted z, m, a but are expected as a, m, z. Ties in author and health
    // therefore follow the key order of nodes, not insertion order.
    for (std::string id : {"z", "m", "a"}) {
        FleetNode n = fleet_node(id, "n" + id, Health::Healthy, NodeKind::Indicator, 1);
        n.author_id = 5;
        s.nodes[id] = n;
    }
    FleetView v("x");
    v.apply_snapshot(std::move(s), "t");
    v.sort = FleetSort::Author;
    EXPECT_EQ(v.visible_row_keys(), (std::vector<std::string>{"a", "m", "z"}));
}

TEST(FleetViewRows, SelectionFollowsItsRowAcrossSnapshots) {
    FleetView v = mixed_view();
    // Under the default Severity order the rows are d, b, c, e, a, so index 2 is c.
    v.selected = 2;  // "c"
    FleetSnapshot next = v.snapshot;
    // Removing b moves c from index 2 to index 1. The selection must be found again by key, not
    // kept as an index.
    next.nodes.erase("b");  // rows above it move up
    v.apply_snapshot(next, "t2");
    EXPECT_EQ(v.selected_row_key(), "c");
    EXPECT_EQ(v.market_time, "t2");

    // After t2 the rows are d, c, e, a. With c gone, the view falls back to row 0 instead of
    // keeping index 1, which would now be e.
    next.nodes.erase("c");  // the selected row is gone: row 0
    v.apply_snapshot(next, "t3");
    EXPECT_EQ(v.selected, 0u);

    // After t3 the rows are d, e, a, so index 2 is a. The one-node snapshot drops a, and selection
    // again falls back to 0.
    v.selected = 2;
    FleetSnapshot small;
    small.nodes["d"] = next.nodes["d"];
    v.apply_snapshot(small, "t4");
    EXPECT_EQ(v.selected, 0u);
    // The status counts come from the applied snapshot: one node with a deployment and no edges.
    EXPECT_EQ(v.status, "1 deployment(s), 1 node(s), 0 edge(s)");
}

TEST(FleetViewRows, EmptyFleet) {
    // Before any snapshot arrives, the view reports connecting and counts as refreshing.
    FleetView v("x");
    EXPECT_EQ(v.status, "connecting…");
    EXPECT_TRUE(v.refreshing);
    v.apply_snapshot(FleetSnapshot{}, "t");
    EXPECT_FALSE(v.refreshing);
    EXPECT_EQ(v.selected, 0u);
    // With no rows, selected_row_key is empty while selected stays 0, so callers must test the key
    // and not the index.
    EXPECT_FALSE(v.selected_row_key());
    EXPECT_EQ(v.status, "0 deployment(s), 0 node(s), 0 edge(s)");
    const auto counts = v.health_counts();
    for (auto c : counts) EXPECT_EQ(c, 0u);
}

TEST(FleetViewKeys, SummaryKeys) {
    FleetView v = mixed_view();
    // Down plus five j presses make six moves from row 0, but the five rows stop the cursor at
    // index 4.
    press(v, {key(KeyCode::Down), ch('j'), ch('j'), ch('j'), ch('j'), ch('j')});
    EXPECT_EQ(v.selected, 4u);  // not beyond the last row
    press(v, {key(KeyCode::Up), ch('k')});
    EXPECT_EQ(v.selected, 2u);
    // Toggling abnormal_only resets the selection to row 0, because the old index may not exist in
    // the shorter list.
    press(v, {ch('a')});
    EXPECT_TRUE(v.abnormal_only);
    EXPECT_EQ(v.selected, 0u);
    // A second a turns the toggle off again. Four s presses cycle the sort back to Severity, and
    // two f presses from All reach Strategies.
    press(v, {ch('a'), ch('s'), ch('s'), ch('s'), ch('s'), ch('f'), ch('f')});
    EXPECT_EQ(v.sort, FleetSort::Severity);  // severity → tier → name → author → severity
    EXPECT_EQ(v.filter, FleetFilter::Strategies);
    // Each r press adds 1 to refresh_generation, starting from 0, and sets refreshing and its
    // status text.
    press(v, {ch('r'), ch('r')});
    EXPECT_EQ(v.refresh_generation, 2u);
    EXPECT_TRUE(v.refreshing);
    EXPECT_EQ(v.status, "refreshing…");
    press(v, {ch('c')});
    EXPECT_EQ(v.status, "cluster switch: run `qel-cli login`/`session use` (profile UI is a later run)");
    // Unbound keys leave the screen and the state unchanged.
    press(v, {ch('x'), key(KeyCode::F)});  // no effect
    EXPECT_EQ(v.screen.kind, Kind::FleetSummary);
    press(v, {ch('q')});
    EXPECT_TRUE(v.quit);
}

// Ctrl-C quits from wherever the user is, the configuration pane and its anchor dialog included;
// any other Ctrl letter still acts as its letter.
TEST(FleetViewKeys, CtrlCQuitsEverywhere) {
    struct Case {
        const char* where;
        // Each reach lambda drives a fresh view to one place and reports whether it got there. The
        // ASSERT then proves that Ctrl-C was pressed from that place and not from the summary.
        std::function<bool(FleetView&)> reach;  // true once there
    };
    const Case cases[] = {
        {"summary", [](FleetView& v) { return v.screen.kind == Kind::FleetSummary; }},
        {"topology",
         [](FleetView& v) {
             press(v, {ch('g')});
             return v.screen.kind == Kind::Topology;
         }},
        {"node detail, log modal open",
         [](FleetView& v) {
             press(v, {key(KeyCode::Enter), ch('l')});
             return v.screen.kind == Kind::NodeDetail && v.modal == FleetModal::Log;
         }},
        {"strategy/account",
         [](FleetView& v) {
             v.open_strategy_account("dep:13");
             return v.screen.kind == Kind::StrategyAccount;
         }},
        {"signal event",
         [](FleetView& v) {
             v.screen = FleetScreen::signal_event("dep:13", "sig0");
             return v.screen.kind == Kind::SignalEvent;
         }},
        {"configuration pane",
         [](FleetView& v) {
             v.open_node_detail("dep:11");
             press(v, {ch('C')});
             return v.config_pane && !v.config_pane->dialog;
         }},
        {"anchor dialog, typing a code filter",
         [](FleetView& v) {
             v.open_node_detail("dep:11");
             // C opens the configuration pane, + opens its anchor dialog, and r is typed into the
             // dialog's filter. Ctrl-C must still quit rather than be typed as text.
             press(v, {ch('C'), ch('+'), ch('r')});
             return v.config_pane && v.config_pane->dialog && v.config_pane->dialog->filter == "r";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // Every case starts from a new sample_view, so one case's quit flag or screen cannot carry
        // into the next.
        FleetView v = sample_view();
        ASSERT_TRUE(c.reach(v));
        press(v, {KeyEvent::character(U'c', KeyModifiers::Ctrl)});
        EXPECT_TRUE(v.quit);
    }
    FleetView v = sample_view();
    // A plain c only sets the cluster-switch status, and Ctrl-R acts as r. The quit flag stays
    // false, and the refresh generation becomes 1.
    press(v, {ch('c'), KeyEvent::character(U'r', KeyModifiers::Ctrl)});
    EXPECT_FALSE(v.quit);
    EXPECT_EQ(v.refresh_generation, 1u);
}

TEST(FleetViewKeys, EnterOpensDetailOrStrategyAndEscWalksBack) {
    FleetView v = sample_view();
    // Severity order: beta (Aborted), gamma (Stuck), alpha (Healthy).
    ASSERT_EQ(v.visible_row_keys(), (std::vector<std::string>{"dep:12", "dep:13", "dep:11"}));
    // Enter on the first row, beta (an indicator), opens node detail. It also queues a log fetch
    // whose session id is 12, taken from the node.
    press(v, {key(KeyCode::Enter)});
    EXPECT_EQ(v.screen, FleetScreen::node_detail("dep:12"));
    ASSERT_TRUE(v.pending_log);
    EXPECT_EQ(v.pending_log->session_id, 12u);
    // Esc returns to the summary, and Down moves to gamma, a strategy. On that row Enter opens the
    // strategy account and queues an account fetch for its strategy uuid.
    press(v, {key(KeyCode::Esc), key(KeyCode::Down), key(KeyCode::Enter)});
    EXPECT_EQ(v.screen, FleetScreen::strategy_account("dep:13"));
    ASSERT_TRUE(v.pending_account);
    EXPECT_EQ(v.pending_account->strategy_uuid, "strategy-uuid-0001");
    // g opens the topology centred on the node being shown. Esc then pops back to the strategy
    // screen instead of jumping to the summary.
    press(v, {ch('g')});
    EXPECT_EQ(v.screen.kind, Kind::Topology);
    EXPECT_EQ(v.focus, "dep:13");
    press(v, {key(KeyCode::Esc)});
    EXPECT_EQ(v.screen.kind, Kind::StrategyAccount);
    // The first Esc reaches the summary. Further Esc presses on an empty history leave it there.
    press(v, {key(KeyCode::Esc), key(KeyCode::Esc), key(KeyCode::Esc)});
    EXPECT_EQ(v.screen.kind, Kind::FleetSummary);  // an empty history goes to the summary
}

TEST(FleetViewKeys, NodeDetailKeys) {
    FleetView v = sample_view();
    v.open_node_detail("dep:12");
    // The queued log request is cleared so that the later check proves the 2 key queued a new one.
    v.pending_log.reset();
    // Tab moves forward and BackTab moves back through the detail regions. Here three Tabs reach
    // Linkage, BackTab plus two Tabs reach Log, and one more Tab wraps to Record.
    press(v, {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Tab)});
    EXPECT_EQ(v.detail_region, DetailRegion::Linkage);
    press(v, {key(KeyCode::BackTab), key(KeyCode::Tab), key(KeyCode::Tab)});
    EXPECT_EQ(v.detail_region, DetailRegion::Log);
    press(v, {key(KeyCode::Tab)});
    EXPECT_EQ(v.detail_region, DetailRegion::Record);  // wraps

    // Linkage: alpha upstream, gamma downstream; Enter opens the one under the cursor.
    v.detail_region = DetailRegion::Linkage;
    // Beta has two linkage entries, so the second Down is held at index 1, which is gamma.
    press(v, {key(KeyCode::Down), key(KeyCode::Down)});
    EXPECT_EQ(v.linkage_cursor, 1u);
    press(v, {ch('l')});
    EXPECT_EQ(v.modal, FleetModal::Log);
    // While a modal is open, Enter is not passed to the linkage list.
    press(v, {key(KeyCode::Enter)});  // a modal is open: nothing
    EXPECT_EQ(v.screen, FleetScreen::node_detail("dep:12"));
    // The 2 key picks stream index 1, which is zero-based. It also queues a fresh log request for
    // that stream.
    press(v, {ch('2')});
    EXPECT_EQ(v.modal_stream, 1);
    ASSERT_TRUE(v.pending_log);
    EXPECT_EQ(v.pending_log->stream, 1);
    // Esc closes the modal, and Enter then opens the linkage entry under the cursor, gamma.
    press(v, {key(KeyCode::Esc), key(KeyCode::Enter)});
    EXPECT_EQ(v.screen, FleetScreen::node_detail("dep:13"));

    // u: gamma's first broken ancestor is beta; on beta itself it is SELF.
    press(v, {ch('u')});
    EXPECT_EQ(v.screen, FleetScreen::node_detail("dep:12"));
    press(v, {ch('u')});
    EXPECT_EQ(v.status, "already at the first broken ancestor (root-cause: SELF)");
    // Alpha is healthy, so u has no ancestor to trace and only sets a status.
    v.open_node_detail("dep:11");
    press(v, {ch('u')});
    EXPECT_EQ(v.status, "no broken ancestor — this node is not abnormal");
    press(v, {ch('o')});
    EXPECT_EQ(v.modal, FleetModal::OutputGrid);
}

TEST(FleetViewKeys, DetailCursorClampsAndLogScrollsBack) {
    FleetView v = sample_view();
    v.open_node_detail("dep:11");
    // The log holds three lines. log_scroll counts lines back from the newest, with 0 showing the
    // end of the log.
    v.apply_worker_log("dep:11", {"a", "b", "c"});
    v.detail_region = DetailRegion::Log;
    // In the Log region, a cursor move of -1 scrolls one line back.
    v.move_detail_cursor("dep:11", -1);
    EXPECT_EQ(v.log_scroll, 1u);
    press(v, {key(KeyCode::PageUp)});
    // With three lines, the most the log can scroll back is 2.
    EXPECT_EQ(v.log_scroll, 2u);  // never past the last line
    press(v, {key(KeyCode::PageDown)});
    EXPECT_EQ(v.log_scroll, 0u);
}

TEST(FleetViewKeys, TopologyKeysMoveLayersVerticallyAndWithinLayersSideways) {
    FleetSnapshot s = sample_fleet();
    // A second node in layer 2 beside beta.
    FleetNode extra = fleet_node("dep:14", "azure-ind", Health::Healthy, NodeKind::Indicator, 14);
    // dep:14 hangs under alpha, so after build_topology recomputes the layers it sits in layer 2
    // beside beta.
    s.nodes[extra.id] = extra;
    s.edges.push_back({"dep:11", "dep:14"});
    build_topology(s);
    FleetView v("x");
    v.apply_snapshot(s, "t");
    // The topology opens focused on alpha, in layer 1. Up and Down change layer, and Left/Right or
    // h/l move within a layer.
    v.open_topology(std::string("dep:11"));
    ASSERT_EQ(topology_layers(v).size(), 4u);
    press(v, {key(KeyCode::Down)});
    EXPECT_EQ(v.focus, "dep:14");  // layer 2 ordered by label: azure, beta
    press(v, {key(KeyCode::Right), ch('l')});
    // Right reaches beta, the last node in layer 2, and l then has nowhere further to go.
    EXPECT_EQ(v.focus, "dep:12");  // the last of the layer keeps the focus
    press(v, {ch('j')});
    EXPECT_EQ(v.focus, "dep:13");
    press(v, {ch('k'), ch('h')});
    EXPECT_EQ(v.focus, "dep:14");
    // Two Ups climb from layer 2 through alpha to g:1 in the top layer, and the third Up is held
    // there.
    press(v, {key(KeyCode::Up), key(KeyCode::Up), key(KeyCode::Up)});
    EXPECT_EQ(v.focus, "g:1");
    press(v, {ch('s')});
    EXPECT_EQ(v.lens, TopologyLens::StrategyAccount);
    // The strategy lens keeps the strategy and its lineage: g:1 stays in view.
    EXPECT_EQ(v.focus, "g:1");
    press(v, {ch('i')});
    EXPECT_EQ(v.lens, TopologyLens::Indicator);
}

TEST(FleetViewTopology, RootCauseTraces) {
    FleetSnapshot s;
    auto add = [&](std::string id, Health h, std::uint32_t layer) {
        FleetNode n = fleet_node(id, id, h, NodeKind::Indicator, 1);
        n.layer = layer;
        s.nodes[id] = n;
    };
    add("leaf", Health::Stuck, 4);
    add("p2", Health::Aborted, 2);
    add("p1", Health::Aborted, 1);
    add("gp", Health::Stuck, 0);
    add("ok", Health::Healthy, 0);
    // Among leaf's parents, ok is healthy and is skipped. The abnormal parents are p2 in layer 2
    // and p1 in layer 1, and the lower layer wins.
    s.upstream["leaf"] = {"p2", "p1", "ok"};
    s.upstream["p1"] = {"gp"};
    // gp lists p1 as its own parent. Because p1 is already on the path, the walk stops at gp
    // instead of looping.
    s.upstream["gp"] = {"p1"};  // a cycle ends at visited nodes
    FleetView v("x");
    v.snapshot = s;
    auto t = trace_root_cause(v, "leaf");
    // The chain is listed root first and ends at the node the trace started from.
    EXPECT_THAT(t.chain, ElementsAre("gp", "p1", "leaf"));  // layer 1 wins over layer 2
    EXPECT_EQ(t.root, "gp");
    // The root is gp, not leaf itself, so the trace reports a distinct root.
    EXPECT_TRUE(has_distinct_root(t));
    // A healthy start node gives an empty chain, and an id absent from the snapshot gives no root.
    EXPECT_TRUE(trace_root_cause(v, "ok").chain.empty());
    EXPECT_FALSE(trace_root_cause(v, "missing").root);

    // Equal layers: the smaller label.
    s.nodes["p2"].layer = 1;
    s.upstream.erase("p1");
    v.snapshot = s;
    EXPECT_THAT(trace_root_cause(v, "leaf").chain, ElementsAre("p1", "leaf"));
}

TEST(FleetViewTopology, FocusChainAndMostSevere) {
    FleetView v = sample_view();
    v.open_topology(std::string("dep:12"));
    // The focus chain of beta holds its ancestors (g:1, alpha), beta itself and its descendant
    // gamma.
    EXPECT_EQ(v.focus_chain(), (std::set<std::string>{"g:1", "dep:11", "dep:12", "dep:13"}));
    EXPECT_EQ(v.focus_label(), "beta-ind");
    // Beta is the Aborted node and outranks gamma (Stuck) and alpha (Healthy), whatever order the
    // ids are listed in.
    EXPECT_EQ(most_severe_node({"dep:11", "dep:13", "dep:12"}, v.snapshot), "dep:12");
    // Unknown ids share one rank, so the first one listed is returned. An empty list gives no
    // result.
    EXPECT_EQ(most_severe_node({"x", "y"}, v.snapshot), "x");  // rank 9 for missing ids
    EXPECT_FALSE(most_severe_node({}, v.snapshot));
}

TEST(FleetViewAccounts, OpeningAnotherStrategyDropsThePlane) {
    FleetView v = sample_view();
    v.open_strategy_account("dep:13");
    AccountPlane plane;
    plane.accounts.resize(2);
    // A two-account plane with the cursor on the second account gives state that a reset would
    // visibly drop.
    v.apply_account_plane("dep:13", plane);
    v.account_cursor = 1;
    v.go_back();
    v.open_strategy_account("dep:13");
    // Going back and reopening the same strategy keeps the plane that was already loaded.
    EXPECT_TRUE(v.account_plane);  // same node: kept
    v.go_back();
    v.open_strategy_account("dep:11");
    // Opening a different strategy drops the plane, so the view cannot show another strategy's
    // accounts.
    EXPECT_FALSE(v.account_plane);
}

TEST(FleetViewAccounts, StrategyKeysAndSignalStepping) {
    FleetView v = sample_view();
    v.open_strategy_account("dep:13");
    AccountPlane plane;
    AccountView acc;
    acc.account_uuid = "acc-1";
    acc.name = "acc-1";
    plane.accounts = {acc};
    for (int i = 0; i < 3; ++i) {
        SignalRow s;
        s.uuid = "sig" + std::to_string(i);
        // The times are 3000, 2000 and 1000 ms, so sig0 is the latest and sig2 the earliest.
        s.time_ms = 1000u * (3 - i);  // sig2 is the earliest
        plane.signals.push_back(s);
        OrderRow o;
        o.uuid = "ord" + std::to_string(i);
        o.signal_uuid = s.uuid;
        o.account_uuid = "acc-1";
        plane.orders.push_back(o);
    }
    v.apply_account_plane("dep:13", plane);
    // Enter moves the account focus from 0 to 1. Three Downs are then held at index 2, the last of
    // three signals.
    press(v, {key(KeyCode::Enter)});
    EXPECT_EQ(v.account_focus, 1);
    press(v, {key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Down)});
    EXPECT_EQ(v.signal_cursor, 2u);
    press(v, {key(KeyCode::Tab)});
    EXPECT_EQ(v.account_focus, 0);
    // The keys end on sig1 and open its signal event screen for this strategy.
    press(v, {key(KeyCode::Tab), key(KeyCode::Down), key(KeyCode::Enter)});
    EXPECT_EQ(v.screen, FleetScreen::signal_event("dep:13", "sig1"));
    // Right steps to the next later signal, and the latest one, sig0, holds the screen. Left steps
    // to earlier signals and stops at sig2.
    press(v, {key(KeyCode::Right), key(KeyCode::Right)});
    EXPECT_EQ(v.screen.signal, "sig0");  // stays on the last
    press(v, {key(KeyCode::Left), key(KeyCode::Left), key(KeyCode::Left)});
    EXPECT_EQ(v.screen.signal, "sig2");
    press(v, {ch('S')});
    EXPECT_TRUE(v.signal_detail);
    // Stepping between signals replaces the screen without adding history, so a single Esc returns
    // to the strategy account.
    press(v, {key(KeyCode::Esc)});
    EXPECT_EQ(v.screen.kind, Kind::StrategyAccount);  // stepping kept the history
    press(v, {ch('m')});
    EXPECT_EQ(v.modal, FleetModal::MtmAggregate);
}

TEST(FleetViewStreams, StreamStateTable) {
    struct Case {
        // behind holds buckets_behind_neg: a negative value counts buckets behind, and a positive
        // one comes from newest being past expected.
        std::int64_t newest;
        bool open;
        std::int64_t behind;
        bool advancing;
        Health want;
    };
    const Case cases[] = {
        {0, true, 0, true, Health::Unknown},       {5, false, -9, false, Health::Idle},
        {5, true, 0, false, Health::Healthy},      {5, true, -2, false, Health::Stuck},
        {5, true, -2, true, Health::Lagging},      {5, true, -1, false, Health::Lagging},
        {5, true, -1, true, Health::Healthy},      {5, true, 3, false, Health::Lagging},
    };
    for (const auto& c : cases) {
        Freshness f;
        f.newest_ms = c.newest;
        f.market_open = c.open;
        f.buckets_behind_neg = c.behind;
        f.advancing = c.advancing;
        EXPECT_EQ(stream_state(f), c.want) << c.newest << " " << c.behind;
    }
}

// The fleet screens' lines: formatters, the summary table, modals, topology, node detail,
// strategy/account and signal event, checked as whole texts where the text is the contract.

#include "cli/cmd/mon/account_screens.hpp"
#include "cli/cmd/mon/fleet_text.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/node_detail_screen.hpp"
#include "cli/cmd/mon/summary_screen.hpp"
#include "cli/cmd/mon/topology_screen.hpp"
#include "golden.hpp"
#include "view_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qel::cli;
using namespace qel::cli::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {


// Ends every line, including the last, with a newline; the golden files compare this form.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// time_of_day_label shows a dash for 0 or negative input. It drops seconds (86,399,000 ms gives
// 23:59) and wraps past a day (86,461,000 ms gives 00:01).
TEST(FleetText, Formatters) {
    EXPECT_EQ(time_of_day_label(0), "—");
    EXPECT_EQ(time_of_day_label(-5), "—");
    EXPECT_EQ(time_of_day_label(86'399'000), "23:59");
    EXPECT_EQ(time_of_day_label(86'400'000 + 61'000), "00:01");
    // -1234.5 rounds away from zero to -1,235. NaN gives 0, and ±1e300 clamp to the 64-bit integer
    // limits.
    EXPECT_EQ(group_thousands(-1234.5), "-1,235");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(1234567), "1,234,567");
    EXPECT_EQ(group_thousands(std::nan("")), "0");
    EXPECT_EQ(group_thousands(1e300), "9,223,372,036,854,775,807");
    EXPECT_EQ(group_thousands(-1e300), "-9,223,372,036,854,775,808");
    EXPECT_EQ(signed_thousands(0), "+0");
    EXPECT_EQ(signed_thousands(-12), "-12");
    EXPECT_EQ(signed_thousands(std::nan("")), "0");
    // Twelve characters are kept whole; a thirteenth cuts the text to eight characters plus an
    // ellipsis.
    EXPECT_EQ(short_text("abcdefghijkl"), "abcdefghijkl");
    EXPECT_EQ(short_text("abcdefghijklm"), "abcdefgh…");
    EXPECT_EQ(number_text(3.0), "3");
    EXPECT_EQ(number_text(3.25), "3.25");
    // Values within rounding of an integer print as that integer.
    EXPECT_EQ(number_text(2.9999999999), "3");
    // Drawdown takes the magnitude and always shows it negative, as a percentage.
    EXPECT_EQ(drawdown_text(0.125), "-12.5%");
    EXPECT_EQ(drawdown_text(-0.125), "-12.5%");
    EXPECT_EQ(order_state_name(3), "filled");
    EXPECT_EQ(order_state_name(7), "state?");
    EXPECT_EQ(stream_chips(0), "[stdout*] [stderr] [log]");
    EXPECT_EQ(stream_chips(2), "[stdout] [stderr] [log*]");
    // Pads by characters, not bytes: "→a" counts as 2, so two spaces bring it to 4.
    EXPECT_EQ(pad_chars("→a", 4), "→a  ");
}

// No id gives a dash. A name made only of whitespace, or an id with no name, falls back to the
// id's digits.
TEST(FleetText, AuthorLabel) {
    std::map<std::uint64_t, std::string> users{{1, "Ada"}, {2, "  \t"}};
    EXPECT_EQ(author_label(users, std::nullopt), "—");
    EXPECT_EQ(author_label(users, 1), "Ada");
    EXPECT_EQ(author_label(users, 2), "2");
    EXPECT_EQ(author_label(users, 3), "3");
}

TEST(FleetText, LogWindowKeepsLinesInsideByTime) {
    std::vector<LogSegment> segs{{"ombrel",
                                  {"tm=5000 WARN late", "no time here", "tm=1000 ERROR boom", "tm=9000 ok",
                                   "tm=3000 [ERR] x"}}};
    // Only times 3000 and 5000 are kept, so both ends of this window are inclusive. Lines without
    // a time, and times 1000 and 9000, drop out. The result is ordered by time, and `position` is
    // the line's index in its segment (the WARN line is index 0).
    const auto lines = log_window(segs, 4000, 1000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "tm=3000 [ERR] x");
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[1].position, 0u);
    EXPECT_EQ(lines[1].level, 1);
    // Bounds saturate instead of overflowing.
    EXPECT_EQ(log_window(segs, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max())
                  .size(),
              4u);
}

TEST(FleetSummary, CaptureLines) {
    FleetView v = sample_view();
    v.status = "3 row(s); enriched";
    expect_golden("summary", joined(fleet_summary_lines(v)));
}

// A 25-character name fits; a 26-character one is cut to 24 characters plus an ellipsis.
TEST(FleetSummary, NamesAreCutAtTwentyFiveCharacters) {
    FleetView v = sample_view();
    auto s = v.snapshot;
    s.nodes["dep:11"].label = std::string(25, 'n');
    s.nodes["dep:12"].label = std::string(26, 'm');
    v.apply_snapshot(s, "t");
    const auto text = joined(fleet_summary_lines(v));
    EXPECT_THAT(text, HasSubstr(std::string(25, 'n') + " "));
    EXPECT_THAT(text, HasSubstr(std::string(24, 'm') + "… "));
}

// Strategies plus abnormal_only leaves no rows, yet the header still counts every node: one
// aborted, one lagging and one healthy.
TEST(FleetSummary, FilterLeavingNoRowsStillCountsEveryDeployment) {
    FleetView v = sample_view();
    v.filter = FleetFilter::Strategies;
    v.abnormal_only = true;
    v.snapshot.nodes["dep:13"].health = Health::Lagging;
    const auto lines = fleet_summary_lines(v);
    EXPECT_EQ(lines[1], "FLEET  ●A 1 · ●S 0 · ●L 1 · ◐U 0 · ·I 0 · ○H 1");
    EXPECT_EQ(lines[4], "  (no rows match the current filter)");
    EXPECT_EQ(lines.size(), 7u);
}

TEST(FleetSummary, ModalLines) {
    FleetView v = sample_view();
    v.open_node_detail("dep:11");
    std::vector<std::string> log;
    for (int i = 1; i <= 25; ++i) log.push_back("line " + std::to_string(i));
    v.apply_worker_log("dep:11", log);
    v.modal = FleetModal::Log;
    const auto lines = modal_lines(v);
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[0],
              "╔ MODAL · LOG (maximized) · stream: [stdout*] [stderr] [log] · 25 lines · press 1/2/3 to switch stream · "
              "[esc] close");
    EXPECT_EQ(lines[1], "║ line 6");
    EXPECT_EQ(lines[21], "╚════════════════════════════════════════════════════════");

    v.modal = FleetModal::OutputGrid;
    EXPECT_THAT(modal_lines(v), ElementsAre("╔ MODAL · OUTPUT-SV GRID · [esc] close",
                                            "║ SHFE rb<00> g60 → 01:00 (0b) ○H",
                                            "╚════════════════════════════════════════════════════════"));
    v.modal = FleetModal::MtmAggregate;
    EXPECT_THAT(modal_lines(v), ElementsAre("╔ MODAL · MTM AGGREGATE · — · [esc] close", "║ (no account selected)",
                                            "╚════════════════════════════════════════════════════════"));
}

TEST(FleetTopology, CaptureLines) {
    FleetView v = sample_view();
    v.open_topology(std::string("dep:13"));
    expect_golden("topology", joined(topology_lines(v)));
}

// With dep:13 made an indicator, the strategy/account lens has no nodes and shows its empty
// notice; the open call gives no focus, so the focus reads as a dash.
TEST(FleetTopology, StrategyLensWithoutStrategies) {
    FleetView v = sample_view();
    v.snapshot.nodes["dep:13"].kind = NodeKind::Indicator;
    v.set_lens(TopologyLens::StrategyAccount);
    v.open_topology(std::nullopt);
    const auto lines = topology_lines(v);
    EXPECT_EQ(lines[1], "TOPOLOGY   lens ▸ [i]ndicator   [s]trategy/account*   focus: —");
    EXPECT_EQ(lines[4], "  (no nodes in the strategy/account lens — the live fleet may be 100% cat=1)");
}

// A topology screen with no focus marks no node as dim.
TEST(FleetTopology, NoFocusDimsNothing) {
    FleetView v = sample_view();
    v.screen = FleetScreen::topology();
    EXPECT_THAT(joined(topology_lines(v)), Not(HasSubstr("·dim")));
}

TEST(FleetNodeDetail, Lines) {
    FleetView v = sample_view();
    v.open_node_detail("dep:11");
    v.apply_worker_log("dep:11", {"(worker w1 · stdout · worker route)", "first", "second"});
    expect_golden("detail", joined(node_detail_lines(v, "dep:11")));
}

// Scrolled back 2 from the end of 3 lines, only l1 remains, and the marker reports the window as
// 1–1 of 3.
TEST(FleetNodeDetail, LogScrollWindow) {
    FleetView v = sample_view();
    v.open_node_detail("dep:12");
    v.apply_worker_log("dep:12", {"l1", "l2", "l3"});
    v.log_scroll = 2;
    const auto text = joined(node_detail_lines(v, "dep:12"));
    EXPECT_THAT(text, HasSubstr("  ── scrolled +2 (showing 1–1 of 3) ──\n  l1\n[tab"));
}

// dep:13 is stuck because its ancestor beta-ind is aborted, so the lineage points at beta-ind. An
// unknown id yields a three-line fallback.
TEST(FleetNodeDetail, BrokenNodeLineageAndMissingNode) {
    FleetView v = sample_view();
    const auto lines = node_detail_lines(v, "dep:13");
    EXPECT_EQ(lines[2], "HEALTH  ●S STUCK   root-cause: beta-ind");
    EXPECT_EQ(lines[4], "  lineage ▸ ●A beta-ind   ([u] → first broken ancestor)");
    EXPECT_THAT(node_detail_lines(v, "nope"), ElementsAre("qel-mon   cluster: demo-private   ▸ NODE DETAIL",
                                                          "  (node not found)", "[esc]back [q]uit"));
}

// A universe string that is not JSON gives no names. Export keys from every universe_out entry are
// merged, deduplicated and sorted, giving B then Z. record_text turns a number into text, returns
// nothing for a blank string and returns other strings as they are.
TEST(FleetNodeDetail, RecordHelpers) {
    Json rec = Json::parse(R"({"universe": "{not json", "n": 5, "t": " ", "s": "x"})");
    EXPECT_TRUE(universe_names(rec, "universe_in", "imports").empty());
    rec["universe"] = Json::parse(R"({"universe_out": {"a": {"export": {"Z": 1, "B": 2}}, "b": {"export": {"B": 3}}}})");
    EXPECT_THAT(universe_names(rec, "universe_out", "export"), ElementsAre("B", "Z"));
    EXPECT_EQ(record_text(rec, "n"), "5");
    EXPECT_FALSE(record_text(rec, "t"));
    EXPECT_EQ(record_text(rec, "s"), "x");
}

// With no stream marked as an anchor, both streams count toward the verdict, and CL governs.
TEST(FleetNodeDetail, StreamsWithoutAnchorsAreAllAnchored) {
    FleetView v = sample_view();
    auto s = v.snapshot;
    auto& g = s.nodes["g:1"];
    g.freshness_streams = {Freshness{"CME", "CL", 1, 2, -3, 60, false, true},
                           Freshness{"CME", "NG", 1, 2, -1, 60, false, true}};
    v.apply_snapshot(s, "t");
    const auto text = joined(node_detail_lines(v, "g:1"));
    EXPECT_THAT(text, HasSubstr("OUTPUT FRESHNESS ─ verdict rolls up over 2 anchor stream(s)"));
    EXPECT_THAT(text, HasSubstr("  governing: CME CL g60 → ●S"));
}

TEST(FleetAccounts, SignalRowsAndPositionsLabel) {
    AccountPlane plane;
    for (auto [uuid, t] : {std::pair{"s1", 30}, {"s2", 10}, {"s3", 20}}) {
        SignalRow s;
        s.uuid = uuid;
        s.time_ms = static_cast<std::uint64_t>(t);
        plane.signals.push_back(s);
    }
    OrderRow o1;
    o1.uuid = "o1";
    o1.signal_uuid = "s1";
    o1.account_uuid = "A";
    OrderRow o3 = o1;
    o3.uuid = "o3";
    o3.signal_uuid = "s3";
    o3.account_uuid = "B";
    plane.orders = {o1, o3};
    TxnRow t1;
    t1.order_uuid = "o1";
    plane.transactions = {t1};
    // An empty account filter gives every signal, ordered by time, so s2 (time 10) comes first.
    auto all = signal_rows(plane, "");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].signal.uuid, "s2");
    // Filtering on account A keeps only s1, whose order o1 belongs to A, and finds its transaction
    // through o1.
    auto a = signal_rows(plane, "A");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a[0].txn);

    PositionRow p1;
    p1.symbol = "rb";
    p1.direction = 0;
    p1.volume = 3;
    PositionRow p2 = p1;
    p2.symbol = "cu";
    p2.direction = 1;
    p2.volume = 5;
    // Volumes 3 and 5 in opposite directions net to 2, shown as "rb S2"; equal volumes net to
    // "(flat)", as does an empty list.
    EXPECT_EQ(positions_label({p1, p2}), "rb S2");
    p2.volume = 3;
    EXPECT_EQ(positions_label({p1, p2}), "(flat)");
    EXPECT_EQ(positions_label({}), "(flat)");
}

// Before any plane arrives the screen shows a placeholder; once one is applied, the golden covers
// a capital row, an intent mismatch and an account with no capital.
TEST(FleetAccounts, StrategyScreenLines) {
    FleetView v = sample_view();
    v.open_strategy_account("dep:13");
    EXPECT_THAT(strategy_account_lines(v, "dep:13"), Contains("  (account plane not fetched yet)"));
    AccountPlane plane;
    AccountView with_capital;
    with_capital.account_uuid = "acc-1";
    with_capital.name = "acc-1";
    with_capital.capital = CapitalRow{};
    with_capital.capital->capital = 1234567;
    with_capital.capital->float_pnl = -12.4;
    with_capital.capital->draw_down = 0.125;
    with_capital.intent = IntentCheck{IntentCheck::Kind::Mismatch, "intent L ≠ S2"};
    AccountView bare;
    bare.account_uuid = "acc-2";
    bare.name = "acc-2";
    plane.accounts = {with_capital, bare};
    SignalRow s;
    s.uuid = "sig-1";
    s.time_ms = 3'660'000;
    s.signal_type = 0;
    s.buy_sell = 0;
    s.open_close = 0;
    s.basket_leverage = 2;
    s.market = "SHFE";
    s.symbol = "rb";
    plane.signals = {s};
    OrderRow o;
    o.uuid = "ord-1";
    o.signal_uuid = "sig-1";
    o.account_uuid = "acc-1";
    o.state = 7;
    o.price = 101.5;
    o.volume = 2;
    plane.orders = {o};
    v.apply_account_plane("dep:13", plane);
    expect_golden("strategy", joined(strategy_account_lines(v, "dep:13")));

    v.history.push_back(v.screen);
    v.screen = FleetScreen::signal_event("dep:13", "sig-1");
    expect_golden("signal", joined(signal_event_lines(v, "dep:13", "sig-1")));
    v.signal_detail = true;
    const auto detail = joined(signal_event_lines(v, "dep:13", "sig-1"));
    EXPECT_THAT(detail, HasSubstr("  order.uuid              ord-1\n"));
    EXPECT_THAT(detail, HasSubstr("  capital.draw_down       -12.5%\n"));
    EXPECT_THAT(signal_event_lines(v, "dep:13", "nope")[2],
                "WHAT HAPPENED: signal nope not found in this plane");

    // The plane now belongs to dep:11, so dep:13's signal screen falls back to its "not available"
    // lines.
    v.account_owner = "dep:11";
    EXPECT_THAT(signal_event_lines(v, "dep:13", "sig-1"),
                ElementsAre("qel-mon   cluster: demo-private   ▸ SIGNAL EVENT", "SIGNAL EVENT — strategy gamma-strat",
                            "  (account plane not available — return to Screen D and re-enter)", "[esc]back [q]uit"));
}

// The twin shares dep:12's label; both are listed in the same layer, ordered by id.
TEST(FleetTopology, NodesSharingALabelAreAllListed) {
    FleetView v = sample_view();
    FleetSnapshot s = v.snapshot;
    FleetNode twin = s.nodes["dep:12"];
    twin.id = "dep:15";
    twin.health = Health::Healthy;
    s.nodes[twin.id] = twin;
    v.apply_snapshot(s, "t");
    const auto layers = topology_layers(v);
    ASSERT_EQ(layers.size(), 4u);
    EXPECT_THAT(layers[2], ElementsAre("dep:12", "dep:15"));  // same label: by id
}

// The configuration pane, its anchor dialog, the launch parameters and the local-launch guard.

#include "cli/cmd/mon/anchor_dialog.hpp"
#include "cli/cmd/mon/config_pane.hpp"
#include "cli/cmd/mon/fleet_keys.hpp"
#include "cli/cmd/mon/fleet_view.hpp"
#include "cli/cmd/mon/launch.hpp"
#include "view_fixture.hpp"
#include "tui/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qel::cli;
using namespace qel::cli::test;
using qel::tui::KeyCode;
using qel::tui::KeyEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Sends each character through handle_key as its own key press, so characters that the pane or
// dialog binds still act as commands.
void type(FleetView& v, std::string_view text) {
    for (char c : text) handle_key(v, ch(static_cast<char32_t>(c)));
}

// Opens dep:11's detail and presses 'C' to open its config pane; the tests below rely on dep:11
// having a deployment record.
FleetView pane_view() {
    FleetView v = sample_view();
    v.open_node_detail("dep:11");
    press(v, {ch('C')});
    return v;
}

}  // namespace

TEST(AnchorChoices, FromDeploymentRecord) {
    // Markets keep record order. Each plain code becomes its "<00>" continuous form, and a market
    // with an empty name is dropped together with its codes.
    const auto c = anchor_choices(deployment_record());
    // The empty market and its codes are skipped; plain codes become continuous contracts.
    EXPECT_THAT(c.markets, ElementsAre("SHFE", "CME"));
    EXPECT_THAT(c.codes.at("SHFE"), ElementsAre("rb<00>", "cu<00>"));
    EXPECT_THAT(c.codes.at("CME"), ElementsAre("CL<00>"));
    EXPECT_THAT(c.granularities, ElementsAre(60u, 300u));  // the record's own first
    EXPECT_THAT(c.fields, ElementsAre("close", "volume"));
    const auto defaults = derive_default_anchors(c);
    // The derived default is one anchor per code (rb, cu and CL), each at the first granularity
    // with every field.
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[0], (Anchor{"SHFE", "rb<00>", 60, {"close", "volume"}}));

    // universe_in is a JSON string holding JSON. With no granularity or field given, the choices
    // fall back to the single granularity 0 and no fields.
    const auto bare = anchor_choices(Json::parse(R"({"universe": {"universe_in": "{\"a\":{\"markets\":[\"X\"]}}"}})"));
    EXPECT_THAT(bare.markets, ElementsAre("X"));
    EXPECT_THAT(bare.granularities, ElementsAre(0u));
    EXPECT_TRUE(bare.fields.empty());
}

TEST(ConfigPane, OpensOnlyWithARecord) {
    FleetView v = sample_view();
    // dep:12 exists but has no record, so the pane stays closed with a status; an unknown key also
    // leaves it closed.
    open_config_pane(v, "dep:12");
    EXPECT_FALSE(v.config_pane);
    EXPECT_EQ(v.status, "config: node has no deployment record (graph-only node)");
    open_config_pane(v, "missing");
    EXPECT_FALSE(v.config_pane);

    v = pane_view();
    ASSERT_TRUE(v.config_pane);
    // Opening the pane queues a load of stored anchors for the same node key.
    EXPECT_EQ(v.pending_anchor_load, "dep:11");
    EXPECT_EQ(v.config_pane->anchors.size(), 3u);  // the derived default
    const auto lines = config_pane_lines(v);
    EXPECT_EQ(lines[0], "CONFIG ─ dep:11   [READ-ONLY JSON]   [esc] close");
    EXPECT_EQ(lines[1],
              "‹ [universe_in]  universe_out   launch  ›   ‹tab⇄ switch doc›  [y]ank  [w]rite-to-file   (JSON pane is "
              "READ-ONLY)");
    EXPECT_EQ(lines[2], "── REGION 1 · universe_in ──");
}

TEST(ConfigPane, KeysEditAnchorsAndQueueRequests) {
    FleetView v = pane_view();
    press(v, {key(KeyCode::Left)});
    // The three documents are universe_in, universe_out and launch, so Left from index 0 wraps to
    // 2.
    EXPECT_EQ(v.config_pane->doc_index, 2u);  // wraps backwards to launch
    // Scrolling past the end shows the document's last line only.
    for (int i = 0; i < 200; ++i) press(v, {ch(']')});
    auto lines = config_pane_lines(v);
    EXPECT_EQ(lines[3], "}");
    EXPECT_EQ(lines[4], "── REGION 2 · ANCHOR SET (verdict streams) ──");

    // Down moves into the anchor region, and the two 'j' presses leave the cursor on the third
    // anchor, CME CL<00>.
    press(v, {key(KeyCode::Down), ch('j'), ch('j')});
    EXPECT_EQ(v.config_pane->anchor_cursor, 2u);
    // Removing an anchor queues a save of the two that remain and updates the per-node anchor
    // cache at once.
    press(v, {ch('-')});
    EXPECT_EQ(v.config_pane->status, "removed anchor CME CL<00>");
    ASSERT_TRUE(v.pending_config_save);
    EXPECT_EQ(v.pending_config_save->key, "dep:11");
    EXPECT_EQ(v.pending_config_save->config.anchors.size(), 2u);
    EXPECT_EQ(v.anchor_cache["dep:11"].size(), 2u);
    // 'z' restores the three derived anchors.
    press(v, {ch('z')});
    EXPECT_EQ(v.config_pane->status, "reset to derived default (3 stream(s), all fields)");

    // A launch entry waits for the store: queued after the pane's entries, not listed yet.
    const std::string status = v.config_pane->status;
    // The entry takes launch doc (docs[2]) under the next free name. It joins the queued config
    // but stays off the pane's list until add_saved_launch_entry confirms it, and the pane status
    // is left unchanged.
    press(v, {ch('s')});
    ASSERT_TRUE(v.pending_config_save && v.pending_config_save->entry);
    EXPECT_EQ(*v.pending_config_save->entry, (LaunchEntry{"alpha-ind-1", v.config_pane->docs[2]}));
    EXPECT_THAT(v.pending_config_save->config.launch_entries, ElementsAre(*v.pending_config_save->entry));
    EXPECT_TRUE(v.config_pane->launch_entries.empty());
    EXPECT_EQ(v.config_pane->status, status);
    add_saved_launch_entry(v, "dep:11", *v.pending_config_save->entry);
    EXPECT_EQ(v.config_pane->status, "saved launch entry 'alpha-ind-1' (1 total)");
    EXPECT_EQ(config_pane_lines(v).back(), "saved launch entries: alpha-ind-1");
    // 'x' and 'w' use different file names: qel-mon-launch-alpha-ind.json and
    // qel-mon-alpha-ind-launch.json.
    press(v, {ch('x')});
    ASSERT_TRUE(v.pending_write);
    EXPECT_EQ(v.pending_write->path, "qel-mon-launch-alpha-ind.json");
    EXPECT_EQ(v.config_pane->status, "exported launch JSON → qel-mon-launch-alpha-ind.json");
    press(v, {ch('w')});
    EXPECT_EQ(v.config_pane->status, "wrote launch → qel-mon-alpha-ind-launch.json");
    press(v, {ch('y')});
    ASSERT_TRUE(v.pending_yank);
    EXPECT_THAT(v.config_pane->status, HasSubstr("yanked launch ("));
    // While the pane is open, 'r' is taken by the pane, so refresh_generation stays 0.
    press(v, {ch('r')});  // the pane takes every key: no refresh
    EXPECT_EQ(v.refresh_generation, 0u);
    press(v, {key(KeyCode::Esc)});
    EXPECT_FALSE(v.config_pane);
}

TEST(ConfigPane, AnchorLineCutsFieldsBeyondFour) {
    FleetView v = pane_view();
    // Six fields show as the first four plus "(+2)". The helper with a limit of 6 on eight fields
    // likewise shows six plus "(+2)".
    v.config_pane->anchors = {Anchor{"SHFE", "rb<00>", 60, {"a", "b", "c", "d", "e", "f"}}};
    auto lines = config_pane_lines(v);
    EXPECT_THAT(lines, ::testing::Contains("> SHFE    rb<00>    g60    a,b,c,d… (+2) ◄ anchor"));
    EXPECT_EQ(anchor_fields_text({"a", "b", "c", "d", "e", "f", "g", "h"}, 6), "a,b,c,d,e,f… (+2)");
}

TEST(ConfigPane, StoredEntriesLoadWithTheAnchors) {
    FleetView v = pane_view();
    NodeConfigStore store;
    store.nodes["dep:11"] = NodeConfig{{Anchor{"CME", "CL<00>", 60, {"close"}}}, {LaunchEntry{"alpha-ind-1", "{}"}}};
    // Stored anchors replace the derived default, and the stored entry alpha-ind-1 makes the next
    // name alpha-ind-2.
    apply_stored_config(v, "dep:11", store);
    EXPECT_EQ(v.config_pane->anchors.size(), 1u);
    press(v, {ch('s')});
    // Names go on counting after the stored entries, and a save keeps them.
    ASSERT_TRUE(v.pending_config_save && v.pending_config_save->entry);
    EXPECT_EQ(v.pending_config_save->entry->name, "alpha-ind-2");
    EXPECT_EQ(v.pending_config_save->config.launch_entries.size(), 2u);
    // A save under another node's key does not reach this pane.
    add_saved_launch_entry(v, "dep:12", *v.pending_config_save->entry);
    EXPECT_EQ(v.config_pane->launch_entries.size(), 1u);
}

TEST(AnchorDialog, KeysFilterPickAndAdd) {
    FleetView v = pane_view();
    // With 25 fields the dialog lists 20 and summarises the remaining 5.
    v.config_pane->choices.fields.resize(25, "f");
    press(v, {ch('+')});
    ASSERT_TRUE(v.config_pane->dialog);
    auto lines = dialog_lines(v);
    EXPECT_EQ(lines[2], "  Market  ‹ SHFE ▾ ›   (from universe_out markets · ←/→ to cycle)");
    EXPECT_EQ(lines.back(), "[enter] add · [a]dd-all-codes-in-market · [esc] cancel    ");
    EXPECT_THAT(lines, ::testing::Contains("  … (+5 more fields)"));
    EXPECT_THAT(lines, ::testing::Contains("  Gran    [60]  300    (export sample granularities · digit picks)"));

    // Enter with no field picked refuses and keeps the dialog open.
    press(v, {key(KeyCode::Enter)});
    EXPECT_EQ(v.config_pane->dialog->status, "pick at least one field (space toggles)");
    type(v, "CU");
    EXPECT_EQ(v.config_pane->dialog->filter, "CU");
    // The filter matches codes ignoring case, so "CU" finds cu<00>.
    EXPECT_THAT(filtered_codes(*v.config_pane->dialog), ElementsAre(std::pair<std::string, bool>{"cu<00>", true}));
    type(v, "0");  // a zero filters, it picks no granularity
    EXPECT_EQ(v.config_pane->dialog->filter, "CU0");
    // Backspace drops the '0'. '2' then picks granularity index 1 (300), and space toggles the
    // first field.
    press(v, {key(KeyCode::Backspace), ch('2'), ch(' ')});
    EXPECT_EQ(v.config_pane->dialog->granularity_index, 1u);
    press(v, {ch('9')});  // no ninth granularity
    EXPECT_EQ(v.config_pane->dialog->granularity_index, 1u);
    // The market cycles from SHFE back to CME. The filter clears, while the granularity and field
    // picks carry over, as the anchor added below shows.
    press(v, {key(KeyCode::Left)});  // from the first market to the last; the filter clears
    EXPECT_EQ(current_market(*v.config_pane->dialog), "CME");
    EXPECT_EQ(v.config_pane->dialog->filter, "");
    // Right returns to SHFE, and Down moves from rb<00> to cu<00> before Enter adds SHFE cu<00> at
    // 300 with close, making 3 + 1 = 4.
    press(v, {key(KeyCode::Right), key(KeyCode::Down), key(KeyCode::Enter)});
    EXPECT_FALSE(v.config_pane->dialog);
    EXPECT_EQ(v.config_pane->anchors.back(), (Anchor{"SHFE", "cu<00>", 300, {"close"}}));
    EXPECT_EQ(v.config_pane->status, "added anchor(s) — 4 total");
    EXPECT_TRUE(v.pending_config_save);

    // The same anchor again leaves the count as it is.
    press(v, {ch('+'), key(KeyCode::Down), ch('2'), ch(' '), key(KeyCode::Enter)});
    EXPECT_EQ(v.config_pane->status, "added anchor(s) — 4 total");
    // Add-all-codes puts in two new anchors, one per SHFE code, for 6 in all.
    press(v, {ch('+'), key(KeyCode::Tab), ch(' '), ch('a')});
    EXPECT_EQ(v.config_pane->status, "added anchor(s) — 6 total");
    // Esc closes only the dialog; the pane stays open.
    press(v, {ch('+'), key(KeyCode::Esc)});
    EXPECT_FALSE(v.config_pane->dialog);
    EXPECT_TRUE(v.config_pane);
}

TEST(AnchorDialog, RefusesWithoutMarketsOrFields) {
    FleetView v = pane_view();
    v.config_pane->choices.fields.clear();
    // With no fields to pick, '+' refuses instead of opening the dialog.
    press(v, {ch('+')});
    EXPECT_FALSE(v.config_pane->dialog);
    EXPECT_EQ(v.config_pane->status, "cannot add: node universe has no pickable market/field");
}

TEST(LaunchParameters, FromRecord) {
    Json rec = Json::parse(R"({"category": "2", "source_code_id": 9, "author_id": 42,
                               "universe_in": "{\"a\": 1}", "begin_time": "t0", "end_time": [1]})");
    // category "2" becomes the number 2, source_code_id becomes target_id, and author_id 42
    // becomes author_uuid "42". universe_in's string is parsed into an object, and the array
    // end_time becomes null. The unnamed fields take zero, {} or BackTest.
    const Json p = launch_parameters(rec);
    EXPECT_EQ(dump_json(p),
              R"({"category":2,"target_id":9,"revision":0,"manage":0,"runtime":0,"runtime_label":"BackTest",)"
              R"("granularity":0,"begin_time":"t0","end_time":null,"restore_length":0,"author_uuid":"42",)"
              R"("universe_in":{"a":1},"universe_out":null,"parameters":{}})");
    // The pane shows the stored text as it is.
    EXPECT_EQ(pretty(pane_doc(rec, "universe_in")), R"("{\"a\": 1}")");
    // A go_live_at value switches the label to Live, and an explicit author_uuid wins over
    // author_id.
    rec["go_live_at"] = "2026-01-01";
    rec["author_uuid"] = "u-1";
    EXPECT_EQ(launch_parameters(rec)["runtime_label"], "Live");
    EXPECT_EQ(launch_parameters(rec)["author_uuid"], "u-1");
}

TEST(LaunchGuard, LocalEndpoints) {
    struct Case {
        const char* host;
        std::optional<std::string> harness;
        bool local;
        const char* shown;
    };
    const Case cases[] = {
        {"ws://LOCALHOST:3101/path?q", std::nullopt, true, "localhost"},
        {"wss://[::1]:443", std::nullopt, true, "[::1]"},
        {"127.0.0.1:3101", std::nullopt, true, "127.0.0.1"},
        {"ws://host.docker.internal:9", std::nullopt, true, "host.docker.internal"},
        {"ws://10.1.2.3:3101", std::nullopt, false, "10.1.2.3"},
        {"ws://harness:9000", std::string("ws://harness:9000"), true, "harness"},
        {"ws://HARNESS:1", std::string(" ws://harness:9000 "), true, "harness"},
        {"ws://harness:1", std::string("  "), false, "harness"},
        {"", std::nullopt, false, ""},
        // A user part never counts: the host dialled is the one after '@'.
        {"ws://localhost:80@evil.example", std::nullopt, false, "evil.example"},
        {"ws://localhost@evil.example", std::nullopt, false, "evil.example"},
        {"ws://user@localhost", std::nullopt, false, "localhost"},
        // A host that does not parse is quoted as far as it goes, its user part hidden.
        {"ws://u:PW@[bad:1/x", std::nullopt, false, "***@[bad"},
        {"[u:PW@bad", std::nullopt, false, "***@bad"},
        // Nor does a host the host reader takes apart from the parser: an '@' after it, a second port.
        {"ws://127.0.0.1:1/x@evil.example", std::nullopt, false, "***@evil.example"},
        {"ws://u:P/W@127.0.0.1:1", std::nullopt, false, "***@127.0.0.1"},
        {"ws://127.0.0.1:1:2", std::nullopt, false, "127.0.0.1"},
    };
    // Each refusal embeds the same host text that host_of shows.
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_endpoint(c.host, c.harness), c.local) << c.host;
        EXPECT_EQ(host_of(c.host).host, c.shown) << c.host;
        const auto refusal = launch_guard(c.host, c.harness);
        EXPECT_EQ(refusal.has_value(), !c.local) << c.host;
        if (refusal) {
            EXPECT_EQ(*refusal, std::string("launch-locally REFUSED: '") + c.shown +
                                    "' is not a local endpoint — the monitor never starts a backtest on the live ring "
                                    "(set QEL_MON_LOCAL_WS to a harness to launch locally)");
        }
    }
}

TEST(LaunchGuard, StagedCommandIsShellQuoted) {
    // A plain string is left bare. Anything else is single-quoted, with an embedded quote written
    // as '\'' and the empty string as ''.
    EXPECT_EQ(shell_quote("ws://127.0.0.1:3101/"), "ws://127.0.0.1:3101/");
    EXPECT_EQ(shell_quote("ws://localhost/$(touch x)"), "'ws://localhost/$(touch x)'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");

    // The pid in the name keeps concurrent runs from sharing a directory; it is removed at the
    // end.
    const auto dir = std::filesystem::temp_directory_path() / ("qel-mon-launch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    FleetView v = pane_view();
    // The endpoint is local, so staging goes ahead. The host's shell characters come back
    // single-quoted in the suggested command, and run id 77 names the params file.
    v.ws_host = "ws://localhost:1/a;b&c$(id)";
    stage_launch(v, PendingLaunch{"{\"a\":1}", v.ws_host}, 77, std::nullopt, dir);
    EXPECT_EQ(v.config_pane->status,
              "launch-locally: staged qel-mon-launch-run-77.json · session is LOCAL — run: QEL_MON_LOCAL_WS='ws://"
              "localhost:1/a;b&c$(id)' qel-cli backtest start --params 'qel-mon-launch-run-77.json' --name 'mon-local' "
              "--local");
    EXPECT_TRUE(std::filesystem::exists(dir / "qel-mon-launch-run-77.json"));

    // A non-local host is refused before anything is written.
    stage_launch(v, PendingLaunch{"{}", "ws://10.0.0.1"}, 78, std::nullopt, dir);
    EXPECT_THAT(v.config_pane->status, HasSubstr("REFUSED: '10.0.0.1'"));
    EXPECT_FALSE(std::filesystem::exists(dir / "qel-mon-launch-run-78.json"));
    // A target directory that does not exist makes staging fail with a message rather than create
    // it.
    stage_launch(v, PendingLaunch{"{}", "ws://localhost"}, 79, std::nullopt, dir / "missing-dir");
    EXPECT_THAT(v.config_pane->status, HasSubstr("launch-locally: could not stage params ("));
    std::filesystem::remove_all(dir);
}

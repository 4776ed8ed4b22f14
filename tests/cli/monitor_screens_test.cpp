// The picker and configure screens as plain state and frames, and the view's run loop with its
// sources ended.

#include "cli/cmd/backtest_monitor/configure.hpp"
#include "cli/cmd/backtest_monitor/picker.hpp"
#include "cli/cmd/backtest_monitor/view_capture.hpp"
#include "cli/cmd/backtest_monitor/view_loop.hpp"
#include "key_events.hpp"
#include "fakes/run_async.hpp"
#include "protocol/rails.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

using namespace qel::cli;
using qel::tui::KeyCode;
using qel::tui::KeyEvent;
using qel::tui::KeyModifiers;
namespace asio = boost::asio;

namespace {

using qel::cli::test::ch;
using qel::cli::test::key;

// Builds the smallest listing record the picker reads: an id, a state and a strategy name. The
// tests match filters against the name and treat the id as the row's identity.
Json record(std::uint32_t id, const std::string& name) {
    return Json{{"id", id}, {"back_test_state", 1}, {"strategy", {{"name", name}}}};
}

// Builds `count` records with consecutive ids starting at `first`, each named prefix plus its id.
// For example, records(1, 3) gives ids 1, 2 and 3 named bt1, bt2 and bt3.
std::vector<Json> records(std::uint32_t first, std::uint32_t count, const std::string& prefix = "bt") {
    std::vector<Json> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(record(first + i, prefix + std::to_string(first + i)));
    return out;
}

// Tags a batch of records with the filter generation it was asked under and its page number. The
// error is left unset, so the page reads as a success.
PickerPage page(std::uint64_t generation, std::uint32_t number, std::vector<Json> recs) {
    PickerPage p;
    p.generation = generation;
    p.page = number;
    p.records = std::move(recs);
    return p;
}

// Reduces the rows to their ids so that order, dropped rows and duplicates can be checked in one
// comparison.
std::vector<std::uint32_t> ids(const PickerState& s) {
    std::vector<std::uint32_t> out;
    for (const auto& r : s.rows) out.push_back(r.id);
    return out;
}

// Blank or all-space filters match everything, and plain text matches anywhere in the name
// regardless of case ("mom" in "Momentum-1"). "?" stands for one character and "*" for any run,
// also an empty one, so "*" matches an empty name. Case folding reaches past ASCII, so "ÉT"
// matches "été".
TEST(Picker, GlobFilterOnNames) {
    struct Case {
        const char* filter;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"", "anything", true},     {"  ", "anything", true}, {"mom", "Momentum-1", true},
        {"M?m", "a mum b", true},   {"m*1", "Momentum-1", true}, {"m*2", "Momentum-1", false},
        {"ÉT", "été", true},        {"x", "Momentum", false},    {"*", "", true},
    };
    for (const auto& c : cases) {
        // Labels each failure with its filter and name, since all cases share one expectation.
        SCOPED_TRACE(std::string(c.filter) + " / " + c.name);
        EXPECT_EQ(picker_filter_matches(c.filter, c.name), c.match);
    }
}

TEST(Picker, PagesOfAnOlderFilterAreDropped) {
    PickerState s;
    // Stands in for an already loaded page 0: 100 rows, page 1 next, more available and 20 rows on
    // screen.
    append_page_rows(s, records(1, 100));
    s.next_page = 1;
    s.more = true;
    s.visible_rows = 20;
    // Near the end: page 1 is asked for.
    picker_move(s, 85);
    // A request hands back the page number and sets loading.
    EXPECT_EQ(picker_page_to_request(s, s.generation), 1u);
    EXPECT_TRUE(s.loading);
    EXPECT_FALSE(picker_page_to_request(s, s.generation).has_value());  // one loader at a time

    // A filter while page 1 is on its way: the new generation loads page 0.
    const auto before = s.generation;
    // "/" opens the filter text, each byte is typed as a character key, and Enter applies it.
    handle_picker_key(s, ch(U'/'));
    for (char c : std::string("bt9")) handle_picker_key(s, ch(static_cast<unsigned char>(c)));
    handle_picker_key(s, key(KeyCode::Enter));
    EXPECT_EQ(s.filter, "bt9");
    // Applying the filter narrows the rows already loaded without waiting for the server. Among
    // ids 1 to 100, only bt9 and bt90 to bt99 contain "bt9", which gives these 11 rows.
    EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{9, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
    // The new filter starts its listing over, so page 0 is asked for even though page 1 of the old
    // listing never came back.
    EXPECT_EQ(picker_page_to_request(s, before), 0u);

    apply_picker_page(s, page(before, 1, records(101, 100)));  // the late page of the old filter
    // The stale page is ignored entirely. Loading stays set for the outstanding page-0 request,
    // and the rows stay at 11.
    EXPECT_TRUE(s.loading);
    EXPECT_EQ(s.rows.size(), 11u);
    // The current generation's page 0 brings ids 900 to 902, whose names all contain "bt9". That
    // gives 11 + 3 = 14 rows; loading clears, the listing ends with more false, and page 1 would
    // come next.
    apply_picker_page(s, page(s.generation, 0, records(900, 3)));
    EXPECT_FALSE(s.loading);
    EXPECT_FALSE(s.more);
    EXPECT_EQ(s.next_page, 1u);
    EXPECT_EQ(s.rows.size(), 14u);
}

// A failed page is reported with its number and left as the next page, so the next key asks for it
// again wherever the selection is.
TEST(Picker, FailedPagesAreNamedAndAskedAgain) {
    PickerState s;
    append_page_rows(s, records(1, 100));
    s.next_page = 1;
    s.more = true;
    // Moving to the last loaded row, index 99, is what makes page 1 due.
    picker_move(s, 99);
    ASSERT_EQ(picker_page_to_request(s, s.generation), 1u);
    // A failure is modelled as a page with an error text and no records.
    PickerPage failed = page(s.generation, 1, {});
    failed.error = "http status 500: boom";
    apply_picker_page(s, failed);
    // The failure clears loading so another request can go out, and it keeps next_page at 1. The
    // server's text is kept behind a "page 1 failed: " prefix.
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.next_page, 1u);
    EXPECT_EQ(s.load_error, "page 1 failed: http status 500: boom");
    picker_move(s, -50);  // far from the end: still retried on the next key
    // Page 1 is asked for again even though the selection, at row 49, is now far from the end.
    EXPECT_EQ(picker_page_to_request(s, s.generation), 1u);
    // The retried page succeeds with 100 new ids. The error clears, the rows reach 200, page 2 is
    // next, and more stays true.
    apply_picker_page(s, page(s.generation, 1, records(101, 100)));
    EXPECT_FALSE(s.load_error.has_value());
    EXPECT_EQ(s.rows.size(), 200u);
    EXPECT_EQ(s.next_page, 2u);
    EXPECT_TRUE(s.more);
}

TEST(Picker, KeysWhileBrowsingAndTyping) {
    PickerState s;
    // Rows are keyed by id. A record with id 0 is skipped, and a second id 3 ("dup") is dropped in
    // favour of the first one ("alpha").
    append_page_rows(s, {record(3, "alpha"), record(0, "no id"), record(3, "dup"), record(4, "beta")});
    EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{3, 4}));
    handle_picker_key(s, ch(U'/'));
    handle_picker_key(s, key(KeyCode::Backspace));  // on an empty text
    EXPECT_EQ(s.edit, "");
    // While the filter text is being edited, "q" is typed into it rather than quitting.
    handle_picker_key(s, ch(U'q'));
    EXPECT_FALSE(s.quit);
    // Neither "alpha" nor "beta" contains a q, so the applied filter leaves no rows.
    handle_picker_key(s, key(KeyCode::Enter));
    EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(s.filter, "q");
    handle_picker_key(s, key(KeyCode::Esc));  // clears the filter, stays
    EXPECT_FALSE(s.filter.has_value());
    EXPECT_FALSE(s.quit);
    handle_picker_key(s, ch(U'/'));
    handle_picker_key(s, ch(U' '));
    handle_picker_key(s, key(KeyCode::Enter));  // blank: no filter
    EXPECT_FALSE(s.filter.has_value());
    // With no filter set and no text being edited, Esc quits the picker.
    handle_picker_key(s, key(KeyCode::Esc));
    EXPECT_TRUE(s.quit);

    // A second state checks navigation: End goes to the last index, Alt+k still moves up one, and
    // Enter chooses the selected row.
    PickerState t;
    append_page_rows(t, records(1, 3));
    handle_picker_key(t, key(KeyCode::End));
    EXPECT_EQ(t.selected, 2u);
    handle_picker_key(t, ch(U'k', KeyModifiers::Alt));
    EXPECT_EQ(t.selected, 1u);
    handle_picker_key(t, key(KeyCode::Enter));
    ASSERT_TRUE(picker_chosen_row(t).has_value());
    EXPECT_EQ(picker_chosen_row(t)->id, 2u);
}

// Renders two rows on a 70×8 screen. The first row comes from a record whose name carries an
// escape byte, which shows as a blank. Its market is taken from universe_in, and its state of 0
// reads STARTED. The second row is pushed directly as a deployed row, so it shows "yes". The
// header is cut at the right border ("deploye"). The footer shows the selected position over the
// total, then the loaded count, with "more — scroll" because more is set.
TEST(Picker, Frame) {
    PickerState s;
    append_page_rows(s, {Json{{"id", 7}, {"back_test_state", 0}, {"strategy", {{"name", "mom\x1b[31m"}}},
                              {"universe_in", {{"n", {{"markets", {"CME"}}}}}}}});
    s.rows.push_back(PickerRow{"live one", "STARTED", "SH", "private", 9, true});
    s.more = true;
    s.selected = 1;
    const auto text = qel::tui::render_to_text(70, 8, [&](qel::tui::Frame& f) { render_picker(f, f.area(), s); });
    EXPECT_EQ(text,
              "┌backtests (2)───────────────────────────────────────────────────────┐\n"
              "│id       name             state      market     source       deploye│\n"
              "│7        mom [31m         STARTED    CME                     no     │\n"
              "│9        live one         STARTED    SH         private      yes    │\n"
              "│                                                                    │\n"
              "│                                                                    │\n"
              "└────────────────────────────────────────────────────────────────────┘\n"
              "backtest 2/2  2 loaded (more — scroll)  (↑↓ move · / filter · Enter se\n");
    // Rendering writes back how many rows fit: 8 lines less the two borders, the header and the
    // footer leaves 4.
    EXPECT_EQ(s.visible_rows, 4u);
}

TEST(Picker, RegularPagesEndAtAPageWithNothingNewOrPastTheMemoryBound) {
    PickerState s;
    // A page size of 3 lets a three-record page count as full.
    s.page_size = 3;
    // A full page with new ids keeps the listing open.
    apply_picker_page(s, page(0, 0, records(1, 3)));
    EXPECT_TRUE(s.more);
    apply_picker_page(s, page(0, 1, records(1, 3)));  // the same page again
    // A page that adds no new ids ends the regular listing and keeps the reason in regular_stop.
    EXPECT_FALSE(s.more);
    EXPECT_EQ(s.regular_stop, "no new records on page 1");
    // With the listing ended, even the last row asks for nothing.
    picker_move(s, 2);
    EXPECT_FALSE(picker_page_to_request(s, s.generation).has_value());
    // The footer shows the stop reason in place of the "more — scroll" hint.
    const auto text = qel::tui::render_to_text(90, 6, [&](qel::tui::Frame& f) { render_picker(f, f.area(), s); });
    EXPECT_NE(text.find("\nbacktest 3/3  3 loaded; no new records on page 1  (↑↓"), std::string::npos) << text;

    // A new filter lists afresh; a page whose records would hold past the memory bound ends it (a
    // bound of 1 MiB here: these records hold 256 KiB each).
    apply_picker_filter(s, "bt");
    EXPECT_FALSE(s.regular_stop.has_value());
    // Caps the listing at 1 MiB of records.
    s.regular_bound = qel::protocol::ListingBound(std::size_t{1} << 20);
    apply_picker_page(s, page(s.generation, 0, records(1, 3)));
    EXPECT_TRUE(s.more);
    std::vector<Json> fat = records(4, 5);
    // Pads each of the five records with a 16000-element array to make them large.
    for (Json& r : fat) r["v"] = Json(std::vector<int>(16000, 0));
    // A page that would carry the listing past the bound is refused as a whole. None of ids 4 to 8
    // are added, and the reason quotes the bound in MiB.
    apply_picker_page(s, page(s.generation, 1, std::move(fat)));
    EXPECT_FALSE(s.more);
    EXPECT_EQ(s.regular_stop, "listing holds more than 1 MiB of records");
    EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{1, 2, 3}));

    // Deployed rows already shown do not make the first regular page look old.
    PickerState t;
    // Here the deployed rows hold ids 2 and 1, the same ids as the first regular page.
    t.page_size = 2;
    PickerStart start;
    start.deployed = {PickerRow{"d", "STARTED", "", "", 2, true}, PickerRow{"e", "STARTED", "", "", 1, true}};
    start.first_page = page(0, 0, records(1, 2));
    // apply_picker_start returns nothing when the first page succeeds. The overlap with the
    // deployed rows does not end the listing as "no new records".
    EXPECT_FALSE(apply_picker_start(t, std::move(start)).has_value());
    EXPECT_TRUE(t.more);
    EXPECT_FALSE(t.regular_stop.has_value());
}

TEST(Picker, WhileLoadingOnlyQuittingKeysAct) {
    // Each of q, Ctrl+C and Esc is tried on a fresh state that is still starting.
    for (const KeyEvent& quit : {ch(U'q'), ch(U'c', KeyModifiers::Ctrl), key(KeyCode::Esc)}) {
        PickerState s;
        s.starting = true;
        // Moves, "/", Enter and j are all ignored while starting: no text opens, nothing is chosen
        // and nothing quits.
        for (const KeyEvent& other : {key(KeyCode::Down), ch(U'/'), key(KeyCode::Enter), ch(U'j')}) {
            handle_picker_key(s, other);
        }
        EXPECT_FALSE(s.edit.has_value());
        EXPECT_FALSE(s.chosen.has_value());
        EXPECT_FALSE(s.quit);
        handle_picker_key(s, quit);
        EXPECT_TRUE(s.quit);
    }
    PickerState s;
    s.starting = true;
    // While starting, the box holds no rows and only the id, name and state headers fit in 40
    // columns. The footer offers only quitting.
    const auto text = qel::tui::render_to_text(40, 5, [&](qel::tui::Frame& f) { render_picker(f, f.area(), s); });
    EXPECT_EQ(text,
              "┌backtests (0)─────────────────────────┐\n"
              "│id       name             state       │\n"
              "│                                      │\n"
              "└──────────────────────────────────────┘\n"
              "loading…  (q quit)\n");

    // The first load ends the wait; a failed first page is its failure, asked again on a key.
    PickerStart start;
    // The deployed list loaded, with a failure note of its own, but the first regular page failed.
    start.deployed = {PickerRow{"d", "STARTED", "", "", 7, true}};
    start.deployed_failure = "no new records on page 1";
    start.first_page = page(0, 0, {});
    start.first_page->error = "http status 500";
    // The first page's error is returned to the caller, and starting ends anyway.
    EXPECT_EQ(apply_picker_start(s, std::move(start)), "http status 500");
    EXPECT_FALSE(s.starting);
    // The deployed row is still shown. The deployed failure is kept apart from the page failure,
    // which gets the same "page N failed: " prefix as later pages.
    EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(s.deployed_error, "no new records on page 1");
    EXPECT_EQ(s.load_error, "page 0 failed: http status 500");
    // The failed page 0 is what a key will ask for next.
    EXPECT_EQ(picker_page_to_request(s, s.generation), 0u);
}

// --- configure -----------------------------------------------------------------------------

MonitorPlan plan() {
    // The name has a space and a slash so the default profile path must replace them, and session
    // 42 appears in the path and in the saved profile.
    MonitorPlan p;
    p.name = "My Strategy/v2";
    p.namespace_name = "private";
    p.qualified_name = "Sig";
    p.fields = {"close"};
    p.market = "CME";
    p.code = "CL";
    p.granularity = 60;
    p.session_id = 42;
    p.worker_no = 2;
    return p;
}

TEST(Configure, FocusCyclesThroughTheSavePath) {
    // The default path replaces the space and the slash of "My Strategy/v2" with underscores and
    // appends the session id. The 3 comes back as the log interval in the saved profile.
    ConfigureScreen s = open_configure_screen(plan(), default_profile_path(plan()), 3);
    EXPECT_EQ(s.save_path, "qel-monitor-My_Strategy_v2-42.json");
    // Up from the first editor field moves the focus to the save path, where a space is typed as
    // text.
    handle_configure_key(s, key(KeyCode::Up));
    EXPECT_TRUE(s.save_path_focused);
    handle_configure_key(s, ch(U' '));
    EXPECT_EQ(s.save_path, "qel-monitor-My_Strategy_v2-42.json ");
    // Down from the save path goes back to editor field 0, the mode field.
    handle_configure_key(s, key(KeyCode::Down));
    EXPECT_FALSE(s.save_path_focused);
    EXPECT_EQ(s.editor.focus, 0u);
    handle_configure_key(s, ch(U'x'));  // ignored on the mode field
    // Space on the mode field switches to query, and Left switches back to subscribe.
    handle_configure_key(s, ch(U' '));
    EXPECT_TRUE(s.editor.query);
    handle_configure_key(s, key(KeyCode::Left));
    EXPECT_FALSE(s.editor.query);
    // Eight Tabs from field 0 reach field 8, the last editor field. One more Tab reaches the save
    // path, and BackTab returns to field 8.
    for (int i = 0; i < 8; ++i) handle_configure_key(s, key(KeyCode::Tab));
    EXPECT_EQ(s.editor.focus, 8u);
    handle_configure_key(s, key(KeyCode::Tab));
    EXPECT_TRUE(s.save_path_focused);
    handle_configure_key(s, key(KeyCode::BackTab));
    EXPECT_EQ(s.editor.focus, 8u);
    // Esc on this screen cancels instead of quitting.
    handle_configure_key(s, key(KeyCode::Esc));
    EXPECT_TRUE(s.cancelled);
}

TEST(Configure, SaveChecksThePathFirst) {
    // The save path is all spaces and the market is empty, so Ctrl+S reports the path first.
    ConfigureScreen s = open_configure_screen(plan(), "   ", 3);
    s.editor.market = "";
    handle_configure_key(s, ch(U's', KeyModifiers::Ctrl));
    EXPECT_EQ(s.error, "save path must not be empty");
    // With a path that trims to non-empty, the next check is the editor's, and nothing is saved
    // while any check fails.
    s.save_path = " p.json ";
    save_configure(s);
    EXPECT_EQ(s.error, "market must not be empty");
    EXPECT_FALSE(s.saved.has_value());
    s.editor.market = "NYM";
    s.editor.query = true;
    s.editor.to = " 2024-01-01 ";
    // In query mode with a padded "to", Enter saves just as Ctrl+S does.
    handle_configure_key(s, key(KeyCode::Enter));
    ASSERT_TRUE(s.saved.has_value());
    // The accepted path is the trimmed text.
    EXPECT_EQ(s.accepted_path, "p.json");
    // The profile carries session 42 as both the backtest id and session_id. It holds the edited
    // market, the trimmed "to" and the log interval of 3 from the open call. "from" is left out
    // because it is blank.
    EXPECT_EQ(serialize_monitor_profile(*s.saved),
              "{\n"
              "  \"version\": 1,\n"
              "  \"backtest\": {\n"
              "    \"id\": 42,\n"
              "    \"name\": \"My Strategy/v2\",\n"
              "    \"session_id\": 42\n"
              "  },\n"
              "  \"sv\": {\n"
              "    \"mode\": \"query\",\n"
              "    \"market\": \"NYM\",\n"
              "    \"code\": \"CL\",\n"
              "    \"qualified_name\": \"Sig\",\n"
              "    \"namespace\": \"private\",\n"
              "    \"granularity\": 60,\n"
              "    \"fields\": [\n"
              "      \"close\"\n"
              "    ],\n"
              "    \"to\": \"2024-01-01\"\n"
              "  },\n"
              "  \"log\": {\n"
              "    \"worker_no\": 2,\n"
              "    \"interval\": 3\n"
              "  }\n"
              "}");
    ASSERT_TRUE(s.accepted.has_value());
    // A blank "from" starts at 0, and "2024-01-01" is 1704067200000 ms.
    EXPECT_EQ(*s.accepted->window, (QueryWindow{0, 1704067200000}));
}

TEST(Configure, Frame) {
    // Focus 2 is the code field, so it gets the ">" marker and the cursor block. The error is
    // shown under the save path, and the last line lists the keys.
    ConfigureScreen s = open_configure_screen(plan(), "x.json", 3);
    s.editor.focus = 2;
    s.error = "write failed: no such directory";
    const auto text = qel::tui::render_to_text(72, 18, [&](qel::tui::Frame& f) { render_configure(f, f.area(), s); });
    EXPECT_EQ(text,
              "┌configure + save monitor profile──────────────────────────────────────┐\n"
              "│  configure monitor for #42 My Strategy/v2 (CME/CL)                   │\n"
              "│                                                                      │\n"
              "│            mode: subscribe                                           │\n"
              "│          market: CME                                                 │\n"
              "│>           code: CL█                                                 │\n"
              "│  qualified-name: Sig                                                 │\n"
              "│       namespace: private                                             │\n"
              "│     granularity: 60                                                  │\n"
              "│          fields: close                                               │\n"
              "│            from:                                                     │\n"
              "│              to:                                                     │\n"
              "│                                                                      │\n"
              "│       save-path: x.json                                              │\n"
              "│                                                                      │\n"
              "│  error: write failed: no such directory                              │\n"
              "└──────────────────────────────────────────────────────────────────────┘\n"
              "Tab/Sh-Tab field · ←/→ mode · Enter/Ctrl-S save+launch · Esc cancel\n");
}

// --- run loop ------------------------------------------------------------------------------

TEST(ViewLoop, WithEveryProducerEndedItDrawsOncePerTick) {
    // With no log and no SV source and session 0, no producer has anything to run, so only ticks
    // and the injected key wake the loop.
    MonitorArgs args;
    args.no_log = true;
    args.no_sv = true;
    MonitorPlan p = plan();
    p.session_id = 0;
    int draws = 0;
    const qel::protocol::ProxySettings no_proxies;
    qel::fakes::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Default session and no proxies, as nothing connects.
        ViewProducers producers(ex, args, Session{}, p, std::nullopt, no_proxies);
        MonitorView view(p);
        // Counts each draw rather than rendering.
        const std::function<void(MonitorView&)> draw = [&](MonitorView&) { ++draws; };
        // A quit key after half a second; until then only ticks wake the loop.
        asio::co_spawn(
            ex,
            [&, sender = producers.inbox()]() mutable -> asio::awaitable<void> {
                // After 500 ms, sends a "q" key through the producers' own inbox as a Key wake,
                // which ends the loop.
                asio::steady_timer t(ex, std::chrono::milliseconds(500));
                co_await t.async_wait(asio::use_awaitable);
                ViewWake w;
                w.kind = ViewWake::Kind::Key;
                w.key = KeyEvent::character(U'q');
                (void)co_await sender.send(std::move(w));
            },
            asio::detached);
        // The 50 ms tick bounds how long the loop sleeps between draws, and the loop returns once
        // the view quits.
        co_await run_view_loop(view, producers, draw, std::chrono::milliseconds(50));
        EXPECT_TRUE(view.quit);
        // The producers are checked as ended before the stop, and stop is awaited before the
        // coroutine finishes.
        EXPECT_TRUE(producers.ended());
        co_await producers.stop();
    });
    // About ten ticks and the key; a spinning loop would draw thousands of times.
    EXPECT_GE(draws, 2);
    // Five hundred ms at 50 ms per tick is about ten draws, and 30 leaves room for slow timers.
    EXPECT_LE(draws, 30);
}


// Builds an Event wake holding one log line, tagged with a follower generation. Generation 0 lines
// pass regardless of re-issues, while other generations pass only while they are current.
ViewWake injected(std::uint32_t generation, std::string text) {
    ViewWake w;
    w.kind = ViewWake::Kind::Event;
    w.generation = generation;
    w.event = log_event(std::move(text));
    return w;
}

TEST(ViewLoop, EventsOfAReplacedFollowerAreDropped) {
    MonitorArgs args;
    args.no_log = true;
    args.no_sv = true;
    MonitorPlan p = plan();
    p.session_id = 0;
    Session session;
    session.ws_host = "127.0.0.1:1";  // followers fail to connect; their notes are not looked at
    std::vector<std::string> seen;
    const qel::protocol::ProxySettings no_proxies;
    qel::fakes::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ViewProducers producers(ex, args, session, p, std::nullopt, no_proxies);
        // Opens the editor on the plan's own values, which pass validation, so the criteria can be
        // dereferenced below.
        CriteriaEditor editor = open_criteria_editor(p, p.fields);
        auto criteria = validate_criteria(editor, p);
        auto inbox = producers.inbox();
        // Takes wakes up to the log line `last`, keeping the log lines.
        auto take_until = [&](std::string last) -> asio::awaitable<void> {
            while (seen.empty() || seen.back() != last) {
                // Waits up to 10 s for each wake, and gives up quietly if none comes. Only log
                // lines are kept.
                auto wake = co_await producers.next(std::chrono::steady_clock::now() + std::chrono::seconds(10));
                if (!wake) co_return;
                const auto* log = std::get_if<MonitorEvent::Log>(&wake->event->value);
                if (log != nullptr) seen.push_back(log->line);
            }
        };
        producers.reissue(*criteria);  // follower 1
        (void)co_await inbox.send(injected(0, "log tail"));
        (void)co_await inbox.send(injected(1, "first follower, shown"));
        // Drains until the first follower's line has been seen, so the re-issue below happens
        // after it was delivered.
        co_await take_until("first follower, shown");
        (void)co_await inbox.send(injected(1, "first follower, queued before the re-issue"));
        producers.reissue(*criteria);  // follower 2
        (void)co_await inbox.send(injected(1, "first follower, late"));
        (void)co_await inbox.send(injected(2, "second follower"));
        (void)co_await inbox.send(injected(0, "end"));
        // Follower 2's connection notes come through next() too, but they are not log lines, so
        // only the injected ones are recorded.
        co_await take_until("end");
        co_await producers.stop();
    });
    // Both late generation-1 lines are missing, including the one sent before the re-issue. The
    // generation is therefore checked when a wake is taken, not when it is sent.
    EXPECT_EQ(seen, (std::vector<std::string>{"log tail", "first follower, shown", "second follower", "end"}));
}

TEST(ViewLoop, CaptureHelpers) {
    // A null, non-numeric or zero setting falls back to 8 seconds, and "3" is taken as is.
    EXPECT_EQ(capture_window_secs(nullptr), 8u);
    EXPECT_EQ(capture_window_secs("abc"), 8u);
    EXPECT_EQ(capture_window_secs("0"), 8u);
    EXPECT_EQ(capture_window_secs("3"), 3u);
    // Lines are cut to 68 bytes.
    EXPECT_EQ(sustained_log_text(std::string(100, 'a')), std::string(68, 'a'));
    // The escape byte and the tab each become one blank.
    EXPECT_EQ(sustained_log_text("a\x1b[2J\tb"), "a [2J b");
    // A C1 control becomes one blank before the cut; a character is never split.
    EXPECT_EQ(sustained_log_text(std::string(65, 'a') + "\xc2\x85" + "é"), std::string(65, 'a') + " é");
    // Here 66 bytes and the blank make 67, and "é" would need bytes 68 and 69, so it is dropped
    // rather than split.
    EXPECT_EQ(sustained_log_text(std::string(66, 'a') + "\xc2\x85" + "é"), std::string(66, 'a') + " ");
    // 67 + 2 = 69 bytes would pass 68, so "é" is left out.
    EXPECT_EQ(sustained_log_text(std::string(67, 'a') + "é"), std::string(67, 'a'));
    // Names are quoted and joined with ", " inside brackets, and an empty list gives "[]".
    EXPECT_EQ(column_list_text({"close", "volume"}), "[\"close\", \"volume\"]");
    EXPECT_EQ(column_list_text({}), "[]");
}

}  // namespace

// The monitor view as plain state: events, keys by mode, search, selection, criteria, and the
// frames drawn from it (compared whole on an in-memory screen).

#include "cli/cmd/backtest_monitor/criteria_form.hpp"
#include "cli/cmd/backtest_monitor/monitor_view.hpp"
#include "cli/cmd/backtest_monitor/monitor_view_draw.hpp"
#include "key_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <sstream>

using namespace qel::cli;
using qel::tui::KeyCode;
using qel::tui::KeyEvent;
using qel::tui::KeyModifiers;

namespace {

// Two fields, so each grid row has the cells close and volume. Session 51 shows in the status
// line.
MonitorPlan view_plan() {
    MonitorPlan p;
    p.name = "Sig";
    p.namespace_name = "private";
    p.qualified_name = "Sig";
    p.fields = {"close", "volume"};
    p.market = "CME";
    p.code = "CL";
    p.granularity = 60;
    p.session_id = 51;
    p.worker_no = 1;
    return p;
}

// Turns JSON text into an SV event, so malformed time values can be written literally.
MonitorEvent sv(const char* json) { return sv_event("", Json::parse(json)); }
// One SV row at the given time, with close 1.5 and volume 7; the code can vary to make distinct
// rows at one time.
MonitorEvent sv_at(std::uint64_t time, const char* code = "CL") {
    Json row = {{"time", time}, {"market", "CME"}, {"code", code}, {"close", 1.5}, {"volume", 7}};
    return sv_event("", row);
}

using qel::cli::test::ch;
using qel::cli::test::key;

// Sends each byte as a character key, so it only suits ASCII text.
void type(MonitorView& v, std::string_view text) {
    for (char c : text) v.handle_key(ch(static_cast<unsigned char>(c)));
}

std::vector<std::uint64_t> tags(const MonitorView& v) {
    std::vector<std::uint64_t> out;
    for (const auto& r : v.rows) out.push_back(r.time_tag);
    return out;
}

// --- criteria form -------------------------------------------------------------------------

TEST(CriteriaForm, ValidatesInOrderWithEveryMessage) {
    struct Case {
        const char* what;
        std::function<void(CriteriaEditor&)> edit;
        std::string expected;  // message, or "" for success
    };
    // Each case edits an editor opened on the plan, and the first check to fail gives the message.
    // Checks run in this order: market, code, qualified-name, namespace, granularity, fields, then
    // times. Granularity rejects a sign of "-", a suffix, empty text and 4294967296, which is past
    // 32 bits, with one message quoting the trimmed text; zero has its own message and "+" is
    // accepted. In query mode "to" must be strictly after "from", while subscribe mode never reads
    // the times.
    const Case cases[] = {
        {"all blank: the first check wins",
         [](CriteriaEditor& e) { e = CriteriaEditor{}; e.market = "   "; },
         "market must not be empty"},
        {"code", [](CriteriaEditor& e) { e.code = " "; }, "code must not be empty"},
        {"qualified name", [](CriteriaEditor& e) { e.qualified_name = ""; }, "qualified-name must not be empty"},
        {"namespace", [](CriteriaEditor& e) { e.namespace_name = "\t"; }, "namespace must not be empty"},
        {"granularity negative", [](CriteriaEditor& e) { e.granularity = "-60"; }, "granularity '-60' is not a valid integer"},
        {"granularity suffix", [](CriteriaEditor& e) { e.granularity = " 60s "; }, "granularity '60s' is not a valid integer"},
        {"granularity empty", [](CriteriaEditor& e) { e.granularity = ""; }, "granularity '' is not a valid integer"},
        {"granularity overflow", [](CriteriaEditor& e) { e.granularity = "4294967296"; },
         "granularity '4294967296' is not a valid integer"},
        {"granularity zero", [](CriteriaEditor& e) { e.granularity = "0"; }, "granularity must be > 0"},
        {"granularity plus", [](CriteriaEditor& e) { e.granularity = "+60"; }, ""},
        {"fields only commas", [](CriteriaEditor& e) { e.fields = " , ,"; }, "fields must list at least one column"},
        {"query from bad", [](CriteriaEditor& e) { e.query = true; e.from = " yesterday "; },
         "'yesterday' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])"},
        {"query to before from", [](CriteriaEditor& e) { e.query = true; e.from = "2024-01-02"; e.to = "2024-01-01"; },
         "query 'to' (1704067200000) must be after 'from' (1704153600000)"},
        {"query equal", [](CriteriaEditor& e) { e.query = true; e.from = "5"; e.to = "5"; },
         "query 'to' (5) must be after 'from' (5)"},
        {"subscribe ignores times", [](CriteriaEditor& e) { e.from = "junk"; e.to = "junk"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh editor for each case keeps edits from leaking between cases.
        CriteriaEditor e = open_criteria_editor(view_plan(), view_plan().fields);
        c.edit(e);
        auto v = validate_criteria(e, view_plan());
        if (c.expected.empty()) {
            EXPECT_TRUE(v.has_value()) << v.error();
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error(), c.expected);
        }
    }
}

TEST(CriteriaForm, AcceptedCriteriaTrimAndPinTheTarget) {
    CriteriaEditor e = open_criteria_editor(view_plan(), {"close", "volume"});
    // The editor shows the fields joined by commas and the granularity as text.
    EXPECT_EQ(e.fields, "close,volume");
    EXPECT_EQ(e.granularity, "60");
    e.market = " NYM ";
    e.fields = " close , , volume ,";
    e.granularity = "+300";
    e.query = true;
    auto v = validate_criteria(e, view_plan());
    ASSERT_TRUE(v.has_value()) << v.error();
    // Fields are split on commas, trimmed, and blank entries are dropped.
    EXPECT_EQ(v->fields, (std::vector<std::string>{"close", "volume"}));
    EXPECT_EQ(v->target.market, "NYM");
    EXPECT_EQ(v->target.granularity, 300u);
    // The target takes the edited market and the parsed granularity of 300 ("+300"), and it is
    // marked code_pinned.
    EXPECT_TRUE(v->target.code_pinned);
    EXPECT_EQ(v->target.fields, v->fields);
    ASSERT_TRUE(v->window.has_value());
    // With both times blank, the window runs from 0 to SV_OPEN_END_MS.
    EXPECT_EQ(*v->window, (QueryWindow{0, SV_OPEN_END_MS}));

    e.query = false;
    v = validate_criteria(e, view_plan());
    ASSERT_TRUE(v.has_value());
    // Subscribe mode gives no window at all.
    EXPECT_FALSE(v->window.has_value());
}

TEST(CriteriaForm, TimeTexts) {
    struct Case {
        const char* text;
        std::uint64_t fallback;
        std::optional<std::uint64_t> expected;
    };
    // Blank text gives the fallback, and digits are epoch ms with an optional "+"; "-5" is
    // rejected. Dates are read as UTC with an optional time, and times before the epoch become 0.
    // "/" and a space are accepted as separators: "2024/01/01 00:00:01" is 1704067201000.
    const Case cases[] = {
        {"", 7, 7},
        {"  ", SV_OPEN_END_MS, SV_OPEN_END_MS},
        {"1700000000000", 0, 1700000000000},
        {"+5", 0, 5},
        {"-5", 0, std::nullopt},
        {"1970-01-01T00:00:00", 9, 0},
        {"1969-12-31", 9, 0},
        {"2024-01-01", 0, 1704067200000},
        {"2024/01/01 00:00:01", 0, 1704067201000},
        {"soon", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_time_ms(c.text, c.fallback);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            // The error quotes the text as given.
            EXPECT_EQ(r.error(), fmt::format("'{}' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])", c.text));
        }
    }
}

TEST(CriteriaForm, EditingByField) {
    CriteriaEditor e = open_criteria_editor(view_plan(), view_plan().fields);
    e.type_char(U'x');  // ignored on the mode field
    EXPECT_FALSE(e.query);
    // Space on the mode field toggles it, and toggle_mode flips it back.
    e.type_char(U' ');
    EXPECT_TRUE(e.query);
    e.toggle_mode();
    EXPECT_FALSE(e.query);
    // focus_previous from field 0 wraps to field 8, the "to" field.
    e.focus_previous();
    EXPECT_EQ(e.focus, 8u);
    // Non-ASCII characters are appended whole.
    e.type_char(U'é');
    e.type_char(U'1');
    EXPECT_EQ(e.to, "é1");
    // Each delete removes one whole character, "1" then "é", and the third delete on empty text
    // does nothing.
    e.delete_char();
    e.delete_char();
    e.delete_char();
    EXPECT_EQ(e.to, "");
    e.toggle_mode();  // not on the mode field
    EXPECT_FALSE(e.query);
    // focus_next from the last field wraps back to 0.
    e.focus_next();
    EXPECT_EQ(e.focus, 0u);
}

// --- events --------------------------------------------------------------------------------

TEST(MonitorViewEvents, RowsAreOrderedNewestFirstAndReplacedByIdentity) {
    MonitorView v(view_plan());
    // Integer times sort newest first. The all-ones 64-bit time becomes the live tag, shown as
    // "live", and sorts before everything. A fractional, negative, string or missing time tags 0,
    // and so does a row that is not an object. Equal tags such as 200 for CL and ES keep their
    // arrival order.
    v.apply_event(sv_at(200));
    v.apply_event(sv_at(300));
    v.apply_event(sv_at(200, "ES"));
    v.apply_event(sv(R"({"time":2.5,"market":"CME","code":"F"})"));
    v.apply_event(sv(R"({"time":-4,"market":"CME","code":"N"})"));
    v.apply_event(sv(R"({"time":"9","market":"CME","code":"S"})"));
    v.apply_event(sv(R"({"market":"CME","code":"M"})"));
    v.apply_event(sv(R"({"time":18446744073709551615,"market":"CME","code":"L"})"));
    v.apply_event(sv(R"([1,2])"));
    EXPECT_EQ(tags(v), (std::vector<std::uint64_t>{SV_LIVE_TIME_TAG, 300, 200, 200, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v.rows[0].time_text, "live");
    EXPECT_EQ(v.rows[2].code, "CL");
    EXPECT_EQ(v.rows[3].code, "ES");
    EXPECT_EQ(v.rows[4].code, "F");  // equal tags keep their arrival order
    // The array row has no code, so it is empty.
    EXPECT_EQ(v.rows[8].code, "");

    // Same time, market and code: replaced in place.
    Json again = {{"time", 200}, {"market", "CME"}, {"code", "CL"}, {"close", "x"}, {"volume", nullptr}};
    // The matching row at index 2 takes the new cells in place: the string "x" as is and null as
    // empty text. The count stays 9, and the row at time 300 is untouched.
    v.apply_event(sv_event("", again));
    EXPECT_EQ(v.rows.size(), 9u);
    EXPECT_EQ(v.rows[2].cells, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(v.rows[1].cells, (std::vector<std::string>{"1.5", "7"}));
}

TEST(MonitorViewEvents, SelectionFollowsOrStaysOnItsRow) {
    MonitorView v(view_plan());
    // Rows are 300, 200, 100 from the top.
    for (std::uint64_t t = 1; t <= 3; ++t) v.apply_event(sv_at(t * 100));
    v.tab = MonitorTab::SvGrid;
    v.handle_key(key(KeyCode::Down));  // selects row 0
    v.handle_key(key(KeyCode::Down));  // row 1: follow off
    ASSERT_EQ(v.selected, 1u);
    EXPECT_FALSE(v.sv_follow);
    // Space opens the detail for the selected row.
    v.handle_key(ch(U' '));
    ASSERT_EQ(v.detail, 1u);
    // A newer row enters above, so the selection and the detail shift from 1 to 2 and stay on time
    // 200.
    v.apply_event(sv_at(400));
    EXPECT_EQ(v.selected, 2u);
    EXPECT_EQ(v.detail, 2u);
    EXPECT_EQ(v.rows[*v.selected].time_tag, 200u);
    v.apply_event(sv_at(50));  // below the selection: nothing moves
    EXPECT_EQ(v.selected, 2u);

    // Esc closes the detail, so the next keys move the selection again.
    v.handle_key(key(KeyCode::Esc));
    v.handle_key(key(KeyCode::End));  // newest: follow again
    EXPECT_TRUE(v.sv_follow);
    EXPECT_EQ(v.selected, 0u);
    // While following, the selection stays on index 0, the newest row.
    v.apply_event(sv_at(500));
    EXPECT_EQ(v.selected, 0u);
}

TEST(MonitorViewEvents, RowRingDropsTheOldestAndClampsTheSelection) {
    MonitorView v(view_plan());
    // Fills the ring exactly, with tags 1001 to 1000 + MONITOR_ROW_RING.
    for (std::uint64_t t = 1; t <= MONITOR_ROW_RING; ++t) v.apply_event(sv_at(t + 1000));
    v.tab = MonitorTab::SvGrid;
    v.handle_key(key(KeyCode::Home));  // oldest: the last row
    ASSERT_EQ(v.selected, MONITOR_ROW_RING - 1);
    // One more row drops tag 1001, the oldest, leaving 1002 last. The selection index stays at the
    // last valid row.
    v.apply_event(sv_at(1'000'000));
    EXPECT_EQ(v.rows.size(), MONITOR_ROW_RING);
    EXPECT_EQ(v.rows.back().time_tag, 1002u);
    EXPECT_EQ(v.selected, MONITOR_ROW_RING - 1);
}

TEST(MonitorViewEvents, LogRingKeepsMatchesAsIfRecomputed) {
    MonitorView v(view_plan());
    // One "first ERROR" line, then "error again" at each index that is a multiple of 1000, up to
    // the ring size.
    v.apply_event(log_event("first ERROR"));
    for (std::size_t i = 1; i < MONITOR_LOG_RING; ++i) v.apply_event(log_event(i % 1000 == 0 ? "error again" : "ok"));
    v.handle_key(ch(U'/'));
    type(v, "ErRoR");
    v.handle_key(key(KeyCode::Enter));
    const auto before = v.matches();
    ASSERT_EQ(before.size(), 50u);
    EXPECT_EQ(before.front(), 0u);
    // Puts the current match on the last one.
    v.current_match = 49;
    v.apply_event(log_event("ÉRROR ERROR"));  // drops "first ERROR"
    // The ring stays full and now starts with an "ok" line.
    EXPECT_EQ(v.log_lines.size(), MONITOR_LOG_RING);
    EXPECT_EQ(v.log_lines.front(), "ok");
    auto after = v.matches();
    ASSERT_EQ(after.size(), 50u);
    EXPECT_EQ(after.front(), 999u);
    EXPECT_EQ(after.back(), MONITOR_LOG_RING - 1);
    EXPECT_EQ(v.current_match, 49u);
    // Adding "plain" drops another "ok" line, so the count is unchanged.
    v.apply_event(log_event("plain"));
    EXPECT_EQ(v.matches().size(), 50u);
}

TEST(MonitorViewEvents, ProgressStateAndCodeResolution) {
    // The second argument starts the view in query mode, which adds "[query]" to the title. The
    // state starts as STARTED.
    MonitorView v(view_plan(), true);
    EXPECT_EQ(v.title, "private::Sig CME/CL g=60 [query]");
    EXPECT_EQ(v.state_name, "STARTED");
    // A resolved code replaces the code in the target and rebuilds the title, this time without
    // the "[query]" suffix.
    v.apply_event(code_resolved_event("CME", "CL<00>"));
    EXPECT_EQ(v.title, "private::Sig CME/CL<00> g=60");
    EXPECT_EQ(v.target.code, "CL<00>");
    // A terminal event with code 2 sets the state to FAILED.
    v.apply_event(terminal_event(2));
    EXPECT_EQ(v.state_name, "FAILED");
    MonitorEvent p;
    // Progress is stored whole, including its reached time.
    p.value = MonitorEvent::Progress{0.1234, std::nullopt, std::nullopt, ProgressPhase::Backfill, 0, "2024-01-01 00:00:00"};
    v.apply_event(p);
    ASSERT_TRUE(v.progress.has_value());
    EXPECT_EQ(v.progress->reached, "2024-01-01 00:00:00");
    // Notices are not written into the log lines.
    v.apply_event(notice_event("hello"));
    EXPECT_TRUE(v.log_lines.empty());
}

// --- keys ----------------------------------------------------------------------------------

TEST(MonitorViewKeys, KeysThatDoNothingWhereTheyDoNotBelong) {
    MonitorView v(view_plan());
    for (int i = 0; i < 40; ++i) v.apply_event(log_event("line " + std::to_string(i)));
    for (std::uint64_t t = 1; t <= 3; ++t) v.apply_event(sv_at(t));
    const auto scroll = v.log_scroll;
    // On the log tab with the log following, j, G and Esc with no search change nothing.
    v.handle_key(ch(U'j'));
    v.handle_key(ch(U'G'));
    v.handle_key(key(KeyCode::Esc));
    EXPECT_EQ(v.log_scroll, scroll);
    EXPECT_TRUE(v.log_follow);
    EXPECT_FALSE(v.search.has_value());

    // Tab switches to the SV grid, where "/" does not start a search.
    v.handle_key(key(KeyCode::Tab));
    v.handle_key(ch(U'/'));
    EXPECT_FALSE(v.search_editing);
    v.handle_key(ch(U'q', KeyModifiers::Alt));  // q acts only without modifiers
    EXPECT_FALSE(v.quit);
    // BackTab returns to the log tab.
    v.handle_key(key(KeyCode::BackTab));
    EXPECT_EQ(v.tab, MonitorTab::Log);
}

TEST(MonitorViewKeys, QuitClosesOrTypesByMode) {
    MonitorView v(view_plan());
    v.apply_event(sv_at(1));
    v.tab = MonitorTab::SvGrid;
    // Closing comes first: "q" shuts the open detail and does not quit.
    v.handle_key(ch(U' '));
    ASSERT_TRUE(v.detail.has_value());
    v.handle_key(ch(U'q'));
    EXPECT_FALSE(v.detail.has_value());
    EXPECT_FALSE(v.quit);

    v.tab = MonitorTab::Log;
    // While the search is being typed, "q" is text.
    v.handle_key(ch(U'/'));
    v.handle_key(ch(U'q'));
    EXPECT_EQ(v.search, "q");
    v.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(v.search.has_value());

    // "e" opens the criteria editor, Down moves to market, and "q" is typed there. Esc then closes
    // the editor without quitting.
    v.handle_key(ch(U'e'));
    ASSERT_TRUE(v.editor.has_value());
    v.handle_key(key(KeyCode::Down));
    v.handle_key(ch(U'q'));
    EXPECT_EQ(v.editor->market, "CMEq");
    v.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(v.editor.has_value());
    EXPECT_FALSE(v.quit);

    // Ctrl+C quits.
    v.handle_key(ch(U'c', KeyModifiers::Ctrl));
    EXPECT_TRUE(v.quit);
}

TEST(MonitorViewKeys, LogScrollingAndFollow) {
    MonitorView v(view_plan());
    // A fixed height of 10, normally set by drawing, makes the scroll values predictable.
    v.log_height = 10;
    for (int i = 0; i < 100; ++i) v.apply_event(log_event("line " + std::to_string(i)));
    // While following, the scroll shows the last 10 of 100 lines: 100 - 10 = 90.
    EXPECT_EQ(v.log_scroll, 90u);
    // Up stops following and moves one line.
    v.handle_key(key(KeyCode::Up));
    EXPECT_FALSE(v.log_follow);
    EXPECT_EQ(v.log_scroll, 89u);
    // Two Downs stop at the bottom, 90.
    v.handle_key(key(KeyCode::Down));
    v.handle_key(key(KeyCode::Down));
    EXPECT_EQ(v.log_scroll, 90u);
    EXPECT_FALSE(v.log_follow);  // only End follows again
    // Without following, a new line leaves the scroll at 90 even though the bottom is now 91.
    v.apply_event(log_event("new"));
    EXPECT_EQ(v.log_scroll, 90u);
    // PageUp moves by the height of 10, and Home goes to 0.
    v.handle_key(key(KeyCode::PageUp));
    EXPECT_EQ(v.log_scroll, 80u);
    v.handle_key(key(KeyCode::Home));
    EXPECT_EQ(v.log_scroll, 0u);
    // End follows again at 101 - 10 = 91.
    v.handle_key(key(KeyCode::End));
    EXPECT_TRUE(v.log_follow);
    EXPECT_EQ(v.log_scroll, 91u);
}

TEST(MonitorViewKeys, SearchJumpsAndCycles) {
    MonitorView v(view_plan());
    v.log_height = 10;
    for (int i = 0; i < 100; ++i) v.apply_event(log_event(i == 20 || i == 70 ? "Hit here" : "line"));
    v.handle_key(ch(U'/'));
    type(v, "nothing");
    // A search with no match leaves the scroll and the following as they were.
    v.handle_key(key(KeyCode::Enter));
    EXPECT_TRUE(v.log_follow);  // no match: the scroll stays
    EXPECT_EQ(v.log_scroll, 90u);

    v.handle_key(ch(U'/'));
    // The search text is edited before Enter: after backspacing "T", Shift+T types it back, and
    // matching ignores case.
    type(v, "HIT");
    v.handle_key(key(KeyCode::Backspace));
    v.handle_key(ch(U'T', KeyModifiers::Shift));
    v.handle_key(key(KeyCode::Enter));
    EXPECT_EQ(v.matches(), (std::vector<std::size_t>{20, 70}));
    EXPECT_FALSE(v.log_follow);
    // A jump puts the match at half the height from the top: 20 - 10/2 = 15.
    EXPECT_EQ(v.log_scroll, 15u);  // line 20 in the middle of 10
    // "n" moves to the next match: 70 - 5 = 65.
    v.handle_key(ch(U'n'));
    EXPECT_EQ(v.current_match, 1u);
    EXPECT_EQ(v.log_scroll, 65u);
    // With two matches, the two presses starting from match 1 end on match 1.
    v.handle_key(ch(U'N', KeyModifiers::Shift));
    v.handle_key(ch(U'N'));
    EXPECT_EQ(v.current_match, 1u);
}

TEST(MonitorViewKeys, GridSelectionScrollAndDetail) {
    MonitorView v(view_plan());
    // A fixed height of 5 over 20 rows.
    v.sv_height = 5;
    for (std::uint64_t t = 1; t <= 20; ++t) v.apply_event(sv_at(t));
    v.tab = MonitorTab::SvGrid;
    // The first j only selects the newest row and keeps following.
    v.handle_key(ch(U'j'));
    EXPECT_EQ(v.selected, 0u);
    EXPECT_TRUE(v.sv_follow);
    // After 7 more j presses, row 7 is kept at the bottom of the five visible rows: 7 - 5 + 1 = 3.
    for (int i = 0; i < 7; ++i) v.handle_key(ch(U'j'));
    EXPECT_EQ(v.selected, 7u);
    EXPECT_EQ(v.sv_scroll, 3u);
    // PageDown scrolls by the height of 5 (3 → 8) and leaves the selection alone.
    v.handle_key(key(KeyCode::PageDown));
    EXPECT_EQ(v.sv_scroll, 8u);
    EXPECT_EQ(v.selected, 7u);  // scrolling does not move the selection
    v.handle_key(ch(U' '));
    EXPECT_EQ(v.detail, 7u);
    // Sets the detail sizes that drawing would set, so 20 lines can be scrolled.
    v.detail_line_count = 30;
    v.detail_height = 10;
    v.handle_key(key(KeyCode::PageDown));  // next row
    EXPECT_EQ(v.detail, 8u);
    // j and Down each scroll the detail one line, giving 2.
    v.handle_key(ch(U'j'));
    v.handle_key(key(KeyCode::Down));
    EXPECT_EQ(v.detail_scroll, 2u);
    // PageUp shows the previous row's detail and resets its scroll to 0.
    v.handle_key(key(KeyCode::PageUp));
    EXPECT_EQ(v.detail, 7u);
    EXPECT_EQ(v.detail_scroll, 0u);
    // After closing, Shift+G selects the newest row and scrolls to the top.
    v.handle_key(key(KeyCode::Esc));
    v.handle_key(ch(U'G', KeyModifiers::Shift));
    EXPECT_EQ(v.selected, 0u);
    EXPECT_EQ(v.sv_scroll, 0u);
}

TEST(MonitorViewKeys, CriteriaFormAppliesOrKeepsTheError) {
    MonitorView v(view_plan());
    v.apply_event(sv_at(5));
    v.handle_key(ch(U'e'));
    ASSERT_TRUE(v.editor.has_value());
    // Five Tabs from the mode field reach granularity, and two Backspaces empty "60".
    for (int i = 0; i < 5; ++i) v.handle_key(key(KeyCode::Tab));
    v.handle_key(key(KeyCode::Backspace));
    v.handle_key(key(KeyCode::Backspace));
    // An invalid form stays open with the message, and the rows are kept.
    v.handle_key(key(KeyCode::Enter));
    ASSERT_TRUE(v.editor.has_value());
    EXPECT_EQ(v.editor->error, "granularity '' is not a valid integer");
    EXPECT_EQ(v.rows.size(), 1u);
    // Typing "300" fixes the granularity, five BackTabs return to the mode field, and Right sets
    // query.
    type(v, "300");
    v.handle_key(key(KeyCode::BackTab));
    v.handle_key(key(KeyCode::BackTab));
    v.handle_key(key(KeyCode::BackTab));
    v.handle_key(key(KeyCode::BackTab));
    v.handle_key(key(KeyCode::BackTab));
    v.handle_key(key(KeyCode::Right));
    EXPECT_TRUE(v.editor->query);
    // An accepted form closes and records the criteria for a re-issue. It clears the rows and
    // retargets the view, so the title shows g=300 and "[query]".
    v.handle_key(key(KeyCode::Enter));
    EXPECT_FALSE(v.editor.has_value());
    ASSERT_TRUE(v.pending_reissue.has_value());
    EXPECT_TRUE(v.pending_reissue->query);
    EXPECT_TRUE(v.rows.empty());
    EXPECT_EQ(v.target.granularity, 300u);
    EXPECT_EQ(v.title, "private::Sig CME/CL g=300 [query]");
    // Reopened: subscribe and empty times again.
    v.handle_key(ch(U'e'));
    // Reopening shows the current target, with mode back to subscribe.
    EXPECT_FALSE(v.editor->query);
    EXPECT_EQ(v.editor->granularity, "300");
}

// --- drawing -------------------------------------------------------------------------------

std::string frame(MonitorView& v, std::uint16_t w = 80, std::uint16_t h = 14) { return capture_frame_text(v, w, h); }

TEST(MonitorViewDraw, CellsAndTimes) {
    // Text past the width is cut to width minus one, ending in "…". The tab and the escape byte
    // become blanks. A width of 0 gives empty text, and an exact fit is kept as is.
    EXPECT_EQ(fit_cell("abcdefghijklmnop", 12), "abcdefghijk…");
    EXPECT_EQ(fit_cell("a\tb\x1b[31mc", 20), "a b [31mc");
    EXPECT_EQ(fit_cell("abc", 0), "");
    EXPECT_EQ(fit_cell("abc", 3), "abc");
    EXPECT_EQ(format_datetime_ms(SV_LIVE_TIME_TAG), "live");
    // The live tag shows as "live", and milliseconds are dropped: 1704067201999 shows as 00:00:01.
    EXPECT_EQ(format_datetime_ms(1704067201999), "2024-01-01 00:00:01");
    // Time columns get 19 columns, the length of "2024-01-01 00:00:00". Other columns get at least
    // 12, or their name's length when it is longer.
    EXPECT_EQ(sv_column_width("time"), 19u);
    EXPECT_EQ(sv_column_width("datetime"), 19u);
    EXPECT_EQ(sv_column_width("close"), 12u);
    EXPECT_EQ(sv_column_width("a_nineteen_chars_xx"), 19u);
}

TEST(MonitorViewDraw, DetailLinesWrapByTokens) {
    // Values wrap at blanks, and continuation lines are indented by the key's length plus two.
    // "list: [1, 2," fills all 12 columns.
    EXPECT_EQ(detail_pair_lines("list", "[1, 2, 3]", 12), (std::vector<std::string>{"list: [1, 2,", "      3]"}));
    EXPECT_EQ(detail_pair_lines("words", "alpha beta gamma", 14),
              (std::vector<std::string>{"words: alpha", "       beta", "       gamma"}));
    // A blank value leaves just the key and its colon.
    EXPECT_EQ(detail_pair_lines("empty", "  ", 40), (std::vector<std::string>{"empty:"}));
    // A token too long for any line is cut: 38 columns less the 3-column prefix leaves 35 per
    // piece, and 80 = 35 + 35 + 10.
    const auto cut = detail_pair_lines("k", std::string(80, 'x'), 38);
    // The first piece still fits beside the prefix; the rest start on indented lines.
    EXPECT_EQ(cut, (std::vector<std::string>{"k: " + std::string(35, 'x'), "   " + std::string(35, 'x'),
                                             "   " + std::string(10, 'x')}));
}

TEST(MonitorViewDraw, HeightsOnTheCaptureScreen) {
    MonitorView v(view_plan());
    (void)capture_frame_text(v, 120, 36);
    EXPECT_EQ(v.log_height, 30u);
    // A search line takes one line from the log. The grid, below its header row, also gets 29.
    v.search = "x";
    (void)capture_frame_text(v, 120, 36);
    EXPECT_EQ(v.log_height, 29u);
    v.tab = MonitorTab::SvGrid;
    (void)capture_frame_text(v, 120, 36);
    EXPECT_EQ(v.sv_height, 29u);
}

TEST(MonitorViewDraw, LogTabWithSearchAndControlCharacters) {
    MonitorView v(view_plan());
    v.apply_event(log_event("boot"));
    // The escape byte and the bell show as blanks, while "İ" is kept as a character.
    v.apply_event(log_event("ERROR \x1b[2Jcleared\x07 İx"));
    v.apply_event(log_event("tail error"));
    v.handle_key(ch(U'/'));
    type(v, "error");
    v.handle_key(key(KeyCode::Enter));
    // The title counts lines and matches. The search line shows the pattern, and the status line
    // reads PAUSED because the jump to a match stopped following.
    EXPECT_EQ(frame(v),
              "┌backtest monitor──────────────────────────────────────────────────────────────┐\n"
              "│ Log │ SV grid                                                                │\n"
              "└──────────────────────────────────────────────────────────────────────────────┘\n"
              "┌Log (3 lines) — 2 match(es)───────────────────────────────────────────────────┐\n"
              "│boot                                                                          │\n"
              "│ERROR  [2Jcleared  İx                                                         │\n"
              "│tail error                                                                    │\n"
              "│                                                                              │\n"
              "│                                                                              │\n"
              "│                                                                              │\n"
              "│                                                                              │\n"
              "└──────────────────────────────────────────────────────────────────────────────┘\n"
              "/error (n/N next/prev, Esc clear)\n"
              "#51 Sig | private::Sig CME/CL g=60 [STARTED] PAUSED | Log | q quit  Tab switch\n");
}


// Draws one frame into an in-memory backend and returns its cells, so colours and modifiers can be
// checked alongside the text.
qel::tui::Buffer screen(MonitorView& v, std::uint16_t w, std::uint16_t h) {
    auto terminal = qel::tui::Terminal::create(std::make_unique<qel::tui::MemoryBackend>(w, h));
    (void)terminal->draw([&](qel::tui::Frame& f) { draw_monitor_view(f, v); });
    return static_cast<qel::tui::MemoryBackend&>(terminal->backend()).screen();
}

TEST(MonitorViewDraw, MatchesAreHighlightedOnTheOriginalCharacters) {
    // İ lower-cases to one byte fewer: the match still covers the original character.
    EXPECT_EQ(search_occurrences("aİb İB", search_fold("İb")),
              (std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}, {5, 8}}));
    // The 3-byte Kelvin sign at byte 7 folds to "k", so its range is 7 to 10.
    EXPECT_EQ(search_occurrences("KELVIN \u212A", "k"), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {7, 10}}));
    // An empty needle finds nothing.
    EXPECT_TRUE(search_occurrences("abc", "").empty());

    MonitorView v(view_plan());
    v.apply_event(log_event("boot"));
    v.apply_event(log_event("ERROR one"));
    v.apply_event(log_event("tail error"));
    v.handle_key(ch(U'/'));
    type(v, "error");
    v.handle_key(key(KeyCode::Enter));
    const auto buf = screen(v, 40, 12);
    using qel::tui::Color;
    using qel::tui::Modifier;
    // The current match is bold and reversed, black on yellow.
    const auto& hit = buf.cell(1, 5);  // "E" of the current match's line
    EXPECT_EQ(hit.symbol, "E");
    EXPECT_EQ(hit.fg, Color::Black);
    EXPECT_EQ(hit.bg, Color::Yellow);
    EXPECT_EQ(hit.modifier, Modifier::Bold | Modifier::Reversed);
    // The rest of the current match's line is only reversed.
    EXPECT_EQ(buf.cell(7, 5).modifier, Modifier::Reversed);  // "o": the line, not the match
    // The other matching line has no line highlight, but its match has a yellow background. In
    // "tail error" the "e" is at column 6.
    EXPECT_EQ(buf.cell(1, 6).modifier, Modifier::None);        // "t" of the other matching line
    EXPECT_EQ(buf.cell(6, 6).bg, Color::Yellow);               // its "e"
    EXPECT_EQ(buf.cell(0, 10).fg, Color::Yellow);              // the search line
    EXPECT_EQ(buf.cell(0, 11).modifier, Modifier::Reversed);   // the status line
}

// Two rows for the grid tests. The first has an escape byte in its code, a tab in its close and a
// wide volume. The second has the all-ones time (live), a null volume and an "extra" key that is
// not one of the plan's fields.
MonitorView grid_view() {
    MonitorView v(view_plan());
    Json a = {{"time", 1704067200000ULL}, {"market", "CME"}, {"code", "CL\x1b[2J"}, {"close", "a\tb"}, {"volume", 12345678901234567ULL}};
    Json b = {{"time", 18446744073709551615ULL}, {"market", "CME"}, {"code", "ES"}, {"close", 2.5}, {"volume", nullptr},
              {"extra", Json::array({1, 2, 3})}};
    v.apply_event(sv_event("", a));
    v.apply_event(sv_event("", b));
    v.tab = MonitorTab::SvGrid;
    return v;
}

TEST(MonitorViewDraw, GridTabWithSelection) {
    MonitorView v = grid_view();
    // The first Down selects the top row, the live ES, and the second moves to CL.
    v.handle_key(key(KeyCode::Down));
    v.handle_key(key(KeyCode::Down));
    // The grid shows code, market, time tag and date-time columns, then the fields. Volume is cut
    // at 12 columns with "…", and "extra" gets no column. The selected row is marked "▶", and the
    // key hints are cut at 100 columns.
    EXPECT_EQ(frame(v, 100, 9),
              "┌backtest monitor──────────────────────────────────────────────────────────────────────────────────┐\n"
              "│ Log │ SV grid                                                                                    │\n"
              "└──────────────────────────────────────────────────────────────────────────────────────────────────┘\n"
              "┌SV grid (2 rows)──────────────────────────────────────────────────────────────────────────────────┐\n"
              "│  code       market   timetag       datetime            close        volume                       │\n"
              "│  ES         CME      live          live                2.5                                       │\n"
              "│▶ CL [2J     CME      1704067200000 2024-01-01 00:00:00 a b          12345678901…                 │\n"
              "└──────────────────────────────────────────────────────────────────────────────────────────────────┘\n"
              "#51 Sig | private::Sig CME/CL g=60 [STARTED] | SV grid | q quit  Tab switch  ↑/↓ select  Space detai\n");
}

TEST(MonitorViewDraw, RowDetailPopup) {
    MonitorView v = grid_view();
    // Space with no selection yet opens the detail on the top row and selects it.
    v.handle_key(ch(U' '));
    // The popup lists the time tag, date-time, market and code, then every other key in the row,
    // "extra" included. Null shows as empty.
    EXPECT_EQ(frame(v, 60, 16), 
              "┌backtest monitor──────────────────────────────────────────┐\n"
              "│ Log │ SV grid                                            │\n"
              "└──────────────────────────────────────────────────────────┘\n"
              "┌SV grid (2 rows)──────────────────────────────────────────┐\n"
              "│  code  ┌ES @ live  (↑/↓ scroll, Esc/Space close)┐      c │\n"
              "│▶ ES    │timetag: live                           │      2 │\n"
              "│  CL [2J│datetime: live                          │00:00 a │\n"
              "│        │market: CME                             │        │\n"
              "│        │code: ES                                │        │\n"
              "│        │close: 2.5                              │        │\n"
              "│        │volume:                                 │        │\n"
              "│        │extra: [1, 2, 3]                        │        │\n"
              "│        └────────────────────────────────────────┘        │\n"
              "│                                                          │\n"
              "└──────────────────────────────────────────────────────────┘\n"
              "#51 Sig | private::Sig CME/CL g=60 [STARTED] | SV grid | fie\n");
    // Drawing records the popup's 7 lines for scrolling.
    EXPECT_EQ(v.detail_line_count, 7u);
}

TEST(MonitorViewDraw, CriteriaPopupWithError) {
    MonitorView v = grid_view();
    // The editor opens on the mode field. Down moves to market, where three Backspaces empty
    // "CME", and Enter then fails its check.
    v.handle_key(ch(U'e'));
    v.handle_key(key(KeyCode::Down));
    for (int i = 0; i < 3; ++i) v.handle_key(key(KeyCode::Backspace));
    v.handle_key(key(KeyCode::Enter));
    // The form is drawn over the grid, with the cursor on the empty market and the error under the
    // fields.
    EXPECT_EQ(frame(v, 80, 22), 
              "┌backtest monitor──────────────────────────────────────────────────────────────┐\n"
              "│ Log │ SV grid                                                                │\n"
              "└──────────────────────────────────────────────────────────────────────────────┘\n"
              "┌SV grid (2 rows)──────────────────────────────────────────────────────────────┐\n"
              "│code       ┌criteria (edit + Enter to re-issue)───────────────────┐volume     │\n"
              "│ES         │            mode: subscribe                           │           │\n"
              "│CL [2J     │>         market: █                                   │12345678901│\n"
              "│           │            code: CL                                  │           │\n"
              "│           │  qualified-name: Sig                                 │           │\n"
              "│           │       namespace: private                             │           │\n"
              "│           │     granularity: 60                                  │           │\n"
              "│           │          fields: close,volume                        │           │\n"
              "│           │            from:                                     │           │\n"
              "│           │              to:                                     │           │\n"
              "│           │                                                      │           │\n"
              "│           │  error: market must not be empty                     │           │\n"
              "│           │                                                      │           │\n"
              "│           └──────────────────────────────────────────────────────┘           │\n"
              "│                                                                              │\n"
              "│                                                                              │\n"
              "└──────────────────────────────────────────────────────────────────────────────┘\n"
              "#51 Sig | private::Sig CME/CL g=60 [STARTED] | SV grid | Tab/Sh-Tab field  ←/→ m\n");
}

TEST(MonitorViewDraw, StatusLineProgress) {
    MonitorView v(view_plan());
    MonitorEvent p;
    p.value = MonitorEvent::Progress{0.1234, std::nullopt, std::nullopt, ProgressPhase::Backfill, 0, "2024-01-01 00:00:00"};
    v.apply_event(p);
    auto text = frame(v, 200, 8);
    // A fraction of 0.1234 shows as 12% after the reached time. FOLLOW shows because the log is
    // still following.
    EXPECT_NE(text.find("#51 Sig | private::Sig CME/CL g=60 [STARTED] FOLLOW | Log reached=2024-01-01 00:00:00 12% | q quit"),
              std::string::npos)
        << text;
    // Without a fraction, only the reached time is shown.
    p.value = MonitorEvent::Progress{std::nullopt, std::nullopt, std::nullopt, ProgressPhase::Backfill, 0, "x"};
    v.apply_event(p);
    text = frame(v, 200, 8);
    EXPECT_NE(text.find("| Log reached=x | q quit"), std::string::npos) << text;
}

}  // namespace

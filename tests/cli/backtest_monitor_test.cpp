// The backtest monitor's shared rules, event forms, progress and worker-log bookkeeping.

#include "cli/cmd/backtest_monitor/criteria.hpp"
#include "cli/cmd/backtest_monitor/events.hpp"
#include "cli/cmd/backtest_monitor/log_tail.hpp"
#include "cli/cmd/backtest_monitor/plan.hpp"
#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/cmd/backtest_monitor/state_refresh.hpp"
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qel::cli;

namespace {

// Parses JSON text into a catalogue record for the table-driven cases below.
Json record(std::string_view text) { return Json::parse(text); }

// A target counts as a session id only if its trimmed text is an unsigned 32-bit number, allowing
// at most one leading '+'. 4294967295 fits, while 4294967296 overflows and becomes a Name. A Name
// keeps the text exactly as typed, blanks included, with id 0.
TEST(MonitorTarget, ClassifiesOnTheTrimmedNumber) {
    struct Row {
        std::string text;
        MonitorTarget::Kind kind;
        std::string kept;
        std::uint32_t id;
    };
    const Row rows[] = {
        {"12345", MonitorTarget::Kind::SessionId, "12345", 12345},
        {"  12345 ", MonitorTarget::Kind::SessionId, "12345", 12345},
        {"+7", MonitorTarget::Kind::SessionId, "+7", 7},
        {"4294967295", MonitorTarget::Kind::SessionId, "4294967295", 4294967295u},
        {"4294967296", MonitorTarget::Kind::Name, "4294967296", 0},
        {"12345x", MonitorTarget::Kind::Name, "12345x", 0},
        {"-1", MonitorTarget::Kind::Name, "-1", 0},
        {"++1", MonitorTarget::Kind::Name, "++1", 0},
        {" alpha ", MonitorTarget::Kind::Name, " alpha ", 0},
        {"", MonitorTarget::Kind::Name, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto t = classify_monitor_target(row.text);
        EXPECT_EQ(t.kind, row.kind);
        EXPECT_EQ(t.text, row.kept);
        EXPECT_EQ(t.id, row.id);
    }
}

// Records are scanned in catalogue order, and the first hit on id or on any exact name wins. Name
// comparisons are case-sensitive and untrimmed. The string record is skipped without failing the
// search.
TEST(MonitorTarget, MatchTakesTheFirstRecordByIdOrExactName) {
    const std::vector<Json> records = {
        record(R"({"id":5,"strategy":{"name":"42"},"unique_id":"u-5"})"),
        record(R"({"id":42,"strategy":{"name":"other"},"strategy_uuid":"s-42"})"),
        record(R"({"id":7,"universe_out":{"p":{"export":{"Sig":{"fields":["a"]}}}}})"),
        record(R"({"id":8,"universe_out":{"p":{"export":{"Sig":{}}}}})"),
        record(R"("not an object")"),
    };
    struct Row {
        std::string target;
        std::optional<std::uint32_t> id;
    };
    // "42" is a valid id, yet record 5's strategy name "42" comes earlier and wins. " 42 " only
    // matches ids after trimming, so it finds record 42.
    const Row rows[] = {
        {"42", 5},  // the strategy name of an earlier record wins over a later id
        {" 42 ", 42},  // a number with blanks: the trimmed number matches ids only ...
        {"u-5", 5},
        {"s-42", 42},
        {"Sig", 7},  // equal output names: the catalogue order decides
        {"sig", std::nullopt},
        {" u-5", std::nullopt},  // ... names compare as typed
        {"99", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        auto entry = match_backtest_target(records, row.target);
        ASSERT_EQ(entry.has_value(), row.id.has_value());
        if (entry) {
            EXPECT_EQ(entry->id, *row.id);
        }
    }
    // Even a lone leading blank is trimmed for the id comparison, so " 9" finds record 9.
    EXPECT_EQ(match_backtest_target({record(R"({"id":9})")}, " 9")->id, 9u);
}

// Status 1 means Live whatever the state. With status 0, state 0 and the unlisted state 5 mean
// Backfill, while states 1 and 4 are terminal. Status 2 with state 3 is Terminal too. A terminal
// phase takes its name from the state, so state 77 is "UNKNOWN".
TEST(MonitorPlanRules, PhaseAndItsName) {
    struct Row {
        std::int64_t status, state;
        ProgressPhase phase;
        std::string_view name;
    };
    const Row rows[] = {
        {1, 2, ProgressPhase::Live, "LIVE"},  // status wins
        {0, 0, ProgressPhase::Backfill, "BACKFILL"},
        {0, 1, ProgressPhase::Terminal, "FINISHED"},
        {0, 4, ProgressPhase::Terminal, "STOPPED"},
        {0, 5, ProgressPhase::Backfill, "BACKFILL"},
        {2, 3, ProgressPhase::Terminal, "ABORTED"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(progress_phase(row.status, row.state), row.phase);
        EXPECT_EQ(progress_phase_name(row.phase, row.state), row.name);
    }
    EXPECT_EQ(progress_phase_name(ProgressPhase::Terminal, 77), "UNKNOWN");
}

// Without a wanted number, the pick is the index of the smallest worker number, and the first
// index wins a tie: {1,1} gives 0. With a wanted number, the pick is the first index equal to it:
// {2,3,3} and 3 give 1. Otherwise nothing is picked.
TEST(MonitorPlanRules, WorkerChoice) {
    using W = std::vector<std::uint32_t>;
    struct Row {
        W workers;
        std::optional<std::uint32_t> wanted;
        std::optional<std::size_t> index;
    };
    const Row rows[] = {
        {{2, 1, 3}, std::nullopt, 1},
        {{2, 3}, std::nullopt, 0},
        {{}, std::nullopt, std::nullopt},
        {{2, 3, 3}, 3, 1},
        {{2, 3}, 4, std::nullopt},
        {{}, 1, std::nullopt},
        {{1, 1}, std::nullopt, 0},
    };
    for (const auto& row : rows) EXPECT_EQ(pick_worker_index(row.workers, row.wanted), row.index);
}

// The continuous code appends "<00>", even to an empty code. A probe is needed only for a
// non-empty code that is not pinned and not already continuous.
TEST(MonitorPlanRules, CodesAndSeriesNames) {
    EXPECT_EQ(continuous_contract_code("CL"), "CL<00>");
    EXPECT_EQ(continuous_contract_code(""), "<00>");
    EXPECT_TRUE(needs_code_probe("CL", false));
    EXPECT_FALSE(needs_code_probe("CL", true));
    EXPECT_FALSE(needs_code_probe("CL<00>", false));
    EXPECT_FALSE(needs_code_probe("", false));

    MonitorPlan plan;
    plan.namespace_name = "other";
    plan.qualified_name = "ns::Bar";
    // A qualified name that already contains "::" is used as is. A bare one is prefixed with the
    // plan's namespace.
    EXPECT_EQ(series_qualified_name(plan), "ns::Bar");
    plan.qualified_name = "Bar";
    EXPECT_EQ(series_qualified_name(plan), "other::Bar");
    // The split happens at the first "::". A name without one falls into the "global" namespace.
    EXPECT_EQ(split_qualified_name("a::b::c"), std::make_pair(std::string("a"), std::string("b::c")));
    EXPECT_EQ(split_qualified_name("Bar"), std::make_pair(std::string("global"), std::string("Bar")));
}

// A "tm=" counts only at the start of the line or after a character that is not a letter or
// underscore. Only its leading digits are read, so "tm=12ab" gives 12. When there is no usable
// tm=, the first bracketed text that parses as a date is used. For example, [2024-01-02 03:04:05]
// gives 1704153600000 + 3·3600000 + 4·60000 + 5000 = 1704164645000.
TEST(MonitorPlanRules, LogLineTime) {
    struct Row {
        std::string line;
        std::optional<std::int64_t> ms;
    };
    const Row rows[] = {
        {"tm=1700000000123 close=1", 1700000000123},
        {"a tm=5", 5},
        {"x,tm=6", 6},
        {"x_tm=5 [2024-01-02 03:04:05]", 1704164645000},
        {"xtm=5", std::nullopt},
        {"tm= [1970-01-01T00:00:01Z]", 1000},
        {"tm=12ab", 12},
        // Only the first "tm=" counts.
        {"x_tm=1 tm=2", std::nullopt},
        {"[not a date] [2024/01/02]", 1704153600000},
        {"[1969-12-31 23:59:59]", -1000},
        {"tm=9223372036854775807", 9223372036854775807},
        // Beyond the signed range: no time from the number, the brackets still count.
        {"tm=9223372036854775808 [1970-01-01 00:00:02]", 2000},
        {"tm=99999999999999999999", std::nullopt},
        // A date whose milliseconds do not fit.
        {"[300000000-01-01]", std::nullopt},
        {"no time here", std::nullopt},
        {"[2024-01-02", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(log_line_time_ms(row.line), row.ms);
    }
}

// The output name is the first export key in universe_out, and its parent key becomes the
// namespace. Market and code are the first market and the first security of the first list. The
// worker number comes from the last argument.
TEST(MonitorPlanRules, PlanFromRecordAndOverrides) {
    const auto entry = BacktestEntry::from_json(record(R"({
        "id": 51, "strategy": {"name": "strat"}, "granularity": 60, "begin_time": 1000, "end_time": 5000,
        "back_test_state": 2, "status": 0, "created_at": "c", "updated_at": "u",
        "universe_out": {"private": {"export": {"Sig": {"fields": ["a", "b"]}}}},
        "universe_in": {"n": {"markets": ["CME"], "securities": [["CL"]]}}})"));
    MonitorArgs args;
    auto plan = build_monitor_plan(entry, "typed", args, 3);
    EXPECT_EQ(plan.name, "Sig");
    EXPECT_EQ(plan.namespace_name, "private");
    EXPECT_EQ(plan.qualified_name, "Sig");
    EXPECT_EQ(plan.fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(plan.market, "CME");
    EXPECT_EQ(plan.code, "CL");
    EXPECT_FALSE(plan.code_pinned);
    EXPECT_EQ(plan.session_id, 51u);
    EXPECT_EQ(plan.worker_no, 3u);
    EXPECT_EQ(plan.host_id, 0u);
    EXPECT_EQ(plan.granularity, 60u);

    // Because an empty --code is ignored, the record's code stays in place and is not pinned.
    args.code = "";  // an empty --code is no code
    EXPECT_EQ(build_monitor_plan(entry, "typed", args, 3).code, "CL");
    EXPECT_FALSE(build_monitor_plan(entry, "typed", args, 3).code_pinned);

    args.code = "ES";
    args.market = "X";
    args.namespace_name = "ns";
    args.qualified_name = "Q";
    args.granularity = 5;
    args.host_id = 9;
    args.field = {"z"};
    // Overrides replace every matching field. A non-empty --code pins the code. The plan name
    // stays the export name "Sig" even though the qualified name changes.
    plan = build_monitor_plan(entry, "typed", args, 3);
    EXPECT_EQ(plan.code, "ES");
    EXPECT_TRUE(plan.code_pinned);
    EXPECT_EQ(plan.market, "X");
    EXPECT_EQ(series_qualified_name(plan), "ns::Q");
    EXPECT_EQ(plan.granularity, 5u);
    EXPECT_EQ(plan.host_id, 9u);
    EXPECT_EQ(plan.fields, std::vector<std::string>{"z"});
    EXPECT_EQ(plan.name, "Sig");

    // Without an export, the name falls back to the strategy name. Without a strategy, it falls
    // back to the target exactly as typed, trailing blank included.
    EXPECT_EQ(build_monitor_plan(BacktestEntry::from_json(record(R"({"strategy":{"name":"s"}})")), "t", {}, 0).name,
              "s");
    EXPECT_EQ(build_monitor_plan(BacktestEntry::from_json(record("{}")), "t ", {}, 0).name, "t ");
}

// ---- events ----

MonitorEvent progress(std::optional<double> fraction, std::optional<std::int64_t> eta,
                      std::optional<std::int64_t> consumed, ProgressPhase phase, std::int64_t state) {
    // Builds a progress event whose reached text is fixed, so the rows only vary the numeric
    // fields, the phase and the state.
    MonitorEvent::Progress p;
    p.fraction = fraction;
    p.eta_secs = eta;
    p.consumed_secs = consumed;
    p.phase = phase;
    p.back_test_state = state;
    p.reached = "2024-01-02 03:04:05";
    return MonitorEvent{p};
}

TEST(MonitorEvents, TextForms) {
    const std::int64_t at = 86400 * 3 + 3600 + 2 * 60 + 3;  // 01:02:03
    const Sink out;  // not a terminal: peer text as received
    struct Row {
        MonitorEvent event;
        bool to_stdout;
        std::string text;
    };
    const Row rows[] = {
        {log_event("hello\tworld"), true, "01:02:03\tLOG\thello\tworld\n"},
        {sv_event("1\tM\tC\t2.5", Json::object()), true, "01:02:03\tSV\t1\tM\tC\t2.5\n"},
        {notice_event("note"), false, "01:02:03\t#\tnote\n"},
        {code_resolved_event("CME", "CL<00>"), false, "01:02:03\t#\tSV effective code resolved: CME/CL<00>\n"},
        // Standard error shows a server's text escaped, whatever standard output is.
        {notice_event("poll failed: \x1b]0;t\x07\r"), false, "01:02:03\t#\tpoll failed: \\u{1b}]0;t\\u{7}\\r\n"},
        {code_resolved_event("C\x1b[2J", "X\b"), false,
         "01:02:03\t#\tSV effective code resolved: C\\u{1b}[2J/X\\u{8}\n"},
        {progress(std::nullopt, std::nullopt, std::nullopt, ProgressPhase::Live, 0), false,
         "01:02:03\tPROGRESS\treached=2024-01-02 03:04:05 state=LIVE eta=live\n"},
        {progress(0.4567, std::nullopt, 3725, ProgressPhase::Backfill, 0), false,
         "01:02:03\tPROGRESS\treached=2024-01-02 03:04:05 pct=45.7% consumed=01:02:05 eta=?\n"},
        {progress(std::nullopt, 360000, -1, ProgressPhase::Backfill, 0), false,
         "01:02:03\tPROGRESS\treached=2024-01-02 03:04:05 pct=? consumed=? eta=100:00:00\n"},
        {progress(1.0, 0, 0, ProgressPhase::Backfill, 0), false,
         "01:02:03\tPROGRESS\treached=2024-01-02 03:04:05 pct=100.0% consumed=00:00:00 eta=00:00:00\n"},
        {progress(std::nullopt, 90, std::nullopt, ProgressPhase::Terminal, 2), false,
         "01:02:03\tPROGRESS\treached=2024-01-02 03:04:05 state=FAILED finished=00:01:30 ago\n"},
        {progress(std::nullopt, std::nullopt, std::nullopt, ProgressPhase::Terminal, 1), false,
         "01:02:03\tPROGRESS\treached=2024-01-02 03:04:05 state=FINISHED\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto printed = format_monitor_event(out, false, row.event, at);
        EXPECT_EQ(printed.to_stdout, row.to_stdout);
        EXPECT_EQ(printed.text, row.text);
    }
    // Before the epoch: midnight.
    EXPECT_EQ(format_monitor_event(out, false, log_event("x"), -5).text, "00:00:00\tLOG\tx\n");
}

// At 3600 s every event is stamped 01:00:00. In JSON mode every event goes to stdout wrapped in an
// ok envelope.
TEST(MonitorEvents, JsonForms) {
    const std::int64_t at = 3600;
    const Sink out;
    struct Row {
        MonitorEvent event;
        std::string data;
    };
    Json row = Json::object();
    row["time"] = 10;
    row["src"] = "mine";
    row["close"] = 1.5;
    // An SV row keeps its own keys in order, has its "src" overwritten with SV, and gets "ts"
    // appended. A non-object row contributes nothing beyond ts and src.
    const Row rows[] = {
        {log_event("l"), R"({"ts":"01:00:00","src":"LOG","line":"l"})"},
        {notice_event("n"), R"({"ts":"01:00:00","src":"NOTICE","msg":"n"})"},
        {code_resolved_event("M", "C"), R"({"ts":"01:00:00","src":"CODE_RESOLVED","market":"M","code":"C"})"},
        // A "src" of the row keeps its place and takes the value SV.
        {sv_event("text", row), R"({"time":10,"src":"SV","close":1.5,"ts":"01:00:00"})"},
        {sv_event("text", Json::array()), R"({"ts":"01:00:00","src":"SV"})"},
        {progress(std::nullopt, std::nullopt, std::nullopt, ProgressPhase::Backfill, 0),
         R"({"ts":"01:00:00","src":"PROGRESS","reached":"2024-01-02 03:04:05","phase":"BACKFILL",)"
         R"("consumed_secs":null,"eta_secs":null,"fraction":null,"eta_is_elapsed":false})"},
        {progress(std::nullopt, 90, std::nullopt, ProgressPhase::Terminal, 3),
         R"({"ts":"01:00:00","src":"PROGRESS","reached":"2024-01-02 03:04:05","phase":"ABORTED",)"
         R"("consumed_secs":null,"eta_secs":90,"fraction":null,"eta_is_elapsed":true})"},
        {progress(0.5, 20, 10, ProgressPhase::Backfill, 0),
         R"({"ts":"01:00:00","src":"PROGRESS","reached":"2024-01-02 03:04:05","phase":"BACKFILL",)"
         R"("consumed_secs":10,"eta_secs":20,"fraction":0.5,"eta_is_elapsed":false})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.data);
        const auto printed = format_monitor_event(out, true, r.event, at);
        EXPECT_TRUE(printed.to_stdout);
        EXPECT_EQ(printed.text, R"({"status":"ok","exit_code":0,"data":)" + r.data + "}\n");
    }
}

// Status 1 reports a deployed, live indicator. Otherwise the notice names the terminal state and
// says that following continues.
TEST(MonitorEvents, TerminalFollowNotices) {
    MonitorPlan plan;
    plan.status = 1;
    EXPECT_EQ(terminal_follow_notice(plan, 2),
              "deployed + live (backfill complete; the indicator keeps producing) — continuing to follow");
    plan.status = 0;
    EXPECT_EQ(terminal_follow_notice(plan, 2),
              "backtest state is 2 (FAILED) — continuing to follow (log follow is unconditional; use --once to "
              "snapshot)");
}

// Dates are UTC and cover pre-epoch seconds, leap days and year 3000. A negative or missing
// duration prints as "?".
TEST(MonitorEvents, DatesAndDurations) {
    EXPECT_EQ(utc_datetime_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(utc_datetime_text(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(utc_datetime_text(951782400), "2000-02-29 00:00:00");
    EXPECT_EQ(utc_datetime_text(32503680000), "3000-01-01 00:00:00");
    EXPECT_EQ(duration_text(std::nullopt), "?");
    EXPECT_EQ(duration_text(-1), "?");
    EXPECT_EQ(duration_text(3725), "01:02:05");
}

// ---- progress ----

MonitorPlan backfill_plan() {
    // The plan spans 1000 to 5000 ms. A line time t gives fraction (t − 1000) / 4000, clamped to
    // [0, 1].
    MonitorPlan plan;
    plan.begin_time = 1000;
    plan.end_time = 5000;
    return plan;
}

TEST(MonitorProgress, BackfillFractionAndEta) {
    struct Row {
        std::int64_t line_ms;
        std::optional<double> fraction;
    };
    // For example, 3000 gives 2000 / 4000 = 0.5, while 500 and 9000 clamp to 0 and 1.
    const Row rows[] = {{3000, 0.5}, {500, 0.0}, {9000, 1.0}, {1000, 0.0}, {5000, 1.0}};
    for (const auto& row : rows) {
        ProgressBaseline baseline;
        auto event = make_progress(true, row.line_ms, backfill_plan(), baseline, 100);
        ASSERT_TRUE(event);
        const auto& p = std::get<MonitorEvent::Progress>(event->value);
        EXPECT_EQ(p.fraction, row.fraction);
        EXPECT_EQ(p.consumed_secs, 0);
        EXPECT_FALSE(p.eta_secs);  // the first report of an attempt
        EXPECT_EQ(p.phase, ProgressPhase::Backfill);
    }

    // 10 wall seconds later the log is 20000 ms further and 40000 ms before the end: eta 20.
    MonitorPlan plan;
    plan.begin_time = 0;
    plan.end_time = 100000;
    ProgressBaseline baseline;
    // The first timed report sets the baseline: log at 40000 ms, wall clock at 1000 s. The later
    // report divides the 20000 ms gained by the 10 s elapsed. The 40000 ms left then take 20 s,
    // and the fraction is 60000 / 100000 = 0.6.
    ASSERT_TRUE(make_progress(true, 40000, plan, baseline, 1000));
    EXPECT_TRUE(baseline.set);
    auto later = make_progress(true, 60000, plan, baseline, 1010);
    const auto& p = std::get<MonitorEvent::Progress>(later->value);
    EXPECT_EQ(p.consumed_secs, 10);
    EXPECT_EQ(p.eta_secs, 20);
    EXPECT_DOUBLE_EQ(*p.fraction, 0.6);
    EXPECT_EQ(p.reached, "1970-01-01 00:01:00");

    // The log standing still or going back gives no eta; the fraction 1 neither.
    EXPECT_FALSE(std::get<MonitorEvent::Progress>(make_progress(true, 40000, plan, baseline, 1020)->value).eta_secs);
    EXPECT_FALSE(std::get<MonitorEvent::Progress>(make_progress(true, 200000, plan, baseline, 1020)->value).eta_secs);
    // Without a time nothing is reported.
    EXPECT_FALSE(make_progress(false, 1, plan, baseline, 1030));
    // No span: neither fraction nor eta.
    ProgressBaseline fresh;
    // When begin equals end the span is zero, so no fraction is given.
    auto flat = make_progress(true, 5, MonitorPlan{}, fresh, 1);
    EXPECT_FALSE(std::get<MonitorEvent::Progress>(flat->value).fraction);
}

// The Live phase reports only the reached time; −1 ms floors to the second before the epoch. It
// does not set the baseline, so a later backfill report starts fresh.
TEST(MonitorProgress, LiveAndTerminal) {
    ProgressBaseline baseline;
    MonitorPlan plan;
    plan.status = 1;
    plan.back_test_state = 2;
    auto live = std::get<MonitorEvent::Progress>(make_progress(true, -1, plan, baseline, 50)->value);
    EXPECT_EQ(live.phase, ProgressPhase::Live);
    EXPECT_FALSE(live.fraction || live.eta_secs || live.consumed_secs);
    EXPECT_EQ(live.reached, "1969-12-31 23:59:59");
    EXPECT_FALSE(baseline.set);

    plan.status = 0;
    plan.updated_at = "1970-01-01T00:01:00Z";
    // In the terminal phase the eta field holds the seconds elapsed since updated_at: 150 − 60 =
    // 90. If now is before updated_at the value is 0, and an empty updated_at gives none.
    auto done = std::get<MonitorEvent::Progress>(make_progress(true, 0, plan, baseline, 150)->value);
    EXPECT_EQ(done.phase, ProgressPhase::Terminal);
    EXPECT_EQ(done.back_test_state, 2);
    EXPECT_EQ(done.eta_secs, 90);
    EXPECT_EQ(std::get<MonitorEvent::Progress>(make_progress(true, 0, plan, baseline, 10)->value).eta_secs, 0);
    plan.updated_at = "";
    EXPECT_FALSE(std::get<MonitorEvent::Progress>(make_progress(true, 0, plan, baseline, 150)->value).eta_secs);
}

// The full int64 span and wall clock must not overflow: consumed seconds and the eta saturate at
// the maximum.
TEST(MonitorProgress, ExtremeTimesSaturate) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    MonitorPlan plan;
    plan.begin_time = min;
    plan.end_time = max;
    ProgressBaseline baseline;
    ASSERT_TRUE(make_progress(true, min, plan, baseline, min));
    auto p = std::get<MonitorEvent::Progress>(make_progress(true, max, plan, baseline, max)->value);
    EXPECT_EQ(p.consumed_secs, max);
    EXPECT_EQ(*p.fraction, 1.0);

    // A tiny rate: the eta saturates rather than overflowing.
    plan.begin_time = 0;
    plan.end_time = max;
    ProgressBaseline slow;
    ASSERT_TRUE(make_progress(true, 0, plan, slow, 0));
    auto eta = std::get<MonitorEvent::Progress>(make_progress(true, 1, plan, slow, max)->value).eta_secs;
    EXPECT_EQ(eta, max);
}

// ---- times ----

TEST(MonitorCriteria, ParseTimeMs) {
    struct Row {
        std::string text;
        std::optional<std::uint64_t> ms;
    };
    const Row rows[] = {
        {"", 77},
        {"   ", 77},
        {"0", 0},
        {" +1700000000000 ", 1700000000000},
        {"18446744073709551615", 18446744073709551615ull},
        {"1970-01-01T00:00:00", 0},
        {"1969-06-01", 0},
        {"2024-01-02", 1704153600000},
        {"2024/01/02 03:04:05", 1704164645000},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"yesterday", std::nullopt},
        // A date whose milliseconds do not fit.
        {"99999999999-01-01", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = parse_time_ms(row.text, 77);
        if (row.ms) {
            EXPECT_EQ(got, *row.ms);
        } else {
            ASSERT_FALSE(got);
            std::string trimmed = row.text;
            EXPECT_EQ(got.error(), "'" + trimmed + "' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])");
        }
    }
    // The error message quotes the trimmed text.
    EXPECT_EQ(parse_time_ms(" nope ", 0).error(), "'nope' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])");
}

// ---- worker-log bookkeeping ----

using Lines = std::vector<std::string>;

// Lines split on '\n' with a trailing '\r' dropped. An unfinished tail comes back separately, or
// as nothing when the text ends in a newline.
TEST(LogTail, SplitAndCarry) {
    auto [lines, rest] = split_log_lines("a\r\nb\n\nc");
    EXPECT_EQ(lines, (Lines{"a", "b", ""}));
    EXPECT_EQ(rest, "c");
    auto [whole, none] = split_log_lines("a\n");
    EXPECT_EQ(whole, Lines{"a"});
    EXPECT_FALSE(none);
    EXPECT_EQ(split_log_lines("").first, Lines{});

    // The carry buffer holds an unfinished line across chunks. "tw" plus "o\r" stays pending until
    // the "\n" arrives, and then "two" is emitted with its '\r' removed.
    std::string carry;
    EXPECT_EQ(append_log_chunk("one\ntw", carry), Lines{"one"});
    EXPECT_EQ(carry, "tw");
    EXPECT_EQ(append_log_chunk("", carry), Lines{});
    EXPECT_EQ(carry, "tw");
    EXPECT_EQ(append_log_chunk("o\r", carry), Lines{});
    EXPECT_EQ(append_log_chunk("\nthree\n", carry), (Lines{"two", "three"}));
    EXPECT_EQ(carry, "");
}

// The result is the longest suffix of the first list that is also a prefix of the second. In
// {"x","x"} versus {"x","x","x"} both x's overlap, giving 2. lines_overlap holds when that length
// is at least the given minimum, so a minimum of 0 always holds.
TEST(LogTail, StreamOverlap) {
    EXPECT_EQ(longest_overlap({"a", "b", "c"}, {"b", "c", "d"}), 2u);
    EXPECT_EQ(longest_overlap({"a", "b", "c"}, {"d"}), 0u);
    EXPECT_EQ(longest_overlap({"x", "x"}, {"x", "x", "x"}), 2u);
    EXPECT_EQ(longest_overlap({}, {"a"}), 0u);
    EXPECT_EQ(longest_overlap({"a", "b", "a"}, {"a", "b", "a", "c"}), 3u);
    EXPECT_TRUE(lines_overlap({"a", "b"}, {"b", "c"}, 1));
    EXPECT_FALSE(lines_overlap({"a", "b"}, {"b", "c"}, 2));
    EXPECT_FALSE(lines_overlap({"a"}, {"a"}, 2));
    EXPECT_TRUE(lines_overlap({"a"}, {"b"}, 0));
}

struct DedupStep {
    Lines snapshot;
    Lines sent;
    bool skipped = false;
};

// A single dedup object carries its anchor through all steps, so each snapshot is compared with
// what earlier steps kept. keep limits the anchor length.
void run_dedup(const std::vector<DedupStep>& steps, std::size_t keep, std::deque<std::string> anchor = {}) {
    LogSnapshotDedup dedup(std::move(anchor), keep);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto fresh = dedup.take(steps[i].snapshot);
        EXPECT_EQ(fresh.lines, steps[i].sent);
        EXPECT_EQ(fresh.skipped, steps[i].skipped);
    }
}

// Only the lines after the anchor's overlap with a snapshot are sent. A snapshot with no overlap
// is sent whole and flagged as skipped, since lines may have been missed. An empty snapshot sends
// nothing and is not flagged.
TEST(LogTail, PollDeduplication) {
    // The plain path: a b c, then b c d e, then an unrelated snapshot.
    run_dedup({{{"a", "b", "c"}, {"a", "b", "c"}},
               {{"b", "c", "d", "e"}, {"d", "e"}},
               {{"b", "c", "d", "e"}, {}},
               {{"x", "y", "z"}, {"x", "y", "z"}, true},
               {{}, {}},
               {{"y", "z", "w"}, {"w"}}},
              200);
    // Repeated lines: a one-line anchor would lose "x" (it sits after the earlier "x").
    run_dedup({{{"x", "y", "x"}, {"x", "y", "x"}},
               {{"y", "x", "x"}, {"x"}},
               {{"x", "x", "x"}, {"x"}},
               {{"x", "x", "y"}, {"y"}}},
              3);
    // Repeated lines: a one-line anchor would repeat "b" "a" (found at its earlier place).
    run_dedup({{{"a", "b", "a"}, {"a", "b", "a"}}, {{"b", "a", "c"}, {"c"}}}, 200);
    // The anchor longer than the snapshot: its tail that fits at the snapshot's start.
    run_dedup({{{"1", "2", "3", "4"}, {"1", "2", "3", "4"}}, {{"3", "4"}, {}}, {{"4", "5"}, {"5"}}}, 200);
    // A resumed anchor: the first snapshot is matched, not sent whole.
    run_dedup({{{"p", "q", "r"}, {"r"}}}, 200, {"p", "q"});
    run_dedup({{{"m", "n"}, {"m", "n"}, true}}, 200, {"p", "q"});
}

// The first-frame window is the interval, at least 2 and at most 10 seconds. The idle window is 20
// × interval, at least 120, and saturates at the maximum.
TEST(LogTail, TimingValues) {
    struct Row {
        std::uint64_t interval;
        std::uint64_t first, idle;
    };
    const Row rows[] = {{1, 2, 120}, {0, 2, 120}, {3, 3, 120}, {9, 9, 180}, {10, 10, 200},
                        {std::numeric_limits<std::uint64_t>::max(), 10, std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& row : rows) {
        EXPECT_EQ(log_first_frame_window_secs(row.interval), row.first) << row.interval;
        EXPECT_EQ(log_idle_window_secs(row.interval), row.idle) << row.interval;
    }
    // The reconnect delay doubles from the interval, with 0 treated as 1. It stops at ten times
    // that base: 30 for an interval of 3 and 10 for an interval of 0. Huge inputs saturate instead
    // of wrapping.
    const std::uint64_t at3[] = {3, 6, 12, 24, 30, 30, 30, 30};
    for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(log_reconnect_delay_secs(3, n), at3[n]) << n;
    const std::uint64_t at1[] = {1, 2, 4, 8, 10, 10};
    for (std::uint32_t n = 0; n < 6; ++n) EXPECT_EQ(log_reconnect_delay_secs(0, n), at1[n]) << n;
    EXPECT_EQ(log_reconnect_delay_secs(3, std::numeric_limits<std::uint32_t>::max()), 30u);
    EXPECT_EQ(log_reconnect_delay_secs(std::numeric_limits<std::uint64_t>::max() / 2, 6),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

namespace {

// Indices are ordered by descending time, with equal times kept in reply order. Time 0 and the
// all-ones value are dropped. From {5,9,5,0,max,9,7} the order is 1, 5, 6, 0, 2, cut to the cap.
TEST(SeriesPrime, NewestFirstKeepsTheCapNewestTimedRows) {
    const std::uint64_t times[] = {5, 9, 5, 0, ~std::uint64_t{0}, 9, 7};
    using I = std::vector<std::size_t>;
    EXPECT_EQ(newest_first(times, 3), (I{1, 5, 6}));  // equal times in reply order
    EXPECT_EQ(newest_first(times, 10), (I{1, 5, 6, 0, 2}));  // no time and time 0 never kept
    EXPECT_EQ(newest_first(times, 4), (I{1, 5, 6, 0}));
    EXPECT_EQ(newest_first(times, 0), I{});
    EXPECT_EQ(newest_first({}, 5), I{});
}

}  // namespace

// Health classification and freshness: the rules table, the awaiting text, the failure-text cut,
// and the freshness of a reading on the round-the-clock calendar with an injected clock.

#include "cli/backtests/entry.hpp"
#include "cli/cmd/mon/enrich.hpp"
#include "cli/cmd/mon/health.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel::cli;

namespace {

constexpr std::int64_t kWed1207 = 1796818020000;  // 2026-12-09 12:07:00 UTC, a Wednesday
// The first Freshness case shows this value as the expected bucket end for kWed1207 with
// 900-second buckets.
constexpr std::int64_t kWed1215 = 1796818500000;
// The Freshness cases place this 45 minutes before kWed1215, which is three 900-second buckets.
constexpr std::int64_t kWed1130 = 1796815800000;
constexpr std::int64_t kSat1000 = 1797069600000;  // 2026-12-12 10:00:00 UTC, a Saturday
// The Saturday checks use this as the newest reading, taken before the weekend.
constexpr std::int64_t kFri2000 = 1797019200000;

// A deployed, Working node with workers and an on-time reading: rule 14.
FleetNode healthy_node() {
    FleetNode n;
    n.id = "dep:7";
    n.label = "alpha";
    n.has_deployment = true;
    n.status = 1;
    // The telemetry is present, and the rules table sets its procs field to 0 to reach rule 4.
    n.task_status = TaskStatus::Working;
    n.telemetry = WorkerTelemetry{1.5, 64, 2, 2};
    Freshness f;
    f.market = "CME";
    f.code = "CL";
    // expected equal to newest, with advancing on an open market, is the on-time case that rule 14
    // reports as healthy.
    f.expected_ms = 1700000000000;
    f.newest_ms = 1700000000000;
    f.period_s = 900;
    f.advancing = true;
    f.market_open = true;
    n.freshness = f;
    // The same reading is also kept as the only entry of the per-stream list.
    n.freshness_streams = {f};
    return n;
}

struct RuleCase {
    const char* name;
    // change applies one edit to a healthy node, so each case isolates the single rule it names.
    void (*change)(FleetNode&);
    Health health;
    std::string reason;
};

void behind(FleetNode& n, std::int64_t buckets, bool advancing) {
    // buckets_behind_neg stores lag as a negative count, so 3 buckets behind is kept as -3.
    n.freshness->buckets_behind_neg = -buckets;
    n.freshness->advancing = advancing;
}

// This reason is given when freshness is absent but the control plane shows a deployed, Working
// node with live workers.
const std::string kControlPlaneHealthy =
    "control-plane healthy (deployed, Working, workers alive); output freshness NOT verified — author-scoped, not owner";

TEST(HealthRules, FirstMatchingRuleDecides) {
    const RuleCase cases[] = {
        {"1 failure text", [](FleetNode& n) { n.failure_text = "disk full"; }, Health::Aborted,
         "fleet failedRecord: disk full"},
        {"2 aborted state beats fresh output", [](FleetNode& n) { n.back_test_state = 3; }, Health::Aborted,
         "back_test_state = ABORTED(3) — crashed / hard-failed"},
        {"2 failed state", [](FleetNode& n) { n.back_test_state = 2; }, Health::Aborted,
         "back_test_state = FAILED(2) — crashed / hard-failed"},
        {"3 task aborted", [](FleetNode& n) { n.task_status = 10; }, Health::Aborted, "task_status = Aborted(10)"},
        {"4 no workers", [](FleetNode& n) { n.telemetry->procs = 0; }, Health::Unknown,
         "no worker process reported — cannot confirm liveness"},
        {"5 output unreadable",
         [](FleetNode& n) {
             // With the reading removed, the output-unreadable flag gives its own Unknown reason
             // instead of rule 6 or 7.
             n.freshness.reset();
             n.output_unreadable = true;
         },
         Health::Unknown, "output stream(s) unreadable (author-scoped) — cannot confirm freshness"},
        {"6 stopped",
         [](FleetNode& n) {
             n.freshness.reset();
             // A back_test_state of 4 (STOPPED) or -1 does not count as up, so without freshness
             // the node falls to rule 6.
             n.back_test_state = 4;
         },
         Health::Unknown, "state / telemetry insufficient and freshness not computable"},
        {"6 negative state is not up",
         [](FleetNode& n) {
             n.freshness.reset();
             n.back_test_state = -1;
         },
         Health::Unknown, "state / telemetry insufficient and freshness not computable"},
        {"6 not deployed",
         [](FleetNode& n) {
             n.freshness.reset();
             n.has_deployment = false;
             n.status = 0;
         },
         Health::Unknown, "state / telemetry insufficient and freshness not computable"},
        {"7 control plane Working", [](FleetNode& n) { n.freshness.reset(); }, Health::Healthy, kControlPlaneHealthy},
        {"7 telemetry absent",
         [](FleetNode& n) {
             n.freshness.reset();
             n.telemetry.reset();
         },
         Health::Healthy, kControlPlaneHealthy},
        {"8 other task status",
         [](FleetNode& n) {
             n.freshness.reset();
             // Without freshness, a task status other than Working gives Unknown. The text uses
             // the status name, or ? when the code has none.
             n.task_status = 12;
         },
         Health::Unknown, "deployed but task_status = Stopping(12); freshness not computable"},
        {"8 unnamed task status",
         [](FleetNode& n) {
             n.freshness.reset();
             n.task_status = 5;
         },
         Health::Unknown, "deployed but task_status = ?(5); freshness not computable"},
        {"9 no expected bucket", [](FleetNode& n) { n.freshness->expected_ms = 0; }, Health::Unknown,
         "output stream unreadable — freshness not computable"},
        {"10 market closed, whatever the lag",
         [](FleetNode& n) {
             n.freshness->market_open = false;
             behind(n, 50, false);
         },
         Health::Idle, "market closed — expected bucket == last session close"},
        {"11 behind and advancing", [](FleetNode& n) { behind(n, 3, true); }, Health::Lagging,
         "newest bucket 3 bucket(s) behind expected but still advancing"},
        {"12 behind and not advancing", [](FleetNode& n) { behind(n, 2, false); }, Health::Stuck,
         "newest bucket 2 buckets behind expected (CME CL) and not advancing"},
        {"13 one behind, not advancing", [](FleetNode& n) { behind(n, 1, false); }, Health::Lagging,
         "newest bucket 1 bucket(s) behind expected but still advancing"},
        {"14 on time", [](FleetNode&) {}, Health::Healthy, "newest bucket on time (CME CL @1700000000000), advancing"},
        {"14 one behind and advancing", [](FleetNode& n) { behind(n, 1, true); }, Health::Healthy,
         "newest bucket on time (CME CL @1700000000000), advancing"},
        {"15 on time, not Working", [](FleetNode& n) { n.task_status = 12; }, Health::Unknown,
         "on-time bar but control-plane state not confirmed Working"},
    };
    for (const auto& c : cases) {
        FleetNode n = healthy_node();
        c.change(n);
        // The empty braces are the failed-record index, and false means enrichment is not running,
        // so no awaiting text is used.
        classify_node(n, {}, false);
        EXPECT_EQ(n.health, c.health) << c.name;
        EXPECT_EQ(n.reason, c.reason) << c.name;
    }
}

TEST(HealthRules, FailureTextFromIndexCutAt120Characters) {
    // The index is keyed by (namespace, meta id, kind code); a 2-byte character counts once.
    FleetNode n = healthy_node();
    // These three fields form the index key (namespace, meta id, kind code), which matches the {1,
    // 42, 1} entry below.
    n.namespace_no = 1;
    n.meta_id = 42;
    n.category = 1;
    // The text is 119 x's, one é and 80 y's: 200 characters. The cut keeps the first 120
    // characters, ending with the é, and adds an ellipsis.
    const std::string long_text = std::string(119, 'x') + "é" + std::string(80, 'y');
    FailedRecordIndex index{{{1, 42, 1}, long_text}};
    classify_node(n, index, false);
    EXPECT_EQ(n.health, Health::Aborted);
    EXPECT_EQ(n.reason, "fleet failedRecord: " + std::string(119, 'x') + "é…");
    EXPECT_EQ(n.failure_text, long_text);  // stored when the node had none

    FleetNode exact = healthy_node();
    // Exactly 120 characters fit within the limit, so no ellipsis is added.
    exact.failure_text = std::string(120, 'z');
    classify_node(exact, {}, false);
    EXPECT_EQ(exact.reason, "fleet failedRecord: " + std::string(120, 'z'));

    FleetNode blank = healthy_node();
    // A failure text of only whitespace counts as no failure text, so the node stays Healthy.
    blank.failure_text = "   \t";
    classify_node(blank, {}, false);
    EXPECT_EQ(blank.health, Health::Healthy);
}

TEST(HealthRules, AwaitingTextOnlyWhileEnrichmentRuns) {
    FleetNode n;
    n.has_deployment = true;
    n.back_test_state = 4;  // control plane not up, nothing else known
    // The third argument says enrichment is still running. With nothing else known, the reason
    // becomes AWAITING_REASON instead of the rule 6 text.
    classify_node(n, {}, true);
    EXPECT_EQ(n.health, Health::Unknown);
    EXPECT_EQ(n.reason, AWAITING_REASON);
    classify_node(n, {}, false);
    EXPECT_EQ(n.reason, "state / telemetry insufficient and freshness not computable");

    // Known telemetry, an unreadable output or a failure text keep their own reasons.
    FleetNode unreadable = n;
    // An unreadable output and telemetry with no workers come earlier in the rules, so they keep
    // their own reasons while enrichment runs.
    unreadable.output_unreadable = true;
    classify_node(unreadable, {}, true);
    EXPECT_EQ(unreadable.reason, "output stream(s) unreadable (author-scoped) — cannot confirm freshness");
    FleetNode workers = n;
    // Default telemetry reports no worker processes, which matches rule 4.
    workers.telemetry = WorkerTelemetry{};
    classify_node(workers, {}, true);
    EXPECT_EQ(workers.reason, "no worker process reported — cannot confirm liveness");
}

TEST(HealthNames, NamesBadgesAndStateForms) {
    EXPECT_EQ(health_name(Health::Lagging), "LAGGING");
    EXPECT_EQ(health_badge(Health::Aborted), "\u25CFA");
    EXPECT_EQ(health_badge(Health::Unknown), "\u25D0U");
    EXPECT_EQ(health_badge(Health::Idle), "\u00B7I");
    EXPECT_EQ(health_badge(Health::Healthy), "\u25CBH");
    EXPECT_EQ(TaskStatus::name(13), "Retired");
    EXPECT_EQ(TaskStatus::name(2), "?");
    EXPECT_EQ(BacktestState::short_name(4), "STOPPED");
    EXPECT_EQ(BacktestState::short_name(9), "?");
}

struct FreshCase {
    const char* name;
    std::int64_t now;
    std::int64_t newest;
    std::uint32_t granularity;
    std::int64_t expected_ms;
    // behind_neg and open are the expected values of buckets_behind_neg and market_open.
    std::int64_t behind_neg;
    bool open;
};

TEST(Freshness, BucketsBehindOnTheRoundTheClockCalendar) {
    const FreshCase cases[] = {
        {"granularity 0 uses 900 s; newest at the expected end", kWed1207, kWed1215, 0, kWed1215, 0, true},
        {"45 minutes before the expected end", kWed1207, kWed1130, 900, kWed1215, -3, true},
        // Inside the expected bucket but before its end: one step back to the bucket's start.
        {"one second into the expected bucket", kWed1207, kWed1215 - 899'000, 900, kWed1215, -1, true},
        {"no dated row counts nothing", kWed1207, 0, 900, kWed1215, 0, true},
        {"newer than expected", kWed1207, kWed1215 + 60'000, 900, kWed1215, 0, true},
    };
    for (const auto& c : cases) {
        const Freshness f = compute_freshness("CME", "CL", c.newest, c.granularity, c.now, {}, "n");
        EXPECT_EQ(f.expected_ms, c.expected_ms) << c.name;
        EXPECT_EQ(f.buckets_behind_neg, c.behind_neg) << c.name;
        EXPECT_EQ(f.market_open, c.open) << c.name;
        // The period reported back is 900 when granularity is 0, and the given granularity
        // otherwise.
        EXPECT_EQ(f.period_s, c.granularity == 0 ? 900u : c.granularity) << c.name;
    }
    // Saturday is outside the weekday sessions: the market is closed.
    EXPECT_FALSE(compute_freshness("CME", "CL", kFri2000, 900, kSat1000, {}, "n").market_open);
}

TEST(Freshness, StepBackEndsAtTheSessionStart) {
    // One-second buckets back to a row 300 days old: the walk stops where a session's first
    // bucket starts (00:00), 12 h 07 min of buckets back, instead of running for days.
    const Freshness f = compute_freshness("CME", "CL", kWed1207 - 300LL * 86'400'000, 1, kWed1207, {}, "n");
    // One-second buckets from 00:00 to 12:07 make 43,620 steps, so the walk stops at the session
    // start.
    EXPECT_EQ(f.buckets_behind_neg, -(12 * 3600 + 7 * 60));
}

TEST(Freshness, AdvancingAgainstThePreviousRefresh) {
    // previous maps each node id to the newest value seen at the last refresh.
    const PreviousNewest previous{{"same", kWed1130}, {"older", kWed1130 - 1}};
    // An id with no earlier value counts as advancing, and an unchanged newest does not. A newest
    // later than the stored value does.
    EXPECT_TRUE(compute_freshness("CME", "CL", kWed1130, 900, kWed1207, previous, "unseen").advancing);
    EXPECT_FALSE(compute_freshness("CME", "CL", kWed1130, 900, kWed1207, previous, "same").advancing);
    EXPECT_TRUE(compute_freshness("CME", "CL", kWed1130, 900, kWed1207, previous, "older").advancing);
}

TEST(Freshness, SaturdayReadingClassifiesIdle) {
    FleetNode n = healthy_node();
    // The Saturday reading has the market closed, and rule 10 makes the node Idle even though the
    // rest of the node is healthy.
    n.freshness = compute_freshness("CME", "CL", kFri2000, 900, kSat1000, {}, n.id);
    classify_node(n, {}, false);
    EXPECT_EQ(n.health, Health::Idle);
}

}  // namespace

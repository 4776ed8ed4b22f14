// The demo platform's fleet as the data layer sees it: the health classes that do not depend on
// the day, a broken chain traced to its root, the strategy's account plane and worker logs by both
// routes.

#include "cli/cmd/mon/account_plane.hpp"
#include "cli/cmd/mon/fetch.hpp"
#include "cli/cmd/mon/worker_log.hpp"
#include "fakes/demo_fleet.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/run_async.hpp"
#include "tradetime/calendar.hpp"
#include "tradetime/market_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qel::cli;
namespace fk = qel::fakes;
namespace asio = boost::asio;
using ::testing::HasSubstr;

namespace {

Session session_of(fk::DemoPlatform& platform) {
    Session s;
    s.token = platform.token();
    s.ws_host = platform.vantrel().host();
    s.rails_host = platform.rails().base_url();
    return s;
}

const FleetNode& by_label(const FleetSnapshot& s, const std::string& label) {
    for (const auto& [id, n] : s.nodes) {
        if (n.label == label) return n;
    }
    throw std::runtime_error("no node labelled " + label);
}

TEST(DemoFleet, EveryKindOfNodeAndABrokenChain) {
    fk::DemoPlatform platform;
    const Session session = session_of(platform);
    std::expected<FleetSnapshot, ExitStatus> fetched = std::unexpected(ExitStatus::Failure);
    fk::run_async([&]() -> asio::awaitable<void> { fetched = co_await fetch_fleet(session, {}, std::nullopt, {}); });
    ASSERT_TRUE(fetched);
    const FleetSnapshot& s = *fetched;
    // Every deployment read: the fleet's nine beside the backtest demo's own.
    EXPECT_THAT(s.status_line, HasSubstr(" · 0 unreadable ("));
    EXPECT_EQ(s.nodes.at("g-quote").layer, 0u);

    const FleetNode& root = by_label(s, "vol_surface");
    EXPECT_EQ(root.health, Health::Aborted);
    EXPECT_THAT(root.reason, HasSubstr("fleet failedRecord: ZeroDivisionError"));
    EXPECT_EQ(by_label(s, "spread_model").health, Health::Aborted);
    EXPECT_EQ(by_label(s, "spread_model").root_cause, root.id);
    EXPECT_EQ(by_label(s, "breadth").health, Health::Aborted);
    EXPECT_EQ(by_label(s, "breadth").reason, "task_status = Aborted(10)");
    EXPECT_EQ(by_label(s, "carry_basis").reason,
              "output stream(s) unreadable (author-scoped) — cannot confirm freshness");
    // Its input series is not on the feed: nothing written, as unreadable as carry_basis's.
    EXPECT_EQ(by_label(s, "fx_overlay").health, Health::Unknown);
    EXPECT_EQ(by_label(s, "fx_overlay").reason, by_label(s, "carry_basis").reason);
    EXPECT_EQ(by_label(s, "mm_strategy").kind, NodeKind::Strategy);
    EXPECT_EQ(by_label(s, "alpha_combo").freshness->code, "GC<00>");

    // Freshness classes depend on the day: the weekday calendar is closed at the weekend.
    const auto status = qel::tradetime::market_status(qel::tradetime::MarketCalendar::round_the_clock("CME"),
                                                      static_cast<std::int64_t>(now_unix_ms()),
                                                      qel::tradetime::TradeDayMode::RollWithGrace);
    ASSERT_TRUE(status);
    if (status->in_session) {
        EXPECT_EQ(by_label(s, "ema_fast").health, Health::Healthy);
        EXPECT_EQ(by_label(s, "ema_slow").health, Health::Lagging);
        EXPECT_EQ(by_label(s, "alpha_combo").health, Health::Lagging);
    } else {
        EXPECT_EQ(by_label(s, "ema_fast").health, Health::Idle);
        EXPECT_EQ(by_label(s, "ema_slow").health, Health::Idle);
    }

    AccountPlane plane;
    std::vector<std::string> log, batch_log;
    fk::run_async([&]() -> asio::awaitable<void> {
        plane = co_await fetch_account_plane(session, fk::DEMO_FLEET_STRATEGY_UUID, {});
        log = co_await fetch_worker_log(session, fk::DEMO_FLEET_FIRST_SESSION + 2, 1, {});
        batch_log = co_await fetch_worker_log(session, fk::DEMO_FLEET_FIRST_SESSION + 4, 1, {});
    });
    EXPECT_EQ(plane.note, "2 order(s); 1 txn(s); 1 signal(s), 2 status(es), 1 position(s)");
    ASSERT_EQ(plane.accounts.size(), 2u);
    EXPECT_EQ(plane.accounts[0].intent.kind, IntentCheck::Kind::Aligned);
    EXPECT_EQ(plane.accounts[1].intent.text, "intent S ≠ L5");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "(worker w1 · stderr · worker route)");
    // alpha_combo's stderr answers only by its host.
    ASSERT_EQ(batch_log.size(), 2u);
    EXPECT_EQ(batch_log[0], "(worker w1 · stderr · host 3 · batch route)");
}

}  // namespace

// The backtest monitor's producers against the in-process fake vantrel and Rails servers. Periods
// are counted in milliseconds here (the producers' `second`), so the tests run quickly.

#include "cli/cmd/backtest_monitor/log_tail.hpp"
#include "cli/cmd/backtest_monitor/monitor_command.hpp"
#include "cli/cmd/backtest_monitor/series_follower.hpp"
#include "cli/cmd/backtest_monitor/state_refresh.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/by_code_request.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/run_async.hpp"
#include "fakes/vantrel_encode.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace qel::cli;
namespace fk = qel::fakes;
using fk::requested_code;
namespace asio = boost::asio;
using qel::protocol::WsFrame;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The three request codes the fake vantrel is scripted on; each scripted reply frame echoes the
// same code back as its command.
constexpr std::uint16_t kProducerByCode = 0x5006;
constexpr std::uint16_t kProducerSubscribe = 0x500D;
constexpr std::uint16_t kProcLog = 0x502C;
// Every producer here gets kMs as its `second`, so an interval of N seconds lasts N milliseconds
// and a period of 5 lasts 5 ms.
constexpr auto kMs = std::chrono::milliseconds(1);

// One schema: ns 1, meta 7, "close" (Double, 2 places) and "volume" (Int64).
fk::Bytes catalogue() {
    // The cells that rows_reply builds follow this schema's field order: close first, then volume.
    return fk::catalog_body({fk::schema(1, 7, "private::Sig", {fk::field("close", 2, 2), fk::field("volume", 7)})});
}

// Builds a by-code reply with one row per given time, all for CME/CL. close is t % 1000 stored as
// a scaled integer, so t = 30 gives 30, which prints as 0.3 with two places. volume is always 7. A
// nonzero status sets the message to "refused", and the rows are still attached.
fk::Bytes rows_reply(std::uint32_t seq, const std::vector<std::uint64_t>& times, std::uint32_t status = 0) {
    std::vector<fk::RowSpec> rows;
    for (auto t : times) {
        rows.push_back(fk::row(t, "CME", "CL", {fk::cell::Double{static_cast<std::int64_t>(t % 1000)}, fk::cell::Int64{7}}));
    }
    // All rows go into one batch for the schema's namespace 1 and meta 7, wrapped in an index
    // payload and compressed as a snappy block.
    const auto payload = fk::snappy_block(fk::index_payload({fk::batch(1, 7, 2, rows)}));
    return fk::query_reply_body({.seq = seq, .status = status, .code = 0, .msg = status ? "refused" : "ok"}, "", {},
                                payload);
}

// Token, vantrel host and Rails host are the only session fields set. Tests that never reach Rails
// keep the default host.
Session session_for(const fk::FakeVantrel& vantrel, std::string rails_host = "http://127.0.0.1:1") {
    Session s;
    s.token = "tok";
    s.ws_host = vantrel.host();
    s.rails_host = std::move(rails_host);
    return s;
}

// Matches the catalogue schema (private namespace, Sig, fields close and volume) on CME/CL.
// Session 51 and worker 1 are the numbers the log-tail notices quote back.
MonitorPlan sample_plan() {
    MonitorPlan plan;
    plan.name = "Sig";
    plan.namespace_name = "private";
    plan.qualified_name = "Sig";
    plan.fields = {"close", "volume"};
    plan.market = "CME";
    plan.code = "CL";
    plan.granularity = 60;
    plan.session_id = 51;
    plan.worker_no = 1;
    return plan;
}

// Turns each event variant into one line that starts with its kind (LOG, SV, NOTICE, PROGRESS,
// TERMINAL, CODE). The tests compare these strings rather than the events themselves.
std::string describe(const MonitorEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MonitorEvent::Log>) return "LOG " + v.line;
            if constexpr (std::is_same_v<T, MonitorEvent::Sv>) return "SV " + v.text;
            if constexpr (std::is_same_v<T, MonitorEvent::Notice>) return "NOTICE " + v.msg;
            if constexpr (std::is_same_v<T, MonitorEvent::Progress>) return "PROGRESS " + v.reached;
            if constexpr (std::is_same_v<T, MonitorEvent::Terminal>) return "TERMINAL " + std::to_string(v.back_test_state);
            if constexpr (std::is_same_v<T, MonitorEvent::CodeResolved>) return "CODE " + v.market + "/" + v.code;
        },
        e.value);
}

// Takes `n` events (failing on a closed queue).
asio::awaitable<std::vector<std::string>> take(MonitorEventReceiver& rx, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto e = co_await rx.recv();
        // An empty optional means the queue closed. The failure is recorded and whatever arrived
        // so far is returned.
        if (!e) {
            ADD_FAILURE() << "queue closed after " << out.size() << " events";
            co_return out;
        }
        out.push_back(describe(*e));
    }
    co_return out;
}

// True once every connection the fake has seen is closed. Paired with wait_until, it shows that a
// producer releases its sockets after it ends.
bool all_closed(const fk::FakeVantrel& vantrel) {
    for (const auto& c : vantrel.connections()) {
        if (c.open) return false;
    }
    return true;
}

TEST(SeriesFollower, ExpandsTheCodeAndPolls) {
    fk::FakeVantrel vantrel;
    vantrel.set_catalog_body(catalogue());
    // Only the continuous code gets rows, and they come out of time order (10, 30, 20). The bare
    // "CL" gets none, and that empty answer is what makes the follower expand the code.
    vantrel.on_request(kProducerByCode, [](const fk::FakeRequest& req) {
        const bool continuous = requested_code(req.frame) == "CL<00>";
        return fk::FakeScript{fk::FakeAction::frame(
            WsFrame{4, req.frame.seq, 0, kProducerByCode, rows_reply(req.frame.seq, continuous ? std::vector<std::uint64_t>{10, 30, 20} : std::vector<std::uint64_t>{})})};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
        SeriesFollowerArgs args(std::move(tx));
        args.session = session_for(vantrel);
        args.plan = sample_plan();
        // force_poll skips the subscription and goes straight to polling by code, as the third
        // notice confirms.
        args.force_poll = true;
        args.interval_secs = 1;
        args.second = kMs;
        qel::runtime::TaskGroup tasks(ex);
        tasks.spawn(follow_series(std::move(args)));
        // Rows are passed on in the order received, not sorted by time. Their close values are t /
        // 100: 10 gives 0.1 and 30 gives 0.3.
        auto events = co_await take(rx, 6);
        EXPECT_EQ(events, (std::vector<std::string>{
                              "NOTICE SV code auto-expanded 'CL' -> 'CL<00>' (futures continuous contract; the bare "
                              "selector produced no bars)",
                              "CODE CME/CL<00>",
                              "NOTICE SV source: --force-poll → by-code poll fallback",
                              "SV 10\tCME\tCL\t0.1\t7",
                              "SV 30\tCME\tCL\t0.3\t7",
                              "SV 20\tCME\tCL\t0.2\t7",
                          }));
        // Later polls send nothing older than the newest sent.
        {
            // Dropping the receiver is the only stop signal this test gives. join then waits up to
            // 10 s, and the group is empty afterwards.
            auto gone = std::move(rx);
        }
        co_await tasks.join(std::chrono::seconds(10));
        EXPECT_EQ(tasks.size(), 0u);
    });
    // The bare code is asked exactly once, first. Every request after that names CL<00>, and there
    // are at least two of them.
    const auto requests = vantrel.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requested_code(requests[0].frame), "CL");
    EXPECT_EQ(requested_code(requests[1].frame), "CL<00>");
    EXPECT_EQ(requested_code(requests[2].frame), "CL<00>");
    EXPECT_TRUE(vantrel.wait_until([&] { return all_closed(vantrel); }));
}

TEST(SeriesFollower, PinnedOrContinuousCodesAreNotProbed) {
    // A code that already carries <00>, or an empty code, skips the bare-code probe, so the first
    // event is the resolved code unchanged.
    for (const char* code : {"CL<00>", ""}) {
        fk::FakeVantrel vantrel;
        vantrel.set_catalog_body(catalogue());
        vantrel.on_request(kProducerByCode, [](const fk::FakeRequest& req) {
            // Every poll returns no rows, which triggers the private-namespace warning checked
            // below.
            return fk::FakeScript{fk::FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProducerByCode, rows_reply(req.frame.seq, {})})};
        });
        fk::run_async([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
            SeriesFollowerArgs args(std::move(tx));
            args.session = session_for(vantrel);
            args.plan = sample_plan();
            args.plan.code = code;
            args.plan.namespace_name = "private";
            args.force_poll = true;
            args.second = kMs;
            qel::runtime::TaskGroup tasks(ex);
            tasks.spawn(follow_series(std::move(args)));
            auto events = co_await take(rx, 3);
            EXPECT_EQ(events[0], std::string("CODE CME/") + code);
            // An empty first poll of a private series warns once.
            EXPECT_THAT(events[2], StartsWith("NOTICE 0 rows on a private:: read is usually an AUTHORIZATION mismatch"));
            // The follower is still polling and the receiver is still held, so the test ends it
            // with stop instead of waiting for it.
            co_await tasks.stop(std::chrono::seconds(10));
        });
    }
}

TEST(SeriesFollower, PrimesTheNewestRowsThenFallsBackWhenTheSubscriptionIsRefused) {
    fk::FakeVantrel vantrel;
    vantrel.set_catalog_body(catalogue());
    std::vector<std::uint64_t> history;
    // 7919 and 7000 share no factor, so i * 7919 % 7000 hits each of 0..6999 exactly once. The
    // times therefore cover 1000..7999 in scrambled order.
    for (std::uint64_t i = 0; i < 7000; ++i) history.push_back(1000 + (i * 7919) % 7000);  // every time once, shuffled
    history.push_back(~std::uint64_t{0});  // no time
    // A zero time is added as well. Neither this row nor the no-time row may appear among the
    // primed rows.
    history.push_back(0);
    vantrel.on_request(kProducerByCode, [history](const fk::FakeRequest& req) {
        return fk::FakeScript{fk::FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProducerByCode, rows_reply(req.frame.seq, history)})};
    });
    // The subscribe reply carries 5 in its header where success carries 0. The follower reports
    // this as an unexpected cmd and falls back to polling.
    vantrel.on_request(kProducerSubscribe, [](const fk::FakeRequest& req) {
        return fk::FakeScript{fk::FakeAction::frame(
            WsFrame{4, req.frame.seq, 0, kProducerSubscribe, fk::reply_header({req.frame.seq, 5, 0, "no"})})};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
        SeriesFollowerArgs args(std::move(tx));
        args.session = session_for(vantrel);
        args.plan = sample_plan();
        args.plan.code = "CL<00>";
        args.second = kMs;
        qel::runtime::TaskGroup tasks(ex);
        tasks.spawn(follow_series(std::move(args)));
        // The expected events are the resolved code, 5000 primed rows, then the priming notice and
        // the fallback notice.
        auto events = co_await take(rx, 1 + 5000 + 2);
        EXPECT_EQ(events[0], "CODE CME/CL<00>");
        std::size_t in_order = 0;
        while (in_order < 5000 && events[1 + in_order].starts_with(fmt::format("SV {}\t", 7999 - in_order))) ++in_order;
        // On a mismatch, the message shows the first row that broke the order.
        EXPECT_EQ(in_order, 5000u) << events[1 + std::min<std::size_t>(in_order, 4999)];
        EXPECT_EQ(events[5001], "NOTICE SV grid primed with 5000 recent sealed bar(s) (history); live bar streams on top");
        EXPECT_EQ(events[5002],
                  "NOTICE SV subscribe unavailable (ws unexpected cmd 0x0005 (expected 0x0000)); falling back to "
                  "by-code poll");
        co_await tasks.stop(std::chrono::seconds(10));
    });
    EXPECT_TRUE(vantrel.wait_until([&] { return all_closed(vantrel); }));
}

TEST(SeriesFollower, CancellingTheFollowerEndsItsBackgroundPoll) {
    fk::FakeVantrel vantrel;
    vantrel.set_catalog_body(catalogue());
    vantrel.on_request(kProducerByCode, [](const fk::FakeRequest& req) {
        return fk::FakeScript{fk::FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProducerByCode, rows_reply(req.frame.seq, {5})})};
    });
    vantrel.on_request(kProducerSubscribe, [](const fk::FakeRequest& req) {
        fk::WireWriter w;
        // A zero status followed by a subscription id accepts the subscription, so the follower
        // runs it alongside a background poll.
        w.raw(fk::reply_header({req.frame.seq, 0, 0, ""})).str("sub-1");
        return fk::FakeScript{fk::FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProducerSubscribe, w.take()})};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
        SeriesFollowerArgs args(std::move(tx));
        args.session = session_for(vantrel);
        args.plan = sample_plan();
        args.plan.code = "CL<00>";
        args.interval_secs = 1000;  // the background poll waits between its cycles
        args.second = kMs;
        qel::runtime::TaskGroup tasks(ex);
        const auto id = tasks.spawn(follow_series(std::move(args)));
        auto events = co_await take(rx, 3);
        EXPECT_EQ(events[2], "NOTICE SV grid primed with 1 recent sealed bar(s) (history); live bar streams on top");
        // The subscription and the background poll are both up.
        while (vantrel.connection_count() < 3 || vantrel.requests().size() < 3) {
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        // Cancelling only the follower's own task id must also end its subscription and its
        // background poll. join returns, the group is empty, and every connection is closed
        // afterwards.
        tasks.cancel(id);
        co_await tasks.join(std::chrono::seconds(10));
        EXPECT_EQ(tasks.size(), 0u);
    });
    EXPECT_TRUE(vantrel.wait_until([&] { return all_closed(vantrel); })) << vantrel.connection_count();
}

TEST(LogTail, StreamDropsTheOverlapOfItsFirstContinuation) {
    fk::FakeVantrel vantrel;
    vantrel.on_request(kProcLog, [](const fk::FakeRequest& req) {
        auto chunk = [&](std::string_view text) {
            return fk::FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcLog, fk::proc_log_reply({req.frame.seq, 0, 0, ""}, text)});
        };
        // Four chunks arrive on one stream. The second repeats the first's last two lines, b and
        // c, then adds new text ending in an unfinished line. The third finishes that line, and
        // the fourth repeats b and c again.
        return fk::FakeScript{chunk("a\nb\nc tm=3000\n"), chunk("b\nc tm=3000\nd\r\npart"), chunk("ial\n"),
                              chunk("b\nc\n")};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
        LogTailArgs args(std::move(tx));
        args.session = session_for(vantrel);
        args.plan = sample_plan();
        args.second = std::chrono::milliseconds(200);  // a first-frame window of 0.6 s: the chunks come at once
        qel::runtime::TaskGroup tasks(ex);
        tasks.spawn(tail_worker_log(std::move(args)));
        // A line with tm=3000 also yields a PROGRESS event: 3000 ms after the epoch renders as
        // 00:00:03 on 1970-01-01. The "d\r\n" line arrives as LOG d, without its carriage return.
        auto events = co_await take(rx, 9);
        // The first continuation repeats b, c; a piece of a line waits for its end; a later
        // continuation is sent whole.
        EXPECT_EQ(events, (std::vector<std::string>{"LOG a", "LOG b", "LOG c tm=3000",
                                                    "PROGRESS 1970-01-01 00:00:03", "NOTICE streaming tail", "LOG d",
                                                    "LOG partial", "LOG b", "LOG c"}));
        co_await tasks.stop(std::chrono::seconds(10));
    });
}

TEST(LogTail, OneShotAgainstAnUnregisteredWorker) {
    fk::FakeVantrel vantrel;
    // Every proc-log reply fails with status 1 and the instance-not-found message.
    vantrel.on_request(kProcLog, [](const fk::FakeRequest& req) {
        return fk::FakeScript{fk::FakeAction::frame(WsFrame{
            4, req.frame.seq, 0, kProcLog,
            fk::proc_log_reply({req.frame.seq, 1, 0, "Can not find instance 51"}, "", false)})};
    });
    // The plan's status picks the wording. Status 1 explains that no worker log has been resolved
    // yet; status 0 gives the generic retrying server error. Both runs end with TERMINAL carrying
    // the plan's back_test_state of 3.
    for (std::int64_t status : {1, 0}) {
        fk::run_async([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
            LogTailArgs args(std::move(tx));
            args.session = session_for(vantrel);
            args.plan = sample_plan();
            args.plan.status = status;
            args.plan.back_test_state = 3;
            // With once set, the tail reads a single 50-line snapshot and ends by itself, so join
            // is enough and the group ends empty.
            args.once = true;
            args.lines = 50;
            args.second = kMs;
            qel::runtime::TaskGroup tasks(ex);
            tasks.spawn(tail_worker_log(std::move(args)));
            auto events = co_await take(rx, 3);
            EXPECT_EQ(events[0], "NOTICE --once: tailing the final 50 lines of the worker log once (not following)");
            if (status == 1) {
                EXPECT_THAT(events[1], StartsWith("NOTICE no worker log resolved yet for session 51 worker 1 (deployed "
                                                  "proc-log \"Can not find instance\": the live calculator"));
            } else {
                EXPECT_EQ(events[1], "NOTICE log tail server error (retrying): status=1 msg=Can not find instance 51");
            }
            EXPECT_EQ(events[2], "TERMINAL 3");
            co_await tasks.join(std::chrono::seconds(10));
            EXPECT_EQ(tasks.size(), 0u);
        });
    }
}

TEST(LogTail, PollingResumesWithItsAnchorAfterAReconnect) {
    fk::FakeVantrel vantrel;
    std::atomic<int> polls{0};
    vantrel.on_request(kProcLog, [&polls](const fk::FakeRequest& req) {
        // Poll 0 answers x, y, x. Poll 1 drops the connection. Every later poll answers y, x, x,
        // which is the same log moved on by one line.
        const int n = polls++;
        static const char* const snapshots[] = {"x\ny\nx\n", "y\nx\nx\n"};
        if (n == 1) return fk::FakeScript{fk::FakeAction::drop()};
        return fk::FakeScript{fk::FakeAction::frame(WsFrame{
            4, req.frame.seq, 0, kProcLog, fk::proc_log_reply({req.frame.seq, 0, 0, ""}, snapshots[n == 0 ? 0 : 1])})};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
        LogTailArgs args(std::move(tx));
        args.session = session_for(vantrel);
        args.plan = sample_plan();
        // no_stream selects the polling tail, and lines = 3 asks each poll for the last three
        // lines.
        args.no_stream = true;
        args.interval_secs = 1;
        args.lines = 3;
        args.second = kMs;
        qel::runtime::TaskGroup tasks(ex);
        tasks.spawn(tail_worker_log(std::move(args)));
        auto events = co_await take(rx, 6);
        EXPECT_EQ(events[0], "NOTICE polling tail (--no-stream)");
        EXPECT_EQ((std::vector<std::string>(events.begin() + 1, events.begin() + 4)),
                  (std::vector<std::string>{"LOG x", "LOG y", "LOG x"}));
        // The dropped poll makes the tail wait interval_secs before reconnecting: 1 unit, which is
        // 1 ms here.
        EXPECT_THAT(events[4], StartsWith("NOTICE log tail reconnecting in 1s (poll failed: "));
        // The new attempt matches its resumed anchor: one new "x", no repeat, no skipped-lines note.
        EXPECT_EQ(events[5], "LOG x");
        co_await tasks.stop(std::chrono::seconds(10));
    });
}

TEST(StateRefresh, OneTerminalAfterTheStateTurns) {
    fk::FakeVantrel vantrel;
    fk::FakeRails rails;
    std::atomic<int> reads{0};
    // Rails reports state 0 for the first ten reads and 2 from the eleventh on. Every read must
    // ask for id 12345 with the key's surrounding spaces trimmed.
    rails.handle("GET", "/api/cmd_ar_query_deployed_backtest", [&reads](const fk::RecordedRequest& req) {
        const int n = reads++;
        EXPECT_EQ(req.query_param("id"), "12345");
        return fk::FakeReply::json(fmt::format(R"({{"status":0,"backtests":[{{"id":12345,"back_test_state":{}}}]}})",
                                               n < 10 ? 0 : 2));
    });
    // The other backtest query always answers status 1.
    rails.handle("GET", "/api/cmd_ar_query_backtest", [](const fk::RecordedRequest&) {
        return fk::FakeReply::json(R"({"status":1})");
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = MonitorEventQueue::make(ex, MONITOR_EVENT_QUEUE_CAPACITY);
        StateRefreshArgs args(std::move(tx));
        args.session = session_for(vantrel, rails.base_url());
        args.backtest_key = " 12345 ";
        args.period_secs = 5;
        args.second = kMs;
        qel::runtime::TaskGroup tasks(ex);
        tasks.spawn(refresh_backtest_state(std::move(args)));
        auto first = co_await rx.recv();
        // The only event is TERMINAL, carrying the state that ended the wait.
        EXPECT_EQ(first ? describe(*first) : "closed", "TERMINAL 2");
        // The task has ended: the queue closes.
        auto after = co_await rx.recv();
        EXPECT_FALSE(after);
    });
    // Exactly eleven reads: the refresh makes no further read after the one that returned state 2.
    EXPECT_EQ(reads.load(), 11);
}

}  // namespace

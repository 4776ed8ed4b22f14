// WsClient's strategy and backtest operations against the fake vantrel service: what each sends,
// what it returns, and the log stream's chunk reader.

#include "client/ws_client.hpp"
#include "client_support.hpp"

#include "fakes/backtest_encode.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/run_async.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
namespace fk = qel::fakes;
namespace p = qel::protocol;
using namespace std::chrono_literals;
using fk::FakeAction;
using fk::FakeRequest;
using fk::FakeScript;
using fk::FakeVantrel;
using qel::client::ClientError;
using qel::client::ClientOptions;
using qel::client::WsClient;
using qel::protocol::Bytes;
using qel::protocol::WsFrame;
using fk::frame;
using qel::client::testing::connected;
using qel::client::testing::error_text;
using qel::client::testing::fast_options;
using qel::client::testing::value;
using qel::test::hex;
using qel::test::to_hex;

namespace {

// A successful reply header: the given seq, status and code 0, and an empty message.
fk::HeaderSpec ok(std::uint32_t seq) { return {.seq = seq, .status = 0, .code = 0, .msg = ""}; }

// The body of the n-th request received, after its seq and token ("tok").
std::string fields_of(const FakeVantrel& fake, std::size_t n) {
    // Skips 11 bytes: the 4-byte seq, the 4-byte length of the token and the 3 bytes of "tok",
    // which is the token every connected() client uses. If the body is shorter than that, the
    // result is an empty hex string and no read goes past its end.
    const auto requests = fake.requests();
    if (n >= requests.size()) return "<no request>";
    const Bytes& b = requests[n].frame.body;
    return to_hex(Bytes(b.begin() + std::min<std::size_t>(b.size(), 11), b.end()));
}

// A log query for session 1007 (000003ef on the wire), worker 1, host 0, log "stdout" and 200
// lines (c8 on the wire). Only forever varies between callers.
p::WsQueryBackTestProcLogRequest log_request(std::uint8_t forever) {
    p::WsQueryBackTestProcLogRequest r;
    r.session_id = 1007;
    r.worker_no = 1;
    r.host_id = 0;
    r.log_name = "stdout";
    r.lines = 200;
    r.forever = forever;
    return r;
}

}  // namespace

TEST(BacktestClient, EachOperationSendsItsRequestAndDecodesItsReply) {
    FakeVantrel fake;
    // One handler per command. Each answers with the request's own seq, so a reply header's seq
    // shows which request it answers.
    fake.on_request(0x5019, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x5019, r.frame.seq,
                                                  fk::strategy_instance_reply(ok(r.frame.seq), {{"u", "s", 7, -1}})))};
    });
    fake.on_request(0x501A, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(
            frame(0x501A, r.frame.seq, fk::strategy_instance_log_reply(ok(r.frame.seq), {{"t", 1, 2, "{}"}})))};
    });
    fake.on_request(0x502B, [](const FakeRequest& r) {
        fk::ProcSpec proc;
        proc.pid = 42;
        proc.cpu = 1.5;
        proc.host = "h";
        return FakeScript{FakeAction::frame(frame(0x502B, r.frame.seq, fk::procs_reply(ok(r.frame.seq), {proc})))};
    });
    fake.on_request(0x502C, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x502C, r.frame.seq, fk::proc_log_reply(ok(r.frame.seq), "a\nb")))};
    });
    fake.on_request(0x5032, [](const FakeRequest& r) {
        fk::NodeSpec node;
        node.id = "n";
        return FakeScript{
            FakeAction::frame(frame(0x5032, r.frame.seq, fk::relation_reply(ok(r.frame.seq), {node}, {{"n", "m"}})))};
    });
    fake.on_request(0x5033, [](const FakeRequest& r) {
        return FakeScript{
            FakeAction::frame(frame(0x5033, r.frame.seq, fk::download_reply({r.frame.seq, 0, 5, "late"}, "x")))};
    });
    fake.on_request(0x5034, [](const FakeRequest& r) {
        fk::CalcInfoSpec info;
        info.working_count = 3;
        fk::FailedCalcSpec failed;
        failed.op_id = 9;
        failed.task_status = 255;
        info.failed_records = {failed};
        return FakeScript{FakeAction::frame(frame(0x5034, r.frame.seq, fk::calculate_info_reply(ok(r.frame.seq), info)))};
    });
    fake.on_request(0x5035, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x5035, r.frame.seq, fk::prof_url_reply(ok(r.frame.seq), "http://p")))};
    });

    fk::run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);

        p::WsQueryStrategyInstanceRequest q;
        q.uuid = "u";
        q.page = 1;
        q.page_size = 100;
        auto instances = value(co_await client.query_strategy_instances(q));
        EXPECT_EQ(instances.header.seq, 1u);
        EXPECT_EQ(instances.instances, (std::vector<p::StrategyInstanceRecord>{{"u", "s", 7, -1}}));
        // The request's fields in order: the uuid as a 4-byte length of 1 and its one byte, then
        // 4-byte fields ending in page 1 and page_size 100 (0x64).
        EXPECT_EQ(fields_of(fake, 0), "00000001" "75" "00000000" "00000000" "00000000" "00000001" "00000064");

        auto log = value(co_await client.query_strategy_instance_log("u"));
        EXPECT_EQ(log.entries, (std::vector<p::StrategyInstanceLogEntry>{{"t", 1, 2, "{}"}}));
        EXPECT_EQ(fields_of(fake, 1), "00000001" "75");

        auto procs = value(co_await client.query_back_test_procs(1007, 3));
        EXPECT_EQ(procs.procs.at(0).pid, 42u);
        EXPECT_EQ(procs.procs.at(0).cpu, 1.5);
        // Session 1007 as four bytes, then the second argument 3 widened to eight bytes.
        EXPECT_EQ(fields_of(fake, 2), "000003ef" "0000000000000003");

        // forever 1 in the request, 0 on the wire.
        auto one_shot = value(co_await client.query_back_test_proc_log(log_request(1)));
        EXPECT_EQ(one_shot.log, "a\nb");
        // Session and worker take four bytes each and the host eight. They are followed by the
        // name with its length 6, the lines as eight bytes, and a final one-byte forever.
        EXPECT_EQ(fields_of(fake, 3), "000003ef" "00000001" "0000000000000000" "00000006" "7374646f7574"
                                      "00000000000000c8" "00");

        // The first id takes eight bytes because 0x100000001 needs more than 32 bits. The next
        // three take four bytes each, and the empty string is only its zero length.
        auto relation = value(co_await client.query_back_test_relation(0x100000001, 0xfffffffe, 7, 0, ""));
        EXPECT_EQ(relation.nodes.size(), 1u);
        EXPECT_EQ(relation.edges, (std::vector<p::RelationEdge>{{"n", "m"}}));
        EXPECT_EQ(fields_of(fake, 4), "0000000100000001" "fffffffe" "00000007" "00000000" "00000000");

        // Status and code are the caller's to judge.
        auto file = value(co_await client.download_back_test_file(1007, 2, "f"));
        EXPECT_EQ(file.header, (p::ReplyHeader{6, 0, 5, "late"}));
        EXPECT_EQ(file.content, "x");
        // Session 1007, the index 2, then "f" with its length 1.
        EXPECT_EQ(fields_of(fake, 5), "000003ef" "00000002" "00000001" "66");

        auto info = value(co_await client.query_calculate_info());
        EXPECT_EQ(info.working_count, 3u);
        EXPECT_EQ(info.failed_records.at(0).task_status, 255);
        // The calculate-info request carries nothing after the seq and the token.
        EXPECT_EQ(fields_of(fake, 6), "");

        auto url = value(co_await client.query_back_test_prof_url(1007, 0));
        EXPECT_EQ(url.prof_url, "http://p");
        EXPECT_EQ(fields_of(fake, 7), "000003ef" "00000000");
        // The eight operations used seqs 1 to 8, and the counter holds the last seq used.
        EXPECT_EQ(client.seq(), 8u);

        const auto requests = fake.requests();
        const std::uint16_t cmds[] = {0x5019, 0x501A, 0x502B, 0x502C, 0x5032, 0x5033, 0x5034, 0x5035};
        // Each request's command matches its operation. Its seq appears both in the frame header
        // and as the first four body bytes.
        for (std::size_t i = 0; i < requests.size() && i < std::size(cmds); ++i) {
            EXPECT_EQ(requests[i].frame.cmd, cmds[i]);
            EXPECT_EQ(requests[i].frame.seq, i + 1);
            EXPECT_EQ(to_hex(Bytes(requests[i].frame.body.begin(), requests[i].frame.body.begin() + 4)),
                      fmt::format("{:08x}", i + 1));
        }
    });
}

TEST(BacktestClient, BodiesThatDoNotDecodeNameTheirFamily) {
    FakeVantrel fake;
    // The header and two stray bytes.
    const Bytes stray = hex("00000001 00000000 00000000 00000000 0000");
    fake.on_request(0x502B, FakeScript{FakeAction::frame(frame(0x502B, 1, stray))});
    fake.on_request(0x501A, FakeScript{FakeAction::frame(frame(0x501A, 2, stray))});
    // The 0x5019 handler answers with a frame of command 0x5006, so the strategy-instance wait
    // sees a command it did not ask for.
    fake.on_request(0x5019, FakeScript{FakeAction::frame(frame(0x5006, 3, stray))});
    fk::run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        // Each family's decoder runs out two bytes short. The error is prefixed with the family's
        // name: backtest for procs, strategy_instance for the log.
        auto procs = co_await client.query_back_test_procs(1, 0);
        EXPECT_EQ(error_text(procs), "backtest: codec: unexpected end of input: needed 2 more bytes");
        auto log = co_await client.query_strategy_instance_log("u");
        EXPECT_EQ(error_text(log), "strategy_instance: codec: unexpected end of input: needed 2 more bytes");
        // A frame of another command is dropped and fails the wait.
        p::WsQueryStrategyInstanceRequest any;
        auto other = co_await client.query_strategy_instances(any);
        EXPECT_EQ(error_text(other), "ws unexpected cmd 0x5006 (expected 0x5019)");
    });
}

TEST(BacktestClient, LogStreamChunksPushesStraysAndTheTimeLimit) {
    FakeVantrel fake;
    fake.on_request(0x502C, [](const FakeRequest& r) {
        // A push before the snapshot is set aside by the opening wait, as any reply wait does.
        return FakeScript{FakeAction::frame(frame(0x5022, 0, hex("00"))),
                          FakeAction::frame(frame(0x502C, r.frame.seq, fk::proc_log_reply(ok(r.frame.seq), "a\n")))};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        // Opening the stream returns the first snapshot. The push sent before that snapshot stays
        // in the backlog.
        auto first = value(co_await client.open_back_test_proc_log_stream(log_request(0)));
        EXPECT_EQ(first.log, "a\n");
        EXPECT_EQ(fields_of(fake, 0).substr(fields_of(fake, 0).size() - 2), "01");  // forever forced to 1
        EXPECT_EQ(client.push_backlog().size(), 1u);

        // Nothing yet: the limit passes and nothing is consumed.
        auto idle = value(co_await client.next_back_test_proc_log_chunk(30ms));
        EXPECT_FALSE(idle.has_value());

        // Three frames at once: a 0x5022 push, a good chunk, and a chunk whose header has a
        // nonzero status and code. All of them carry seq 1, the stream's seq.
        fake.push({FakeAction::frame(frame(0x5022, 0, hex("01"))),
                   FakeAction::frame(frame(0x502C, 1, fk::proc_log_reply(ok(1), "b\n"))),
                   FakeAction::frame(frame(0x502C, 1, fk::proc_log_reply({1, 2, 3, "gone"}, "")))});
        auto second = value(co_await client.next_back_test_proc_log_chunk(5s));
        EXPECT_EQ(second.value().log, "b\n");
        // A refused chunk is returned for the caller to judge.
        auto third = value(co_await client.next_back_test_proc_log_chunk(5s));
        EXPECT_EQ(third.value().header, (p::ReplyHeader{1, 2, 3, "gone"}));
        // The 0x5022 push was dropped by the chunk reader, not set aside.
        EXPECT_EQ(client.push_backlog().size(), 1u);

        // A frame of another command interrupts the reader once. The chunk behind it is still read
        // by the next call.
        fake.push({FakeAction::frame(frame(0x5006, 1, hex("00"))),
                   FakeAction::frame(frame(0x502C, 1, fk::proc_log_reply(ok(1), "c\n")))});
        auto stray = co_await client.next_back_test_proc_log_chunk(5s);
        EXPECT_EQ(error_text(stray), "ws unexpected cmd 0x5006 (expected 0x502c)");
        // The stray was dropped alone; the stream goes on.
        auto fourth = value(co_await client.next_back_test_proc_log_chunk(5s));
        EXPECT_EQ(fourth.value().log, "c\n");

        // A two-byte chunk body is too short for a reply header, so it fails with the backtest
        // codec error.
        fake.push({FakeAction::frame(frame(0x502C, 1, hex("0000")))});
        auto broken = co_await client.next_back_test_proc_log_chunk(5s);
        EXPECT_EQ(error_text(broken), "backtest: codec: unexpected end of input: needed 2 more bytes");

        // Once the peer closes, the reader returns a ws transport error. Only the error's prefix
        // is checked.
        fake.push({FakeAction::close()});
        auto closed = co_await client.next_back_test_proc_log_chunk(5s);
        EXPECT_TRUE(error_text(closed).starts_with("ws: ")) << error_text(closed);
    });
}

// The empty snapshot opens the stream, and the real chunk comes 150 ms later. Up to 200 tries of 5
// ms give about a second of waiting, so got ends as "late\n" only if every early try ends empty
// without consuming the chunk.
TEST(BacktestClient, ATimeLimitThatPassesLosesNoChunk) {
    FakeVantrel fake;
    fake.on_request(0x502C, [](const FakeRequest& r) {
        return FakeScript{FakeAction::frame(frame(0x502C, r.frame.seq, fk::proc_log_reply(ok(r.frame.seq), ""))),
                          FakeAction::pause(150ms),
                          FakeAction::frame(frame(0x502C, r.frame.seq, fk::proc_log_reply(ok(r.frame.seq), "late\n")))};
    });
    fk::run_async([&]() -> asio::awaitable<void> {
        auto client = co_await connected(fake);
        // forever is 1 here, and the open call forces it to 1 anyway.
        value(co_await client.open_back_test_proc_log_stream(log_request(1)));
        // Waits shorter than the pause give up without consuming anything; the chunk still arrives.
        std::string got;
        for (int i = 0; i < 200 && got.empty(); ++i) {
            auto chunk = value(co_await client.next_back_test_proc_log_chunk(5ms));
            if (chunk) got = chunk->log;
        }
        EXPECT_EQ(got, "late\n");
    });
}

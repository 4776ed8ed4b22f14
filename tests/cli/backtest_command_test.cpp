// `backtest log|relation|info|prof-url|download` run in process against the fake vantrel.

#include "cli_sandbox.hpp"
#include "e2e/backtest_fixture.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::protocol::WsFrame;
using qel::test::to_hex;

namespace backtest_cmd {

namespace {

using namespace qel::e2e::backtest_cases;

// Through BacktestFixtureOf, box runs the CLI words and fake plays the server; each test sets
// replies with answer and reads requests back through last_fields and fake.requests().
struct BacktestFixture : BacktestFixtureOf<CliSandbox> {};

}  // namespace

// Log prints the log text once and exits, so even with --forever 1 only one request is sent.
TEST_F(BacktestFixture, LogIsOneShotWhateverForeverSays) {
    answer(0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, "a\nb"); });
    auto r = box.run(with(kLog, {"--forever", "1", "--lines", "5"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\nb\n");  // a line end added
    EXPECT_EQ(last_fields(), "000003ef" "00000001" "0000000000000002" "0000000a7374646f75742e6c6f67"
                             "0000000000000005" "00");
    EXPECT_EQ(fake.requests().size(), 1u);

    // byte_count 3 counts the bytes of "a\nb", and lines holds the text without the line end that
    // the text output adds.
    auto json = box.run(with(kLog, {"--json"}));
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"session_id":1007,"worker_no":1,"log_name":"stdout.log","byte_count":3,"lines":"a\nb"}})"
                        "\n");

    answer(0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, "", false); });
    auto empty = box.run(kLog);
    EXPECT_EQ(empty.status, 0);
    // An empty log still prints one line end, and its JSON shows byte_count 0.
    EXPECT_EQ(empty.out, "\n");
    auto empty_json = box.run(with(kLog, {"--json"}));
    EXPECT_EQ(empty_json.out, R"({"status":"ok","exit_code":0,"data":{"session_id":1007,"worker_no":1,"log_name":"stdout.log","byte_count":0,"lines":""}})"
                              "\n");
}

// Log and download write the received bytes unchanged, invalid UTF-8 included; only the JSON
// output replaces them.
TEST_F(BacktestFixture, LogAndDownloadBytesAsReceived) {
    // Five bytes: x, 0xff (never valid UTF-8), y, a line feed, and 0xc3, a lead byte with nothing
    // after it.
    const std::string bytes = "x\xff" "y\n\xc3";
    answer(0x502C, [&](const HeaderSpec& h) { return proc_log_reply(h, bytes); });
    answer(0x5033, [&](const HeaderSpec& h) { return download_reply(h, bytes); });
    EXPECT_EQ(box.run(kLog).out, bytes + "\n");
    EXPECT_EQ(box.run(kDownload).out, bytes);  // no line end added
    // In JSON, bytes that are not UTF-8 become U+FFFD; byte_count counts the bytes received.
    auto json = box.run(with(kDownload, {"--json"}));
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"session_id":1007,"worker_no":1,"log_name":"stdout.log","byte_count":5,"log_content":"x)"
                        "\xef\xbf\xbd"
                        R"(y\n)"
                        "\xef\xbf\xbd"
                        R"("}})"
                        "\n");
    // Download's request ends after the length-prefixed log name, with no line count or final byte
    // as log's request has.
    EXPECT_EQ(last_fields(), "000003ef" "00000001" "0000000a7374646f75742e6c6f67");
}

TEST_F(BacktestFixture, RelationWritesTheSessionIdAsEightBytes) {
    answer(0x5032, [](const HeaderSpec& h) { return relation_reply(h, {}, {}); });
    // 4294967297 is 2^32 + 1, so the session id appears in the request as 00000001 00000001, and
    // --ns -2 becomes fffffffe as a 32-bit two's-complement value.
    auto r = box.run({"backtest", "relation", "--session-id", "4294967297", "--ns", "-2", "--meta-id", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With no nodes or edges, only the two header lines print, each with a count of 0 and its
    // column names.
    EXPECT_EQ(r.out, "# nodes (0): id\tns\tmeta_id\tname\tbacktest_id\tstrategy_uuid\n# edges (0): from\tto\n");
    // Revision 0 and an empty name when not given.
    EXPECT_EQ(last_fields(), "0000000100000001" "fffffffe" "00000005" "00000000" "00000000");

    // One node with every field set and one edge whose to end, b, is not among the nodes.
    answer(0x5032, [](const HeaderSpec& h) {
        NodeSpec a;
        a.id = "a";
        a.ns = -1;
        a.meta_id = 2;
        a.revision = 3;
        a.category = 4;
        a.name = "A";
        a.backtest_id = 1007;
        a.backtest_state = 1;
        a.status = 5;
        a.task_status = 6;
        a.strategy_uuid = "s";
        return relation_reply(h, {a}, {{"a", "b"}});
    });
    auto text = box.run({"backtest", "relation", "--session-id", "1", "--ns", "1", "--meta-id", "1", "--revision", "9",
                         "--name", "n"});
    // The text output shows only the six columns named in the header, with ns -1 printed signed.
    EXPECT_EQ(text.out, "# nodes (1): id\tns\tmeta_id\tname\tbacktest_id\tstrategy_uuid\na\t-1\t2\tA\t1007\ts\n"
                        "# edges (1): from\tto\na\tb\n");
    // Session 1 goes as eight bytes, ns, meta-id and revision 9 as four bytes each, then the name
    // n as a four-byte length of 1 followed by its byte.
    EXPECT_EQ(last_fields(), "0000000000000001" "00000001" "00000001" "00000009" "000000016e");
    auto json = box.run({"backtest", "relation", "--session-id", "4294967297", "--ns", "1", "--meta-id", "1", "--json"});
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"session_id":4294967297,"node_count":1,"edge_count":1,)"
                        R"("nodes":[{"id":"a","ns":-1,"meta_id":2,"revision":3,"category":4,"name":"A","backtest_id":1007,)"
                        R"("backtest_state":1,"status":5,"task_status":6,"strategy_uuid":"s"}],"edges":[{"from":"a","to":"b"}]}})"
                        "\n");
}

// Info prints nine counters as text, plus the failed records as a tab-separated table when there
// are any.
TEST_F(BacktestFixture, InfoCountersAndFailedRecords) {
    // The bare reply prints every counter as 0 and prints no failed_records table.
    answer(0x5034, [](const HeaderSpec& h) { return calculate_info_reply(h, {}, false); });
    auto bare = box.run({"backtest", "info"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out,
              "timestamp:               0\n"
              "boot_start_time:         0\n"
              "boot_end_time:           0\n"
              "total_deploy_count:      0\n"
              "total_finished_count:    0\n"
              "working_count:           0\n"
              "deploying_count:         0\n"
              "pending_count:           0\n"
              "failed_count:            0\n");
    // The info request carries no fields.
    EXPECT_EQ(last_fields(), "");

    answer(0x5034, [](const HeaderSpec& h) {
        CalcInfoSpec info;
        info.timestamp = 1709287200000;
        info.failed_count = 7;
        FailedCalcSpec f;
        f.op_id = 88;
        f.op_type = 2;
        f.ns = -3;
        // Negative ns and session_id values print signed in the failed-record row.
        f.session_id = -1;
        f.name = "N";
        f.task_status = 200;
        f.error_message = "boom";
        info.failed_records = {f};
        return calculate_info_reply(h, info);
    });
    auto text = box.run({"backtest", "info"});
    // The timestamp prints as the raw millisecond number, with no date formatting.
    EXPECT_TRUE(text.out.starts_with("timestamp:               1709287200000\n")) << text.out;
    EXPECT_TRUE(text.out.ends_with("failed_count:            7\n"
                                   "# failed_records (1): op_id\top_type\tns\tsession_id\tname\ttask_status\terror_message\n"
                                   "88\t2\t-3\t-1\tN\t200\tboom\n"))
        << text.out;
    // JSON lists every failed-record field, with 0 for those the reply left unset, such as
    // begin_time and category.
    auto json = box.run({"backtest", "info", "--json"});
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"timestamp":1709287200000,"boot_start_time":0,"boot_end_time":0,)"
                        R"("total_deploy_count":0,"total_finished_count":0,"working_count":0,"deploying_count":0,)"
                        R"("pending_count":0,"failed_count":7,"failed_records":[{"op_id":88,"op_type":2,"begin_time":0,)"
                        R"("end_time":0,"ns":-3,"session_id":-1,"category":0,"meta_id":0,"revision":0,"name":"N",)"
                        R"("related_to_strategy":0,"task_status":200,"error_message":"boom"}]}})"
                        "\n");
}

// prof-url prints the URL, or only a line end when the URL is empty.
TEST_F(BacktestFixture, ProfUrl) {
    answer(0x5035, [](const HeaderSpec& h) { return prof_url_reply(h, "", false); });
    const std::vector<std::string> words = {"backtest", "prof-url", "--session-id", "1007", "--worker-no", "3"};
    auto empty = box.run(words);
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "\n");
    // Session 1007 and worker 3 each go as four bytes.
    EXPECT_EQ(last_fields(), "000003ef" "00000003");
    EXPECT_EQ(box.run(with(words, {"--json"})).out,
              R"({"status":"ok","exit_code":0,"data":{"session_id":1007,"worker_no":3,"prof_url":""}})"
              "\n");
    answer(0x5035, [](const HeaderSpec& h) { return prof_url_reply(h, "http://h:6060/pprof"); });
    EXPECT_EQ(box.run(words).out, "http://h:6060/pprof\n");
}

// All five subcommands report server errors and undecodable bodies the same way; a stray reply, a
// missing session and an unreachable server are each checked on one command.
TEST_F(BacktestFixture, ServerErrorsAndClientFailures) {
    struct Case {
        std::vector<std::string> words;
        std::uint16_t cmd;
        const char* label;
    };
    const Case cases[] = {
        {kLog, 0x502C, "backtest log"},
        {kDownload, 0x5033, "backtest download"},
        {{"backtest", "relation", "--session-id", "1", "--ns", "1", "--meta-id", "1"}, 0x5032, "backtest relation"},
        {{"backtest", "info"}, 0x5034, "backtest info"},
        {{"backtest", "prof-url", "--session-id", "1", "--worker-no", "1"}, 0x5035, "backtest prof-url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Status 0 with a non-zero code is a server error; no details object.
        answer(c.cmd, [](const HeaderSpec& h) { return reply_header(h); }, 0, 17, "no such worker");
        // Exit 1, nothing on stdout, and the message on stderr, prefixed with qel-cli and the
        // subcommand's label.
        auto text = box.run(c.words);
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, fmt::format("qel-cli {}: server error: status=0 code=17 msg=no such worker\n", c.label));
        // With --json the error goes to stdout as an error object with the same message and
        // exit_code 1.
        auto json = box.run(with(c.words, {"--json"}));
        EXPECT_EQ(json.out, R"({"status":"error","exit_code":1,"error":{"message":"server error: status=0 code=17 msg=no such worker","details":null}})"
                            "\n");

        // A body that does not decode.
        answer(c.cmd, [](const HeaderSpec& h) {
            // A valid reply header followed by a single zero byte, which is too short for any of
            // these bodies.
            Bytes b = reply_header(h);
            b.push_back(0);
            return b;
        });
        auto broken = box.run(c.words);
        EXPECT_EQ(broken.status, 1);
        // The info decoder reports 7 more bytes needed, and the others report 3.
        EXPECT_EQ(broken.err,
                  fmt::format("qel-cli {}: query failed: backtest: codec: unexpected end of input: needed ", c.label) +
                      (c.cmd == 0x5034 ? "7" : "3") + " more bytes\n");
    }

    // Another command where the reply belongs.
    fake.on_request(0x5035, [](const FakeRequest& req) {
        // The fake answers a prof-url request with a frame that has the right sequence number but
        // command 0x5006.
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x5006, reply_header({req.frame.seq, 0, 0, ""})})};
    });
    auto stray = box.run({"backtest", "prof-url", "--session-id", "1", "--worker-no", "1"});
    EXPECT_EQ(stray.status, 1);
    // The client rejects the frame by its command code and names both codes in the error.
    EXPECT_EQ(stray.err, "qel-cli backtest prof-url: query failed: ws unexpected cmd 0x5006 (expected 0x5035)\n");

    // No session was written in this sandbox, which ends with exit 2 rather than the exit 1 of a
    // failed query.
    CliSandbox nobody;
    EXPECT_EQ(nobody.run({"backtest", "info"}).status, 2);
    CliSandbox unreachable;
    // A session pointing at port 1 on the loopback address, where the connection is expected to
    // fail.
    unreachable.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":"http://127.0.0.1:1","ws_host":"127.0.0.1:1","minted_at_unix_seconds":1,"insecure":false})");
    auto down = unreachable.run({"backtest", "info"});
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("qel-cli backtest info: ws connect+handshake failed: ")) << down.err;
}

}  // namespace backtest_cmd

// `strategy list|get|log` run in process against the fake vantrel service.

#include "cli_sandbox.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel::fakes;
using qel::cli::test::CliSandbox;
using qel::cli::test::session_for;
using qel::protocol::WsFrame;
using qel::test::to_hex;

namespace strategy_cmd {

namespace {

// Runs the strategy list, get and log commands inside a sandboxed CLI against the fake service.
// Each test checks stdout, stderr, the exit status and the exact request fields sent. Before each
// test the fixture writes a session for the fake's host. instances and log_entries install a reply
// handler for one command code, and last_fields reads back the most recent request so a test can
// compare its encoded filters as hex. In the cases shown, exit 0 marks success, 1 a server or
// query failure, 2 a missing session and 3 a refused argument.
struct StrategyFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override { box.write_session(session_for(fake.host())); }

    // Captures the list and header by value so the handler can answer later requests. Calling it
    // again installs new data for 0x5019, which GetNeedsExactlyOneMatch relies on between its
    // runs.
    void instances(std::vector<InstanceSpec> list, HeaderSpec header = {}) {
        fake.on_request(0x5019, [=](const FakeRequest& req) {
            HeaderSpec h = header;
            // Only seq comes from the request. Status, code and message come from the test's
            // header, so a nonzero code turns the reply into a server error.
            h.seq = req.frame.seq;
            return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x5019, strategy_instance_reply(h, list)})};
        });
    }

    void log_entries(std::vector<InstanceLogSpec> entries, bool tail = true) {
        fake.on_request(0x501A, [=](const FakeRequest& req) {
            // HeaderSpec fields run seq, status, code, message, as the error texts below show;
            // these log replies carry no error.
            HeaderSpec h{req.frame.seq, 0, 0, ""};
            return FakeScript{
                FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x501A, strategy_instance_log_reply(h, entries, tail)})};
        });
    }

    // The request's fields after seq and token ("tok").
    std::string last_fields() const {
        auto requests = fake.requests();
        // Gives a marker text so a comparison still fails readably when nothing was sent.
        if (requests.empty()) return "<none>";
        const auto& b = requests.back().frame.body;
        // Offset 11 skips the 4-byte seq and the token, which is a 4-byte length plus the 3 bytes
        // of "tok".
        return to_hex(qel::protocol::Bytes(b.begin() + 11, b.end()));
    }
};

}  // namespace

TEST_F(StrategyFixture, ListSendsItsDefaultsAndPrintsSigned) {
    // Negative backtest ids and statuses must print signed in both text and JSON.
    instances({{"u-1", "s-1", 1007, -1}, {"u-2", "s-1", -5, 2}});
    auto r = box.run({"strategy", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# uuid\tstrategy_uuid\tbacktest_id\tstatus\nu-1\ts-1\t1007\t-1\nu-2\ts-1\t-5\t2\n");
    EXPECT_EQ(r.err, "");
    // Empty uuids, backtest_id 0, status 0, page 1, page_size 100.
    EXPECT_EQ(last_fields(), "00000000" "00000000" "00000000" "00000000" "00000001" "00000064");

    // A page size of -1 is passed through as given, so the request ends in ffffffff. The uuid
    // filter fills the second field as a length-prefixed string.
    auto json = box.run({"strategy", "list", "--page-size", "-1", "--strategy-uuid", "s-1", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"instance_count":2,"instances":[)"
                        R"({"uuid":"u-1","strategy_uuid":"s-1","backtest_id":1007,"status":-1},)"
                        R"({"uuid":"u-2","strategy_uuid":"s-1","backtest_id":-5,"status":2}]}})"
                        "\n");
    EXPECT_EQ(last_fields(), "00000000" "00000003732d31" "00000000" "00000000" "00000001" "ffffffff");
}

TEST_F(StrategyFixture, ListServerErrorCarriesDetails) {
    // An empty instance list with error code 7 must still fail, because the header's code decides
    // the outcome, not the rows.
    instances({}, HeaderSpec{0, 0, 7, "denied"});
    auto text = box.run({"strategy", "list"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "qel-cli strategy list: server error: status=0 code=7 msg=denied\n");
    auto json = box.run({"strategy", "list", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, R"({"status":"error","exit_code":1,"error":{"message":"server error: status=0 code=7 msg=denied",)"
                        R"("details":{"status":0,"error_code":7,"error_msg":"denied"}}})"
                        "\n");

    // A long message is cut at 1 KiB in the message and in the details.
    instances({}, HeaderSpec{0, 0, 7, "\x1b]0;t\x07" + std::string(5000, 'd')});
    auto cut = box.run({"strategy", "list", "--json"});
    EXPECT_EQ(cut.status, 1);
    // The 6-byte prefix plus 5000 characters makes 5006 bytes. The first 1024 are kept, so 1018
    // 'd's follow the prefix, then an ellipsis and the original length.
    const std::string msg = "\x1b]0;t\x07" + std::string(1024 - 6, 'd') + "\u2026 (5006 bytes)";
    // Parsing before comparing keeps the check independent of how the control bytes are escaped in
    // the JSON text.
    const auto envelope = nlohmann::json::parse(cut.out);
    EXPECT_EQ(envelope["error"]["message"], "server error: status=0 code=7 msg=" + msg);
    EXPECT_EQ(envelope["error"]["details"]["error_msg"], msg);
}

TEST_F(StrategyFixture, GetNeedsExactlyOneMatch) {
    instances({{"U", "s", 1, 1}});
    auto one = box.run({"strategy", "get", "U", "--json"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, R"({"status":"ok","exit_code":0,"data":{"instance_count":1,"instances":[)"
                       R"({"uuid":"U","strategy_uuid":"s","backtest_id":1,"status":1}]}})"
                       "\n");
    // The uuid, no other filter, page 1 of 1000 whatever list's defaults are.
    EXPECT_EQ(last_fields(), "0000000155" "00000000" "00000000" "00000000" "00000001" "000003e8");

    // Both zero matches and two matches exit 1, each with its own message and with details naming
    // the uuid; the two-match case also gives the count.
    instances({});
    auto none = box.run({"strategy", "get", "U"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "qel-cli strategy get: no strategy instance found for uuid 'U'\n");
    auto none_json = box.run({"strategy", "get", "U", "--json"});
    EXPECT_EQ(none_json.out, R"({"status":"error","exit_code":1,"error":{"message":"no strategy instance found for uuid 'U'","details":{"uuid":"U"}}})"
                             "\n");

    instances({{"U", "a", 1, 1}, {"U", "b", 2, 1}});
    auto two = box.run({"strategy", "get", "U", "--json"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.out, R"({"status":"error","exit_code":1,"error":{"message":"expected exactly 1 strategy instance for uuid 'U', got 2","details":{"uuid":"U","count":2}}})"
                       "\n");

    // A server error of get carries no details.
    instances({}, HeaderSpec{0, 2, 0, "x"});
    // list's server error reports status, code and message in details, but get's leaves details
    // null.
    auto refused = box.run({"strategy", "get", "U", "--json"});
    EXPECT_EQ(refused.out, R"({"status":"error","exit_code":1,"error":{"message":"server error: status=2 code=0 msg=x","details":null}})"
                           "\n");

    // An empty uuid is refused before any session is read.
    CliSandbox nobody;
    // Exit 3 marks the argument error; this sandbox has no session at all.
    auto empty = nobody.run({"strategy", "get", ""});
    EXPECT_EQ(empty.status, 3);
    EXPECT_EQ(empty.err, "qel-cli strategy get: UUID positional argument is required\n");
}

TEST_F(StrategyFixture, LogShowsArchiveLengthsAndTextInJson) {
    const std::string archive(1024, 'a');
    // InstanceLogSpec holds created_at, operation, operator_id and archive. Text output shows only
    // the archive's byte count, 1024 and 0 here, while JSON carries the full text.
    log_entries({{"2024-03-01 10:00:00", 2, -1, archive}, {"t2", 5, 7, ""}});
    auto text = box.run({"strategy", "log", "U"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "# created_at\toperation\toperator_id\tarchive_bytes\n2024-03-01 10:00:00\t2\t-1\t1024\nt2\t5\t7\t0\n");
    // The log request carries only the uuid: a length of 1 and its single byte.
    EXPECT_EQ(last_fields(), "0000000155");

    auto json = box.run({"strategy", "log", "U", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // ordered_json keeps key order, so the dump check below also fixes the field order.
    auto env = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(env["data"]["uuid"], "U");
    EXPECT_EQ(env["data"]["entry_count"], 2);
    EXPECT_EQ(env["data"]["entries"][0]["archive"], archive);
    EXPECT_EQ(env["data"]["entries"][0].dump(), R"({"created_at":"2024-03-01 10:00:00","operation":2,"operator_id":-1,"archive":")" + archive + "\"}");

    // Even with no entries, text output prints its header line and JSON an empty array.
    log_entries({}, false);
    auto bare = box.run({"strategy", "log", "U"});
    EXPECT_EQ(bare.out, "# created_at\toperation\toperator_id\tarchive_bytes\n");
    auto bare_json = box.run({"strategy", "log", "U", "--json"});
    EXPECT_EQ(bare_json.out, R"({"status":"ok","exit_code":0,"data":{"uuid":"U","entry_count":0,"entries":[]}})"
                             "\n");
}

TEST_F(StrategyFixture, UndecodableReplyIsAQueryFailure) {
    // An archive that is not UTF-8.
    fake.on_request(0x501A, [](const FakeRequest& req) {
        // Built by hand: the header, entry count 1, created_at "t", zero for operation and
        // operator id, then the archive.
        WireWriter w;
        w.raw(reply_header({req.frame.seq, 0, 0, ""})).u32(1).str("t").u32(0).u32(0).str("\xff");
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x501A, w.take()})};
    });
    auto r = box.run({"strategy", "log", "U"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A decode failure exits 1 like a server error, prints nothing on stdout and names the codec
    // error.
    EXPECT_EQ(r.err, "qel-cli strategy log: query failed: strategy_instance: codec: invalid utf-8 in string field\n");

    CliSandbox nobody;
    auto none = nobody.run({"strategy", "list", "--json"});
    // Without a session the command exits 2, and JSON reports null details.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, R"({"status":"error","exit_code":2,"error":{"message":"no session — run `qel-cli login` first","details":null}})"
                        "\n");
}

}  // namespace strategy_cmd

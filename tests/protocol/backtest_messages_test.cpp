/*
 * Checks the wire format of back-test and strategy messages. A request is encoded into a WsFrame
 * whose body begins with the sequence number and a length-prefixed token, followed by the fields
 * in big-endian order. Each string is written as a four-byte length and then its bytes. A reply
 * starts with a header of sequence, status, code and message. decode returns either the reply or
 * an error whose message and kind are checked, and decode_frame also checks the frame's command.
 */
#include "protocol/backtest_messages.hpp"

#include "fakes/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::protocol {
namespace {

using qel::test::hex;
using qel::test::to_hex;

// Comparing hex renderings makes a failure print both byte runs in readable form.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(to_hex(actual), to_hex(expected))

// seq 9, status 0, code 0, msg "ok".
const std::string kHeader = "00000009 00000000 00000000 00000002 6f6b";
// Every reply body here starts with that header; the "00000002" in it is the message length.
Bytes body(const std::string& tail) { return hex(kHeader + tail); }

// ---- requests ----------------------------------------------------------------------------

TEST(BacktestRequests, BodiesFollowTheirFieldTables) {
    struct Row {
        const char* name;
        WsFrame frame;
        std::uint16_t cmd;
        const char* body;  // after seq 3 and token "t" (00000003 00000001 74)
    };
    WsQueryStrategyInstanceRequest instances;
    instances.uuid = "u";
    instances.backtest_id = 7;
    // -1 cast to u32 has all bits set and travels as ffffffff.
    instances.strategy_status = static_cast<std::uint32_t>(-1);
    instances.page = 1;
    instances.page_size = static_cast<std::uint32_t>(-1);  // --page-size -1 travels as all bits set
    WsQueryStrategyInstanceLogRequest log;
    log.uuid = "abc";
    WsQueryBackTestProcsRequest procs;
    // Distinct byte values show the order on the wire: procs writes a 4-byte session followed by
    // an 8-byte cols.
    procs.session_id = 0x01020304;
    procs.cols = 0x0A0B0C0D0E0F1011;
    WsQueryBackTestRelationRequest relation;
    relation.session_id = 0x0000000100000002;  // 64-bit here, above 32 bits
    relation.ns = static_cast<std::uint32_t>(-2);  // --ns -2
    relation.meta_id = 7;
    WsDownloadBackTestFileRequest download;
    download.session_id = 1007;
    download.worker_no = 1;
    download.log_name = "stdout.log";
    WsQueryBackTestProfUrlRequest prof;
    prof.session_id = 1007;
    prof.worker_no = 2;
    // Unset fields encode as zero or as an empty string, which is only a 00000000 length. The
    // download session takes 4 bytes where relation's takes 8, and 0000000a is the length 10 of
    // "stdout.log".
    const Row rows[] = {
        {"strategy instances", encode_request(instances, 3, "t"), 0x5019,
         "00000001 75"   // uuid "u"
         "00000000"      // strategy_uuid ""
         "00000007"      // backtest_id
         "ffffffff"      // strategy_status -1
         "00000001"      // page
         "ffffffff"},    // page_size -1
        {"instance log", encode_request(log, 3, "t"), 0x501A, "00000003 616263"},
        {"procs", encode_request(procs, 3, "t"), 0x502B, "01020304 0a0b0c0d0e0f1011"},
        {"relation", encode_request(relation, 3, "t"), 0x5032,
         "00000001 00000002"  // session_id: 8 bytes
         "fffffffe"           // ns -2
         "00000007"           // meta_id
         "00000000"           // revision 0: the server picks
         "00000000"},         // name ""
        {"download", encode_request(download, 3, "t"), 0x5033,
         "000003ef"  // session_id: 4 bytes
         "00000001 0000000a 7374646f75742e6c6f67"},
        {"calculate info", encode_request(WsQueryCalculateInfoRequest(), 3, "t"), 0x5034, ""},
        {"prof url", encode_request(prof, 3, "t"), 0x5035, "000003ef 00000002"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.frame.cmd, row.cmd);
        EXPECT_EQ(row.frame.seq, 3u);
        EXPECT_EQ(row.frame.tag, 4);
        EXPECT_EQ(row.frame.flags, 0);
        // Every body starts with seq 3 and the token "t", written as length 1 and then byte 74.
        EXPECT_BYTES(row.frame.body, hex(std::string("00000003 00000001 74") + row.body));
    }
}

// Unlike the table above, this request carries its own seq and an empty token. host_id and lines
// take eight bytes each, and forever takes one.
TEST(BacktestRequests, ProcLogBodyEndsWithTheForeverByte) {
    WsQueryBackTestProcLogRequest req;
    req.seq = 5;
    req.session_id = 16;
    req.worker_no = 2;
    req.host_id = 1;
    req.log_name = "stdout";
    req.lines = 100;
    req.forever = 1;
    const WsFrame f = req.encode(5);
    EXPECT_EQ(f.cmd, 0x502C);
    EXPECT_EQ(f.seq, 5u);
    EXPECT_EQ(f.tag, 4);
    EXPECT_EQ(f.flags, 0);
    EXPECT_BYTES(f.body, hex("00000005"                  // seq
                             "00000000"                  // token ""
                             "00000010"                  // session_id
                             "00000002"                  // worker_no
                             "00000000 00000001"         // host_id
                             "00000006 7374646f7574"     // log_name
                             "00000000 00000064"         // lines 100
                             "01"));                     // forever
}

// ---- replies -----------------------------------------------------------------------------

TEST(BacktestReplies, AllEmptyWhenTheBodyEndsWithTheHeader) {
    // With nothing after the header, every reply decodes with empty lists and texts rather than
    // failing.
    const Bytes header_only = body("");
    const ReplyHeader h{9, 0, 0, "ok"};
    EXPECT_EQ(WsQueryStrategyInstanceReply::decode(header_only).value(), (WsQueryStrategyInstanceReply{h, {}}));
    EXPECT_EQ(WsQueryStrategyInstanceLogReply::decode(header_only).value(), (WsQueryStrategyInstanceLogReply{h, {}}));
    EXPECT_EQ(WsQueryBackTestProcsReply::decode(header_only).value(), (WsQueryBackTestProcsReply{h, {}}));
    EXPECT_EQ(WsQueryBackTestProcLogReply::decode(header_only).value(), (WsQueryBackTestProcLogReply{h, ""}));
    EXPECT_EQ(WsQueryBackTestRelationReply::decode(header_only).value(), (WsQueryBackTestRelationReply{h, {}, {}}));
    EXPECT_EQ(WsDownloadBackTestFileReply::decode(header_only).value(), (WsDownloadBackTestFileReply{h, ""}));
    EXPECT_EQ(WsQueryBackTestProfUrlReply::decode(header_only).value(), (WsQueryBackTestProfUrlReply{h, ""}));
    // The calculate-info reply holds counters, so its expected value is a default one with only
    // the header set.
    WsQueryCalculateInfoReply zero;
    zero.header = h;
    EXPECT_EQ(WsQueryCalculateInfoReply::decode(header_only).value(), zero);
}

TEST(BacktestReplies, ProcsListShortTailsAndTruncations) {
    struct Row {
        const char* name;
        const char* tail;
        const char* error;  // empty: decodes to an empty list
    };
    // The count needs 4 bytes, so 2 stray bytes leave it 2 short. A count of ffffffff does not
    // fail by itself; the first record's 8-byte pid is what finds no bytes. In the last row the
    // pid takes 8 bytes and cmd claims 5, but only 2 follow, leaving 3.
    const Row rows[] = {
        {"a count of zero", "00000000", ""},
        {"two stray bytes", "0000", "unexpected end of input: needed 2 more bytes"},
        {"a count beyond its body", "ffffffff", "unexpected end of input: needed 8 more bytes"},
        {"a record cut in its cmd", "00000001 0000000000000001 00000005 6162", "unexpected end of input: needed 3 more bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = WsQueryBackTestProcsReply::decode(body(row.tail));
        if (*row.error == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_TRUE(r->procs.empty());
        } else {
            ASSERT_FALSE(r.has_value());
            // Only the start of the message is fixed, so it may go on with more text.
            EXPECT_TRUE(r.error().message().starts_with(row.error)) << r.error().message();
        }
    }
}

TEST(BacktestReplies, ProcRecordInWireOrder) {
    // Eight-byte fields are shown as two 4-byte groups. Floats are IEEE 754 doubles, so
    // 3ff8000000000000 is 1.5 and c000000000000000 is -2.
    auto r = WsQueryBackTestProcsReply::decode(body("00000001"
                                                    "00000000 0000a1b2"    // pid
                                                    "00000003 72756e"      // cmd "run"
                                                    "3ff8000000000000"     // cpu 1.5
                                                    "00000000 00000008"    // threads
                                                    "00000000 40000000"    // mem
                                                    "4004000000000000"     // memp 2.5
                                                    "c000000000000000"     // time -2
                                                    "3fe0000000000000"     // io_read_rate 0.5
                                                    "0000000000000000"     // io_write_rate 0
                                                    "00000000 00000009"    // host_id
                                                    "00000001 68"          // host "h"
                                                    "00000004 612e7079"    // source_code "a.py"
                                                    "00000000 00000001"    // work_no
                                                    "00000000"             // profile ""
                                                    "dead"));              // ignored
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->procs.size(), 1u);
    // The fields are in the order they came off the wire, and bytes after the last record are not
    // an error.
    const BackTestProcRecord expected{0xa1b2, "run", 1.5, 8, 0x40000000, 2.5, -2.0, 0.5, 0.0, 9, "h", "a.py", 1, ""};
    EXPECT_EQ(r->procs[0], expected);
}

TEST(BacktestReplies, LogAndFileBytesAreKeptAsReceived) {
    // Not UTF-8, and a NUL: bytes fields are not checked.
    auto log = WsQueryBackTestProcLogReply::decode(body("00000004 ff00fe0a"));
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->log, std::string("\xff\x00\xfe\n", 4));
    // The length 2 takes c3 28, and the trailing ffff is ignored.
    auto file = WsDownloadBackTestFileReply::decode(body("00000002 c328 ffff"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->content, "\xc3\x28");
    // A text field must be UTF-8.
    auto url = WsQueryBackTestProfUrlReply::decode(body("00000002 c328"));
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), "invalid utf-8 in string field");
    // The length 0x10 asks for 16 bytes, but only one follows.
    auto cut = WsDownloadBackTestFileReply::decode(body("00000010 41"));
    ASSERT_FALSE(cut.has_value());
}

TEST(BacktestReplies, ProcLogFrameOfAnotherCommandIsUnexpected) {
    const WsFrame other{4, 1, 0, 0x5006, body("00000001 41")};
    auto r = WsQueryBackTestProcLogReply::decode_frame(other);
    ASSERT_FALSE(r.has_value());
    // The error names both the command the decoder wanted and the one it got.
    EXPECT_EQ(r.error().kind(), MessageError::Kind::UnexpectedCmd);
    EXPECT_EQ(r.error().expected_cmd(), 0x502C);
    EXPECT_EQ(r.error().got_cmd(), 0x5006);
    auto chunk = WsQueryBackTestProcLogReply::decode_frame(WsFrame{4, 1, 0, 0x502C, body("00000001 41")});
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->log, "A");
    // Two bytes cannot hold the header, so this fails in the codec and not on the command.
    auto bad = WsQueryBackTestProcLogReply::decode_frame(WsFrame{4, 1, 0, 0x502C, hex("0000")});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), MessageError::Kind::Codec);
}

TEST(StrategyReplies, InstancesAndLogEntries) {
    // Each instance is two strings followed by two signed 32-bit values: ffffffff reads as -1 and
    // 80000000 as INT32_MIN.
    auto instances = WsQueryStrategyInstanceReply::decode(body("00000002"
                                                               "00000001 61 00000001 62 00000007 ffffffff"
                                                               "00000000 00000000 80000000 00000000"));
    ASSERT_TRUE(instances.has_value()) << instances.error().message();
    ASSERT_EQ(instances->instances.size(), 2u);
    EXPECT_EQ(instances->instances[0], (StrategyInstanceRecord{"a", "b", 7, -1}));
    EXPECT_EQ(instances->instances[1], (StrategyInstanceRecord{"", "", INT32_MIN, 0}));

    // A log entry is a string, two signed 32-bit values and a string; "{}{" is kept as sent, not
    // parsed.
    auto log = WsQueryStrategyInstanceLogReply::decode(body("00000001 00000002 3130 00000005 fffffffe 00000003 7b7d7b"));
    ASSERT_TRUE(log.has_value()) << log.error().message();
    ASSERT_EQ(log->entries.size(), 1u);
    EXPECT_EQ(log->entries[0], (StrategyInstanceLogEntry{"10", 5, -2, "{}{"}));

    // A uuid that is not UTF-8 fails the whole reply.
    auto bad = WsQueryStrategyInstanceReply::decode(body("00000001 00000001 ff 00000000 00000000 00000000"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid utf-8 in string field");
    // Second record cut short: nothing is kept.
    auto cut = WsQueryStrategyInstanceLogReply::decode(body("00000002 00000000 00000001 00000002 00000000 00000000"));
    ASSERT_FALSE(cut.has_value());
}

TEST(BacktestReplies, RelationNodesThenEdges) {
    // ns is signed, so fffffffe reads as -2, while revision is unsigned and stays ffffffff.
    auto r = WsQueryBackTestRelationReply::decode(body("00000001"
                                                       "00000002 6e31"   // id "n1"
                                                       "fffffffe"        // ns -2
                                                       "00000064"        // meta_id 100
                                                       "ffffffff"        // revision: u32
                                                       "00000003"        // category
                                                       "00000001 78"     // name "x"
                                                       "000003ef"        // backtest_id 1007
                                                       "00000002"        // backtest_state
                                                       "00000001"        // status
                                                       "00000004"        // task_status
                                                       "00000001 73"     // strategy_uuid "s"
                                                       "00000001 00000002 6e31 00000002 6e32"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->nodes.size(), 1u);
    EXPECT_EQ(r->nodes[0], (RelationNode{"n1", -2, 100, 0xffffffffu, 3, "x", 1007, 2, 1, 4, "s"}));
    // The edges follow the nodes, as their own count and then pairs of strings.
    ASSERT_EQ(r->edges.size(), 1u);
    EXPECT_EQ(r->edges[0], (RelationEdge{"n1", "n2"}));

    // Nodes without the edge count: the edge list is required once anything follows the header.
    EXPECT_FALSE(WsQueryBackTestRelationReply::decode(body("00000000")).has_value());
    EXPECT_TRUE(WsQueryBackTestRelationReply::decode(body("00000000 00000000")).has_value());
}

TEST(BacktestReplies, CalculateInfoWithAFailedRecordOf65Bytes) {
    // The counters are three 8-byte times followed by six 4-byte counters.
    const std::string counters =
        "00000000 00000001 00000000 00000002 00000000 00000003"  // timestamp, boot start, boot end
        "00000004 00000005 00000006 00000007 00000008 00000063";  // six u32 counters, failed_count 99
    const std::string record =
        "00000000 0000000a"  // op_id
        "00000002"           // op_type
        "00000000 00000014"  // begin_time
        "00000000 0000001e"  // end_time
        "ffffffff"           // ns -1
        "ffffffff fffffffd"  // session_id -3
        "00000004"           // category
        "00000005"           // meta_id
        "00000006"           // revision
        "00000000"           // name ""
        "00000001"           // related_to_strategy
        "07"                 // task_status: one byte
        "00000000";          // error_message ""
    // 8+4+8+8+4+8+4+4+4+4+4+1+4 adds up to 65 bytes, and task_status is the only one-byte field.
    ASSERT_EQ(hex(record).size(), 65u);

    auto r = WsQueryCalculateInfoReply::decode(body(counters + "00000001" + record));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->timestamp, 1u);
    EXPECT_EQ(r->boot_end_time, 3u);
    EXPECT_EQ(r->total_deploy_count, 4u);
    EXPECT_EQ(r->pending_count, 8u);
    EXPECT_EQ(r->failed_count, 99u);  // the server's counter, not the number of records
    ASSERT_EQ(r->failed_records.size(), 1u);
    const FailedCalcRecord expected{10, 2, 20, 30, -1, -3, 4, 5, 6, "", 1, 7, ""};
    EXPECT_EQ(r->failed_records[0], expected);

    // One byte short of the record: fails, keeping nothing.
    const Bytes short_body = body(counters + "00000001" + record.substr(0, record.size() - 2));
    auto cut = WsQueryCalculateInfoReply::decode(short_body);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "unexpected end of input: needed 1 more bytes");
}

}  // namespace
}  // namespace qel::protocol

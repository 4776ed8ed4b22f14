/*
 * Pins the byte layout of the protocol messages. encode_request takes a request record plus the
 * seq and token to send, and builds a WsFrame with tag 4, flags 0, the request's command code and
 * a body that opens with that seq and token. Integers are big-endian, strings and blobs carry a
 * 4-byte length, and lists a 4-byte count. The reply decoders read a ReplyHeader of seq, status,
 * code and message, then an optional tail, and report truncation or bad UTF-8 as codec errors with
 * fixed text. match_reply and match_seeds_reply sort incoming frames into the reply, frames set
 * aside, and unexpected ones.
 */
#include "protocol/messages.hpp"

#include "fakes/hex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace qel::protocol {
namespace {

using qel::test::hex;
using qel::test::to_hex;

// Compare as hex so a mismatch shows where the bytes part.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(to_hex(actual), to_hex(expected))

// ---- requests ----------------------------------------------------------------------------

TEST(QueryByCodeRequest, BodyFollowsTheFieldTable) {
    WsQueryByCodeRequest req;
    req.namespace_name = "global";
    req.qualified_name = "SampleQuote";
    req.market = "SSE";
    req.code = "600000";
    // Time tags go out as 8 bytes: 0x18c × 2^32 + 0xd6eb6400 = 396 × 4294967296 + 3605750784 =
    // 1704412800000.
    req.from_time_tag = 1704412800000;
    req.to_time_tag = 1704499200000;
    // Granularity takes 4 bytes: 86400 = 0x15180.
    req.granularity = 86400;
    // A string list is a count word, then each string with its own length word: 2, then 5 "close",
    // then 6 "volume".
    req.fields = {"close", "volume"};
    // The seq and token passed here open the body, not the record's own fields; the record's
    // fields follow in the order of the table below.
    const WsFrame f = encode_request(req, 1, "tk");

    EXPECT_EQ(f.tag, 4);
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.seq, 1u);
    EXPECT_EQ(f.cmd, 0x5006);
    EXPECT_BYTES(f.body, hex("00000001"                                 // seq 1
                             "00000002 746b"                            // token "tk"
                             "00000006 676c6f62616c"                    // namespace "global"
                             "0000000b 53616d706c6551756f7465"          // qualified_name "SampleQuote"
                             "ffffffff"                                 // revision -1: no pin
                             "00000003 535345"                          // market "SSE"
                             "00000006 363030303030"                    // code "600000"
                             "0000018c d6eb6400"                        // from 1704412800000
                             "0000018c dc11c000"                        // to 1704499200000
                             "00015180"                                 // granularity 86400
                             "00000002 00000005 636c6f7365 00000006 766f6c756d65"));  // fields
}

TEST(QueryByCodeRequest, PinnedRevisionEmptyStringsAndNoFields) {
    WsQueryByCodeRequest req;
    // Only revision is set, so every other string is just its zero length word and each time tag
    // is eight zero bytes, while the revision word moves from ffffffff to 7.
    req.revision = 7;
    // A seq with four distinct bytes shows it is written most significant byte first.
    const WsFrame f = encode_request(req, 0x01020304, "");
    EXPECT_EQ(f.seq, 0x01020304u);
    EXPECT_BYTES(f.body, hex("01020304"    // seq
                             "00000000"    // token ""
                             "00000000"    // namespace ""
                             "00000000"    // qualified_name ""
                             "00000007"    // revision 7
                             "00000000"    // market ""
                             "00000000"    // code ""
                             "00000000 00000000"  // from 0
                             "00000000 00000000"  // to 0
                             "00000000"    // granularity 0: realtime ticks
                             "00000000"));  // fields: none, the server's default set
}

TEST(QueryByCodeRequest, EncodeRequestOverwritesSeqAndTokenOfTheRecord) {
    WsQueryByCodeRequest req;
    // The record's own seq and token are not what gets sent; the arguments to encode_request
    // replace both.
    req.seq = 99;
    req.token = "stale";
    const WsFrame f = encode_request(req, 2, "t");
    EXPECT_EQ(f.seq, 2u);
    // The first 9 bytes are seq 2 (4 bytes), token length 1 (4 bytes), then "t".
    EXPECT_BYTES(Bytes(f.body.begin(), f.body.begin() + 9), hex("00000002 00000001 74"));
}

TEST(QueryByTimeRangeRequest, MarketsAndCodesAreStringLists) {
    WsQueryByTimeRangeRequest req;
    req.namespace_name = "global";
    req.qualified_name = "SampleQuote";
    // Markets and codes are lists here, where the by-code request has one market and one code
    // string; each list is a count followed by length-prefixed strings.
    req.markets = {"SSE", "SZSE"};
    req.codes = {"000001"};
    req.from_time_tag = 1700000000000;
    req.to_time_tag = 1700003600000;
    req.granularity = 60;
    const WsFrame f = encode_request(req, 3, "tk");
    EXPECT_EQ(f.cmd, 0x5031);
    EXPECT_EQ(f.seq, 3u);
    EXPECT_BYTES(f.body, hex("00000003"                                   // seq
                             "00000002 746b"                              // token
                             "00000006 676c6f62616c"                      // namespace
                             "0000000b 53616d706c6551756f7465"            // qualified_name
                             "ffffffff"                                   // revision -1
                             "00000002 00000003 535345 00000004 535a5345"  // markets [SSE, SZSE]
                             "00000001 00000006 303030303031"             // codes [000001]
                             "0000018b cfe56800"                          // from 1700000000000
                             "0000018b d01c5680"                          // to 1700003600000
                             "0000003c"                                   // granularity 60
                             "00000000"));                                // fields: none
}

TEST(QueryOrdersRequest, FetchTypeBeforeTheUuidsCategoryAfter) {
    WsQueryOrdersRequest req;
    // fetch_type and category each go out as a single byte, not a 4-byte word: Transaction is 01
    // and Basket is 03 in the body below.
    req.fetch_type = OrderFetchType::Transaction;
    req.account_uuid = "acct-1";
    req.secondary_uuid = "sub-9";
    req.category = AccountCategory::Basket;
    req.from_time_tag = 1700000000000;
    req.to_time_tag = 1700003600000;
    req.fields = {"bid"};
    const WsFrame f = encode_request(req, 1, "tk");
    EXPECT_EQ(f.cmd, 0x501C);
    EXPECT_BYTES(f.body, hex("00000001"                 // seq
                             "00000002 746b"            // token
                             "01"                       // fetch_type: transactions
                             "00000006 616363742d31"    // account_uuid "acct-1"
                             "00000005 7375622d39"      // secondary_uuid "sub-9"
                             "03"                       // category: basket
                             "0000018b cfe56800"        // from
                             "0000018b d01c5680"        // to
                             "00000001 00000003 626964"));  // fields [bid]
}

TEST(QueryOrdersRequest, DefaultsAreOrdersOfAStrategyWithNoFilters) {
    // Both enums default to their 00 value, so a default-constructed record already asks for
    // orders of a strategy.
    const WsFrame f = encode_request(WsQueryOrdersRequest{}, 5, "tk");
    EXPECT_BYTES(f.body, hex("00000005 00000002 746b"  // seq, token
                             "00"                      // fetch_type: orders
                             "00000000 00000000"       // both uuids empty
                             "00"                      // category: strategy
                             "00000000 00000000 00000000 00000000"  // from 0, to 0
                             "00000000"));             // fields: none
}

TEST(SubscribeRequest, SingleSeriesBodyEndsWithTheFixedTail) {
    // single wraps one series into the list-shaped body: the market, code, granularity, qualified
    // name and field list each become a one-element list. Its first argument is the record's
    // token, which the body does not use.
    const auto req = WsSubscribeRequest::single("", "global::SampleQuote", "SSE", "600000", 0, {"bid", "ask"});
    // "global::SampleQuote" is 19 bytes, hence its length word 0x13. The five words after the
    // field lists are the same fixed values in both subscribe tests here.
    const WsFrame f = encode_request(req, 4, "tk");
    EXPECT_EQ(f.cmd, 0x500D);
    EXPECT_EQ(f.seq, 4u);
    EXPECT_BYTES(f.body, hex("00000004"                                          // seq
                             "00000002 746b"                                     // token (the client's)
                             "00000000"                                          // reserved_text ""
                             "00000001 00000003 535345"                          // markets [SSE]
                             "00000001 00000006 363030303030"                    // codes [600000]
                             "00000001 00000000"                                 // granularities [0]
                             "00000001 00000013 676c6f62616c3a3a53616d706c6551756f7465"  // [global::SampleQuote]
                             "00000001 00000002 00000003 626964 00000003 61736b"  // field_lists [[bid, ask]]
                             "00000000"                                          // reserved_u32_a 0
                             "00000001"                                          // reserved_u32_b 1
                             "00000000"                                          // reserved_list: empty
                             "00000000"                                          // reserved_bytes: empty
                             "00000000"));                                       // reserved_tail 0
}

TEST(SubscribeRequest, EmptyFieldListIsOneEmptyList) {
    // With no fields the body still carries one field list, empty (count 1, length 0), rather than
    // a count of zero, matching the one-element lists of the other columns.
    const auto req = WsSubscribeRequest::single("given", "g::Q", "M", "C", 60, {});
    // single stores the token it is given in the record, yet the body below carries the argument
    // "tk" instead.
    EXPECT_EQ(req.token, "given");
    const WsFrame f = encode_request(req, 1, "tk");
    EXPECT_BYTES(f.body, hex("00000001 00000002 746b"           // seq, token
                             "00000000"                         // reserved_text
                             "00000001 00000001 4d"             // markets [M]
                             "00000001 00000001 43"             // codes [C]
                             "00000001 0000003c"                // granularities [60]
                             "00000001 00000004 673a3a51"       // qualified_names [g::Q]
                             "00000001 00000000"                // field_lists [[]]
                             "00000000 00000001 00000000 00000000 00000000"));  // fixed tail
}

TEST(UnsubscribeRequest, WholeFrameBytes) {
    WsUnsubscribeRequest req;
    req.subscription_id = "sub-42";
    // encode_frame's total_len word counts tag (1), seq (4), flags (1) and cmd (2) plus the body,
    // but not the magic or itself: 8 + 20 = 28 = 0x1c.
    const WsFrame f = encode_request(req, 2, "tk");
    // 16 bytes of envelope and header, then a body of 4 + 6 + 10 = 20 bytes.
    EXPECT_BYTES(encode_frame(f), hex("75f4c465"                 // magic
                                      "0000001c"                 // total_len 8 + 20
                                      "04"                       // tag
                                      "00000002"                 // seq
                                      "00"                       // flags
                                      "500f"                     // cmd
                                      "00000002"                 // body: seq
                                      "00000002 746b"            // token
                                      "00000006 7375622d3432"));  // subscription_id "sub-42"
}

TEST(UniverseRequests, BodiesFollowTheirTables) {
    // Each row pairs a frame with the command code and full body it must have; the body's first
    // word also serves as the expected frame seq.
    struct Row {
        const char* name;
        WsFrame frame;
        std::uint16_t cmd;
        Bytes body;
    };
    WsQueryUniverseSeedsRequest seeds;
    seeds.revision = 12;
    seeds.namespace_name = "global";
    seeds.qualified_name = "Trade";
    seeds.market = "SSE";
    // trade_day is one plain integer word: 20240105 = 0x0134d6e9.
    seeds.trade_day = 20240105;
    WsQueryUniverseMetaRequest pinned;
    // Four distinct bytes in the revision show its byte order in the body.
    pinned.revision = 0x0a0b0c0d;
    const Row rows[] = {
        {"rev", encode_request(WsQueryUniverseRevRequest{}, 1, "tk"), 0x5003,
         hex("00000001 00000002 746b")},  // seq, token and nothing else
        {"meta current", encode_request(WsQueryUniverseMetaRequest{}, 2, "tk"), 0x5004,
         hex("00000002 00000002 746b"
             "00000000")},  // revision 0: the server's current
        {"meta pinned", encode_request(pinned, 3, "tk"), 0x5004,
         hex("00000003 00000002 746b"
             "0a0b0c0d")},
        {"seeds", encode_request(seeds, 4, "tk"), 0x5005,
         hex("00000004 00000002 746b"
             "0000000c"                   // revision 12
             "00000006 676c6f62616c"      // namespace "global"
             "00000005 5472616465"        // qualified_name "Trade"
             "00000003 535345"            // market "SSE"
             "0134d6e9")},                // trade_day 20240105
        {"seeds defaults", encode_request(WsQueryUniverseSeedsRequest{}, 5, ""), 0x5005,
         hex("00000005 00000000"          // seq, empty token
             "00000000 00000000 00000000 00000000"  // revision 0, three empty strings
             "00000000")},                // trade_day 0
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.frame.cmd, r.cmd);
        EXPECT_EQ(r.frame.tag, 4);
        EXPECT_EQ(r.frame.flags, 0);
        // The frame's seq must equal the body's first big-endian word, which ties the header seq
        // to the seq written in the body.
        EXPECT_EQ(r.frame.seq, load_be32(r.body.data()));
        EXPECT_BYTES(r.frame.body, r.body);
    }
}

// ---- replies -----------------------------------------------------------------------------

// seq 9, status 0, code 0, msg "ok": 4 + 4 + 4 + 4 + 2 = 18 bytes.
const std::string_view kHeaderOk = "00000009 00000000 00000000 00000002 6f6b";

// The decoded form of kHeaderOk, compared against the header each decoder returns.
ReplyHeader header_ok() { return ReplyHeader{9, 0, 0, "ok"}; }

TEST(SubscribeReply, IdWhenFourOrMoreBytesFollowTheHeader) {
    // After the 18 header bytes come length 6 and then "sub-42".
    auto r = WsSubscribeReply::decode(hex(std::string(kHeaderOk) + "00000006 7375622d3432"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->header, header_ok());
    EXPECT_EQ(r->subscription_id, "sub-42");
}

TEST(SubscribeReply, FailedHeaderIsReturnedNotJudged) {
    // A nonzero status and code still decode. The header comes back for the caller to act on, and
    // the id stays empty because nothing follows.
    auto r = WsSubscribeReply::decode(hex("00000001 00000002 00000003 00000004 6e6f7065"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header, (ReplyHeader{1, 2, 3, "nope"}));
    EXPECT_EQ(r->subscription_id, "");
}

TEST(SubscribeReply, ShortTailsAndTruncations) {
    struct Row {
        const char* name;
        std::string tail;            // bytes after the ok header
        std::string id_or_message;   // the id, or the error message when failing
        bool ok;
    };
    // Fewer than 4 bytes after the header mean no id, and decoding succeeds; once a length word is
    // there, its bytes must be present and valid UTF-8. "id cut short" declares 6 bytes and has 2,
    // so 4 more are needed. c3 28 is a lead byte followed by a byte that is not a continuation.
    const Row rows[] = {
        {"header only", "", "", true},
        {"one stray byte", "ff", "", true},
        {"three stray bytes", "ffffff", "", true},
        {"empty id", "00000000", "", true},
        {"bytes after the id ignored", "00000001 41 dead", "A", true},
        {"id cut short", "00000006 7375", "codec: unexpected end of input: needed 4 more bytes", false},
        {"id not utf-8", "00000002 c328", "codec: invalid utf-8 in string field", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = WsSubscribeReply::decode(hex(std::string(kHeaderOk) + row.tail));
        ASSERT_EQ(r.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(r->subscription_id, row.id_or_message);
        } else {
            EXPECT_EQ(r.error().message(), row.id_or_message);
        }
    }
}

TEST(ReplyDecoders, TruncatedHeaderIsACodecError) {
    struct Row {
        const char* body;
        const char* message;
    };
    // The same four bodies must fail with the same text in all four decoders. "000000" is 3 bytes
    // of the 4-byte seq, so 1 more is needed. The last row declares a 5-byte message but has only
    // "ok", leaving 3.
    const Row rows[] = {
        {"", "codec: unexpected end of input: needed 4 more bytes"},
        {"000000", "codec: unexpected end of input: needed 1 more bytes"},
        {"00000009 00000000 00000000", "codec: unexpected end of input: needed 4 more bytes"},  // msg length missing
        {"00000009 00000000 00000000 00000005 6f6b", "codec: unexpected end of input: needed 3 more bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        const Bytes body = hex(row.body);
        EXPECT_EQ(WsSubscribeReply::decode(body).error().message(), row.message);
        EXPECT_EQ(WsQueryUniverseRevReply::decode(body).error().message(), row.message);
        EXPECT_EQ(WsQueryUniverseMetaReply::decode(body).error().message(), row.message);
        EXPECT_EQ(WsQueryUniverseSeedsReply::decode(body).error().message(), row.message);
    }
}

TEST(UniverseRevReply, EntriesInOrder) {
    // A count, then for each entry a length-prefixed namespace and a length-prefixed blob; bytes
    // past the last entry are left unread.
    auto r = WsQueryUniverseRevReply::decode(hex(std::string(kHeaderOk) +
                                                 "00000002"                           // count 2
                                                 "00000006 676c6f62616c 00000003 010203"  // global, blob 01 02 03
                                                 "00000001 78 00000000"                // "x", empty blob
                                                 "ffff"));                            // ignored
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->header, header_ok());
    ASSERT_EQ(r->entries.size(), 2u);
    EXPECT_EQ(r->entries[0], (UniverseRevEntry{"global", {1, 2, 3}}));
    EXPECT_EQ(r->entries[1], (UniverseRevEntry{"x", {}}));
}

TEST(UniverseRevReply, ShortTailsAndTruncations) {
    struct Row {
        const char* name;
        std::string tail;
        std::size_t entries;  // when it decodes
        const char* message;  // when it fails
    };
    // Under 4 bytes after the header mean no count and zero entries. In "count 2, one entry" the
    // first entry ("x", blob ff) decodes and the second fails on its missing length word. "blob
    // cut short" declares 0x0a = 10 bytes and has 4, so 6 more are needed.
    const Row rows[] = {
        {"header only", "", 0, nullptr},
        {"three stray bytes", "000001", 0, nullptr},
        {"count 0", "00000000", 0, nullptr},
        {"count 2, one entry", "00000002 00000001 78 00000001 ff",
         0, "codec: unexpected end of input: needed 4 more bytes"},
        {"blob cut short", "00000001 00000001 78 0000000a 01020304",
         0, "codec: unexpected end of input: needed 6 more bytes"},
        {"namespace not utf-8", "00000001 00000001 ff 00000000", 0, "codec: invalid utf-8 in string field"},
        // A count far beyond the body must fail on the missing bytes, not allocate for the count.
        {"absurd count", "ffffffff 00000001 78 00000000", 0, "codec: unexpected end of input: needed 4 more bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = WsQueryUniverseRevReply::decode(hex(std::string(kHeaderOk) + row.tail));
        if (row.message == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->entries.size(), row.entries);
        } else {
            ASSERT_FALSE(r.has_value());
            // Failures are checked for kind Codec as well as for their text.
            EXPECT_EQ(r.error().kind(), MessageError::Kind::Codec);
            EXPECT_EQ(r.error().message(), row.message);
        }
    }
}

TEST(UniverseMetaReply, EverythingAfterTheHeaderUnparsed) {
    // Whatever follows the header is kept in raw_payload as it came, even bytes that look like a
    // length and a cut-short value, and none of these fails.
    for (const char* tail : {"", "01", "00000004 abcdef", "ffffffffffffffff"}) {
        SCOPED_TRACE(tail);
        auto r = WsQueryUniverseMetaReply::decode(hex(std::string(kHeaderOk) + tail));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->header, header_ok());
        EXPECT_BYTES(r->raw_payload, hex(tail));
    }
}

TEST(UniverseSeedsReply, NamespaceAndBlobWhenPresent) {
    struct Row {
        const char* name;
        std::string tail;
        const char* ns;       // when it decodes
        const char* blob;
        const char* message;  // when it fails
    };
    // A namespace, then a blob. Under 4 bytes after the header give both empty, but once a
    // namespace is read the blob's length word must follow. "namespace cut short" declares 9 bytes
    // and has 2, so 7 more are needed.
    const Row rows[] = {
        {"full", "00000006 676c6f62616c 00000004 0a0b0c0d", "global", "0a0b0c0d", nullptr},
        {"trailing bytes ignored", "00000000 00000001 ee 99", "", "ee", nullptr},
        {"header only", "", "", "", nullptr},
        {"three stray bytes", "000000", "", "", nullptr},
        {"namespace without blob", "00000001 78", nullptr, nullptr,
         "codec: unexpected end of input: needed 4 more bytes"},
        {"blob cut short", "00000001 78 00000004 0a0b", nullptr, nullptr,
         "codec: unexpected end of input: needed 2 more bytes"},
        {"namespace cut short", "00000009 676c", nullptr, nullptr,
         "codec: unexpected end of input: needed 7 more bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = WsQueryUniverseSeedsReply::decode(hex(std::string(kHeaderOk) + row.tail));
        if (row.message == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->header, header_ok());
            EXPECT_EQ(r->namespace_name, row.ns);
            EXPECT_BYTES(r->raw_blob, hex(row.blob));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), row.message);
        }
    }
}

// ---- reply matching ----------------------------------------------------------------------

TEST(MatchReply, ByCommandCodeAlone) {
    struct Row {
        std::uint16_t expected, cmd;
        FrameMatch match;
    };
    // Only an exact match with the expected code is the reply. Other codes are either set aside,
    // like the pushes 0x5022 and 0x500E, or unexpected. Neighbours such as 0x5020 and 0x5029 are
    // unexpected, so classification goes by exact code, not by range. The reply code of another
    // request, 0x5006 while awaiting 0x500D, is unexpected too.
    const Row rows[] = {
        {0x5006, 0x5006, FrameMatch::Reply},
        {0x5006, 0x5022, FrameMatch::SetAside},
        {0x5006, 0x5005, FrameMatch::SetAside},
        {0x5006, 0x500E, FrameMatch::SetAside},
        {0x5006, 0x5021, FrameMatch::SetAside},
        {0x5006, 0x5028, FrameMatch::SetAside},
        {0x5006, 0x5029, FrameMatch::Unexpected},
        {0x5006, 0x5020, FrameMatch::Unexpected},
        {0x5006, 0x5010, FrameMatch::Unexpected},
        {0x5006, 0x5031, FrameMatch::Unexpected},
        {0x5005, 0x5005, FrameMatch::Reply},  // an expected push code is taken as the reply
        // the subscription acknowledgement
        {0x500D, 0x500D, FrameMatch::Reply},
        {0x500D, 0x5022, FrameMatch::SetAside},
        {0x500D, 0x6668, FrameMatch::Unexpected},
        {0x500D, 0x5030, FrameMatch::Unexpected},
        {0x500D, 0x5006, FrameMatch::Unexpected},
        {0x500D, 0x500F, FrameMatch::Unexpected},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(match_reply(r.expected, r.cmd), r.match) << std::hex << r.expected << " " << r.cmd;
    }
    // Each code in PUSH_CMDS must be reported as a push; codes outside the list are not checked
    // here.
    for (std::uint16_t c : PUSH_CMDS) EXPECT_TRUE(is_push_cmd(c)) << std::hex << c;
}

TEST(MatchSeedsReply, TheRequestsSeqPicksTheReplyAmongSeedsFrames) {
    // Builds a frame with only cmd and body set; the rest keeps its defaults.
    auto frame = [](std::uint16_t cmd, std::string_view body) {
        WsFrame f;
        f.cmd = cmd;
        f.body = hex(body);
        return f;
    };
    struct Row {
        const char* name;
        WsFrame frame;
        FrameMatch match;
    };
    // A 0x5005 frame is the reply only when its body's first 4 bytes, read big-endian, equal the
    // given seq (7). Another seq, or a body too short to hold one, is set aside, as are other
    // pushes. A non-push frame such as 0x5006 is unexpected.
    const Row rows[] = {
        {"own seq", frame(0x5005, "00000007 00000000"), FrameMatch::Reply},
        {"own seq, exactly 4 bytes", frame(0x5005, "00000007"), FrameMatch::Reply},
        {"another seq", frame(0x5005, "00000008 00000000"), FrameMatch::SetAside},
        {"body of 3 bytes", frame(0x5005, "000000"), FrameMatch::SetAside},
        {"empty body", frame(0x5005, ""), FrameMatch::SetAside},
        {"other push", frame(0x5022, "00000007"), FrameMatch::SetAside},
        {"0x500e push", frame(0x500E, "00000007"), FrameMatch::SetAside},
        {"unrelated", frame(0x5006, "00000007"), FrameMatch::Unexpected},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(match_seeds_reply(r.frame, 7), r.match) << r.name;
    }
}

}  // namespace
}  // namespace qel::protocol

// query by-time-range and query orders, run in process against the fake vantrel.
#include "cli_sandbox.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace qel::fakes;
using qel::cli::test::CliSandbox;
using qel::cli::test::session_for;
using qel::protocol::WsFrame;
using qel::test::to_hex;

namespace query_range_cmd {

namespace {

// Command codes of the time-range and orders requests; a reply must carry the same code.
constexpr std::uint16_t kByTimeRange = 0x5031;
constexpr std::uint16_t kOrders = 0x501C;

// Builds a reply frame for one batch of rows. The header's seq is overwritten with the request's
// seq so the reply pairs with it. The rows are snappy-compressed inside an index payload.
WsFrame data_reply(std::uint16_t cmd, std::uint32_t seq, HeaderSpec header, std::vector<std::string> reply_list,
                   BatchSpec rows) {
    header.seq = seq;
    Bytes payload = snappy_block(index_payload({std::move(rows)}));
    return WsFrame{4, seq, 0, cmd, query_reply_body(header, "", reply_list, payload)};
}

// The scripted answer to one window. A default Reply has no columns, no rows and a default header.
struct Reply {
    std::vector<std::string> reply_list;
    std::vector<RowSpec> rows;
    HeaderSpec header = {};
};

// The catalogue holds one schema. Replies are built with `batch(3, 9, ...)` to match its
// `schema(3, 9, ...)`.
struct RangeFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body({schema(3, 9, "global::SampleQuote", {field("close", 2, 2)})}));
        box.write_session(session_for(fake.host()));
    }

    // The reply to the time-range request with this seq (one request per window, seq 1 first).
    void reply_by_seq(std::map<std::uint32_t, Reply> replies) {
        // `replies` is captured by copy, so the map outlives the call. A seq with no entry gets an
        // empty default Reply rather than no answer.
        fake.on_request(kByTimeRange, [replies](const FakeRequest& req) {
            auto it = replies.find(req.frame.seq);
            Reply r = it != replies.end() ? it->second : Reply{};
            return FakeScript{FakeAction::frame(
                data_reply(kByTimeRange, req.frame.seq, r.header, r.reply_list, batch(3, 9, 1, r.rows)))};
        });
    }

    // `fake.requests()` accumulates over every run in a test, so callers compare counts before and
    // after.
    std::vector<FakeRequest> range_requests() const {
        std::vector<FakeRequest> out;
        for (auto& r : fake.requests()) {
            if (r.frame.cmd == kByTimeRange) out.push_back(r);
        }
        return out;
    }
};

// The value is given in hundredths. With the close field declared in SetUp it prints divided by
// 100: 7000 prints 70, and 1 prints 0.01.
RowSpec close_row(std::uint64_t time, std::string code, std::int64_t cents) {
    return row(time, "M", std::move(code), {cell::Double{cents}});
}

// Monday 2024-01-01 00:00 to Saturday 2024-01-06 00:00 UTC in minute bars: 7200 expected bars.
const std::vector<std::string> kWeekOfMinutes = {"query", "by-time-range", "M/C",          "--from", "1704067200000",
                                                 "--to",  "1704499200000", "--granularity", "60"};

// Appends `more` to a copy of `words`. `with(words, {})` is just a copy.
std::vector<std::string> with(std::vector<std::string> words, std::initializer_list<std::string> more) {
    words.insert(words.end(), more);
    return words;
}

}  // namespace

// 7200 minute bars with `--max-bars 3000` are split into three windows.
TEST_F(RangeFixture, ThreeWindowsAreThreeRequestsAndTheirRowsAreMerged) {
    reply_by_seq({
        {1, {{}, {close_row(1704153600000, "C", 7000), close_row(1704240000000, "C", 7100)}}},
        {2,
         {{"close"},
          {close_row(1704240000000, "C", 7100), close_row(1704240000000, "D", 1), close_row(1704326400000, "C", 7200)}}},
        {3, {{"other"}, {close_row(1704499200000, "C", 7400), close_row(1704412800000, "C", 7300)}}},
    });
    // Window 3's rows arrive in reverse time order and are printed sorted. Its reply list "other"
    // is ignored, since window 2 already named the column.
    auto r = box.run(with(kWeekOfMinutes, {"--max-bars", "3000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The edge row sent twice is printed once; rows of one time keep their arrival order; the first
    // non-empty reply list names the columns.
    EXPECT_EQ(r.out,
              "# time\tdatetime\tmarket\tcode\tclose\n"
              "1704153600000\t2024-01-02 00:00:00\tM\tC\t70\n"
              "1704240000000\t2024-01-03 00:00:00\tM\tC\t71\n"
              "1704240000000\t2024-01-03 00:00:00\tM\tD\t0.01\n"
              "1704326400000\t2024-01-04 00:00:00\tM\tC\t72\n"
              "1704412800000\t2024-01-05 00:00:00\tM\tC\t73\n"
              "1704499200000\t2024-01-06 00:00:00\tM\tC\t74\n");
    EXPECT_EQ(r.err, "");

    // seq, "tok", "global", "SampleQuote", revision FF FF FF FF, ["M"], ["C"], the window, 60, no fields.
    const std::string prefix =
        "00000003746f6b" "00000006676c6f62616c" "0000000b53616d706c6551756f7465" "ffffffff"
        "00000001000000014d" "000000010000000143";
    const std::string tail = "0000003c" "00000000";
    auto requests = range_requests();
    ASSERT_EQ(requests.size(), 3u);
    // Decoded from the hex: window 1 is 1704067200000 to 1704239999999 (two days, 2880 bars).
    // Window 2 starts on the next millisecond and also spans two days. Window 3 spans one day,
    // 1440 bars, and ends exactly at `--to`. Each is under 3000 bars. The tail is granularity 0x3c
    // = 60 and a field count of 0.
    EXPECT_EQ(to_hex(requests[0].frame.body), "00000001" + prefix + "0000018cc251f400" "0000018ccc9eabff" + tail);
    EXPECT_EQ(to_hex(requests[1].frame.body), "00000002" + prefix + "0000018ccc9eac00" "0000018cd6eb63ff" + tail);
    EXPECT_EQ(to_hex(requests[2].frame.body), "00000003" + prefix + "0000018cd6eb6400" "0000018cdc11c000" + tail);
    EXPECT_EQ(fake.connection_count(), 1u);  // the windows share one connection
}

// With a single window the rows pass through untouched: no sorting and no removal of the repeated
// row at 1704240000000.
TEST_F(RangeFixture, OneWindowKeepsTheRowsAsReceived) {
    const std::vector<RowSpec> rows = {close_row(1704240000000, "C", 7100), close_row(1704153600000, "C", 7000),
                                       close_row(1704240000000, "C", 7100)};
    const std::string expected =
        "# time\tdatetime\tmarket\tcode\tclose\n"
        "1704240000000\t2024-01-03 00:00:00\tM\tC\t71\n"
        "1704153600000\t2024-01-02 00:00:00\tM\tC\t70\n"
        "1704240000000\t2024-01-03 00:00:00\tM\tC\t71\n";
    // No --max-bars, --max-bars 0, and a --max-bars the window's 7200 bars do not exceed.
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--max-bars", "0"}, {"--max-bars", "7200"}}) {
        // The script is reset each pass; only seq 1 is ever asked for here.
        reply_by_seq({{1, {{"close"}, rows}}, {2, {{"close"}, rows}}, {3, {{"close"}, rows}}});
        auto words = kWeekOfMinutes;
        words.insert(words.end(), extra.begin(), extra.end());
        const auto before = range_requests().size();
        auto r = box.run(words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << testing::PrintToString(extra);
        // Exactly one new range request per run proves no split happened.
        EXPECT_EQ(range_requests().size(), before + 1) << testing::PrintToString(extra);
    }
}

// Once there is more than one window, a row whose time and code were already seen is dropped, and
// the first copy wins even if its value differs. The survivors are sorted by time, and rows
// sharing a time keep arrival order.
TEST_F(RangeFixture, RepeatsAreDroppedWhereWindowsMeetAndWhereTheServerBreaksTheOrder) {
    constexpr std::uint64_t t1 = 1704153600000, t2 = 1704240000000, t3 = 1704326400000, t4 = 1704412800000;
    const std::string d1 = "1704153600000\t2024-01-02 00:00:00\tM\t", d2 = "1704240000000\t2024-01-03 00:00:00\tM\t",
                      d3 = "1704326400000\t2024-01-04 00:00:00\tM\t", d4 = "1704412800000\t2024-01-05 00:00:00\tM\t";
    // Many series at one time, and the same series again in reverse with other values.
    std::vector<RowSpec> many, many_again;
    std::string many_lines;
    for (int k = 0; k < 20; ++k) {
        many.push_back(close_row(t1, "C" + std::to_string(k), 100 * k));
        many_again.insert(many_again.begin(), close_row(t1, "C" + std::to_string(k), 9900));
        many_lines += d1 + "C" + std::to_string(k) + "\t" + std::to_string(k) + "\n";
    }
    // This repeat sits inside window 1 itself; it is still dropped because the read was split.
    many.push_back(close_row(t1, "C3", 9900));  // a repeat inside the first window
    // All 20 series come back reversed in window 2 with other values and are all dropped. Only X
    // is new, so it is printed last among time t1.
    many_again.push_back(close_row(t1, "X", 5));

    struct Case {
        std::string name;
        std::map<std::uint32_t, Reply> replies;
        std::string rows;  // as printed, after the header
    };
    const std::vector<Case> cases = {
        {"the edge row of each window sent again by the next",
         {{1, {{"close"}, {close_row(t1, "C", 7000), close_row(t2, "C", 7100)}}},
          {2, {{}, {close_row(t2, "C", 9900), close_row(t3, "C", 7200)}}},
          {3, {{}, {close_row(t3, "C", 9800), close_row(t4, "C", 7300)}}}},
         d1 + "C\t70\n" + d2 + "C\t71\n" + d3 + "C\t72\n" + d4 + "C\t73\n"},
        {"several rows of one time at an edge, in another order in the next window",
         {{1, {{"close"}, {close_row(t1, "C", 7000), close_row(t2, "C", 7100), close_row(t2, "D", 1)}}},
          {2,
           {{},
            {close_row(t2, "D", 9900), close_row(t2, "C", 9800), close_row(t2, "E", 2), close_row(t3, "C", 7200)}}},
          {3, {{}, {}}}},
         d1 + "C\t70\n" + d2 + "C\t71\n" + d2 + "D\t0.01\n" + d2 + "E\t0.02\n" + d3 + "C\t72\n"},
        {"a repeat inside one window",
         {{1, {{"close"}, {close_row(t1, "C", 7000), close_row(t1, "C", 9900)}}},
          {2, {{}, {close_row(t2, "C", 7100)}}}},
         d1 + "C\t70\n" + d2 + "C\t71\n"},
        {"windows and rows out of order: sorted, the first of a repeat kept",
         {{1, {{"close"}, {close_row(t3, "C", 7300), close_row(t1, "C", 7000)}}},
          {2, {{}, {close_row(t2, "C", 7200), close_row(t3, "C", 9900), close_row(t1, "D", 1)}}},
          {3, {{}, {close_row(t1, "C", 9800)}}}},
         d1 + "C\t70\n" + d1 + "D\t0.01\n" + d2 + "C\t72\n" + d3 + "C\t73\n"},
        {"twenty series at one time, repeated at the edge",
         {{1, {{"close"}, many}}, {2, {{}, many_again}}},
         many_lines + d1 + "X\t0.05\n"},
    };
    // Cases that script only two windows leave seq 3 to the empty default Reply.
    for (const auto& c : cases) {
        reply_by_seq(c.replies);
        auto r = box.run(with(kWeekOfMinutes, {"--max-bars", "3000"}));
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "# time\tdatetime\tmarket\tcode\tclose\n" + c.rows) << c.name;
    }

    // The JSON envelope counts the rows printed.
    reply_by_seq(cases[1].replies);
    auto json = box.run(with(kWeekOfMinutes, {"--max-bars", "3000", "--json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              R"({"status":"ok","exit_code":0,"data":{"fields":["close"],"row_count":5,"rows":[)"
              R"({"time":1704153600000,"datetime":"2024-01-02 00:00:00","market":"M","code":"C","close":70.0},)"
              R"({"time":1704240000000,"datetime":"2024-01-03 00:00:00","market":"M","code":"C","close":71.0},)"
              R"({"time":1704240000000,"datetime":"2024-01-03 00:00:00","market":"M","code":"D","close":0.01},)"
              R"({"time":1704240000000,"datetime":"2024-01-03 00:00:00","market":"M","code":"E","close":0.02},)"
              R"({"time":1704326400000,"datetime":"2024-01-04 00:00:00","market":"M","code":"C","close":72.0}]}})"
              "\n");
}

// Window 1 succeeds, but nothing is printed. The rows already received are discarded once window 2
// fails.
TEST_F(RangeFixture, ServerErrorInTheSecondWindowPrintsNothing) {
    reply_by_seq({{1, {{"close"}, {close_row(1704153600000, "C", 7000)}}},
                  {2, {{}, {}, HeaderSpec{0, 5, static_cast<std::uint32_t>(-7), "busy"}}}});
    auto text = box.run(with(kWeekOfMinutes, {"--max-bars", "3000"}));
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    // The message names the failing window as chunk 2 of 3.
    EXPECT_EQ(text.err, "qel-cli query by-time-range: server error (chunk 2/3): status=5 code=-7 msg=busy\n");
    EXPECT_EQ(range_requests().size(), 2u);  // the third window is never asked for

    auto json = box.run(with(kWeekOfMinutes, {"--max-bars", "3000", "--json"}));
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out,
              R"({"status":"error","exit_code":1,"error":{"message":"server error (chunk 2/3): status=5 code=-7 msg=busy","details":{"status":5,"error_code":-7,"error_msg":"busy"}}})"
              "\n");
}

TEST_F(RangeFixture, ClientErrorsNameTheirWindow) {
    // A reply body cut inside its header, in the only window.
    fake.on_request(kByTimeRange, [](const FakeRequest& req) {
        // The body is 5 bytes, cut inside the header. A plain read with no `--max-bars` is still
        // labelled chunk 1/1.
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kByTimeRange, Bytes{0, 0, 0, 1, 0}})};
    });
    auto cut = box.run({"query", "by-time-range", "M/C", "--from", "1", "--to", "2"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_TRUE(cut.err.starts_with("qel-cli query by-time-range: query failed (chunk 1/1): subscribe: ")) << cut.err;

    // A frame of another command in window 2 of 3.
    fake.on_request(kByTimeRange, [](const FakeRequest& req) {
        // Window 2 answers with a frame of another command; the error names both the received and
        // the expected code.
        if (req.frame.seq == 2) return FakeScript{FakeAction::frame(WsFrame{4, 2, 0, 0x5010, {}})};
        return FakeScript{FakeAction::frame(data_reply(kByTimeRange, req.frame.seq, {}, {}, batch(3, 9, 1, {})))};
    });
    auto stray = box.run(with(kWeekOfMinutes, {"--max-bars", "3000"}));
    EXPECT_EQ(stray.status, 1);
    EXPECT_EQ(stray.out, "");
    EXPECT_EQ(stray.err,
              "qel-cli query by-time-range: query failed (chunk 2/3): ws unexpected cmd 0x5010 (expected 0x5031)\n");
}

TEST_F(RangeFixture, RefusalsAndWhereTheyHappen) {
    // `nobody` would fail with status 2 at the session. Cases expecting 3 through `nobody` are
    // refused before the session is read.
    CliSandbox nobody;  // no session file: a refusal before the session says so by its status
    struct Case {
        std::vector<std::string> args;
        const CliSandbox* box;
        int status;
        std::string err;
    };
    // The INT64_MAX `--to` case checks the prefix only: splitting that range by `--max-bars`
    // overflows the time arithmetic.
    const std::vector<Case> cases = {
        {{"NYMEX", "--from", "1", "--to", "2"}, &nobody, 3,
         "qel-cli query by-time-range: expected MARKET/CODE (e.g. NYMEX/CL<00>), got: 'NYMEX'\n"},
        {{"M/C", "--from", "-1", "--to", "5"}, &nobody, 3,
         "qel-cli query by-time-range: --from and --to must be non-negative Unix milliseconds\n"},
        {{"M/C", "--from", "1", "--to", "2", "--granularity", "0", "--max-bars", "5"}, &nobody, 3,
         "qel-cli query by-time-range: --max-bars needs a non-zero --granularity\n"},
        {{"M/C", "--from", "0", "--to", "9223372036854775807", "--max-bars", "5"}, &nobody, 3,
         "qel-cli query by-time-range: cannot split --from/--to by --max-bars: time out of range: "},
        {{"M/C", "--from", "1", "--to", "2"}, &nobody, 2,
         "qel-cli query by-time-range: no session — run `qel-cli login` first\n"},
        {{"M/C", "--from", "0", "--to", "0"}, &box, 3,
         "qel-cli query by-time-range: pass --from/--to (Unix milliseconds): a 0/0 window is the EMPTY range [0,0], "
         "not a server-chosen tail — this read would return 0 rows however much data the series holds\n"},
    };
    for (const auto& c : cases) {
        auto words = with({"query", "by-time-range"}, {});
        words.insert(words.end(), c.args.begin(), c.args.end());
        auto r = c.box->run(words);
        // `args[0]` and `args[2]` label a failing case.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    // Only the 0/0 case reached the service: it authenticated and then asked for nothing.
    EXPECT_EQ(fake.connection_count(), 1u);
    EXPECT_TRUE(range_requests().empty());

    // --from and --to are required by the parser.
    EXPECT_EQ(box.run({"query", "by-time-range", "M/C", "--from", "1"}).status, 2);
    // A zero granularity without --max-bars is one plain read.
    reply_by_seq({});
    auto zero = box.run({"query", "by-time-range", "M/C", "--from", "1", "--to", "2", "--granularity", "0"});
    EXPECT_EQ(zero.status, 0) << zero.err;
    // One request: without `--max-bars` a zero granularity never triggers splitting.
    EXPECT_EQ(range_requests().size(), 1u);
}

namespace {

// Replies use `batch(4, 20, ...)` to match the Order schema's `schema(4, 20, ...)`.
struct OrdersFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body(
            {schema(4, 20, "global::Order", {field("order_id", 3), field("price", 2, 2), field("quantity", 7)})}));
        box.write_session(session_for(fake.host()));
        // Every test starts with an empty successful answer scripted, so runs that only inspect
        // the request still get a reply.
        reply_with({}, {});
    }

    void reply_with(std::vector<std::string> reply_list, std::vector<RowSpec> rows, HeaderSpec header = {}) {
        // `[=]` copies the list, rows and header into the handler, so it stays valid after
        // reply_with returns.
        fake.on_request(kOrders, [=](const FakeRequest& req) {
            return FakeScript{
                FakeAction::frame(data_reply(kOrders, req.frame.seq, header, reply_list, batch(4, 20, 3, rows)))};
        });
    }
};

}  // namespace

TEST_F(OrdersFixture, RequestBytes) {
    struct Case {
        std::vector<std::string> args;
        std::string body;  // after seq and token
    };
    // fetch_type, account_uuid, secondary_uuid, category, from, to, fields.
    const std::vector<Case> cases = {
        {{}, "00" "00000000" "00000000" "00" "0000000000000000" "0000000000000000" "00000000"},
        {{"--type", "transaction", "--category", "basket"},
         "01" "00000000" "00000000" "03" "0000000000000000" "0000000000000000" "00000000"},
        {{"--account-uuid", "A", "--secondary-uuid", "B", "--category", "physical", "--from", "5", "--to", ".20240105",
          "--field", "x"},
         "00" "0000000141" "0000000142" "01" "0000000000000005" "0000018cd6eb6400" "000000010000000178"},
    };
    for (const auto& c : cases) {
        auto words = with({"query", "orders"}, {});
        words.insert(words.end(), c.args.begin(), c.args.end());
        auto r = box.run(words);
        ASSERT_EQ(r.status, 0) << r.err;
        auto requests = fake.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().frame.cmd, kOrders);
        // Every run opens its own connection, so seq restarts at 00000001. "tok" is the session
        // token.
        EXPECT_EQ(to_hex(requests.back().frame.body), "00000001" "00000003746f6b" + c.body);
    }
    // Only the listed values pass the parser.
    EXPECT_EQ(box.run({"query", "orders", "--type", "Order"}).status, 2);
    EXPECT_EQ(box.run({"query", "orders", "--category", "fund"}).status, 2);
}

TEST_F(OrdersFixture, RowsAsJsonWithColumnsFromTheCatalogue) {
    // The reply list is empty, so the columns come from the Order schema in the catalogue. Price
    // 7842 prints as 78.42. The second row lacks price and quantity, which become null.
    reply_with({}, {row(1709562605000, "NYMEX", "CL<00>", {cell::String{"ord-1"}, cell::Double{7842}, cell::Int64{2}}),
                    row(1709564531000, "CME", "ES<00>", {cell::String{"ord-2"}})});
    auto r = box.run({"query", "orders", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"J({"status":"ok","exit_code":0,"data":{"fields":["order_id","price","quantity"],"row_count":2,"rows":[)J"
              R"J({"time":1709562605000,"datetime":"2024-03-04 14:30:05","market":"NYMEX","code":"CL<00>","order_id":"ord-1","price":78.42,"quantity":2},)J"
              R"J({"time":1709564531000,"datetime":"2024-03-04 15:02:11","market":"CME","code":"ES<00>","order_id":"ord-2","price":null,"quantity":null}]}})J"
              "\n");

    // No rows: no hint, even for an empty namespace.
    reply_with({"order_id"}, {});
    auto none = box.run({"query", "orders", "--json"});
    EXPECT_EQ(none.out, R"({"status":"ok","exit_code":0,"data":{"fields":["order_id"],"row_count":0,"rows":[]}})"
                        "\n");
}

TEST_F(OrdersFixture, Failures) {
    // A server error aborts with status 1 and prints nothing on stdout.
    reply_with({}, {}, HeaderSpec{0, 3, 44, "no such account"});
    auto text = box.run({"query", "orders", "--account-uuid", "x"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "qel-cli query orders: server error: status=3 code=44 msg=no such account\n");
    auto json = box.run({"query", "orders", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out,
              R"({"status":"error","exit_code":1,"error":{"message":"server error: status=3 code=44 msg=no such account","details":{"status":3,"error_code":44,"error_msg":"no such account"}}})"
              "\n");

    fake.on_request(kOrders, [](const FakeRequest& req) {
        // A 2-byte body is too short to decode and is reported as "query failed", not "server
        // error".
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kOrders, Bytes{0, 0}})};
    });
    auto cut = box.run({"query", "orders"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.err.starts_with("qel-cli query orders: query failed: subscribe: ")) << cut.err;

    CliSandbox nobody;
    // A negative `--to` is refused with 3 even without a session, so the check runs before the
    // session is read. The plain run just after fails at the session with 2.
    auto negative = nobody.run({"query", "orders", "--to", "-3"});
    EXPECT_EQ(negative.status, 3);
    EXPECT_EQ(negative.err, "qel-cli query orders: --from and --to must be non-negative Unix milliseconds\n");
    EXPECT_EQ(nobody.run({"query", "orders"}).status, 2);
}

TEST_F(OrdersFixture, ServerMessageIsCutAndInert) {
    reply_with({}, {}, HeaderSpec{0, 3, 1, "\x1b[2J" + std::string(3000, 'm')});
    auto text = box.run({"query", "orders"});
    EXPECT_EQ(text.status, 1);
    // As with by-code, 1024 bytes of the 3004-byte message are kept and the ESC byte is escaped.
    EXPECT_EQ(text.err, "qel-cli query orders: server error: status=3 code=1 msg=\\u{1b}[2J" + std::string(1020, 'm') +
                            "\u2026 (3004 bytes)\n");
}

}  // namespace query_range_cmd

// subscribe, run in process against scripted streams of the fake vantrel.
#include "cli_sandbox.hpp"
#include "e2e/subscribe_fixture.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

using namespace qel::fakes;
using qel::cli::test::CliSandbox;
using qel::cli::test::session_for;
using qel::protocol::WsFrame;
using qel::test::to_hex;

namespace subscribe_cmd {

namespace {

using namespace qel::e2e::subscribe_cases;

// Runs subscribe against the fake service through the shared subscribe fixture, set on the
// in-process sandbox. Each test scripts what the fake sends before the subscription
// acknowledgement, the acknowledgement header itself and what follows it. It then runs one command
// line and checks stdout, stderr, the exit status and the frames the CLI sent on its last
// connection. Only 0x500E and 0x5022 pushes print rows and count toward --limit.
struct SubscribeFixture : SubscribeFixtureOf<CliSandbox> {};

}  // namespace

namespace {

// Concatenates scripts in order, so a run of pushes can be followed by a close or a drop.
FakeScript join(std::initializer_list<FakeScript> parts) {
    FakeScript out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a frame carrying only a reply header with seq 0 and the given message. The limit case
// shows such a frame prints nothing and does not count.
WsFrame status_frame(std::uint16_t cmd, std::string msg) {
    WireWriter body;
    body.raw(reply_header({0, 0, 0, std::move(msg)}));
    return WsFrame{4, 0, 0, cmd, body.take()};
}

}  // namespace

TEST_F(SubscribeFixture, ScriptedStreams) {
    // One scripted run. before goes out ahead of the acknowledgement, ack is its header or nullopt
    // to withhold it, and after follows it. unsubscribe says whether an unsubscribe frame must be
    // sent, must be absent or goes unchecked.
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after MARKET/CODE
        FakeScript before;
        std::optional<HeaderSpec> ack;
        FakeScript after;
        int status;
        std::string out;
        std::string err;  // a prefix of standard error
        Unsubscribe unsubscribe;
    };
    const HeaderSpec ok{};
    // pushes(cmd, first, count) sends count one-row pushes whose times start at first, as the
    // 64-push case's output shows.
    const FakeScript three_then_close = join({pushes(0x5022, 1, 3), {FakeAction::close()}});
    // Tracing the first case with --limit 2: the 0x5024 status frame and the 0x5021 and 0x5005
    // pushes neither print nor count. The 0x500E push counts as 1 and the two-row 0x5022 push as
    // 2, so both of its rows print and the last push never does.
    const std::vector<Case> cases = {
        {"limit counts decoded 0x500E and 0x5022 frames only, however many rows",
         {"--limit", "2"},
         {},
         ok,
         {FakeAction::frame(status_frame(0x5024, "subscribed")), FakeAction::frame(push(0x500E, {tick(1)})),
          FakeAction::frame(push(0x5021, {tick(90)})), FakeAction::frame(push(0x5005, {tick(91)})),
          FakeAction::frame(push(0x5022, {tick(2), tick(3)})), FakeAction::frame(push(0x5022, {tick(4)}))},
         0,
         kHeader + "1\tM\tC\n2\tM\tC\n3\tM\tC\n",
         "",
         kSent},
        {"a push without rows counts", {"--limit", "2"}, {}, ok,
         {FakeAction::frame(push(0x5022, {})), FakeAction::frame(push(0x5022, {tick(5)})),
          FakeAction::frame(push(0x5022, {tick(6)}))},
         0, kHeader + "5\tM\tC\n", "", kSent},
        {"the end of the connection is a clean end in text", {"--timeout", "0"}, {}, ok, three_then_close, 0,
         kHeader + "1\tM\tC\n2\tM\tC\n3\tM\tC\n", "", kUnseen},
        {"and says so in JSON", {"--timeout", "0", "--json"}, {}, ok, three_then_close, 0,
         json_row(1) + json_row(2) + json_row(3) +
             R"({"status":"ok","exit_code":0,"data":{"subscribe":"closed","frames_consumed":3}})" "\n",
         "", kUnseen},
        {"a dropped connection too", {"--json"}, {}, ok, join({pushes(0x500E, 1, 1), {FakeAction::drop()}}), 0,
         json_row(1) + R"({"status":"ok","exit_code":0,"data":{"subscribe":"closed","frames_consumed":1}})" "\n",
         "", kUnseen},
        {"no closing object at the limit", {"--json", "--limit", "1"}, {}, ok, three_then_close, 0, json_row(1), "",
         kUnseen},
        {"64 pushes before the acknowledgement come out first", {"--limit", "64"}, pushes(0x5022, 1, 64), ok,
         pushes(0x5022, 100, 1), 0,
         [] {
             // The 64 pushes sent before the acknowledgement are held and printed first, and the
             // limit of 64 is reached before the push timed 100. The next case shows that a 65th
             // waiting push fails the subscription.
             std::string out = kHeader;
             for (int i = 1; i <= 64; ++i) out += fmt::format("{}\tM\tC\n", i);
             return out;
         }(),
         "", kSent},
        {"the 65th fails the subscription", {}, pushes(0x5022, 1, 65), ok, {}, 1, "",
         "qel-cli subscribe: subscribe failed: ws unexpected cmd 0x5022 (expected 0x500d)\n", kNone},
        {"acknowledgement status 7", {}, {}, HeaderSpec{0, 7, 0, "nope"}, {}, 1, "",
         "qel-cli subscribe: server error on subscribe: status=7 code=0 msg=nope\n", kNone},
        {"acknowledgement status 7 in JSON", {"--json"}, {}, HeaderSpec{0, 7, 0, "nope"}, {}, 1,
         R"({"status":"error","exit_code":1,"error":{"message":"server error on subscribe: status=7 code=0 msg=nope","details":{"status":7,"error_code":0,"error_msg":"nope"}}})" "\n",
         "", kNone},
        {"an undecodable push", {}, {}, ok,
         {FakeAction::frame(push(0x5022, {tick(1)})), FakeAction::frame(WsFrame{4, 0, 0, 0x5022, Bytes{0, 0, 0}})}, 1,
         kHeader + "1\tM\tC\n", "qel-cli subscribe: push decode failed: ", kNone},
        {"a corrupt Snappy block is a receive failure", {}, {}, ok, {FakeAction::binary("\xff\xff\xff\xff\x0f junk")},
         1, kHeader, "qel-cli subscribe: push recv failed: ws: snappy: ", kNone},
        {"so is a bad frame", {"--json"}, {}, ok, {FakeAction::plain(std::string(16, '\x11'))}, 1,
         R"({"status":"error","exit_code":1,"error":{"message":"push recv failed: ws: )", "", kNone},
        {"no acknowledgement within --timeout", {"--timeout", "1"}, {}, std::nullopt, {}, 1, "",
         "qel-cli subscribe: subscribe failed: ws: io: timed out after 1000 ms waiting for cmd 0x500d\n", kNone},
        {"a budget beyond the clock saturates", {"--timeout", "18446744073709551615"}, {}, ok, three_then_close, 0,
         kHeader + "1\tM\tC\n2\tM\tC\n3\tM\tC\n", "", kUnseen},
    };
    for (const auto& c : cases) {
        // Names the case in any failure, since all cases share one test.
        SCOPED_TRACE(c.name);
        // Re-scripts the fake for this case, so the frame checks below read only this run's
        // connection.
        script(c.before, c.ack, c.after);
        std::vector<std::string> words = {"subscribe", "M/C"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        auto r = box.run(words);
        EXPECT_EQ(r.status, c.status);
        // Successful runs, empty expectations and expectations ending in a newline are compared
        // whole. A failure whose expected stdout stops mid-line, as in the bad-frame case, is
        // checked as a prefix.
        if (c.status == 0 || c.out.empty() || c.out.back() == '\n') {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        }
        // A non-empty err is only a prefix, since some failure messages are fixed only up to their
        // detail.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        }
        auto frames = frames_of_last_connection();
        // Every case, failing ones included, sends exactly one subscribe.
        ASSERT_EQ(count_cmd(frames, kSubscribe), 1u);
        // kUnseen cases match neither branch, so their unsubscribe goes unchecked.
        if (c.unsubscribe == kSent) {
            ASSERT_EQ(count_cmd(frames, kUnsubscribe), 1u);
            // seq 2, "tok", the acknowledged id.
            EXPECT_EQ(to_hex(frames.back().body), "00000002" "00000003746f6b" "000000057375622d37");
        } else if (c.unsubscribe == kNone) {
            EXPECT_EQ(count_cmd(frames, kUnsubscribe), 0u);
        }
    }
}

TEST_F(SubscribeFixture, DeadlineUnderASteadyStream) {
    // The stop flag and counter are shared through shared_ptr, so the stream generator, the
    // unsubscribe handler and the test all see one copy. The flag is atomic because the handler
    // sets it while the stream and wait_until read it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto n = std::make_shared<std::uint64_t>(0);
    // Until the flag is set, each step yields one push with the next time and then a 20 ms pause;
    // after that it returns an empty script.
    script({}, HeaderSpec{}, {FakeAction::stream([stopped, n]() -> FakeScript {
               if (stopped->load()) return {};
               return {FakeAction::frame(push(0x5022, {tick(++*n)})), FakeAction::pause(std::chrono::milliseconds(20))};
           })});
    // Receiving the unsubscribe sets the flag, which ends the stream.
    fake.on_request(kUnsubscribe, [stopped](const FakeRequest&) {
        stopped->store(true);
        return FakeScript{};
    });
    // With --timeout 1 the run ends at its deadline rather than at a close, and it still exits 0.
    auto r = box.run({"subscribe", "M/C", "--timeout", "1", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(json_row(1))) << r.out;
    EXPECT_EQ(r.out.find("closed"), std::string::npos);  // no closing object at the deadline
    // Waits for the unsubscribe to reach the fake, which may happen after the command returns.
    EXPECT_TRUE(fake.wait_until([&] { return stopped->load(); }));
    auto frames = frames_of_last_connection();
    // The last frame is the unsubscribe with seq 2 and the acknowledged id, as in the scripted
    // cases.
    EXPECT_EQ(to_hex(frames.back().body), "00000002" "00000003746f6b" "000000057375622d37");
}

TEST_F(SubscribeFixture, WithoutFieldsTheHeaderNamesNoValueColumn) {
    // A push names the fields it carries, which may be fewer than the series has: a header naming
    // the series' fields would put this push's one value under "open".
    script({}, HeaderSpec{},
           {FakeAction::frame(push(0x5022,
                                   {row(1, "M", "C",
                                        {cell::Double{1}, cell::Double{2}, cell::Double{3}, cell::Double{4},
                                         cell::Int64{5}})},
                                   {"close"}))});
    auto r = box.run({"subscribe", "M/C", "--limit", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The push names only close, so its single value 4 is the row's cell at close's schema place
    // 3, counting from 0. The header adds no value column.
    EXPECT_EQ(r.out, "# time\tmarket\tcode\n1\tM\tC\t4\n");
    // With --field, those names and nothing else.
    auto given = box.run({"subscribe", "M/C", "--field", "low", "--limit", "1"});
    // The header then lists the --field names after the three fixed columns.
    EXPECT_TRUE(given.out.starts_with("# time\tmarket\tcode\tlow\n")) << given.out;
}

TEST_F(SubscribeFixture, ColumnsByExactNameOncePerPush) {
    const RowSpec quote = row(1000, "M", "C",
                              {cell::Double{1}, cell::Double{2}, cell::Double{3}, cell::Double{100}, cell::Int64{7}});
    // The first push names no fields, so the --field list picks its columns. The second names
    // volume and CLOSE, and only those print for it.
    script({}, HeaderSpec{},
           {FakeAction::frame(push(0x5022, {quote})), FakeAction::frame(push(0x5022, {quote}, {"volume", "CLOSE"})),
            FakeAction::close()});
    // close is schema field 3; nosuch takes its own place 1; far's place 5 is past the row's five values;
    // CLOSE is no exact match and takes its own place 1 in the second push's reply list.
    const std::vector<std::string> fields = {"--field", "close", "--field", "nosuch", "--field", "a",
                                             "--field", "b",     "--field", "c",      "--field", "far"};
    std::vector<std::string> words = {"subscribe", "M/C", "--timeout", "0"};
    words.insert(words.end(), fields.begin(), fields.end());
    auto text = box.run(words);
    ASSERT_EQ(text.status, 0) << text.err;
    // Tracing row one: close gives 100, nosuch 2, a 3, b 100 from place 3, c 7, and far is empty.
    // Row two: volume's schema place 4 gives 7 and CLOSE gives 2.
    EXPECT_EQ(text.out,
              "# time\tmarket\tcode\tclose\tnosuch\ta\tb\tc\tfar\n"
              "1000\tM\tC\t100\t2\t3\t100\t7\t\n"
              "1000\tM\tC\t7\t2\n");

    // In JSON, far has no value and is left out; double cells print with a decimal point and the
    // int64 cell without.
    words.push_back("--json");
    auto json = box.run(words);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              R"({"status":"ok","exit_code":0,"data":{"time":1000,"market":"M","code":"C","close":100.0,"nosuch":2.0,"a":3.0,"b":100.0,"c":7}})" "\n"
              R"({"status":"ok","exit_code":0,"data":{"time":1000,"market":"M","code":"C","volume":7,"CLOSE":2.0}})" "\n"
              R"({"status":"ok","exit_code":0,"data":{"subscribe":"closed","frames_consumed":2}})" "\n");
}

TEST_F(SubscribeFixture, AJsonKeySetTwiceKeepsItsFirstPlaceAndLastValue) {
    const RowSpec quote = row(1000, "M", "C",
                              {cell::Double{1}, cell::Double{2}, cell::Double{3}, cell::Double{100}, cell::Int64{7}});
    // "time" is no field of the schema and takes its own place 1 (high).
    script({}, HeaderSpec{}, {FakeAction::frame(push(0x5022, {quote}, {"volume", "time", "volume"})), FakeAction::close()});
    // Tracing the list: volume's schema place 4 gives 7, and time takes place 1, giving 2.0,
    // overwriting the row's 1000 in the first key's spot. The second volume sets the same key
    // again.
    auto r = box.run({"subscribe", "M/C", "--timeout", "0", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"status":"ok","exit_code":0,"data":{"time":2.0,"market":"M","code":"C","volume":7}})" "\n"
              R"({"status":"ok","exit_code":0,"data":{"subscribe":"closed","frames_consumed":1}})" "\n");
}

TEST_F(SubscribeFixture, RawDumps) {
    const WsFrame status = status_frame(0x5024, "hi");
    const WsFrame rows500e = push(0x500E, {tick(1)});
    const WsFrame rows5022 = push(0x5022, {tick(2)});
    script({}, HeaderSpec{},
           {FakeAction::frame(status), FakeAction::frame(rows500e), FakeAction::frame(rows5022), FakeAction::close()});
    // A set QEL_SUB_DUMP_CMD, even an empty one, writes one line per received frame to stderr, the
    // status frame included; the close writes none.
    auto line = [](const WsFrame& f) { return fmt::format("RAW_FRAME_CMD=0x{:04x} body_len={}\n", f.cmd, f.body.size()); };
    auto body = [](const WsFrame& f) { return fmt::format("RAW_BODY 0x{:04x} {}\n", f.cmd, to_hex(f.body)); };

    struct Case {
        std::map<std::string, std::string> env;
        std::string err;
    };
    // QEL_SUB_DUMP_BODY alone prints nothing. With CMD also set, body hex follows the line for the
    // status and 0x500E frames but not for the 0x5022 one. A CMD value that is not valid text
    // counts as unset.
    const std::vector<Case> cases = {
        {{{"QEL_SUB_DUMP_CMD", ""}}, line(status) + line(rows500e) + line(rows5022)},
        {{{"QEL_SUB_DUMP_BODY", "1"}}, ""},
        {{{"QEL_SUB_DUMP_CMD", "1"}, {"QEL_SUB_DUMP_BODY", ""}},
         line(status) + body(status) + line(rows500e) + body(rows500e) + line(rows5022)},
        {{{"QEL_SUB_DUMP_CMD", "\xff"}}, ""},  // not valid text: unset
    };
    for (const auto& c : cases) {
        // A fresh sandbox per case keeps one case's dump variables out of the next.
        CliSandbox dumped;
        dumped.write_session(session_for(fake.host()));
        for (const auto& [k, v] : c.env) dumped.set(k, v);
        auto r = dumped.run({"subscribe", "M/C", "--timeout", "0"});
        EXPECT_EQ(r.status, 0);
        // Dumping never changes stdout: each case prints the same two rows.
        EXPECT_EQ(r.out, kHeader + "1\tM\tC\n2\tM\tC\n");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(SubscribeFixture, RequestBytesAndUsage) {
    script({}, HeaderSpec{}, {FakeAction::close()});
    // --namespace ns and --qualified-name Bar are sent as one joined name, and --granularity 60 as
    // the integer 60.
    auto r = box.run({"subscribe", "M/C", "--qualified-name", "Bar", "--namespace", "ns", "--granularity", "60",
                      "--field", "close"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto frames = frames_of_last_connection();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].cmd, kSubscribe);
    // The subscribe is the first frame and uses seq 1, while the unsubscribe in the other tests
    // uses seq 2.
    EXPECT_EQ(frames[0].seq, 1u);
    // seq, token, reserved text, ["M"], ["C"], [60], ["ns::Bar"], [["close"]], then the fixed tail.
    EXPECT_EQ(to_hex(frames[0].body),
              "00000001" "00000003746f6b" "00000000" "00000001000000014d" "000000010000000143" "000000010000003c"
              "0000000100000007" "6e733a3a426172" "00000001000000010000000563" "6c6f7365"
              "00000000" "00000001" "00000000" "00000000" "00000000");

    (void)box.run({"subscribe", "M/C", "--qualified-name", "global::Bar", "--namespace", "ns"});
    // A qualified name already starting with global:: is sent as given, with no namespace joined;
    // 0000000b is its 11-byte length.
    frames = frames_of_last_connection();
    EXPECT_NE(to_hex(frames[0].body).find("0000000b" "676c6f62616c3a3a426172"), std::string::npos);  // "global::Bar"

    CliSandbox nobody;
    // A MARKET/CODE without a slash is an argument error, exit 3, with the raw text in details.
    auto bad = nobody.run({"subscribe", "NYMEXCL", "--json"});
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.out,
              R"({"status":"error","exit_code":3,"error":{"message":"expected MARKET/CODE (e.g. NYMEX/CL<00>), got: 'NYMEXCL'","details":{"market_code":"NYMEXCL"}}})" "\n");
    // These three runs each exit 2 in a sandbox with no session.
    EXPECT_EQ(nobody.run({"subscribe", "M/C"}).status, 2);
    EXPECT_EQ(nobody.run({"subscribe"}).status, 2);
    EXPECT_EQ(nobody.run({"subscribe", "M/C", "--limit", "-1"}).status, 2);
}

}  // namespace subscribe_cmd

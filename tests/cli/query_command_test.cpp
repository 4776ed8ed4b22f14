// `query by-code` run in process against the fake vantrel service.

#include "cli_sandbox.hpp"
#include "e2e/query_fixture.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::cli::test::session_for;

namespace query_cmd {

namespace {

using namespace qel::e2e::query_cases;

struct QueryFixture : QueryFixtureOf<CliSandbox> {};

}  // namespace

// Columns are tab-separated under a `# ` header line. Vector cells are joined with commas. A row
// at time 253402300800000 shows `(sentinel)` instead of a date, and its absent values are printed
// as empty cells, not dropped.
TEST_F(QueryFixture, EveryValueKindAsText) {
    reply_with({}, two_rows());
    // `--qualified-name` is passed so that the single request frame checked below comes from these
    // options.
    auto r = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2", "--qualified-name", "global::Probe"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# time\tdatetime\tmarket\tcode\ti\td\ts\tvi\tvd\tvs\tl\tvl\n"
              "1709251200000\t2024-03-01 00:00:00\tM\tC\t7\t100\thello\t1,2\t1.5,-0.5\ta,b\t-9000000000\t1,-2\n"
              "253402300800000\t(sentinel)\tM\tC\t\t\t\t\t\t\t\t\n");
    EXPECT_EQ(r.err, "");

    // The request carries what the options said.
    auto frames = fake.requests();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.cmd, kByCode);
}

// The same two rows as JSON: absent values become null, a double keeps its `.0` (100.0), vectors
// become arrays, and -9000000000 survives as a 64-bit integer. The envelope sits on one line
// ending in a newline.
TEST_F(QueryFixture, EveryValueKindAsJson) {
    reply_with({}, two_rows());
    auto r = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"J({"status":"ok","exit_code":0,"data":{"fields":["i","d","s","vi","vd","vs","l","vl"],"row_count":2,"rows":[)J"
              R"J({"time":1709251200000,"datetime":"2024-03-01 00:00:00","market":"M","code":"C","i":7,"d":100.0,"s":"hello","vi":[1,2],"vd":[1.5,-0.5],"vs":["a","b"],"l":-9000000000,"vl":[1,-2]},)J"
              R"J({"time":253402300800000,"datetime":"(sentinel)","market":"M","code":"C","i":null,"d":null,"s":null,"vi":null,"vd":null,"vs":null,"l":null,"vl":null}]}})J"
              "\n");
}

// The reply list names the columns and keeps its own spelling in the header. "S" and "I" find the
// lower-case fields "s" and "i".
TEST_F(QueryFixture, ColumnsFromReplyListMatchIgnoringCase) {
    reply_with({"S", "I", "nosuch"}, {two_rows()[0]});
    auto r = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // "nosuch" falls back to its own position in the list: index 2, the "s" value.
    EXPECT_EQ(r.out, "# time\tdatetime\tmarket\tcode\tS\tI\tnosuch\n1709251200000\t2024-03-01 00:00:00\tM\tC\thello\t7\thello\n");
}

// With zero rows, text mode prints only the header and puts the note on stderr. JSON mode puts it
// in `data.hint`. `--namespace PRIVATE` in upper case still counts as private. A code with no
// contract suffix (CL) gets the product-root hint first, joined to the private note by " | ".
TEST_F(QueryFixture, NoRowsHintsAndPrivateNote) {
    reply_with({}, {});
    auto text = box.run({"query", "by-code", "M/CL", "--from", "1", "--to", "2", "--qualified-name", "private::Foo"});
    ASSERT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "# time\tdatetime\tmarket\tcode\n");
    EXPECT_TRUE(text.err.starts_with("# note: 0 rows on a private:: read has TWO common causes")) << text.err;

    auto json = box.run({"query", "by-code", "M/CL", "--from", "1", "--to", "2", "--namespace", "PRIVATE", "--json"});
    auto env = nlohmann::json::parse(json.out);
    std::string hint = env["data"]["hint"];
    EXPECT_TRUE(hint.starts_with("`CL` has no contract suffix — it looks like a PRODUCT root. Rows are stored under a "
                                 "contract: try `CL<00>` (the continuous contract) or a dated one. | 0 rows on a private::"))
        << hint;
    // A dated code and no private namespace: neither hint applies, so the key is absent.
    auto dated = box.run({"query", "by-code", "M/i2601", "--from", "1", "--to", "2", "--json"});
    EXPECT_FALSE(nlohmann::json::parse(dated.out)["data"].contains("hint"));
}

TEST_F(QueryFixture, ServerErrorReply) {
    // The error code is sent as the uint32 pattern of -2 and printed as code=-2, so the client
    // reads it as signed.
    reply_with({}, {}, HeaderSpec{0, 3, static_cast<std::uint32_t>(-2), "boom"});
    auto text = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "qel-cli query by-code: server error: status=3 code=-2 msg=boom\n");
    // In JSON mode the error envelope goes to stdout and carries the server's status, code and
    // message separately under `details`.
    auto json = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, R"({"status":"error","exit_code":1,"error":{"message":"server error: status=3 code=-2 msg=boom","details":{"status":3,"error_code":-2,"error_msg":"boom"}}})"
                        "\n");
}

TEST_F(QueryFixture, ServerMessageIsCutAndInert) {
    // The message is 4 escape-sequence bytes plus 3000 'm', 3004 bytes in all.
    reply_with({}, {}, HeaderSpec{0, 3, 1, "\x1b[2J" + std::string(3000, 'm')});
    auto text = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "qel-cli query by-code: server error: status=3 code=1 msg=\\u{1b}[2J" + std::string(1020, 'm') +
                            "\u2026 (3004 bytes)\n");
}

TEST_F(QueryFixture, MalformedReplyIsAFailureNotACrash) {
    fake.on_request(kByCode, [](const FakeRequest& req) {
        // A well-formed frame of the right command whose body is only 6 bytes. A decode failure is
        // reported as "query failed", not "server error".
        Bytes body = {0, 0, 0, 1, 0, 0};  // a header cut short
        qel::protocol::WsFrame frame{4, req.frame.seq, 0, kByCode, body};
        return FakeScript{FakeAction::frame(frame)};
    });
    auto r = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("qel-cli query by-code: query failed: ")) << r.err;

    // A raw binary message that is not a frame at all. Even then, JSON mode still writes an error
    // envelope with exit_code 1.
    fake.on_request(kByCode, FakeScript{FakeAction::binary("\xff\xff\xff\xff garbage")});
    auto garbage = box.run({"query", "by-code", "M/C", "--from", "1", "--to", "2", "--json"});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_NE(garbage.out.find("\"exit_code\":1"), std::string::npos) << garbage.out;
}

// The demo platform refuses a field its schema lacks, as the service does, rather than answer
// another field's values under that name; the client reports the refusal as any server error.
TEST(DemoPlatformFields, AFieldTheSchemaLacksIsRefusedByName) {
    DemoPlatform platform;
    CliSandbox box;
    // The session points the CLI at the demo platform's own token and hosts. `{{` and `}}` are fmt
    // escapes for literal braces.
    box.write_session(fmt::format(R"({{"version":2,"user_id":1001,"token":"{}","rails_host":"{}","ws_host":"{}",)"
                                  R"("minted_at_unix_seconds":1,"insecure":false}})",
                                  platform.token(), platform.rails().base_url(), platform.vantrel().host()));
    // `--from`/`--to` accept calendar dates as well as milliseconds.
    const std::vector<std::string> window = {"--from", "2024-03-04", "--to", "2024-03-05"};
    const auto with = [](std::vector<std::string> words, const std::vector<std::string>& more) {
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    // Each case expects the message to name one field. by-code sends nosuch, close, bogus2 and
    // expects "nosuch". by-time-range sends close, bogus2 and expects "bogus2". orders sends fee,
    // status and expects "status", so fee passes for orders.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {with({"query", "by-code", "SSE/600000", "--field", "nosuch", "--field", "close", "--field", "bogus2"}, window),
         "qel-cli query by-code: server error: status=2 code=1003 msg=unknown field nosuch\n"},
        {with({"query", "by-time-range", "SSE/600000", "--field", "close", "--field", "bogus2"}, window),
         "qel-cli query by-time-range: server error (chunk 1/1): status=2 code=1003 msg=unknown field bogus2\n"},
        {{"query", "orders", "--type", "transaction", "--field", "fee", "--field", "status"},
         "qel-cli query orders: server error: status=2 code=1003 msg=unknown field status\n"},
        {{"subscribe", "SSE/600000", "--field", "nosuch", "--limit", "1"},
         "qel-cli subscribe: server error on subscribe: status=2 code=1003 msg=unknown field nosuch\n"},
    };
    // `c.args[1]` labels a failure by subcommand (or by the code, for subscribe).
    for (const auto& c : refused) {
        auto r = box.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }

    // Known names are matched in any case, as the client matches the reply's.
    auto known = box.run(with({"query", "by-code", "SSE/600000", "--field", "CLOSE", "--field", "volume"}, window));
    ASSERT_EQ(known.status, 0) << known.err;
    // The header keeps the spelling the user typed (CLOSE). 7.6000000000000005 shows a double that
    // is not exactly 7.6 printed with all its digits, not rounded. Dates are UTC.
    EXPECT_EQ(known.out,
              "# time\tdatetime\tmarket\tcode\tCLOSE\tvolume\n"
              "1709510400000\t2024-03-04 00:00:00\tSSE\t600000\t7.6000000000000005\t140978\n"
              "1709596800000\t2024-03-05 00:00:00\tSSE\t600000\t7.63\t148897\n");
}

// Exit status 3 is used for bad arguments, 2 for parse or session failures and 1 for connection or
// service failures.
TEST_F(QueryFixture, UsageAndSessionFailures) {
    // Each malformed MARKET/CODE is refused before any connection, as the count of 0 below checks.
    for (const char* bad : {"NYMEX", "NYMEX/", "/CL"}) {
        auto r = box.run({"query", "by-code", bad, "--json"});
        EXPECT_EQ(r.status, 3) << bad;
        EXPECT_EQ(r.out, std::string(R"({"status":"error","exit_code":3,"error":{"message":"expected MARKET/CODE (e.g. NYMEX/CL<00>), got: ')") +
                             bad + R"('","details":{"market_code":")" + bad + "\"}}}\n");
    }
    EXPECT_EQ(fake.connection_count(), 0u);

    // 0/0 is refused only after a successful handshake.
    auto empty = box.run({"query", "by-code", "M/C"});
    EXPECT_EQ(empty.status, 3);
    EXPECT_TRUE(empty.err.starts_with("qel-cli query by-code: pass --from/--to (Unix milliseconds)")) << empty.err;
    EXPECT_EQ(fake.connection_count(), 1u);
    EXPECT_TRUE(fake.requests().empty());

    // A negative --from is carried as 0, not refused.
    reply_with({}, {});
    auto neg2 = box.run({"query", "by-code", "M/C", "--from", "-5", "--to", "0"});
    EXPECT_EQ(neg2.status, 0) << neg2.err;

    // A non-numeric time fails to parse and exits with 2.
    auto bad_time = box.run({"query", "by-code", "M/C", "--from", "yesterday"});
    EXPECT_EQ(bad_time.status, 2);

    CliSandbox nobody;
    auto none = nobody.run({"query", "by-code", "M/C"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "qel-cli query by-code: no session — run `qel-cli login` first\n");

    CliSandbox unreachable;
    // Nothing listens on port 1 of loopback, so the connect itself fails, with status 1.
    unreachable.write_session(session_for("127.0.0.1:1"));
    auto down = unreachable.run({"query", "by-code", "M/C", "--from", "1", "--to", "2"});
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("qel-cli query by-code: ws connect+handshake failed: ")) << down.err;
}

}  // namespace query_cmd

// Text that hostile peers send, as the real binary prints it: escaped on a terminal, byte for byte
// through a pipe.

#include "e2e/cli_runner.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/universe_seeds.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;

namespace {

// A window title (OSC), a screen clear (CSI), a carriage return, a backspace and the one-byte
// C1 CSI of U+009B.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\r\b\xC2\x9B" "31m";
const std::string kEscaped = "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\r\\u{8}\\u{9b}31m";

// One answer for `cmd`, built for the request's sequence number.
void answer(FakeVantrel& vantrel, std::uint16_t cmd, std::function<Bytes(const HeaderSpec&)> body) {
    // Each registration answers only `cmd`, with a single frame whose sequence number is copied
    // from the request so the client can match the reply to what it sent.
    vantrel.on_request(cmd, [cmd, body](const FakeRequest& req) {
        // The HeaderSpec handed to `body` carries the same sequence number, so the header inside
        // the reply body agrees with the frame's.
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, cmd, body(HeaderSpec{req.frame.seq, 0, 0, ""})})};
    });
}

FakeBacktestCatalog::Record backtest(std::uint32_t id, const std::string& name, const std::string& market) {
    // The `market` argument is stored only under universe_in; the monitor case passes kHostile
    // here to put peer text into the plan it prints on standard error.
    Json r = {{"id", id},
              {"back_test_state", 2},
              {"granularity", 60},
              {"strategy", {{"name", name}}},
              {"universe_out", {{"private", {{"export", {{"Sig", {{"fields", {"close"}}}}}}}}}},
              {"universe_in", {{"n", {{"markets", {market}}, {"securities", {{"CL"}}}}}}}};
    // The record's name is the strategy name, so the monitor case can select it by passing "beta".
    return {name, std::move(r)};
}

// A data reply of one row of global::Probe (one String field).
void probe_rows(FakeVantrel& vantrel, const std::string& market, const std::string& value) {
    vantrel.on_request(0x5006, [=](const FakeRequest& req) {
        // The batch's 3 and 9 are the numbers SetUp gives the global::Probe schema; its field
        // count of 1 matches that schema's single String field "s".
        Bytes payload = snappy_block(index_payload({batch(3, 9, 1, {row(1, market, "C", {cell::String{value}})})}));
        Bytes body = query_reply_body({req.frame.seq, 0, 0, ""}, "", {}, payload);
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x5006, body})};
    });
}

struct Peers {
    FakeRails& rails;
    FakeBacktestCatalog& catalog;
    FakeVantrel& vantrel;
};

// One table row: `serve` loads the fakes with hostile text, and `words` is the command line that
// should print it.
struct TextCase {
    std::string name;
    std::function<void(Peers&)> serve;
    std::vector<std::string> words;
};

// Without this, gtest would print each parameter as raw bytes, including its std::function; the
// case name is printed instead.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const TextCase kCases[] = {
    {"backtest list: a catalogue name",
     [](Peers& p) {
         // A single catalogue record named "x", holding only an id and the hostile strategy name.
         p.catalog.set(Scope::Regular, {{"x", Json{{"id", 7}, {"strategy", {{"name", kHostile}}}}}});
     },
     {"backtest", "list"}},
    {"backtest list --session-id: a worker's command",
     [](Peers& p) {
         answer(p.vantrel, 0x502B, [](const HeaderSpec& h) {
             ProcSpec proc;
             proc.cmd = kHostile;
             return procs_reply(h, {proc});
         });
     },
     {"backtest", "list", "--session-id", "7"}},
    {"backtest log: the log",
     [](Peers& p) { answer(p.vantrel, 0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, kHostile); }); },
     {"backtest", "log", "--session-id", "7", "--worker-no", "1", "--host-id", "2", "--log-name", "a.log"}},
    {"backtest relation: a node's name",
     [](Peers& p) {
         answer(p.vantrel, 0x5032, [](const HeaderSpec& h) {
             NodeSpec node;
             node.id = "n1";
             node.name = kHostile;
             return relation_reply(h, {node}, {});
         });
     },
     {"backtest", "relation", "--session-id", "7", "--ns", "1", "--meta-id", "1"}},
    {"backtest info: a failed record's message",
     [](Peers& p) {
         answer(p.vantrel, 0x5034, [](const HeaderSpec& h) {
             CalcInfoSpec info;
             FailedCalcSpec failed;
             failed.error_message = kHostile;
             info.failed_records = {failed};
             return calculate_info_reply(h, info);
         });
     },
     {"backtest", "info"}},
    {"backtest prof-url: the URL",
     [](Peers& p) { answer(p.vantrel, 0x5035, [](const HeaderSpec& h) { return prof_url_reply(h, kHostile); }); },
     {"backtest", "prof-url", "--session-id", "7", "--worker-no", "1"}},
    {"backtest monitor: a log line, and the plan header on standard error",
     [](Peers& p) {
         // The catalogue entry gives the run its name, "beta". The worker list and the log reply
         // below supply the log line.
         p.catalog.set(Scope::Regular, {backtest(52, "beta", kHostile)});
         answer(p.vantrel, 0x502B, [](const HeaderSpec& h) {
             ProcSpec proc;
             proc.work_no = 1;
             return procs_reply(h, {proc});
         });
         // The hostile bytes open the log line; " tm=2000" and the newline follow them on the same
         // line.
         answer(p.vantrel, 0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, kHostile + " tm=2000\n"); });
     },
     {"backtest", "monitor", "beta", "--once", "--no-sv"}},
    {"strategy list: an instance's uuid",
     [](Peers& p) {
         // The tuple lists its columns in the order of the header used in
         // ATableCellKeepsToItsCellOnATerminal (uuid, strategy_uuid, backtest_id, status), so
         // kHostile is the uuid.
         answer(p.vantrel, 0x5019, [](const HeaderSpec& h) { return strategy_instance_reply(h, {{kHostile, "s", 1, 0}}); });
     },
     {"strategy", "list"}},
    {"strategy log: an entry's time",
     [](Peers& p) {
         answer(p.vantrel, 0x501A,
                [](const HeaderSpec& h) { return strategy_instance_log_reply(h, {{kHostile, 1, 2, "zip"}}); });
     },
     {"strategy", "log", "u-1"}},
    {"query by-code: a string value", [](Peers& p) { probe_rows(p.vantrel, "M", kHostile); },
     {"query", "by-code", "M/C", "--from", "1", "--to", "2", "--qualified-name", "global::Probe"}},
    {"query by-code: the market", [](Peers& p) { probe_rows(p.vantrel, kHostile, "v"); },
     {"query", "by-code", "M/C", "--from", "1", "--to", "2", "--qualified-name", "global::Probe"}},
    {"subscribe: a string value",
     [](Peers& p) {
         // Two frames answer one request. The first is the acknowledgement, carrying "sub-1". The
         // second is a push under a different command with sequence number 0, which carries the
         // hostile row; `--limit 1` lets the command end after that row.
         p.vantrel.on_request(0x500D, [](const FakeRequest& req) {
             WireWriter ack;
             ack.raw(reply_header({req.frame.seq, 0, 0, ""})).str("sub-1");
             Bytes payload = snappy_block(index_payload({batch(3, 9, 1, {row(1, "M", "C", {cell::String{kHostile}})})}));
             return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, 0x500D, ack.take()}),
                               FakeAction::frame(WsFrame{4, 0, 0, 0x5022, push_body({}, {"s"}, payload)})};
         });
     },
     {"subscribe", "M/C", "--qualified-name", "global::Probe", "--limit", "1"}},
    {"schema: a meta name",
     [](Peers& p) { p.vantrel.set_catalog_body(catalog_body({schema(3, 9, "global::" + kHostile)})); },
     {"schema"}},
    {"universe rev: a namespace",
     [](Peers& p) {
         answer(p.vantrel, 0x5003, [](const HeaderSpec& h) {
             WireWriter w;
             // After the header come 1, the hostile namespace text and an empty byte field.
             w.raw(reply_header(h)).u32(1).str(kHostile).bytes({});
             return w.take();
         });
     },
     {"universe", "rev"}},
    {"universe seeds --decode: a market's name",
     [](Peers& p) {
         // Replaces the Probe catalogue that SetUp installed. `serve` runs last in SetUp, so a
         // case's catalogue always wins.
         p.vantrel.set_catalog_body(catalog_body(universe_schemas()));
         answer(p.vantrel, 0x5003, [](const HeaderSpec& h) { return reply_header(h); });
         answer(p.vantrel, 0x5005, [](const HeaderSpec& h) {
             using namespace cell;
             // The third cell holds the market's name. The row's cell count goes to `batch`
             // through `market.size()`, so adding a cell keeps the batch and the row consistent.
             const std::vector<Cell> market = {Int{20240301}, Int{7}, String{kHostile}, Int{8}, String{"CNY"},
                                               String{R"({"trading_period":[[930,1130],[1300,1500]]})"},
                                               Int{19901219}, Int{20000104}, String{"{}"}, String{"{}"}};
             Bytes blob = snappy_block(
                 index_payload({batch(kUniverseNamespace, 301, market.size(), {row(1, "SSE", "", market)})}));
             WireWriter w;
             w.raw(reply_header(h)).str("global").bytes(blob);
             return w.take();
         });
     },
     {"universe", "seeds", "--decode"}},
    {"rails me: a user's member",
     [](Peers& p) {
         p.rails.route("GET", "/user/me",
                       FakeReply::json(Json{{"status", 0}, {"user", {{"id", 1}, {"account", kHostile}}}}.dump()));
     },
     {"rails", "me"}},
    {"rails settings: a member's name",
     [](Peers& p) {
         p.rails.route("GET", "/settings/query", FakeReply::json(Json{{"status", 0}, {"data", {{kHostile, 1}}}}.dump()));
     },
     {"rails", "settings"}},
    {"rails source-code-get: source text",
     [](Peers& p) {
         p.rails.route("GET", "/api/cmd_ar_source_code_code_query",
                       FakeReply::json(Json{{"status", 0}, {"code", kHostile}}.dump()));
     },
     {"rails", "source-code-get", "--id", "1"}},
    {"rails backtests-list: a swept record",
     [](Peers& p) { p.catalog.set(Scope::Regular, {{"x", Json{{"id", 7}, {"name", kHostile}}}}); },
     {"rails", "backtests-list"}},
};

// Member order matters: `catalog` is built from `rails`, so `rails` must be declared, and so
// constructed, first.
struct PeerTextTable : ::testing::TestWithParam<TextCase> {
    FakeRails rails;
    FakeBacktestCatalog catalog{rails};
    FakeVantrel vantrel;
    CliSandbox box;

    void SetUp() override {
        // The fake Rails requires the same token that the session file written below stores.
        rails.require_token("tok");
        vantrel.set_catalog_body(catalog_body({schema(3, 9, "global::Probe", {field("s", 3)})}));
        // The session points both hosts at this fixture's fakes, so each run of the binary reaches
        // only them.
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                          R"(","ws_host":")" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
        Peers peers{rails, catalog, vantrel};
        GetParam().serve(peers);
    }
};

// These are the raw bytes kHostile contains; "\xC2\x9B" is the UTF-8 encoding of U+009B. Finding
// any one of them means some text went out unescaped.
bool has_raw_controls(const std::string& text) {
    for (const char* raw : {"\x1b", "\x07", "\r", "\b", "\xC2\x9B"}) {
        if (text.find(raw) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST_P(PeerTextTable, EscapedOnATerminalAndAsSentThroughAPipe) {
    // Through a pipe, the peer's bytes must come out exactly as the peer sent them.
    const CliResult piped = box.run(GetParam().words);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(kHostile), std::string::npos) << piped.out;

    const CliResult shown = box.run_on_terminal(GetParam().words);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_FALSE(has_raw_controls(shown.out)) << shown.out;
    EXPECT_NE(shown.out.find(kEscaped), std::string::npos) << shown.out;

    // Standard error escapes peer text whatever standard output is.
    EXPECT_FALSE(has_raw_controls(piped.err)) << piped.err;
    EXPECT_FALSE(has_raw_controls(shown.err)) << shown.err;
}

// Case names contain spaces and colons, which gtest does not accept in test names, so the table
// index names each instance; PrintTo still shows the readable name.
INSTANTIATE_TEST_SUITE_P(HostilePeers, PeerTextTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::to_string(info.index); });

// Built without the fixture: no Rails is served, and the session comes from session_for with only
// the vantrel host.
TEST(PeerTextLayout, ALogKeepsItsLinesAndTabsOnATerminal) {
    FakeVantrel vantrel;
    CliSandbox box;
    box.write_session(qel::e2e::session_for(vantrel.host()));
    answer(vantrel, 0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, "one\tcol\r\ntwo\x1b[K\n"); });
    const std::vector<std::string> words = {"backtest", "log", "--session-id", "7", "--worker-no", "1",
                                            "--host-id", "2", "--log-name", "a.log"};
    EXPECT_EQ(box.run_on_terminal(words).out, "one\tcol\\r\ntwo\\u{1b}[K\n");
    EXPECT_EQ(box.run(words).out, "one\tcol\r\ntwo\x1b[K\n");
}

TEST(PeerTextLayout, ATableCellKeepsToItsCellOnATerminal) {
    FakeVantrel vantrel;
    CliSandbox box;
    box.write_session(qel::e2e::session_for(vantrel.host()));
    // The uuid holds a tab and a newline, which would break the tab-separated table if they went
    // out raw.
    answer(vantrel, 0x5019, [](const HeaderSpec& h) { return strategy_instance_reply(h, {{"a\tb\nc", "s", 1, 0}}); });
    const std::string header = "# uuid\tstrategy_uuid\tbacktest_id\tstatus\n";
    // Unlike in a log, a table cell escapes its tab and newline as \t and \n on a terminal, so the
    // row keeps its four columns; the pipe still gets the bytes as sent.
    EXPECT_EQ(box.run_on_terminal({"strategy", "list"}).out, header + "a\\tb\\nc\ts\t1\t0\n");
    EXPECT_EQ(box.run({"strategy", "list"}).out, header + "a\tb\nc\ts\t1\t0\n");
}

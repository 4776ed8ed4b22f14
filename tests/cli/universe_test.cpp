// `universe` run in process against the fake vantrel service.

#include "cli_sandbox.hpp"
#include "fakes/demo_universe.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/index_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using qel::cli::test::session_for;
using qel::cli::test::read_file;
using qel::test::hex;
using qel::test::to_hex;

namespace universe_cmd {

namespace {

// Command numbers the fake server is scripted on: the revision query, the meta query and the seeds
// query. Every reply below echoes the request's command.
constexpr std::uint16_t kRev = 0x5003;
constexpr std::uint16_t kMeta = 0x5004;
constexpr std::uint16_t kSeeds = 0x5005;

// Builds a one-action script that answers with a single frame carrying the given command, seq and
// body.
FakeScript frame_reply(std::uint16_t cmd, std::uint32_t seq, Bytes body) {
    return FakeScript{FakeAction::frame(qel::protocol::WsFrame{4, seq, 0, cmd, std::move(body)})};
}

// header is taken by value so seq can be overwritten here, while callers still choose status, code
// and message through it, e.g. {0, 1, 16, msg} for a server error. The body is the reply header,
// then the namespace string, then the blob.
Bytes seeds_body(std::uint32_t seq, const std::string& ns, const Bytes& blob, HeaderSpec header = {}) {
    header.seq = seq;
    WireWriter w;
    w.raw(reply_header(header)).str(ns).bytes(blob);
    return w.take();
}

// Lets the text read back from a capture file be compared byte for byte with a blob.
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each test gets a fresh fake server and sandbox home. SetUp installs the universe schema
// catalogue and a session pointing at the fake before any command runs.
struct UniverseFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body(universe_schemas()));
        box.write_session(session_for(fake.host()));
        // seeds waits for the answer to its revision query; the server always gives one.
        fake.on_request(kRev, [](const FakeRequest& req) {
            // The default revision answer is a bare success header with no entries.
            return frame_reply(kRev, req.frame.seq, reply_header({req.frame.seq, 0, 0, ""}));
        });
    }

    // Answers 0x5005 with this blob in namespace "global".
    void seeds_reply(Bytes blob, HeaderSpec header = {}) {
        // The lambda copies blob and header, so the handler outlives this call and answers every
        // later seeds request the same way until it is replaced.
        fake.on_request(kSeeds, [=](const FakeRequest& req) {
            return frame_reply(kSeeds, req.frame.seq, seeds_body(req.frame.seq, "global", blob, header));
        });
    }

    // Collects every request frame received so far across all runs in the test, which is why later
    // checks index past frames from earlier runs.
    std::vector<qel::protocol::WsFrame> frames() const {
        std::vector<qel::protocol::WsFrame> out;
        for (const auto& r : fake.requests()) out.push_back(r.frame);
        return out;
    }
};

}  // namespace

TEST_F(UniverseFixture, RevListsNamespacesOrZero) {
    fake.on_request(kRev, [](const FakeRequest& req) {
        WireWriter w;
        // Two entries, each a namespace string followed by a blob. Only the blob lengths, 5 and 0,
        // reach the output.
        w.raw(reply_header({req.frame.seq, 0, 0, ""})).u32(2).str("global").bytes(hex("0102030405")).str("private").bytes({});
        return frame_reply(kRev, req.frame.seq, w.take());
    });
    auto text = box.run({"universe", "rev"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Text output is a commented header line followed by one tab-separated row per namespace.
    EXPECT_EQ(text.out, "# namespace\tblob_bytes\nglobal\t5\nprivate\t0\n");
    auto json = box.run({"universe", "rev", "--json"});
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"revision_count":2,"namespaces":[)"
                        R"({"namespace":"global","blob_bytes":5},{"namespace":"private","blob_bytes":0}]}})"
                        "\n");

    // A header and nothing else: no entries.
    fake.on_request(kRev, [](const FakeRequest& req) {
        return frame_reply(kRev, req.frame.seq, reply_header({req.frame.seq, 0, 0, ""}));
    });
    // With nothing after the header the listing is empty, and the text form prints just the count
    // 0 instead of a table.
    auto none = box.run({"universe", "rev"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "0\n");
    auto none_json = box.run({"universe", "rev", "--json"});
    EXPECT_EQ(none_json.out, R"({"status":"ok","exit_code":0,"data":{"revision_count":0,"namespaces":[]}})"
                             "\n");

    fake.on_request(kRev, [](const FakeRequest& req) {
        // Non-zero status and code make the command exit 1 with empty stdout, and the server's
        // status, code and message appear on stderr.
        return frame_reply(kRev, req.frame.seq, reply_header({req.frame.seq, 3, 7, "stale"}));
    });
    auto failed = box.run({"universe", "rev"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "qel-cli universe rev: server error: status=3 code=7 msg=stale\n");

    fake.on_request(kRev, [](const FakeRequest& req) {
        WireWriter w;
        w.raw(reply_header({req.frame.seq, 0, 0, ""})).u32(2).str("global").bytes({});  // the second entry is missing
        return frame_reply(kRev, req.frame.seq, w.take());
    });
    // A count of 2 with only one entry fails to decode, and the failure is reported through the
    // JSON error envelope with exit code 1.
    auto short_reply = box.run({"universe", "rev", "--json"});
    EXPECT_EQ(short_reply.status, 1);
    EXPECT_TRUE(short_reply.out.starts_with(R"({"status":"error","exit_code":1,"error":{"message":"query failed: universe: )"))
        << short_reply.out;
}

TEST_F(UniverseFixture, MetaListsTheCatalogueInKeyOrder) {
    // Written out of key order: the listing follows (ns, meta_id).
    fake.set_catalog_body(catalog_body({schema(2, 1, "b::Z", {field("x", 1)}), schema(1, 9, "global::B"),
                                        schema(1, 3, "global::A", {field("a", 1), field("b", 6)})}));
    fake.on_request(kMeta, [](const FakeRequest& req) {
        WireWriter w;
        // The four bytes after the header are only counted (raw_payload_bytes 4); the listing
        // itself comes from the catalogue.
        w.raw(reply_header({req.frame.seq, 0, 0, ""})).raw(hex("DEADBEEF"));
        return frame_reply(kMeta, req.frame.seq, w.take());
    });
    auto text = box.run({"universe", "meta", "--revision", "5"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Rows give name, revision and field count. global::A comes first although it was written
    // last, and b::Z comes last although it was written first.
    EXPECT_EQ(text.out, "# meta_name\trevision\tfields\nglobal::A\t1\t2\nglobal::B\t1\t0\nb::Z\t1\t1\n");
    // seq 1, token "tok", revision 5.
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0].cmd, kMeta);
    EXPECT_EQ(to_hex(frames()[0].body), to_hex(hex("00000001 00000003 746F6B 00000005")));

    // A revision of 0 is accepted and echoed as revision_requested.
    auto json = box.run({"universe", "meta", "--revision", "0", "--json"});
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":{"revision_requested":0,"raw_payload_bytes":4,"metas":[)"
                        R"({"name":"global::A","revision":1,"field_count":2},{"name":"global::B","revision":1,"field_count":0},)"
                        R"({"name":"b::Z","revision":1,"field_count":1}]}})"
                        "\n");

    // Omitting --revision is a usage error: exit 2, with a message that names the option.
    auto missing = box.run({"universe", "meta"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("revision"), std::string::npos) << missing.err;
}

TEST_F(UniverseFixture, GrammarWithoutSubcommandShowsHelp) {
    auto r = box.run({"universe"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    for (const char* word : {"rev", "meta", "seeds", "Query universe seeds for a"}) {
        EXPECT_NE(r.err.find(word), std::string::npos) << word;
    }
    // The usage error is raised before any connection to the server is opened.
    EXPECT_EQ(fake.connection_count(), 0u);
}

TEST_F(UniverseFixture, SeedsDefaultsAreSentAfterARevisionQuery) {
    seeds_reply(hex("0102"));
    auto r = box.run({"universe", "seeds"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# namespace\tblob_bytes\nglobal\t2\n");
    auto sent = frames();
    // The revision query and the seeds query share one numbering, so they go out as seq 1 and seq
    // 2.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cmd, kRev);
    EXPECT_EQ(sent[0].seq, 1u);
    EXPECT_EQ(sent[1].cmd, kSeeds);
    EXPECT_EQ(sent[1].seq, 2u);
    EXPECT_EQ(to_hex(sent[1].body), to_hex(hex("00000002 00000003 746F6B"  // seq, token
                                                "00000000"                 // revision
                                                "00000006 676C6F62616C"    // "global"
                                                "00000005 5472616465"      // "Trade"
                                                "00000000"                 // market ""
                                                "00000000")));             // trade day

    // Every option is overridden here. Trade day -1 and revision 4294967295, the largest 32-bit
    // unsigned value, both travel as four 0xFF bytes; the trade day uses two's complement.
    auto neg = box.run({"universe", "seeds", "--trade-day", "-1", "--market", "SSE", "--qualified-name", "Stock",
                        "--namespace", "ns", "--revision", "4294967295", "--json"});
    ASSERT_EQ(neg.status, 0) << neg.err;
    // data.namespace is whatever the server replied with (global), while request.namespace echoes
    // the option (ns).
    EXPECT_EQ(neg.out, R"({"status":"ok","exit_code":0,"data":{"namespace":"global","blob_bytes":2,"request":)"
                       R"({"revision":4294967295,"namespace":"ns","qualified_name":"Stock","market":"SSE","trade_day":-1}}})"
                       "\n");
    sent = frames();
    // Four frames are now recorded: two from the first run and two from this one, so sent[3] is
    // this run's seeds query. Its seq is again 2 because each run numbers its frames from 1.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(to_hex(sent[3].body), to_hex(hex("00000002 00000003 746F6B FFFFFFFF 00000002 6E73 00000005 53746F636B"
                                               "00000003 535345 FFFFFFFF")));

    // The revision query's outcome does not matter: a server error or a body that does not decode.
    for (Bytes rev_body : {reply_header({1, 5, 9, "no revision"}), hex("0000")}) {
        // rev_body is captured by value because the handler stays installed after this loop
        // iteration ends.
        fake.on_request(kRev, [rev_body](const FakeRequest& req) { return frame_reply(kRev, req.frame.seq, rev_body); });
        auto after = box.run({"universe", "seeds"});
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.out, "# namespace\tblob_bytes\nglobal\t2\n");
    }
}

TEST_F(UniverseFixture, SeedsReplyIsMatchedBySeq) {
    fake.on_request(kSeeds, [](const FakeRequest& req) {
        // A frame for a different seq arrives first, with another namespace and blob. The command
        // has to skip it and wait for the frame carrying its own seq.
        const std::uint32_t other = req.frame.seq + 40;
        FakeScript script = frame_reply(kSeeds, other, seeds_body(other, "push", hex("AA")));
        script.push_back(FakeAction::frame(
            qel::protocol::WsFrame{4, req.frame.seq, 0, kSeeds, seeds_body(req.frame.seq, "global", hex("0102"))}));
        return script;
    });
    auto r = box.run({"universe", "seeds"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the matching reply's namespace and 2-byte blob are reported.
    EXPECT_EQ(r.out, "# namespace\tblob_bytes\nglobal\t2\n");
}

TEST_F(UniverseFixture, HintOnlyForCode16) {
    // The hint is appended only when the server's code is 16. Its text points to a missing seed
    // slice rather than a lost connection.
    const std::string hint =
        " — hint: no seed slice exists for this (qualified_name, market, trade_day); the connection is not actually "
        "lost. Verify the collection exists for this market (futures markets carry `Futures`, not "
        "`Trade`/`Securities`).";
    seeds_reply({}, {0, 1, 16, "read failed: Data Connection is Lost"});
    auto lost = box.run({"universe", "seeds", "--market", "DCE"});
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "qel-cli universe seeds: server error: status=1 code=16 msg=read failed: Data Connection is Lost" +
                            hint + "\n");

    // Code 15 with the same kind of message gets no hint. In JSON mode the envelope carries the
    // plain message with details null.
    seeds_reply({}, {0, 1, 15, "Data Connection is Lost"});
    auto other = box.run({"universe", "seeds", "--json"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, R"({"status":"error","exit_code":1,"error":{"message":"server error: status=1 code=15 msg=Data Connection is Lost","details":null}})"
                         "\n");

    // The demo platform refuses a collection the market lacks the same way.
    serve_universe(fake);
    // The demo server has no Futures collection for this market, so it answers with code 16 and
    // the hint is shown.
    auto demo = box.run({"universe", "seeds", "--market", "SSE", "--qualified-name", "Futures"});
    EXPECT_EQ(demo.status, 1);
    EXPECT_EQ(demo.err, "qel-cli universe seeds: server error: status=1 code=16 msg=Data Connection is Lost" + hint + "\n");
}

TEST_F(UniverseFixture, CapturesAreWrittenBeforeDecoding) {
    // A Snappy-compressed payload that decodes, so this first run succeeds.
    Bytes blob = snappy_block(*universe_seed_payload("Futures", "DCE"));
    seeds_reply(blob);
    const auto blob_path = box.home() / "seed.bin";
    const auto catalog_path = box.home() / "catalog.bin";
    auto r = box.run({"universe", "seeds", "--capture-blob", blob_path.string(), "--capture-catalog",
                      catalog_path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The blob capture holds the bytes as received, before decompression.
    EXPECT_EQ(as_bytes(read_file(blob_path)), blob);
    auto saved = as_bytes(read_file(catalog_path));
    // The catalogue capture is checked by decoding both sides and comparing the results, not the
    // raw bytes.
    auto decoded = qel::protocol::IndexSchemaCatalog::decode(saved);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *qel::protocol::IndexSchemaCatalog::decode(catalog_body(universe_schemas())));
    // Capture notices go to stderr, one per file, blob first, so stdout holds only the result
    // table.
    EXPECT_EQ(r.err, "# captured " + std::to_string(blob.size()) + " bytes -> " + blob_path.string() +
                         "\n# captured catalog " + std::to_string(saved.size()) + " bytes -> " + catalog_path.string() +
                         "\n");
    EXPECT_EQ(r.out, "# namespace\tblob_bytes\nglobal\t" + std::to_string(blob.size()) + "\n");

    // A blob that does not decode: both files are still written, the failure comes after.
    std::filesystem::remove(blob_path);
    std::filesystem::remove(catalog_path);
    seeds_reply(hex("FFFFFFFF0F 00"));
    auto bad = box.run({"universe", "seeds", "--decode", "--json", "--capture-blob", blob_path.string(),
                        "--capture-catalog", catalog_path.string()});
    EXPECT_EQ(bad.status, 1);
    // The undecodable blob is still written as received, all six bytes. The expected string is
    // built with an explicit length because it ends in a zero byte.
    EXPECT_EQ(read_file(blob_path), std::string("\xFF\xFF\xFF\xFF\x0F\x00", 6));
    EXPECT_TRUE(std::filesystem::exists(catalog_path));
    EXPECT_TRUE(bad.err.starts_with("# captured 6 bytes -> ")) << bad.err;
    EXPECT_TRUE(bad.out.starts_with(
        R"({"status":"error","exit_code":1,"error":{"message":"decode failed: snappy decompression failed: )"))
        << bad.out;

    // A capture path inside a missing directory fails the run with exit 1, empty stdout and the
    // system error text.
    auto unwritable = box.run({"universe", "seeds", "--capture-blob", (box.home() / "no/such/dir").string()});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_EQ(unwritable.err, "qel-cli universe seeds: capture-blob write failed: No such file or directory\n");
    auto unwritable_catalog =
        box.run({"universe", "seeds", "--capture-catalog", (box.home() / "no/such/dir").string()});
    EXPECT_EQ(unwritable_catalog.err, "qel-cli universe seeds: capture-catalog write failed: No such file or directory\n");
}

TEST_F(UniverseFixture, DecodeEveryKindAsText) {
    serve_universe(fake);
    auto r = box.run({"universe", "seeds", "--decode"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One summary row per record in row order comes first. Then each record gets a commented
    // heading followed by tab-separated lines for its instruments or events.
    EXPECT_EQ(r.out,
              "# qualified_name\trow_count\tinstrument_count\n"
              "global::Market\t1\t1\n"
              "global::Market\t1\t1\n"
              "global::Holiday\t1\t1\n"
              "global::Holiday\t1\t1\n"
              "global::Security\t1\t3\n"
              "global::Dividend\t1\t3\n"
              "global::Stock\t1\t2\n"
              "global::Commodity\t1\t2\n"
              "global::Futures\t1\t3\n"
              "# Market SSE trade_day=20240301 name=Shanghai Stock Exchange tz=8 currency=CNY\n"
              "# Market DCE trade_day=20240301 name=Dalian Commodity Exchange tz=8 currency=CNY\n"
              "# Holiday SSE trade_day=20240301 days=4\n"
              "# Holiday DCE trade_day=20240301 days=3\n"
              "# Security SSE (3 instruments)\n"
              "510300\tCSI 300 ETF\tEtf\tNormal\n"
              "600000\tPudong Development Bank\tStock\tNormal\n"
              "600036\tChina Merchants Bank\tStock\tSuspension\n"
              "# Dividend SSE (3 events)\n"
              "600000\tDividends\tbonus=0.5\n"
              "600036\tDividends\tbonus=1.97\n"
              "600000\tBonusShares\tbonus=0\n"
              "# Stock SSE (2 instruments)\n"
              "600000\tPudong Development Bank\tlist_shares=29352000000\n"
              "600036\tChina Merchants Bank\tlist_shares=20628944429\n"
              "# Commodity DCE (2 instruments)\n"
              "i\tIron Ore\tuom=ton\tmult=100\n"
              "m\tSoybean Meal\tuom=ton\tmult=10\n"
              "# Futures DCE (3 contracts)\n"
              "i2505\tIron Ore 2505\tcommodity=i\texpires=20250515\n"
              "i2509\tIron Ore 2509\tcommodity=i\texpires=20250915\n"
              "m2505\tSoybean Meal 2505\tcommodity=m\texpires=20250515\n");
}

TEST_F(UniverseFixture, DecodeEveryKindAsJson) {
    serve_universe(fake);
    // Narrowed to one market and collection, the JSON holds the blob size, the row count, the
    // echoed request and each decoded row in full.
    auto r = box.run({"universe", "seeds", "--decode", "--json", "--market", "DCE", "--qualified-name", "Futures"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string periods = R"({"night":[[-300,-100]],"trading_period":[[900,1015],[1030,1130],[1330,1500]]})";
    const std::string commission =
        R"({"open_rate_by_volume":0.0,"open_rate_by_money":0.0001,"close_rate_by_volume":0.0,"close_rate_by_money":0.0001,)"
        R"("today_close_rate_by_volume":0.0,"today_close_rate_by_money":0.0001,"order_rate_by_volume":0.0,"order_rate_by_money":0.0})";
    const std::string iron_margin =
        R"({"algorithm":"ByCost","short_type":"ByMoney","short_rate":0.13,"long_type":"ByMoney","long_rate":0.13})";
    // blob_bytes is computed from the same Futures payload, so the expectation does not hard-code
    // a compressed length.
    EXPECT_EQ(r.out,
              R"({"status":"ok","exit_code":0,"data":{"namespace":"global","blob_bytes":)" +
                  std::to_string(snappy_block(*universe_seed_payload("Futures", "DCE")).size()) +
                  R"(,"row_count":1,"request":{"revision":0,"namespace":"global","qualified_name":"Futures","market":"DCE","trade_day":0},"rows":[)"
                  R"({"qualified_name":"global::Futures","row_count":1,"instrument_count":3,"market":"DCE","trade_day":20240301,"instruments":[)"
                  R"({"code":"i2505","name":"Iron Ore 2505","commodity":"i","uom":"ton","volume_multiplier":100,"max_market_order_vol":1000,)"
                  R"("min_market_order_vol":1,"max_limit_order_vol":1000,"min_limit_order_vol":1,"price_tick":0.5,"expired_at":20250515,)"
                  R"("start_delivery_date":20250516,"end_delivery_date":20250522,"real_contract_code":"i2505","trading_period":)" +
                  periods + R"(,"margin":)" + iron_margin + R"(,"commission":)" + commission + R"(,"extra":{}},)" +
                  R"({"code":"i2509","name":"Iron Ore 2509","commodity":"i","uom":"ton","volume_multiplier":100,"max_market_order_vol":1000,)"
                  R"("min_market_order_vol":1,"max_limit_order_vol":1000,"min_limit_order_vol":1,"price_tick":0.5,"expired_at":20250915,)"
                  R"("start_delivery_date":20250916,"end_delivery_date":20250922,"real_contract_code":"i2509","trading_period":)" +
                  periods + R"(,"margin":)" + iron_margin + R"(,"commission":)" + commission + R"(,"extra":{"main":"true"}},)" +
                  R"({"code":"m2505","name":"Soybean Meal 2505","commodity":"m","uom":"ton","volume_multiplier":10,"max_market_order_vol":1000,)"
                  R"("min_market_order_vol":1,"max_limit_order_vol":1000,"min_limit_order_vol":1,"price_tick":1.0,"expired_at":20250515,)"
                  R"("start_delivery_date":20250516,"end_delivery_date":20250522,"real_contract_code":"m2505","trading_period":)" +
                  periods +
                  R"(,"margin":{"algorithm":"ByPreSettlement","short_type":"ByMoney","short_rate":0.08,"long_type":"ByMoney","long_rate":0.08})"
                  R"(,"commission":)" +
                  commission + R"(,"extra":{}}]}]}})" + "\n");

    // All seven kinds: one object per record, in row order, and the envelope is valid JSON.
    auto all = box.run({"universe", "seeds", "--decode", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    // Parsing the whole stdout checks that it is a single valid JSON document.
    auto env = nlohmann::json::parse(all.out);
    // Nine rows: two each of Market and Holiday, plus one of every other kind.
    EXPECT_EQ(env["data"]["row_count"], 9);
    std::vector<std::string> kinds;
    for (const auto& row : env["data"]["rows"]) kinds.push_back(row["qualified_name"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"global::Market", "global::Market", "global::Holiday", "global::Holiday",
                                               "global::Security", "global::Dividend", "global::Stock",
                                               "global::Commodity", "global::Futures"}));
    EXPECT_EQ(env["data"]["rows"][0]["fields"]["trading_period"].dump(), R"({"trading_period":[[930,1130],[1300,1500]]})");
    EXPECT_EQ(env["data"]["rows"][0]["fields"]["extra"].dump(), R"({"lot":"100","mic":"XSHG"})");
    // Row 4 is the Security record, and its third instrument carries two suspend days.
    EXPECT_EQ(env["data"]["rows"][4]["instruments"][2]["suspend_days"].dump(), "[20240305,20240306]");
}

TEST_F(UniverseFixture, DecodeFailuresAndTheEmptyBlob) {
    seeds_reply({});
    auto empty = box.run({"universe", "seeds", "--decode"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    // An empty blob is not a decode error: it yields zero rows, leaving only the header line.
    EXPECT_EQ(empty.out, "# qualified_name\trow_count\tinstrument_count\n");
    auto empty_json = box.run({"universe", "seeds", "--decode", "--json"});
    EXPECT_EQ(empty_json.out, R"({"status":"ok","exit_code":0,"data":{"namespace":"global","blob_bytes":0,"row_count":0,)"
                              R"("request":{"revision":0,"namespace":"global","qualified_name":"Trade","market":"","trade_day":0},"rows":[]}})"
                              "\n");

    // Each case pairs a blob with the stderr prefix it must produce. Only the prefix is compared,
    // so the text after it is not pinned.
    struct Case {
        const char* what;
        Bytes blob;
        std::string error;
    } cases[] = {
        {"not Snappy", hex("FFFFFFFF0F"), "decode failed: snappy decompression failed: "},
        // A block declaring 1 GiB: refused before anything is allocated.
        {"over the ceiling", hex("8080808004 00"), "decode failed: snappy decompression failed: "},
        {"not a payload", snappy_block(hex("00000001 00000004 0000")),
         "decode failed: IndexSerializer deserialization failed: codec: "},
        {"unknown schema", snappy_block(index_payload({batch(9, 9, 0, {row(0, "M", "")})})),
         "decode failed: IndexSerializer deserialization failed: unknown schema: namespace=9 meta_id=9"},
        {"row error",
         snappy_block(index_payload(
             {batch(kUniverseNamespace, 303, 9, {row(0, "SSE", "", {cell::VString{{"a"}}, cell::Absent{}, cell::Absent{},
                                                                    cell::VInt{{11}}})})})),
         "decode failed: unknown enum value: 11"},
    };
    // Every failing case exits 1 with empty stdout, and the message names the stage that failed.
    for (const auto& c : cases) {
        seeds_reply(c.blob);
        auto r = box.run({"universe", "seeds", "--decode"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(r.err.starts_with("qel-cli universe seeds: " + c.error)) << c.what << ": " << r.err;
    }
}

TEST_F(UniverseFixture, NoSessionAndNoConnection) {
    CliSandbox nobody;
    auto none = nobody.run({"universe", "seeds", "--json"});
    // With no session file the command stops with exit 2 before any connection is attempted.
    EXPECT_EQ(none.status, 2);
    CliSandbox unreachable;
    // Nothing is expected to listen on local port 1, so the run fails at connect and handshake and
    // exits 1.
    unreachable.write_session(session_for("127.0.0.1:1"));
    auto down = unreachable.run({"universe", "rev"});
    EXPECT_EQ(down.status, 1);
    EXPECT_TRUE(down.err.starts_with("qel-cli universe rev: ws connect+handshake failed: ")) << down.err;
}

}  // namespace universe_cmd

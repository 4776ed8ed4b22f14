// `query by-code` through the real binary: output that cannot be written. The other cases run in
// process (tests/cli).

#include "e2e/cli_runner.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::e2e::session_for;

namespace {

constexpr std::uint16_t kByCode = 0x5006;

// One schema with every data type; doubles at precision 0 and VDouble at precision 1.
std::vector<SchemaSpec> every_type_catalog() {
    return {schema(3, 9, "global::Probe",
                   {field("i", 1), field("d", 2, 0), field("s", 3), field("vi", 4), field("vd", 5, 1), field("vs", 6),
                    field("l", 7), field("vl", 8)})};
}

struct QueryFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body(every_type_catalog()));
        box.write_session(session_for(fake.host()));
    }

    void reply_with(std::vector<std::string> reply_list, std::vector<RowSpec> rows, HeaderSpec header = {}) {
        fake.on_request(kByCode, [=](const FakeRequest& req) {
            HeaderSpec h = header;
            h.seq = req.frame.seq;
            Bytes payload = snappy_block(index_payload({batch(3, 9, 8, rows)}));
            Bytes body = query_reply_body(h, "", reply_list, payload);
            qel::protocol::WsFrame frame{4, req.frame.seq, 0, kByCode, body};
            return FakeScript{FakeAction::frame(frame)};
        });
    }

    static std::vector<RowSpec> two_rows() {
        return {row(1709251200000, "M", "C",
                    {cell::Int{7}, cell::Double{100}, cell::String{"hello"}, cell::VInt{{1, 2}},
                     cell::VDouble{{15, -5}}, cell::VString{{"a", "b"}}, cell::Int64{-9000000000},
                     cell::VInt64{{1, -2}}}),
                row(253402300800000, "M", "C", {})};
    }
};

}  // namespace

TEST_F(QueryFixture, OutputThatCannotBeWrittenFailsTheCommand) {
    // Enough rows that the table outgrows a pipe's buffer.
    std::vector<RowSpec> rows;
    for (std::int32_t i = 0; i < 20000; ++i) {
        rows.push_back(row(1709251200000 + static_cast<std::uint64_t>(i) * 1000, "M", "C", {cell::Int{i}}));
    }
    reply_with({}, rows);
    const std::vector<std::string> text = {"query", "by-code", "M/C", "--from", "1", "--to", "2"};
    auto json = text;
    json.push_back("--json");
    const std::string failed = "qel-cli query by-code: writing standard output failed: ";

    for (const auto& words : {text, json}) {
        SCOPED_TRACE(words.back());
        auto full = box.run_with_stdout_on("/dev/full", words);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, failed + "No space left on device\n");

        auto gone = box.run_closing_stdout_after(0, words);
        EXPECT_EQ(gone.status, 1);
        EXPECT_EQ(gone.err, failed + "Broken pipe\n");

        auto whole = box.run_with_stdout_on("/dev/null", words);
        EXPECT_EQ(whole.status, 0);
        EXPECT_EQ(whole.err, "");
    }
    // A reader that stops after the header line.
    auto cut = box.run_closing_stdout_after(1, text);
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(cut.out.starts_with("# time\tdatetime\tmarket\tcode\ti\td\ts\tvi\tvd\tvs\tl\tvl\n")) << cut.out.substr(0, 80);
    EXPECT_EQ(cut.err, failed + "Broken pipe\n");

    // A failure that is reported already keeps its status; the lost report is named once.
    auto usage = box.run_with_stdout_on("/dev/full", {"query", "by-code", "NYMEX", "--json"});
    EXPECT_EQ(usage.status, 3);
    EXPECT_EQ(usage.err, failed + "No space left on device\n");
}

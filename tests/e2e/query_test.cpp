// `query by-code` through the real binary: output that cannot be written. The other cases run in
// process (tests/cli).

#include "e2e/cli_runner.hpp"
#include "e2e/query_fixture.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::e2e::session_for;

namespace query_e2e {

namespace {

using namespace qel::e2e::query_cases;

struct QueryFixture : QueryFixtureOf<CliSandbox> {};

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

}  // namespace query_e2e

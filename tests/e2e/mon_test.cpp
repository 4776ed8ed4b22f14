// `mon` through the real binary: the live view without a terminal. The other cases run in
// process.

#include "e2e/cli_runner.hpp"
#include "e2e/mon_fixture.hpp"
#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"
#include "mon/golden.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace qel::fakes;
using qel::cli::test::expect_golden;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace mon_e2e {

namespace {

using namespace qel::e2e::mon_cases;

struct MonFixture : MonFixtureOf<CliSandbox> {};

}  // namespace

TEST_F(MonFixture, WithoutATerminalTheLiveViewFails) {
    box.set_new_session(true);
    auto r = box.run({"mon", "--dag"}, std::nullopt);  // --dag alone starts the live view
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, MatchesRegex("qel-cli mon: terminal init failed: .+\n"));
    EXPECT_EQ(r.out, "");
}

}  // namespace mon_e2e

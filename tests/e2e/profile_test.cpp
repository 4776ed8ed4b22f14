// `profile` through the real binary on a terminal: the fake vantrel catalogue, the fake Rails
// registry and real tables on the private MariaDB server of the test run. The other cases run in
// process.

#include "e2e/cli_runner.hpp"
#include "e2e/profile_fixture.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/test_mariadb.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using Json = nlohmann::ordered_json;

namespace profile_e2e {

namespace {

using namespace qel::e2e::profile_cases;

struct ProfileFixture : ProfileFixtureOf<CliSandbox> {};

}  // namespace

TEST_F(ProfileFixture, PoolNamesFromRailsAreEscapedOnATerminal) {
    const std::string hostile = "p\x1b]0;owned\x07";
    serve_registry(Json::array({record(0, hostile, *db1, {"chunks_a"})}));
    auto piped = profile();
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(hostile + "/qelpdata  chunks_a"), std::string::npos) << piped.out;

    auto shown = box.run_on_terminal({"profile", "SSE/600000", "--granularity", "86400", "--struct", "SampleQuote"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    // Aligned as shown.
    EXPECT_NE(shown.out.find("p\\u{1b}]0;owned\\u{7}/qelpdata  chunks_a"), std::string::npos) << shown.out;
}

}  // namespace profile_e2e

// The backtest monitor's view through the real binary without a terminal. The headless captures
// run in process.

#include "e2e/cli_runner.hpp"
#include "e2e/backtest_screens_fixture.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/by_code_request.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::e2e::read_file;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace backtest_screens_e2e {

namespace {

using namespace qel::e2e::backtest_screens_cases;

// Runs the shared screens fixture through the real CLI binary with no terminal attached. Asking
// the monitor for its TUI view must fail with status 1. Standard error must still carry the
// session header, then a line saying the terminal could not be set up.
struct ScreensFixture : ScreensFixtureOf<CliSandbox> {};

TEST_F(ScreensFixture, WithoutATerminalTheViewFailsCleanly) {
    // The log and series panes are switched off with their flags, and the view is still asked for
    // with --tui.
    auto r = monitor({"51", "--tui", "--no-log", "--no-sv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("#   session_id     51\n"));
    // The error output ends with a newline, so the last message is a complete line.
    EXPECT_THAT(r.err, ::testing::EndsWith("\n"));
    EXPECT_THAT(r.err, HasSubstr("backtest monitor --tui: terminal init failed: "));
}

}  // namespace

}  // namespace backtest_screens_e2e

// `backtest download` through the real binary: output on a full device. The other cases run in
// process.

#include "e2e/backtest_fixture.hpp"
#include "e2e/cli_runner.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::protocol::WsFrame;
using qel::test::to_hex;

namespace backtest_e2e {

namespace {

using namespace qel::e2e::backtest_cases;

// Checks that backtest download and log fail with status 1 and name the failed write when standard
// output cannot be written. The fixture adds a runner that builds a shell command, so standard
// output can be sent to a device path. It keeps the sandbox's environment rules: an empty
// environment with HOME, a fixed PATH and the address sanitizer options if set.
struct BacktestFixture : BacktestFixtureOf<CliSandbox> {
    // Runs with standard output on `path` (a device such as /dev/full) and standard error captured.
    CliResult run_with_stdout(const std::string& path, const std::vector<std::string>& words) const {
        const auto err_file = box.home() / "stderr.txt";
        // env -i starts the child with nothing inherited, so only the variables added here reach
        // it.
        std::string command = fmt::format("env -i HOME='{}' PATH=/usr/bin:/bin", box.home().string());
        if (const char* asan = std::getenv("ASAN_OPTIONS")) command += fmt::format(" ASAN_OPTIONS='{}'", asan);
        command += fmt::format(" '{}'", QEL_CLI_PATH);
        for (const auto& w : words) command += " '" + w + "'";
        command += fmt::format(" >'{}' 2>'{}'", path, err_file.string());
        const int raw = std::system(command.c_str());
        CliResult r;
        // A child killed by a signal is reported as -1 here, unlike the sandbox's own runner.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(err_file);
        std::stringstream ss;
        ss << in.rdbuf();
        r.err = ss.str();
        return r;
    }
};

}  // namespace

TEST_F(BacktestFixture, OutputThatCannotBeWrittenFailsTheCommand) {
    // The download body is 256 KiB, so the command has real output to write to the device.
    answer(0x5033, [](const HeaderSpec& h) { return download_reply(h, std::string(256 * 1024, 'z')); });
    answer(0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, "short log"); });
    // The cases are download as bytes, download as JSON, and the worker log. words[1] is the
    // subcommand that the error message names.
    for (const auto& words : {kDownload, with(kDownload, {"--json"}), kLog}) {
        SCOPED_TRACE(words[1]);
        auto r = run_with_stdout("/dev/full", words);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("qel-cli backtest " + words[1] + ": writing standard output failed: ")) << r.err;
    }
    // /dev/null takes every write, so the same download succeeds with an empty standard error. The
    // failure above therefore comes from the device.
    auto ok = run_with_stdout("/dev/null", kDownload);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
}

}  // namespace backtest_e2e

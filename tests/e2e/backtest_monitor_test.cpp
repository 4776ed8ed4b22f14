// `backtest monitor` through the real binary against the fake Rails catalogue and the fake vantrel:
// the view that needs a terminal and the interrupt. The other cases run in process.

#include "e2e/cli_runner.hpp"
#include "e2e/backtest_monitor_fixture.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/demo_platform.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// `posix_spawn` hands the test's environment to /bin/sh; the command then clears it with `env -i`.
extern char** environ;

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::e2e::read_file;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;
using ::testing::HasSubstr;

namespace backtest_monitor_e2e {

namespace {

using namespace qel::e2e::backtest_monitor_cases;
using qel::e2e::backtest_codes::kProcLog;

// Runs the fixture through `CliSandbox`, which starts the real binary.
struct MonitorFixture : MonitorFixtureOf<CliSandbox> {};

TEST_F(MonitorFixture, ConfigChecks) {
    const auto profile = box.home() / "p.json";
    // A target with --config fails before the file is read.
    auto r = monitor({"51", "--config", "/nonexistent"});
    // Every configuration error exits with status 3.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, error_line("pass EITHER a <target> OR --config <file>, not both"));

    r = monitor({"--config", profile.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, error_line("--config: read monitor profile '" + profile.string() + "': No such file or directory"));

    // Only a regular file of at most 1 MiB is read; a FIFO does not hold the command.
    const auto fifo = box.home() / "fifo.json";
    ASSERT_TRUE(make_fifo(fifo));
    const auto zero = box.home() / "zero.json";
    ASSERT_TRUE(link_to_dev_zero(zero));
    const auto big = box.home() / "big.json";
    // 1024·1024+1 = 1048577 bytes, one past the 1048576-byte limit; the file is sparse, so it
    // takes no real disk space.
    ASSERT_TRUE(make_sparse_file(big, 1024 * 1024 + 1));
    const std::pair<std::filesystem::path, std::string> hostile[] = {
        {fifo, "not a regular file"}, {zero, "not a regular file"}, {big, "file is larger than 1048576 bytes"}};
    for (const auto& [path, reason] : hostile) {
        // Reading a FIFO or /dev/zero could hang, so each run must come back without blocking.
        ASSERT_TRUE(returns_without_blocking(fifo, [&] { r = monitor({"--config", path.string()}); })) << path;
        EXPECT_EQ(r.status, 3) << path;
        EXPECT_EQ(r.err, error_line("--config: read monitor profile '" + path.string() + "': " + reason));
    }

    { std::ofstream(profile) << R"({"version":2})"; }
    r = monitor({"--config", profile.string(), "--json"});
    EXPECT_EQ(r.status, 3);
    // With --json, the error goes to stdout as JSON. Column 13 of `{"version":2}` is the closing
    // brace, where `backtest` was expected.
    EXPECT_EQ(Json::parse(r.out)["error"]["message"], "--config: parse monitor profile: missing field `backtest` at line 1, column 13");

    { std::ofstream(profile) << R"([2,{},["query","M","C","Q","N",1,["f"],null,null],[null,3]])"; }
    r = monitor({"--config", profile.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, error_line("--config: unsupported monitor-profile version 2 (this build supports 1..=1)"));

    { std::ofstream(profile) << R"([1,{"id":51},["query","M","C","Q","N",1,["f"],"9","3"],[null,3]])"; }
    // "to" is 3 and "from" is 9, so the range is rejected.
    r = monitor({"--config", profile.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, error_line("--config: monitor profile query 'to' (3) must be after 'from' (9)"));

    // A valid profile resolves, prints the plan with its criteria and opens the view, which needs a
    // terminal.
    { std::ofstream(profile) << R"([1,{"id":51},["subscribe","M","C","Q","N",1,["f"],null,null],[null,3]])"; }
    r = monitor({"--config", profile.string(), "--no-log", "--no-sv"});
    // Status 1: the plan is printed, then the view fails because stderr and stdout are not a
    // terminal.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("#   market/code    M/C\n"));
    EXPECT_THAT(r.err, HasSubstr("#   output_struct  N::Q\n"));
    EXPECT_THAT(r.err, HasSubstr("#   worker/host    1/0\n"));
    EXPECT_THAT(r.err, HasSubstr("backtest monitor --tui: terminal init failed: "));
}

// The worker log answers every poll with the same two lines.
void serve_log(FakeVantrel& vantrel, std::string log) {
    // Each poll gets the same `log` text, echoed with the request's seq.
    vantrel.on_request(kProcLog, [log](const FakeRequest& req) {
        return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcLog, proc_log_reply({req.frame.seq, 0, 0, ""}, log)})};
    });
}

// Starts the binary in the sandbox's HOME, standard output and error into files.
struct Running {
    pid_t pid = -1;
    std::filesystem::path out, err;

    Running(const CliSandbox& box, const std::vector<std::string>& words) {
        out = box.home() / "out.txt";
        err = box.home() / "err.txt";
        // `exec` makes the shell become `env`, which then becomes the binary, so `pid` is the
        // binary's own process and signals sent to it reach the binary. Only HOME, PATH and
        // ASAN_OPTIONS, if set, are passed on.
        std::string command = fmt::format("exec env -i HOME='{}' PATH=/usr/bin:/bin", box.home().string());
        if (const char* asan = std::getenv("ASAN_OPTIONS")) command += fmt::format(" ASAN_OPTIONS='{}'", asan);
        command += fmt::format(" '{}'", QEL_CLI_PATH);
        // Each word is wrapped in single quotes, so spaces stay inside one argument.
        for (const auto& w : words) command += " '" + w + "'";
        command += fmt::format(" >'{}' 2>'{}'", out.string(), err.string());
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    }
    ~Running() {
        // Kills and reaps a process that is still running; `wait` sets `pid` to -1, so the process
        // is not reaped twice.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits, bounded, until standard output holds `text`.
    bool wait_for_output(std::string_view text) const {
        // Re-reads the output file every 20 ms for up to 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(out).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int wait() {
        int raw = 0;
        waitpid(pid, &raw, 0);
        pid = -1;
        // Returns -1 when the process ended by a signal instead of exiting.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
};

TEST_F(MonitorFixture, InterruptEndsLineMode) {
    serve_log(vantrel, "only line\n");
    // The `--no-stream` tail polls the log every 1 interval.
    Running run(box, {"backtest", "monitor", "beta", "--no-sv", "--no-stream", "--interval", "1"});
    ASSERT_TRUE(run.wait_for_output("\tLOG\tonly line\n")) << read_file(run.err);
    kill(run.pid, SIGINT);
    // SIGINT ends line mode with exit status 0.
    EXPECT_EQ(run.wait(), 0);
    EXPECT_THAT(read_file(run.err), HasSubstr("\t#\tpolling tail (--no-stream)\n"));
    EXPECT_THAT(read_file(run.err), ::testing::EndsWith("# interrupted (ctrl-c)\n"));
    // Repeated snapshots send nothing new.
    const std::string out = read_file(run.out);
    // The first and last match fall at the same place, so the line was printed exactly once.
    EXPECT_EQ(out.find("only line"), out.rfind("only line"));
}

}  // namespace

}  // namespace backtest_monitor_e2e

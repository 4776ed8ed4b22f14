// `backtest download` through the real binary: output on a full device. The other cases run in
// process.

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

namespace {

using Body = std::function<Bytes(const HeaderSpec&)>;

struct BacktestFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":"http://127.0.0.1:1","ws_host":")" +
                          fake.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    }

    // Answers `cmd` with the body made for the request's header (status and code as given).
    void answer(std::uint16_t cmd, Body body, std::uint32_t status = 0, std::uint32_t code = 0, std::string msg = "") {
        fake.on_request(cmd, [=](const FakeRequest& req) {
            return FakeScript{
                FakeAction::frame(WsFrame{4, req.frame.seq, 0, cmd, body(HeaderSpec{req.frame.seq, status, code, msg})})};
        });
    }

    // The last request's fields after seq and token ("tok").
    std::string last_fields() const {
        auto requests = fake.requests();
        if (requests.empty()) return "<none>";
        const auto& b = requests.back().frame.body;
        return to_hex(Bytes(b.begin() + 11, b.end()));
    }

    // Runs with standard output on `path` (a device such as /dev/full) and standard error captured.
    CliResult run_with_stdout(const std::string& path, const std::vector<std::string>& words) const {
        const auto err_file = box.home() / "stderr.txt";
        std::string command = fmt::format("env -i HOME='{}' PATH=/usr/bin:/bin", box.home().string());
        if (const char* asan = std::getenv("ASAN_OPTIONS")) command += fmt::format(" ASAN_OPTIONS='{}'", asan);
        command += fmt::format(" '{}'", QEL_CLI_PATH);
        for (const auto& w : words) command += " '" + w + "'";
        command += fmt::format(" >'{}' 2>'{}'", path, err_file.string());
        const int raw = std::system(command.c_str());
        CliResult r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(err_file);
        std::stringstream ss;
        ss << in.rdbuf();
        r.err = ss.str();
        return r;
    }
};

const std::vector<std::string> kLog = {"backtest", "log", "--session-id", "1007", "--worker-no", "1",
                                       "--host-id", "2", "--log-name", "stdout.log"};
const std::vector<std::string> kDownload = {"backtest", "download", "--session-id", "1007", "--worker-no", "1",
                                            "--log-name", "stdout.log"};

std::vector<std::string> with(std::vector<std::string> words, std::initializer_list<std::string> more) {
    words.insert(words.end(), more);
    return words;
}

}  // namespace

TEST_F(BacktestFixture, OutputThatCannotBeWrittenFailsTheCommand) {
    answer(0x5033, [](const HeaderSpec& h) { return download_reply(h, std::string(256 * 1024, 'z')); });
    answer(0x502C, [](const HeaderSpec& h) { return proc_log_reply(h, "short log"); });
    for (const auto& words : {kDownload, with(kDownload, {"--json"}), kLog}) {
        SCOPED_TRACE(words[1]);
        auto r = run_with_stdout("/dev/full", words);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("qel-cli backtest " + words[1] + ": writing standard output failed: ")) << r.err;
    }
    auto ok = run_with_stdout("/dev/null", kDownload);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
}

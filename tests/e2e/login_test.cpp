// `login` through the real binary: the variables the parser reads, and two processes racing for
// one session file. The other cases run in process.

#include "e2e/cli_runner.hpp"
#include "e2e/login_fixture.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using qel::e2e::CliSandbox;
using qel::e2e::read_file;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;

namespace login_e2e {

namespace {

using namespace qel::e2e::login_cases;

}  // namespace

TEST(Login, PasswordRules) {
    CliSandbox box;
    auto none = box.run({"login", "-u", "x"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "qel-cli login: either --password or --password-sha1 is required\n");

    box.set("QEL_PASSWORD", "a");
    box.set("QEL_PASSWORD_SHA1", "b");
    auto both_env = box.run({"login", "-u", "x"});
    EXPECT_EQ(both_env.status, 2);
    box.unset("QEL_PASSWORD");
    box.unset("QEL_PASSWORD_SHA1");

    EXPECT_EQ(box.run({"login", "-u", "x", "-p", "a", "--password-sha1", "b"}).status, 2);
    EXPECT_EQ(box.run({"login", "-p", "a"}).status, 2);  // username is required
}

// Hosts from the variables the parser reads from the process environment; the options run in process.
TEST(Login, HostOptionsAreCheckedBeforeUse) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tok","user_id":5})"));
    const HostCase cases[] = {
        {{}, {{"QEL_RAILS_HOST", "gopher://h"}}, "invalid --rails-host 'gopher://h': scheme 'gopher' is not http or https"},
        {{"--rails-host", rails.base_url()}, {{"QEL_WS_HOST", "h\xC2\x85:1"}},
         "invalid --ws-host 'h\\u{85}:1': contains a control character"},
    };
    expect_host_refusals<CliSandbox>(rails, cases);

}

// Two logins to different clusters race: both pass the first guard check before either has
// stored anything; the one that stores second must see the first's session and refuse.
TEST(Login, ConcurrentLoginsToTwoClustersCannotBothWin) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        int arrived = 0;
    } gate;
    auto answer_when_both_arrived = [&gate](const qel::fakes::RecordedRequest&) {
        std::unique_lock lock(gate.mu);
        ++gate.arrived;
        gate.cv.notify_all();
        gate.cv.wait_for(lock, std::chrono::seconds(60), [&gate] { return gate.arrived >= 2; });
        return FakeReply::json(R"({"status":0,"token":"tok","user_id":5})");
    };
    FakeRails east;
    FakeRails west;
    east.handle("POST", "/api/login", answer_when_both_arrived);
    west.handle("POST", "/api/login", answer_when_both_arrived);
    CliSandbox box;
    auto login = [&box](const FakeRails& rails, const std::string& ws) {
        return box.run({"login", "-u", "x", "-p", "y", "--rails-host", rails.base_url(), "--ws-host", ws});
    };
    auto first = std::async(std::launch::async, login, std::cref(east), "east:3101");
    auto second = std::async(std::launch::async, login, std::cref(west), "west:3101");
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_EQ(gate.arrived, 2);

    const bool east_won = a.status == 0;
    const auto& won = east_won ? a : b;
    const auto& lost = east_won ? b : a;
    EXPECT_EQ(won.status, 0) << won.err;
    EXPECT_EQ(lost.status, 4) << lost.err;
    EXPECT_TRUE(lost.err.starts_with("qel-cli login: sub-cluster guard: existing session targets (" +
                                     (east_won ? east : west).base_url()))
        << lost.err;
    auto stored = nlohmann::json::parse(read_file(box.session_file()));
    EXPECT_EQ(stored["ws_host"], east_won ? "east:3101" : "west:3101");
}

}  // namespace login_e2e

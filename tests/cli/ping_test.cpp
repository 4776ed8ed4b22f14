// `ping` run in process against bare loopback listeners.

#include "cli_sandbox.hpp"
#include "e2e/listener.hpp"
#include "e2e/ping_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <nlohmann/json.hpp>

#include <regex>

using qel::cli::test::CliSandbox;
using qel::e2e::closed_port;
using qel::e2e::Listener;

namespace ping_cmd {

namespace {

using namespace qel::e2e::ping_cases;

}  // namespace

TEST(Ping, FlagsChooseTheProbesAndRailsGoesFirst) {
    Listener rails, ws;
    CliSandbox box;
    const std::vector<std::string> hosts = {"--rails-host", rails.host(), "--ws-host", ws.host()};
    const std::string both = reachable_line("rails", rails.host()) + reachable_line("ws", ws.host());
    struct Case {
        std::vector<std::string> flags;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{{{}, both},
                                           {{"--rails", "--ws"}, both},
                                           {{"--ws"}, reachable_line("ws", ws.host())},
                                           {{"--rails"}, reachable_line("rails", rails.host())}}) {
        std::vector<std::string> words = {"ping"};
        words.insert(words.end(), c.flags.begin(), c.flags.end());
        words.insert(words.end(), hosts.begin(), hosts.end());
        auto r = box.run(words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(masked_latency(r.out), c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Ping, UnreachableProbesAndTheirTexts) {
    Listener silent;  // accepts in the kernel and never answers: reachable
    const auto nobody = closed_port();
    CliSandbox box;
    auto r = box.run({"ping", "--rails-host", "127.0.0.1:" + std::to_string(nobody), "--ws-host", silent.host()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(masked_latency(r.out), fmt::format("{:>6} {:<40} UNREACHABLE: connect error: Connection refused\n", "rails",
                                         "127.0.0.1:" + std::to_string(nobody)) +
                                 reachable_line("ws", silent.host()));
    EXPECT_EQ(r.err, "qel-cli ping: one or more probes unreachable\n");

    // Ports that are not 1 to 65535 are never dialled: given, they are refused before anything is
    // looked up; stored in the session, the probe says so. A host longer than the column is written whole.
    const std::string long_host = "a-rather-long-host-name-for-the-column.invalid:0";
    auto refused = box.run({"ping", "--rails-host", "ws://127.0.0.1:65536/x", "--ws-host", long_host});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "qel-cli ping: invalid --rails-host 'ws://127.0.0.1:65536/x': port '65536' is not from 1 to "
                           "65535\n");
    box.write_session(R"({"version":2,"user_id":1,"token":"t","rails_host":"ws://127.0.0.1:65536/x","ws_host":")" +
                      long_host + R"(","minted_at_unix_seconds":1,"insecure":false})");
    auto bad = box.run({"ping"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, fmt::format("{:>6} {:<40} UNREACHABLE: connect error: invalid port in '127.0.0.1:65536'\n",
                                   "rails", "127.0.0.1:65536") +
                           "    ws " + long_host + " UNREACHABLE: connect error: invalid port in '" + long_host + "'\n");
}

TEST(Ping, ANameThatResolvesToNothing) {
    // A label of 64 letters is past what DNS allows: the resolver refuses it without sending a query.
    const std::string name = std::string(64, 'q') + ".invalid";
    CliSandbox box;
    auto r = box.run({"ping", "--rails", "--rails-host", name + ":80"});
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.out.starts_with(fmt::format(" rails {:<40} UNREACHABLE: ", name + ":80"))) << r.out;
    // The resolver of this machine decides what a reserved name gives; when it says "no such
    // name", the probe says so in its own words.
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), "80", nullptr, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    if (rc == EAI_NONAME) {
        EXPECT_TRUE(r.out.ends_with("UNREACHABLE: connect error: could not resolve to any address\n")) << r.out;
    }
}

TEST(Ping, ASynThatIsNeverAnsweredTimesOut) {
    // Backlog 0 and one connection waiting in the queue: the next SYN is dropped.
    Listener full(0);
    full.hold_connection();
    CliSandbox box;
    auto r = box.run({"ping", "--ws", "--ws-host", full.host(), "--timeout-secs", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fmt::format("{:>6} {:<40} UNREACHABLE: timeout after 1s\n", "ws", full.host()));
}

TEST(Ping, JsonEnvelopes) {
    Listener up;
    const auto down = closed_port();
    CliSandbox box;

    auto ok = box.run({"ping", "--rails-host", up.host(), "--ws-host", up.host(), "--json"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(std::regex_replace(ok.out, std::regex(R"("latency_ms":\d+)"), R"("latency_ms":0)"),
              R"({"status":"ok","exit_code":0,"data":{"probes":[)"
              R"({"target":"rails","host":")" + up.host() + R"(","reachable":true,"latency_ms":0,"error":null},)"
              R"({"target":"ws","host":")" + up.host() + R"(","reachable":true,"latency_ms":0,"error":null}]}})" "\n");

    // One probe down: a single error envelope carrying both, nothing on standard error.
    const std::string down_host = "127.0.0.1:" + std::to_string(down);
    auto bad = box.run({"ping", "--rails-host", up.host(), "--ws-host", "ws://" + down_host, "--json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "");
    EXPECT_EQ(std::regex_replace(bad.out, std::regex(R"("latency_ms":\d+)"), R"("latency_ms":0)"),
              R"({"status":"error","exit_code":1,"error":{"message":"one or more probes unreachable","details":{"probes":[)"
              R"({"target":"rails","host":")" + up.host() + R"(","reachable":true,"latency_ms":0,"error":null},)"
              R"({"target":"ws","host":")" + down_host +
                  R"(","reachable":false,"latency_ms":null,"error":"connect error: Connection refused"}]}}})" "\n");
}

TEST(Ping, CredentialsInAHostAreNeitherDialledNorShown) {
    Listener rails, ws;
    CliSandbox box;
    // Stored hosts may carry them (the Rails client sends them as its login); options too.
    box.write_session(hosts_session_for("http://ops:s3cret@" + rails.host() + "/prefix", "ws://u:pw@" + ws.host()));
    auto stored = box.run({"ping"});
    EXPECT_EQ(stored.status, 0) << stored.out;
    EXPECT_EQ(masked_latency(stored.out), reachable_line("rails", rails.host()) + reachable_line("ws", ws.host()));

    auto given = box.run({"ping", "--rails", "--rails-host", "https://ops:s3cret@127.0.0.1:" +
                                                                 std::to_string(closed_port()) + "/api", "--json"});
    EXPECT_EQ(given.status, 1);
    EXPECT_EQ(given.out.find("s3cret"), std::string::npos) << given.out;
    EXPECT_EQ(given.out.find("ops"), std::string::npos) << given.out;
    EXPECT_NE(given.out.find(R"("host":"127.0.0.1:)"), std::string::npos) << given.out;
}

}  // namespace ping_cmd

namespace ping_cmd {

// A host given empty, in any spelling, is refused before anything is dialled, as login refuses one.
TEST(Ping, AnEmptyHostIsAUsageError) {
    CliSandbox box;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"ping", "--rails-host="}, "invalid --rails-host '': empty host"},
        {{"ping", "--rails-host", ""}, "invalid --rails-host '': empty host"},
        {{"ping", "--ws", "--ws-host=ws://"}, "invalid --ws-host 'ws://': empty host"},
        {{"ping", "--rails-host", "http://u:pw@/x"}, "invalid --rails-host 'http://***@/x': empty host"},
        {{"ping", "--ws", "--ws-host", "u:pw@:1"}, "invalid --ws-host '***@:1': empty host"},
    };
    for (const auto& [words, message] : cases) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 3) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, "qel-cli ping: " + message + "\n");
    }
}

}  // namespace ping_cmd

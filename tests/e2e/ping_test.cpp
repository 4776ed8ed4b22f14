// `ping` through the real binary: hosts from the variables the parser reads. The other cases run
// in process.

#include "e2e/cli_runner.hpp"
#include "e2e/listener.hpp"
#include "e2e/ping_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <nlohmann/json.hpp>

#include <regex>

using qel::e2e::CliSandbox;
using qel::e2e::closed_port;
using qel::e2e::Listener;

namespace ping_e2e {

namespace {

using namespace qel::e2e::ping_cases;

}  // namespace

TEST(Ping, HostComesFromOptionThenEnvironmentThenSessionThenDefault) {
    Listener option_host, env_host, session_rails, session_ws;
    CliSandbox box;

    // Nothing anywhere: the loopback defaults (whatever answers there).
    auto defaults = box.run({"ping"});
    EXPECT_TRUE(defaults.out.starts_with(" rails 127.0.0.1:8000 ")) << defaults.out;
    EXPECT_NE(defaults.out.find("\n    ws 127.0.0.1:3101 "), std::string::npos) << defaults.out;

    // Stored hosts are used as they are; the override variables play no part.
    box.write_session(hosts_session_for("http://" + session_rails.host() + "/prefix", "ws://" + session_ws.host() + "/x"));
    box.set("QEL_RAILS_HOST_OVERRIDE", "127.0.0.1:1");
    box.set("QEL_WS_HOST_OVERRIDE", "127.0.0.1:1");
    auto from_session = box.run({"ping"});
    EXPECT_EQ(from_session.status, 0) << from_session.out;
    EXPECT_EQ(masked_latency(from_session.out),
              reachable_line("rails", session_rails.host()) + reachable_line("ws", session_ws.host()));

    box.set("QEL_RAILS_HOST", env_host.host());
    auto from_env = box.run({"ping", "--rails"});
    EXPECT_EQ(masked_latency(from_env.out), reachable_line("rails", env_host.host()));

    auto from_option = box.run({"ping", "--rails", "--rails-host", "https://" + option_host.host() + "/api"});
    EXPECT_EQ(masked_latency(from_option.out), reachable_line("rails", option_host.host()));

    // An unreadable session counts as none.
    box.unset("QEL_RAILS_HOST");
    box.write_session("{not json");
    auto broken = box.run({"ping", "--rails"});
    EXPECT_TRUE(broken.out.starts_with(" rails 127.0.0.1:8000 ")) << broken.out;
}

// A host is the user's text, not a peer's: on a terminal its control characters are escaped in the
// probe line as a peer's would be, and a pipe gets it as stored. Typed as an option it is refused;
// from the session, the port does not parse, so nothing is dialled.
TEST(Ping, ControlCharactersInAHostAreEscapedOnATerminal) {
    const std::string typed = "127.0.0.1:1\x1b[2J\x07";
    const std::string escaped = "127.0.0.1:1\\u{1b}[2J\\u{7}";
    const auto line = [](const std::string& host) {
        return fmt::format("{:>6} {:<40} UNREACHABLE: connect error: invalid port in '{}'\n", "rails", host, host);
    };
    CliSandbox box;
    auto given = box.run_on_terminal({"ping", "--rails", "--rails-host", typed});
    EXPECT_EQ(given.status, 3);
    EXPECT_NE(given.err.find("': contains a control character"), std::string::npos) << given.err;
    box.write_session(R"({"version":2,"user_id":1,"token":"t","rails_host":"127.0.0.1:1\u001b[2J\u0007",)"
                      R"("ws_host":"127.0.0.1:1","minted_at_unix_seconds":1,"insecure":false})");
    auto shown = box.run_on_terminal({"ping", "--rails"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, line(escaped));
    auto piped = box.run({"ping", "--rails"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, line(typed));
}

}  // namespace ping_e2e

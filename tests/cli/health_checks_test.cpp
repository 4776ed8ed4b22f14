// The pure parts of `ping` and `diagnose`: where a probe dials, the saturating budget, the
// exit-status rule and the report layout. The commands themselves are tested end to end.

#include "cli/cmd/diagnose/steps.hpp"
#include "cli/cmd/ping.hpp"
#include "cli/clock.hpp"
#include "cli/session/hosts.hpp"
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qel::cli;

// normalise_ping_target drops a scheme, any user part up to the last '@' and any path. When no
// port is given, it supplies 443 for https and wss or 80 for http and ws. parse_ping_endpoint then
// accepts only a port of plain decimal digits from 1 to 65535, and it strips the brackets from an
// IPv6 literal for the dial host.
TEST(PingTarget, NormalisedAndCheckedBeforeDialling) {
    struct Case {
        const char* host;
        const char* normalised;
        const char* dial_host;  // nullptr: never dialled (the port is not 1..65535)
        unsigned port;
    };
    const Case cases[] = {
        {"https://rails.example.com/api/v1", "rails.example.com:443", "rails.example.com", 443},
        {"http://h", "h:80", "h", 80},
        {"wss://h/stream", "h:443", "h", 443},
        {"ws://h", "h:80", "h", 80},
        {"https://h:8443/x", "h:8443", "h", 8443},
        {"h:3101", "h:3101", "h", 3101},
        {"h:8000/prefix", "h:8000", "h", 8000},
        {"h", "h", nullptr, 0},                   // no port, and no scheme to lend one
        {"h/prefix", "h", nullptr, 0},
        {"[::1]:80", "[::1]:80", "::1", 80},
        {"ws://[::1]/x", "[::1]:80", "::1", 80},  // the colons of an IPv6 literal are not a port
        {"[::1]", "[::1]", nullptr, 0},
        {"h:0", "h:0", nullptr, 0},
        {"h:1", "h:1", "h", 1},
        {"h:65535", "h:65535", "h", 65535},
        {"h:65536", "h:65536", nullptr, 0},
        {"h:4294967377", "h:4294967377", nullptr, 0},  // 65617 once wrapped to 32 bits
        {"h:80a", "h:80a", nullptr, 0},
        {"h:+80", "h:+80", nullptr, 0},
        {"h: 80", "h: 80", nullptr, 0},
        {"h:", "h:", nullptr, 0},
        {"HTTPS://h", "HTTPS:", nullptr, 0},  // prefixes are matched case-sensitively
        {"http://ops:s3cret@h/x", "h:80", "h", 80},  // a user name and password are no part of it
        {"u:p@h:3101", "h:3101", "h", 3101},
        {"ws://a@b:c@[::1]:9", "[::1]:9", "::1", 9},  // up to the last '@'
        // An '@' after the host leaves open where a password ends: all before it is the user part.
        {"h:80/x@y", "y", nullptr, 0},
        {"http://u:P/W@h:81/x", "h:81", "h", 81},
        {"", "", nullptr, 0},
    };
    for (const auto& c : cases) {
        const std::string normalised = normalise_ping_target(c.host);
        EXPECT_EQ(normalised, c.normalised) << c.host;
        auto endpoint = parse_ping_endpoint(normalised);
        // Rows without a dial host must give no endpoint. The continue keeps the host and port
        // checks away from an empty optional.
        if (c.dial_host == nullptr) {
            EXPECT_FALSE(endpoint.has_value()) << c.host;
            continue;
        }
        EXPECT_TRUE(endpoint.has_value()) << c.host;
        // The guard lets a missing endpoint fail the expectation above without being dereferenced.
        if (endpoint) {
            EXPECT_EQ(endpoint->host, c.dial_host) << c.host;
            EXPECT_EQ(endpoint->port, c.port) << c.host;
        }
    }
}

// saturating_deadline adds the budget to now, but returns time_point::max when the sum would not
// fit. clamp_seconds limits an unsigned count to the largest value the signed seconds
// representation can hold.
TEST(Budget, HugeBudgetsSaturateInsteadOfOverflowing) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    EXPECT_EQ(saturating_deadline(now, std::chrono::seconds(0)), now);
    EXPECT_EQ(saturating_deadline(now, std::chrono::seconds(30)), now + std::chrono::seconds(30));
    const auto largest = clamp_seconds(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(largest.count(), std::numeric_limits<std::chrono::seconds::rep>::max());
    EXPECT_EQ(saturating_deadline(now, largest), Clock::time_point::max());
    // Just past what the clock's ticks can hold from now.
    EXPECT_EQ(saturating_deadline(now, std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1'000'000'000)),
              Clock::time_point::max());
}

namespace {

// Builds a passed or failed step with each field set. Skipped steps come from skip_step instead,
// and the reports below show a skip's reason as its detail with a duration of 0ms.
DiagnoseStep step(const char* name, StepStatus status, std::uint64_t ms, Json detail,
                  std::optional<std::string> error = std::nullopt) {
    DiagnoseStep s;
    s.name = name;
    s.status = status;
    s.duration_ms = ms;
    s.detail = std::move(detail);
    s.error = std::move(error);
    return s;
}

}  // namespace

// The rules are checked in order. Any failed step gives Failure. Otherwise, a skip whose reason is
// missing auth gives AuthRequired, or Partial when credentials were given. Any other skip gives
// Partial, and a run with no skips is Ok.
TEST(DiagnoseExitStatus, FirstMatchWins) {
    const auto pass = step("a", StepStatus::Pass, 1, Json::object());
    const auto fail = step("b", StepStatus::Fail, 1, nullptr, "boom");
    const auto no_auth = skip_step("c", "skipped: ws-handshake no auth");
    const auto for_time = skip_step("d", "timeout exceeded");
    struct Case {
        std::vector<DiagnoseStep> steps;
        bool has_auth;
        ExitStatus expected;
    };
    const Case cases[] = {
        {{pass, pass}, false, ExitStatus::Ok},
        {{pass, fail, no_auth}, false, ExitStatus::Failure},
        {{pass, no_auth}, false, ExitStatus::AuthRequired},
        {{pass, no_auth}, true, ExitStatus::Partial},  // credentials given, login skipped for time
        {{pass, for_time}, false, ExitStatus::Partial},
        {{pass, for_time}, true, ExitStatus::Partial},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnose_exit_status(c.steps, c.has_auth), c.expected);

    // A skip for missing auth counts, while a skip for a timeout does not.
    EXPECT_TRUE(has_no_auth_skip({pass, no_auth}));
    EXPECT_FALSE(has_no_auth_skip({pass, for_time}));
    // Only a skip's reason counts, not a failure's text.
    EXPECT_FALSE(has_no_auth_skip({step("e", StepStatus::Fail, 0, nullptr, "no auth")}));
}

// The text report numbers each step and pads its name to a column. It right-aligns the duration
// with an ms suffix, and shows a failed step's error or a skip's reason as the detail. After a
// blank line come the PASS/FAIL/SKIP counts with the exit verdict, then the two cluster hosts. A
// default Sink is not a terminal.
TEST(DiagnoseReport, TextColumnsAndSummary) {
    const Sink out;
    const std::vector<DiagnoseStep> steps = {
        step("rails-ping", StepStatus::Pass, 12, Json::parse(R"({"http_status":200})")),
        step("rails-login", StepStatus::Pass, 0, Json::parse(R"({"source":"session"})")),
        step("rails-me", StepStatus::Fail, 123456, nullptr, "http status 500: oops"),
        skip_step("ws-handshake", "timeout exceeded"),
        skip_step("ws-schema-init", "skipped: ws-handshake failed"),
        skip_step("ws-universe-rev", "skipped: ws-handshake failed"),
    };
    EXPECT_EQ(diagnose_text_report(out, steps, ExitStatus::Failure, "http://r:1", "ws://w:2/"),
              "Step                  Status   Duration   Detail\n"
              "1. rails-ping        PASS        12ms    {\"http_status\":200}\n"
              "2. rails-login       PASS         0ms    {\"source\":\"session\"}\n"
              "3. rails-me          FAIL     123456ms    http status 500: oops\n"
              "4. ws-handshake      SKIP         0ms    timeout exceeded\n"
              "5. ws-schema-init    SKIP         0ms    skipped: ws-handshake failed\n"
              "6. ws-universe-rev   SKIP         0ms    skipped: ws-handshake failed\n"
              "\n"
              "Summary: 2 PASS / 1 FAIL / 3 SKIP   →  exit 1 (FAIL)\n"
              "Cluster: rails=http://r:1 ws=ws://w:2/\n");

    // Each verdict carries its numeric exit code. Only the summary line is searched, so an empty
    // step list and empty hosts are enough.
    const std::pair<ExitStatus, const char*> verdicts[] = {
        {ExitStatus::Ok, "exit 0 (cluster healthy)"},
        {ExitStatus::AuthRequired, "exit 2 (AUTH-REQUIRED — pass --username + --password)"},
        {ExitStatus::Partial, "exit 5 (PARTIAL)"},
    };
    for (auto [status, text] : verdicts) {
        EXPECT_NE(diagnose_text_report(out, {}, status, "", "").find("   →  " + std::string(text) + "\n"),
                  std::string::npos)
            << text;
    }
}

TEST(DiagnoseReport, ControlCharactersOfADetailAreEscapedOnlyOnATerminal) {
    const std::vector<DiagnoseStep> steps = {step("rails-me", StepStatus::Fail, 1, nullptr, "bad\x1b[2Jbody\n")};
    const Sink pipe;
    const Sink terminal(true);
    EXPECT_NE(diagnose_text_report(pipe, steps, ExitStatus::Failure, "", "").find("bad\x1b[2Jbody\n\n"),
              std::string::npos);
    EXPECT_NE(diagnose_text_report(terminal, steps, ExitStatus::Failure, "", "").find("bad\\u{1b}[2Jbody\\n\n"),
              std::string::npos);
}

// The JSON form reports status ok even when a step failed, and puts the exit code in exit_code. A
// skip's reason becomes its detail with no error key, and a failed step has a null detail next to
// its error.
TEST(DiagnoseReport, JsonLineKeepsStatusOkAndCarriesTheExitCode) {
    const std::vector<DiagnoseStep> steps = {
        step("rails-ping", StepStatus::Fail, 3, nullptr, "http 502"),
        skip_step("rails-login", "skipped: rails-ping failed"),
        step("ws-handshake", StepStatus::Pass, 7, Json::parse(R"({"ws_url":"ws://w/"})")),
    };
    EXPECT_EQ(dump_json(diagnose_json_report(steps, ExitStatus::Failure, "http://r", "ws://w/")),
              R"({"status":"ok","exit_code":1,"data":{"steps":[)"
              R"({"name":"rails-ping","status":"FAIL","duration_ms":3,"detail":null,"error":"http 502"},)"
              R"({"name":"rails-login","status":"SKIP","duration_ms":0,"detail":"skipped: rails-ping failed"},)"
              R"({"name":"ws-handshake","status":"PASS","duration_ms":7,"detail":{"ws_url":"ws://w/"}}],)"
              R"("summary":{"pass":1,"fail":1,"skip":1},"cluster":{"rails_host":"http://r","ws_host":"ws://w/"}}})");
}

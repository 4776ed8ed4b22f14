// `rails WORD` through the real binary: what needs a process (the console reads its standard input).

#include "e2e/cli_runner.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace qel::fakes;
using qel::e2e::CliSandbox;

namespace {

constexpr const char* kToken = "sek/ret+1";

std::string rails_session_for(const std::string& rails_host) {
    return R"({"version":2,"user_id":1,"token":")" + std::string(kToken) + R"(","rails_host":")" + rails_host +
           R"(","ws_host":"127.0.0.1:1","minted_at_unix_seconds":1,"insecure":false})";
}

struct RailsFixture : ::testing::Test {
    FakeRails rails;
    CliSandbox box;

    void SetUp() override {
        rails.require_token(std::string(kToken));
        box.write_session(rails_session_for(rails.base_url() + "/"));
    }
};

}  // namespace

TEST_F(RailsFixture, RunsInTheConsole) {
    rails.route("GET", "/api/query_broker_companies",
                FakeReply::json(R"({"status":0,"brokers":[{"id":3,"name":"Acme"}]})"));
    auto r = box.run({"console", "--batch", "--batch-continue-on-error"}, "rails brokers\nrails\n");
    EXPECT_EQ(r.status, 3) << r.err;  // `rails` alone is a usage error in the console
    EXPECT_EQ(r.out, "# id\tname\n3\tAcme\n");
    EXPECT_NE(r.err.find("a subcommand is required"), std::string::npos) << r.err;
    EXPECT_EQ(rails.requests().size(), 1u);
}

namespace {

// A reply of `values` empty texts, the JSON that takes the most memory for its size.
std::string dense(std::size_t values) {
    std::string body = R"({"status":0,"backtests":[)";
    body.reserve(body.size() + 3 * values + 2);
    for (std::size_t i = 0; i < values; ++i) body.append(i > 0 ? R"(,"")" : R"("")");
    return body + "]}";
}

}  // namespace

// What the process holds, not only what it reports: under the address sanitizer the run is killed
// past hard_rss_limit_mb (it needs about 180 MiB), a limit that a dense reply near the body cap
// (30 MB of text, about 900 MiB once parsed) would pass if it were parsed. Without the sanitizer
// only the outcome is checked. (Fat records end at the listing's bound of 128 MiB, which the
// sanitized build takes too long to fill for a test: tests/protocol pins that bound with a small
// one, and bench/rails_hostile_commands measures it.)
TEST_F(RailsFixture, ADenseReplyStaysUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    box.set("ASAN_OPTIONS", std::string(inherited != nullptr ? inherited : "") +
                                ":hard_rss_limit_mb=600:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
#endif
    rails.route("GET", "/user/me", FakeReply::json(dense(10'000'000)));
    auto r = box.run({"rails", "me"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("qel-cli rails me: json parse: reply holds more than 128 MiB of JSON values"))
        << r.err.substr(0, 300);
}

// A thread that cannot be started (the pool's first, for the transfer) ends like running out of
// memory: one line and status 1, not an abort through std::terminate.
TEST_F(RailsFixture, AThreadThatCannotStartEndsLikeRunningOutOfMemory) {
    box.limit(qel::e2e::kNoThreadCanStart);
    const std::vector<std::vector<std::string>> commands{
        {"rails", "me"}, {"rails", "source-codes"}, {"backtest", "list", "--all"}};
    for (const auto& words : commands) {
        SCOPED_TRACE(words[1]);
        auto r = box.run(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "out of memory\n");
        EXPECT_EQ(r.out, "");
    }
}

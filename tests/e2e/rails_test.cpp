// `rails WORD` through the real binary: what needs a process (the console reads its standard input).

#include "e2e/cli_runner.hpp"
#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>

#include <string>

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

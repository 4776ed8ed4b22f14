// subscribe, through the real binary against scripted streams of the fake vantrel: pushes read as
// they come and output that cannot be written. The other cases run in process.
#include "e2e/cli_runner.hpp"
#include "e2e/subscribe_fixture.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

using namespace qel::fakes;
using qel::e2e::CliSandbox;
using qel::e2e::session_for;
using qel::protocol::WsFrame;
using qel::test::to_hex;

namespace subscribe_e2e {

namespace {

using namespace qel::e2e::subscribe_cases;

struct SubscribeFixture : SubscribeFixtureOf<CliSandbox> {};

}  // namespace

TEST_F(SubscribeFixture, EachPushIsOutBeforeTheNextArrives) {
    script({}, HeaderSpec{}, pushes(0x5022, 1, 1));
    auto proc = box.spawn({"subscribe", "M/C", "--limit", "2", "--timeout", "0"});
    EXPECT_EQ(proc->read_line(), "# time\tmarket\tcode");
    EXPECT_EQ(proc->read_line(), "1\tM\tC");
    // Only now does the second push leave the server.
    ASSERT_TRUE(fake.push(pushes(0x5022, 2, 1)));
    auto r = proc->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\tM\tC\n");
}

TEST_F(SubscribeFixture, ABurstComesOutWholeAndInOrder) {
    // Far more pushes than the connection hands over at a time, in one go, then a pause: the
    // lines of the burst are out before the pause ends, and the push after it follows.
    script({}, HeaderSpec{}, pushes(0x5022, 1, 3000));
    auto proc = box.spawn({"subscribe", "M/C", "--limit", "3001", "--timeout", "0", "--json"});
    for (std::uint64_t i = 1; i <= 3000; ++i) {
        auto line = proc->read_line();
        ASSERT_TRUE(line) << i;
        ASSERT_EQ(*line + "\n", json_row(i));
    }
    ASSERT_TRUE(fake.push(pushes(0x5022, 3001, 1)));
    auto r = proc->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json_row(3001));
}

TEST_F(SubscribeFixture, OutputThatCannotBeWrittenEndsTheStream) {
    const std::string failed = "qel-cli subscribe: writing standard output failed: ";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> words = {"subscribe", "M/C", "--timeout", "0"};
        if (json) words.push_back("--json");
        // A steady stream that only the unsubscription ends.
        auto steady = [&] {
            auto stopped = std::make_shared<std::atomic<bool>>(false);
            auto n = std::make_shared<std::uint64_t>(0);
            script({}, HeaderSpec{}, {FakeAction::stream([stopped, n]() -> FakeScript {
                       if (stopped->load()) return {};
                       return {FakeAction::frame(push(0x5022, {tick(++*n)})),
                               FakeAction::pause(std::chrono::milliseconds(5))};
                   })});
            fake.on_request(kUnsubscribe, [stopped](const FakeRequest&) {
                stopped->store(true);
                return FakeScript{};
            });
        };

        steady();
        auto full = box.run_with_stdout_on("/dev/full", words);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, failed + "No space left on device\n");
        EXPECT_EQ(count_cmd(frames_of_last_connection(), kUnsubscribe), 1u);

        steady();
        auto gone = box.run_closing_stdout_after(2, words);
        EXPECT_EQ(gone.status, 1);
        EXPECT_EQ(gone.err, failed + "Broken pipe\n");
        EXPECT_TRUE(gone.out.starts_with(json ? json_row(1) + json_row(2) : kHeader + "1\tM\tC\n")) << gone.out;
        EXPECT_EQ(count_cmd(frames_of_last_connection(), kUnsubscribe), 1u);
    }
}

}  // namespace subscribe_e2e

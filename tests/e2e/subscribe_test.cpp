// subscribe, through the real binary against scripted streams of the fake vantrel: pushes read as
// they come and output that cannot be written. The other cases run in process.
#include "e2e/cli_runner.hpp"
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

namespace {

constexpr std::uint16_t kSubscribe = 0x500D;
constexpr std::uint16_t kUnsubscribe = 0x500F;

// open, high, low, close as doubles of precision 0, then volume.
std::vector<SchemaSpec> quote_catalog() {
    return {schema(3, 9, "global::Quote",
                   {field("open", 2), field("high", 2), field("low", 2), field("close", 2), field("volume", 7)})};
}

RowSpec tick(std::uint64_t time) { return row(time, "M", "C"); }

WsFrame push(std::uint16_t cmd, std::vector<RowSpec> rows, std::vector<std::string> reply_list = {}) {
    Bytes payload = snappy_block(index_payload({batch(3, 9, 5, std::move(rows))}));
    return WsFrame{4, 0, 0, cmd, push_body({0, 0, 0, ""}, reply_list, payload)};
}

FakeScript pushes(std::uint16_t cmd, std::uint64_t first_time, int count) {
    FakeScript out;
    for (int i = 0; i < count; ++i) out.push_back(FakeAction::frame(push(cmd, {tick(first_time + i)})));
    return out;
}

std::string json_row(std::uint64_t time) { return fmt::format(R"({{"status":"ok","exit_code":0,"data":{{"time":{},"market":"M","code":"C"}}}})", time) + "\n"; }

struct SubscribeFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body(quote_catalog()));
        box.write_session(session_for(fake.host()));
    }

    // The subscription is answered by `before`, the acknowledgement (unless `ack` is nullopt), then `after`.
    void script(FakeScript before, std::optional<HeaderSpec> ack, FakeScript after, std::string id = "sub-7") {
        fake.on_request(kSubscribe, [=](const FakeRequest& req) {
            FakeScript out = before;
            if (ack) {
                HeaderSpec h = *ack;
                h.seq = req.frame.seq;
                WireWriter body;
                body.raw(reply_header(h)).str(id);
                out.push_back(FakeAction::frame(WsFrame{4, req.frame.seq, 0, kSubscribe, body.take()}));
            }
            out.insert(out.end(), after.begin(), after.end());
            return out;
        });
    }

    // The frames the last connection sent, once the fake has seen it end.
    std::vector<WsFrame> frames_of_last_connection() const {
        EXPECT_TRUE(fake.wait_until([&] { return !fake.connections().back().open; }));
        return fake.connections().back().frames;
    }

    static std::size_t count_cmd(const std::vector<WsFrame>& frames, std::uint16_t cmd) {
        return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [cmd](const WsFrame& f) { return f.cmd == cmd; }));
    }
};

const std::string kHeader = "# time\tmarket\tcode\n";

// Whether the stream ends with an unsubscribe request. After the server has closed the connection
// the request is still tried, but nothing can be seen of it.
enum class Unsubscribe { Sent, None, Unseen };
constexpr auto kSent = Unsubscribe::Sent;
constexpr auto kNone = Unsubscribe::None;
constexpr auto kUnseen = Unsubscribe::Unseen;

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

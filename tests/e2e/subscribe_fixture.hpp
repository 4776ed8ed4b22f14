#pragma once
// The fixture of the `subscribe` cases, in process and through the binary: scripted streams of
// the fake vantrel.

#include "e2e/session_bytes.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"
#include "fakes/vantrel_encode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

namespace qel::e2e::subscribe_cases {

using namespace qel::fakes;
using qel::protocol::WsFrame;
using qel::test::to_hex;

constexpr std::uint16_t kSubscribe = 0x500D;
constexpr std::uint16_t kUnsubscribe = 0x500F;

// open, high, low, close as doubles of precision 0, then volume.
inline std::vector<SchemaSpec> quote_catalog() {
    return {schema(3, 9, "global::Quote",
                   {field("open", 2), field("high", 2), field("low", 2), field("close", 2), field("volume", 7)})};
}

inline RowSpec tick(std::uint64_t time) { return row(time, "M", "C"); }

inline WsFrame push(std::uint16_t cmd, std::vector<RowSpec> rows, std::vector<std::string> reply_list = {}) {
    Bytes payload = snappy_block(index_payload({batch(3, 9, 5, std::move(rows))}));
    return WsFrame{4, 0, 0, cmd, push_body({0, 0, 0, ""}, reply_list, payload)};
}

inline FakeScript pushes(std::uint16_t cmd, std::uint64_t first_time, int count) {
    FakeScript out;
    for (int i = 0; i < count; ++i) out.push_back(FakeAction::frame(push(cmd, {tick(first_time + i)})));
    return out;
}

inline std::string json_row(std::uint64_t time) { return fmt::format(R"({{"status":"ok","exit_code":0,"data":{{"time":{},"market":"M","code":"C"}}}})", time) + "\n"; }

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct SubscribeFixtureOf : ::testing::Test {
    FakeVantrel fake;
    Sandbox box;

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

inline const std::string kHeader = "# time\tmarket\tcode\n";

// Whether the stream ends with an unsubscribe request. After the server has closed the connection
// the request is still tried, but nothing can be seen of it.
enum class Unsubscribe { Sent, None, Unseen };
constexpr auto kSent = Unsubscribe::Sent;
constexpr auto kNone = Unsubscribe::None;
constexpr auto kUnseen = Unsubscribe::Unseen;

}  // namespace qel::e2e::subscribe_cases

#pragma once
// The fixture of the `backtest` command cases, in process and through the binary: the fake
// vantrel and the fields of the requests it saw.

#include "fakes/backtest_encode.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace qel::e2e::backtest_cases {

using namespace qel::fakes;
using qel::protocol::WsFrame;
using qel::test::to_hex;

using Body = std::function<Bytes(const HeaderSpec&)>;

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct BacktestFixtureOf : ::testing::Test {
    FakeVantrel fake;
    Sandbox box;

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
};

inline const std::vector<std::string> kLog = {"backtest", "log", "--session-id", "1007", "--worker-no", "1",
                                       "--host-id", "2", "--log-name", "stdout.log"};
inline const std::vector<std::string> kDownload = {"backtest", "download", "--session-id", "1007", "--worker-no", "1",
                                            "--log-name", "stdout.log"};

inline std::vector<std::string> with(std::vector<std::string> words, std::initializer_list<std::string> more) {
    words.insert(words.end(), more);
    return words;
}

}  // namespace qel::e2e::backtest_cases

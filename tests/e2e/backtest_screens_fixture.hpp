#pragma once
// The fixture of the backtest monitor's screens, in process and through the binary: the fake Rails
// catalogue with regular and deployed backtests, and a fake vantrel answering workers, the worker
// log and the series rows by code.

#include "e2e/backtest_codes.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/by_code_request.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::e2e::backtest_screens_cases {

using namespace qel::fakes;
using namespace qel::e2e::backtest_codes;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;

// `output`: the output series name (the picker's name for the row); the strategy name by default.
inline FakeBacktestCatalog::Record backtest(std::uint32_t id, std::string name, int state = 0, std::string output = {}) {
    if (output.empty()) output = name;
    Json r = {{"id", id},
              {"back_test_state", state},
              {"status", 0},
              {"granularity", 60},
              {"begin_time", 1000},
              {"end_time", 5000},
              {"strategy", {{"name", name}}},
              {"universe_out", {{"private", {{"export", {{output, {{"fields", {"close", "volume"}}}}}}}}}},
              {"universe_in", {{"n", {{"markets", {"CME"}}, {"securities", {{"CL"}}}}}}}};
    return {std::move(name), std::move(r)};
}

// Rows of the series for a code: CL has two, ES one; every cell names its code.
inline Bytes rows_for(std::uint32_t seq, const std::string& code) {
    std::vector<RowSpec> rows;
    if (code == "CL") {
        rows.push_back(row(1704067200000, "CME", "CL", {cell::Double{150}, cell::Int64{7}}));
        rows.push_back(row(1704067260000, "CME", "CL", {cell::Double{250}, cell::Int64{8}}));
    } else if (code == "ES") {
        rows.push_back(row(1704067320000, "CME", "ES", {cell::Double{999}, cell::Int64{1}}));
    }
    const auto payload = snappy_block(index_payload({batch(1, 7, 2, rows)}));
    return query_reply_body({.seq = seq, .status = 0, .code = 0, .msg = "ok"}, "", {}, payload);
}

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct ScreensFixtureOf : ::testing::Test {
    FakeRails rails;
    FakeBacktestCatalog catalog{rails};
    FakeVantrel vantrel;
    Sandbox box;

    void SetUp() override {
        rails.require_token("tok");
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                          R"(","ws_host":")" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
        std::vector<FakeBacktestCatalog::Record> regular;
        for (std::uint32_t i = 0; i < 3; ++i) regular.push_back(backtest(100 + i, fmt::format("momentum-{}", i), 1));
        regular.push_back(backtest(51, "alpha", 0, "Sig"));
        catalog.set(Scope::Regular, regular);
        catalog.set(Scope::Deployed, {backtest(51, "alpha-live", 0, "Sig"), backtest(7, "carry\x1b[31m")});
        vantrel.set_catalog_body(catalog_body({schema(1, 7, "private::Sig", {field("close", 2, 2), field("volume", 7)})}));
        vantrel.on_request(kProcs, [](const FakeRequest& req) {
            ProcSpec p;
            p.work_no = 1;
            return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcs, procs_reply({req.frame.seq, 0, 0, ""}, {p})})};
        });
        vantrel.on_request(kProcLog, [](const FakeRequest& req) {
            return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcLog,
                                                        proc_log_reply({req.frame.seq, 0, 0, ""},
                                                                       "boot tm=1704067200000\nfirst ERROR \x1b[2J\nsecond error\n")})};
        });
        vantrel.on_request(kByCode, [](const FakeRequest& req) {
            return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kByCode, rows_for(req.frame.seq, requested_code(req.frame))})};
        });
    }

    auto monitor(std::vector<std::string> words) {
        words.insert(words.begin(), {"backtest", "monitor"});
        return box.run(words);
    }
};

}  // namespace qel::e2e::backtest_screens_cases

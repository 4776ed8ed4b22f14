/*
 * Sets up the `backtest monitor` cases: a fake Rails with a backtest catalogue, a fake vantrel
 * that answers the worker list, and a sandbox session that points at both. `SetUp` requires the
 * token "tok", which the session file also carries, fills the regular and deployed scopes, and
 * lists workers 2, 1 and 3. `workers` can be called again to replace that answer. `monitor` runs
 * the sandbox with the words after "backtest monitor", and `error_line` builds the stderr line
 * expected for a failed command.
 */
#pragma once
// The fixture of the `backtest monitor` cases, in process and through the binary: the fake Rails
// catalogue (51 regular and deployed, 52 finished) and a fake vantrel listing the workers.

#include "e2e/backtest_codes.hpp"
#include "fakes/backtest_encode.hpp"
#include "fakes/fake_backtest_catalog.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "protocol/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::e2e::backtest_monitor_cases {

using namespace qel::fakes;
using namespace qel::e2e::backtest_codes;
using qel::protocol::WsFrame;
using Json = nlohmann::ordered_json;
using Scope = FakeBacktestCatalog::Scope;

// Builds one catalogue record whose id, state, status and strategy name are given; the other
// fields are fixed. The name is returned next to the JSON.
inline FakeBacktestCatalog::Record monitor_backtest(std::uint32_t id, std::string name, int state, int status = 0) {
    Json r = {{"id", id},
              {"back_test_state", state},
              {"status", status},
              {"granularity", 60},
              {"begin_time", 1000},
              {"end_time", 5000},
              {"created_at", "2024-01-01 00:00:00"},
              {"updated_at", "2024-01-02 00:00:00"},
              {"strategy", {{"name", name}}},
              {"universe_out", {{"private", {{"export", {{"Sig", {{"fields", {"close", "volume"}}}}}}}}}},
              {"universe_in", {{"n", {{"markets", {"CME"}}, {"securities", {{"CL"}}}}}}}};
    return {std::move(name), std::move(r)};
}

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct MonitorFixtureOf : ::testing::Test {
    FakeRails rails;
    FakeBacktestCatalog catalog{rails};
    FakeVantrel vantrel;
    Sandbox box;

    void SetUp() override {
        rails.require_token("tok");
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                          R"(","ws_host":")" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
        catalog.set(Scope::Regular, {monitor_backtest(51, "alpha", 0), monitor_backtest(52, "beta", 2)});
        catalog.set(Scope::Deployed, {monitor_backtest(51, "alpha-live", 0, 1)});
        // The numbers are deliberately out of order.
        workers({2, 1, 3});
    }

    void workers(std::vector<std::uint64_t> numbers) {
        // `numbers` is captured by value, so the reply does not depend on the vector passed in.
        // Each reply echoes the request's seq.
        vantrel.on_request(kProcs, [numbers](const FakeRequest& req) {
            std::vector<ProcSpec> procs;
            for (auto n : numbers) {
                // Only `work_no` is set; the other fields keep their defaults.
                ProcSpec p;
                p.work_no = n;
                procs.push_back(p);
            }
            return FakeScript{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kProcs, procs_reply({req.frame.seq, 0, 0, ""}, procs)})};
        });
    }

    // Prepends "backtest monitor" to the given words.
    auto monitor(std::vector<std::string> words) {
        words.insert(words.begin(), {"backtest", "monitor"});
        return box.run(words);
    }
};

// The line the binary writes to stderr when the monitor command fails with `message`.
inline std::string error_line(std::string_view message) { return fmt::format("qel-cli backtest monitor: {}\n", message); }

}  // namespace qel::e2e::backtest_monitor_cases

#pragma once
// The fixture of the `mon` cases, in process and through the binary: the fake fleet.

#include "fakes/fake_fleet.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"
#include "mon/golden.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace qel::e2e::mon_cases {

using namespace qel::fakes;
using qel::cli::test::expect_golden;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Three deployments whose classes do not depend on the clock: one aborted, one healthy on its
// control plane alone (no market to read), one strategy whose task status is not known.
inline FleetDescription fleet() {
    FleetDescription f;
    FleetDeployment aborted;
    aborted.record = {{"id", 21},           {"back_test_state", 3}, {"status", 1}, {"category", 1},
                      {"author_id", 7},     {"strategy", {{"name", "abort-ind"}}}};
    aborted.procs = std::vector<ProcSpec>{};
    FleetDeployment steady;
    steady.record = {{"id", 22},
                     {"back_test_state", 0},
                     {"status", 1},
                     {"category", 1},
                     {"granularity", 60},
                     {"begin_time", 1000},
                     {"strategy", {{"name", "steady-ind"}}},
                     {"universe_in", {{"n", {{"markets", {"SHFE"}}, {"securities", {{"rb"}}}}}}},
                     {"universe_out", {{"private", {{"export", {{"Sig", {{"fields", {"close", "volume"}}}}}}}}}},
                     {"display_configuration", {{"k", 1}}}};
    steady.relation_nodes = {NodeSpec{"n22", 1, 9101, 2, 1, "steady-ind", 22, 0, 1, 7, ""},
                             NodeSpec{"g1", 0, 17, 1, 1, "global-src", 0, 0, 0, 0, ""}};
    steady.relation_edges = {EdgeSpec{"g1", "n22"}};
    ProcSpec worker;
    worker.work_no = 1;
    worker.cpu = 12.6;
    worker.mem = 512'999'999;  // bytes: 512 MB, the rest dropped
    steady.procs = std::vector<ProcSpec>{worker};
    FleetDeployment strat;
    strat.record = {{"id", 23},
                    {"back_test_state", 0},
                    {"status", 1},
                    {"category", 2},
                    {"strategy_uuid", "suuid-23"},
                    {"strategy", {{"name", "alpha-strat"}}}};
    f.deployments = {aborted, steady, strat};
    f.users = Json::array({{{"id", 7}, {"firstname", "Ada"}, {"lastname", "Lovelace"}}});
    f.logs = {FleetLog{22, 1, 0, "stdout", "first line\nsecond line\n"}};
    f.accounts = {FleetAccount{"suuid-23", {}, {}, {}, {}, {}, {}, {}}};
    return f;
}

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct MonFixtureOf : ::testing::Test {
    FakeRails rails;
    FakeVantrel vantrel;
    std::optional<FakeFleet> served;
    Sandbox box;

    // Serves another fleet in place of the fixture's own.
    void serve(const FleetDescription& other) {
        served.reset();
        served.emplace(rails, vantrel, other);
    }

    void SetUp() override {
        rails.require_token("tok");
        served.emplace(rails, vantrel, fleet());
        box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails.base_url() +
                          R"(","ws_host":")" + vantrel.host() + R"(","minted_at_unix_seconds":1,"insecure":false})");
    }
};

}  // namespace qel::e2e::mon_cases

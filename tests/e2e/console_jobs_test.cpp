// Background subscribe jobs of the console against fake vantrel series that push.
#include "e2e/cli_runner.hpp"
#include "e2e/listener.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

using namespace qel::fakes;
using qel::e2e::CliSandbox;
using qel::e2e::session_for;
using qel::protocol::WsFrame;

namespace {

constexpr std::uint16_t kSubscribe = 0x500D;
constexpr std::uint16_t kPush = 0x5022;
const std::string kArgs = "subscribe M/C --qualified-name global::Quote";

WsFrame push(std::uint64_t time) {
    Bytes payload = snappy_block(index_payload({batch(3, 9, 5, {row(time, "M", "C")})}));
    return WsFrame{4, 0, 0, kPush, push_body({0, 0, 0, ""}, {}, payload)};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

struct JobsFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    void SetUp() override {
        fake.set_catalog_body(catalog_body({schema(3, 9, "global::Quote", {field("close", 2)})}));
        box.write_session(session_for(fake.host()));
    }

    // Every subscription is acknowledged with `status`, then `pushes` frames follow and the
    // connection stays open.
    void serve(int pushes, std::uint32_t status = 0) {
        fake.on_request(kSubscribe, [=](const FakeRequest& req) {
            HeaderSpec h;
            h.seq = req.frame.seq;
            h.status = status;
            h.msg = status == 0 ? "" : "nope";
            WireWriter body;
            body.raw(reply_header(h)).str("sub-1");
            FakeScript out{FakeAction::frame(WsFrame{4, req.frame.seq, 0, kSubscribe, body.take()})};
            for (int i = 0; i < pushes; ++i) out.push_back(FakeAction::frame(push(100 + i)));
            return out;
        });
    }
};

}  // namespace

TEST_F(JobsFixture, FgWaitsAndTakesTheJobStatus) {
    serve(3);
    auto r = box.run({"console", "--batch"},
                     "bg " + kArgs + " --limit 3\nfg 1\nbg " + kArgs + " --limit 1\nfg 2\njobs\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("[1] subscribe\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("[2] subscribe\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "\tM\tC"), 4u) << r.out;
    EXPECT_TRUE(r.out.ends_with("(no background jobs)\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(JobsFixture, JsonJobKeepsItsModeAfterSetOutputText) {
    serve(2);
    auto r = box.run({"console", "--batch", "--json"}, "bg " + kArgs + " --limit 2\nset output=text\nfg 1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::ordered_json> lines;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        lines.push_back(nlohmann::ordered_json::parse(r.out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0]["data"].dump(), R"({"job_id":1,"subcommand":"subscribe","command_line":")" + kArgs +
                                           R"( --limit 2"})");
    EXPECT_EQ(lines[1]["data"]["time"], 100);
    EXPECT_EQ(lines[2]["data"]["time"], 101);
}

TEST_F(JobsFixture, FailedJobStopsTheBatchAtFg) {
    serve(0, 7);
    auto r = box.run({"console", "--batch"}, "bg " + kArgs + "\nfg 1\nwhoami --json\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[1] subscribe\n");
    EXPECT_EQ(r.err, "qel-cli subscribe: server error on subscribe: status=7 code=0 msg=nope\n");

    auto json = box.run({"console", "--batch", "--json", "--batch-continue-on-error"}, "bg " + kArgs + "\nfg 1\nshow\n");
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find(R"("last_exit_code":1)"), std::string::npos) << json.out;
}

TEST_F(JobsFixture, BgGrammar) {
    auto r = box.run({"console", "--batch", "--batch-continue-on-error"},
                     "bg subscribe\nbg subscribe --help\njobs\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("qel> bg parse: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Usage: qel-cli subscribe"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("(no background jobs)\n")) << r.out;
    EXPECT_EQ(fake.connections().size(), 0u);
}

// Lines typed while a job streams: its push count, `kill` closing its connection at once, the Done
// line of a job that ended.
TEST_F(JobsFixture, JobsKillAndDoneWhileStreaming) {
    serve(2);
    auto p = box.spawn_with_input({"console", "--batch", "--batch-continue-on-error"});
    p->write_input("bg " + kArgs + "\n");
    ASSERT_EQ(p->read_line(), "[1] subscribe");
    int rows = 0;
    while (rows < 2) {
        auto line = p->read_line();
        ASSERT_TRUE(line);
        if (line->find("\tM\tC") != std::string::npos) ++rows;
    }
    p->write_input("jobs\n");
    ASSERT_EQ(p->read_line(), "# id\tsubcommand\tstarted_at_unix\tpush_count\tcommand_line");
    auto listed = p->read_line();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->starts_with("1\tsubscribe\t")) << *listed;
    EXPECT_TRUE(listed->ends_with("\t2\t" + kArgs)) << *listed;

    p->write_input("kill 1\nfg 1\n");
    EXPECT_TRUE(fake.wait_until([&] { return !fake.connections().front().open; }));

    p->write_input("bg " + kArgs + " --limit 1\n");
    ASSERT_EQ(p->read_line(), "[2] subscribe");
    EXPECT_TRUE(fake.wait_until([&] { return fake.connections().size() == 2 && !fake.connections().back().open; }));
    p->write_input("jobs\n");
    std::optional<std::string> line;
    while ((line = p->read_line()) && *line != "(no background jobs)") {
        // job 2's header and row
    }
    EXPECT_EQ(line, "(no background jobs)");
    auto r = p->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[1] Terminated\nqel> no such job: [1]\n[2] Done   " + kArgs + " --limit 1\n");
}

// A job killed while it connects (the peer took the connection and says nothing) ends with its
// "Terminated" line and nothing after it: the cut-short connection is no error to report.
TEST(ConsoleJobs, AJobKilledWhileConnectingSaysNothingMore) {
    qel::e2e::Listener silent;
    CliSandbox box;
    box.write_session(session_for(silent.host()));
    auto p = box.spawn_with_input({"console", "--batch"});
    p->write_input("bg " + kArgs + "\n");
    ASSERT_EQ(p->read_line(), "[1] subscribe");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p->write_input("kill 1\n");
    // Time for a report the cancelled job might still make.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto r = p->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[1] Terminated\n");
}

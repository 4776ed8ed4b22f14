// `whoami` and `logout` run in process on the session file of a private HOME.

#include "cli_sandbox.hpp"
#include "e2e/session_commands_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using qel::cli::test::CliSandbox;

namespace whoami_logout_cmd {

namespace {

using namespace qel::e2e::session_commands_cases;

}  // namespace

// With no session file the command exits 2. In text mode the reason goes to stderr alone. With
// --json, stdout carries the error envelope, whose message is the text without the command prefix,
// and stderr stays empty.
TEST(Whoami, WithoutSessionIsAuthRequired) {
    CliSandbox box;
    auto text = box.run({"whoami"});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "qel-cli whoami: no session — run `qel-cli login` first\n");

    auto json = box.run({"whoami", "--json"});
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out,
              "{\"status\":\"error\",\"exit_code\":2,\"error\":{\"message\":\"no session — run `qel-cli login` "
              "first\",\"details\":null}}\n");
    EXPECT_EQ(json.err, "");
}

// The summary must show the user and both hosts from kSession but never its token. The age depends
// on when the file was written, so only the text before and after it is checked.
TEST(Whoami, PrintsSummaryWithoutToken) {
    CliSandbox box;
    box.write_session(kSession);
    auto text = box.run({"whoami"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(text.out.starts_with("user_id=42 rails_host=http://127.0.0.1:8000 ws_host=127.0.0.1:3101 token_age_seconds="))
        << text.out;
    EXPECT_TRUE(text.out.ends_with(" (age = since locally stored)\n"));
    EXPECT_EQ(text.out.find("secret-token-value"), std::string::npos);

    // Even at debug log level, stdout begins with the JSON envelope, so no log line comes before
    // it on stdout.
    auto json = box.run({"whoami", "--json", "--log-level", "debug"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(json.out.starts_with("{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"user_id\":42,\"user_id_resolved\":true,"
                                     "\"rails_host\":\"http://127.0.0.1:8000\",\"ws_host\":\"127.0.0.1:3101\","
                                     "\"token_age_seconds\":"))
        << json.out;
    EXPECT_TRUE(json.out.ends_with(",\"token_age_is_since_local_store\":true}}\n"));
}

// A user_id of 0 is shown as unresolved, and as user_id_resolved false in JSON. A mint time far in
// the future gives an age of 0 rather than a negative number.
TEST(Whoami, UnresolvedUserAndFutureStamp) {
    CliSandbox box;
    box.write_session(R"({"version":1,"user_id":0,"token":"t","rails_host":"r","ws_host":"w","minted_at_unix_seconds":99999999999})");
    auto text = box.run({"whoami"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "user_id=unresolved rails_host=r ws_host=w token_age_seconds=0 (age = since locally stored)\n");
    auto json = box.run({"whoami", "--json"});
    EXPECT_NE(json.out.find("\"user_id\":0,\"user_id_resolved\":false"), std::string::npos);
}

// A file that is not JSON and a file whose version the CLI does not read both exit 1. The parser's
// own text after the "session json: " prefix is not fixed, so only the prefix is checked.
TEST(Whoami, InvalidSessionFileIsFailure) {
    CliSandbox box;
    box.write_session("{not json");
    auto r = box.run({"whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("qel-cli whoami: session json: ")) << r.err;

    box.write_session(R"({"version":3,"user_id":0,"token":"t","rails_host":"r","ws_host":"w","minted_at_unix_seconds":1})");
    auto v = box.run({"whoami", "--json"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out,
              "{\"status\":\"error\",\"exit_code\":1,\"error\":{\"message\":\"session file version 3 not supported by "
              "this qel-cli (expected 2)\",\"details\":null}}\n");
}

// An empty HOME counts as no HOME. With QEL_SESSION_FILE unset, the session path cannot be formed,
// which is a failure (1) and not the missing-session status 2.
TEST(Whoami, NoSessionPath) {
    CliSandbox box;
    box.set("HOME", "");
    auto r = box.run({"whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qel-cli whoami: no $HOME and no $QEL_SESSION_FILE — cannot resolve session path\n");
}

// Logout deletes whatever file sits at the session path, even one that does not parse. A second
// run finds nothing and still exits 0, and the JSON form reports the same path with removed true.
TEST(Logout, RemovesThenReportsNothingToRemove) {
    CliSandbox box;
    box.write_session("garbage that is not a session");
    const std::string path = box.session_file().string();

    auto first = box.run({"logout"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "logged out: removed " + path + "\n");
    EXPECT_FALSE(std::filesystem::exists(box.session_file()));

    auto second = box.run({"logout"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "not logged in (no session file at " + path + ")\n");

    box.write_session(kSession);
    auto json = box.run({"logout", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"session_path\":\"" + path + "\",\"removed\":true}}\n");
}

// QEL_SESSION_FILE replaces the default path under HOME. Logging out when that file does not exist
// still succeeds and names the custom path.
TEST(Logout, HonoursSessionFileVariable) {
    CliSandbox box;
    auto custom = box.home() / "elsewhere.json";
    box.set("QEL_SESSION_FILE", custom.string());
    auto r = box.run({"logout", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(custom.string()), std::string::npos);
}

TEST(Logout, RemovesTemporaryFilesOfCrashedSaves) {
    CliSandbox box;
    box.write_session(kSession);
    // Forks a child that exits at once and reaps it, which gives a pid whose process has ended, as
    // a crashed saver's would have.
    const pid_t gone = [] {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    const auto dir = box.session_file().parent_path();
    // This name follows the temp-file pattern with the dead pid and a numeric suffix, so logout
    // must remove it. The foreign name carries no pid and must be left in place.
    const auto stale = dir / (".session.json.tmp." + std::to_string(gone) + ".1700000000000000000");
    const auto foreign = dir / ".session.json.tmp.notes";
    for (const auto& p : {stale, foreign}) std::ofstream(p) << "{";
    auto r = box.run({"logout"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(foreign));
}

// The session path is a FIFO that no one writes to. whoami must fail with the io error "not a
// regular file" instead of waiting on it.
TEST(Whoami, SessionFileThatIsAFifoIsRefusedAtOnce) {
    CliSandbox box;
    std::filesystem::create_directories(box.session_file().parent_path());
    ASSERT_EQ(::mkfifo(box.session_file().c_str(), 0600), 0);
    auto r = box.run({"whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qel-cli whoami: session io: not a regular file\n");
}

}  // namespace whoami_logout_cmd

// The session commands run in-process with a context: files from the context's environment only,
// output and reports on its sinks.
#include "cli/cmd/logout.hpp"
#include "cli/cmd/session.hpp"
#include "cli/cmd/whoami.hpp"
#include "cli/context.hpp"
#include "cli/session/store.hpp"
#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace qel::cli;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and an Environment whose QEL_SESSION_FILE points into
// it. Commands read only this Environment.
class SessionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path would make dir_ / "session.json" a plain relative name in the working
        // directory.
        ASSERT_FALSE(dir_.empty());
        env_.set("QEL_SESSION_FILE", (dir_ / "session.json").string());
    }

    struct Run {
        ExitStatus status;
        std::string out;
        std::string err;
    };
    template <class Handler, class Args>
    Run run(Handler handler, Args args, std::string label, bool json) {
        Sink out;
        Sink err;
        CommandContext ctx{out, err, env_, Reporter(out, err, std::move(label), json), {}};
        const ExitStatus status = handler(std::move(args), ctx);
        return {status, out.take_captured(), err.take_captured()};
    }
    static SessionArgs session_args(SessionCommand::Kind kind, std::string name = {}) {
        SessionArgs args;
        args.command.kind = kind;
        args.command.name = std::move(name);
        return args;
    }

    // tmp_ is declared before dir_ so that it is constructed first; dir_'s initializer reads
    // tmp_.path().
    qel::test::TempDir tmp_{"qel-commands"};
    fs::path dir_ = tmp_.path();
    Environment env_;
};

// minted_at is left at its default, which the JSON of `session current` shows as 0.
Session sample() {
    Session s;
    s.user_id = 7;
    s.token = "secret-token";
    s.rails_host = "http://127.0.0.1:1";
    s.ws_host = "127.0.0.1:2";
    return s;
}

}  // namespace

TEST_F(SessionCommandsTest, WhoamiSaveCurrentLogoutThroughTheContext) {
    // The process's own session file must not be the one read.
    ::setenv("QEL_SESSION_FILE", (dir_ / "process.json").c_str(), 1);
    ASSERT_TRUE(SessionStore::save(dir_ / "session.json", sample()).has_value());

    Run who = run(run_whoami, WhoamiArgs{}, "whoami", false);
    EXPECT_EQ(who.status, ExitStatus::Ok);
    EXPECT_TRUE(who.out.starts_with("user_id=7 rails_host=http://127.0.0.1:1 ws_host=127.0.0.1:2 token_age_seconds="))
        << who.out;
    // whoami prints the session's fields but never the token itself.
    EXPECT_EQ(who.out.find("secret-token"), std::string::npos);
    EXPECT_EQ(who.err, "");

    // save copies the active session into sessions/work.json, beside the session file.
    Run saved = run(run_session, session_args(SessionCommand::Kind::Save, "work"), "session save", false);
    EXPECT_EQ(saved.status, ExitStatus::Ok);
    EXPECT_EQ(saved.out, "saved active session as profile `work`\n");
    EXPECT_TRUE(fs::exists(dir_ / "sessions" / "work.json"));

    Run current = run(run_session, session_args(SessionCommand::Kind::Current), "session current", true);
    EXPECT_EQ(current.status, ExitStatus::Ok);
    // The JSON shows the token's length (12 for "secret-token") instead of the token, and names
    // the profile just saved as active.
    EXPECT_EQ(current.out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"user_id\":7,\"rails_host\":\"http://127.0.0.1:1\","
              "\"ws_host\":\"127.0.0.1:2\",\"token_len\":12,\"minted_at_unix_seconds\":0,\"active\":\"work\"}}\n");

    // Every subcommand reports as "session", whatever words ran it.
    Run bad = run(run_session, session_args(SessionCommand::Kind::Use, "nope"), "session use", false);
    // A missing profile is a usage error, reported on stderr with the "session" label.
    EXPECT_EQ(bad.status, ExitStatus::Usage);
    EXPECT_EQ(bad.err, "qel-cli session: session io: no session profile named 'nope'\n");
    EXPECT_EQ(bad.out, "");

    Run out = run(run_logout, LogoutArgs{}, "logout", false);
    EXPECT_EQ(out.status, ExitStatus::Ok);
    EXPECT_EQ(out.out, "logged out: removed " + (dir_ / "session.json").string() + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "session.json"));

    // The process variable is removed right after the last command and before the checks, so it
    // does not reach other tests.
    Run none = run(run_whoami, WhoamiArgs{}, "whoami", false);
    ::unsetenv("QEL_SESSION_FILE");
    EXPECT_EQ(none.status, ExitStatus::AuthRequired);
    EXPECT_EQ(none.err, "qel-cli whoami: no session — run `qel-cli login` first\n");
    EXPECT_FALSE(fs::exists(dir_ / "process.json"));
}

// With QEL_SESSION_FILE unset and HOME empty, no session path can be formed. In JSON mode the
// error envelope goes to stdout and stderr stays empty.
TEST_F(SessionCommandsTest, NoSessionPathInTheContextIsAFailure) {
    env_.unset("QEL_SESSION_FILE");
    env_.set("HOME", "");
    Run r = run(run_logout, LogoutArgs{}, "logout", true);
    EXPECT_EQ(r.status, ExitStatus::Failure);
    EXPECT_EQ(r.out,
              "{\"status\":\"error\",\"exit_code\":1,\"error\":{\"message\":\"no $HOME and no $QEL_SESSION_FILE — "
              "cannot resolve session path\",\"details\":null}}\n");
    EXPECT_EQ(r.err, "");
}

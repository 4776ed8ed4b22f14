/*
 * Tests the helpers commands use to reach a session's servers. Stored host strings are normalized
 * into WebSocket and HTTP base URLs, and a Rails client is built on the session's host and token.
 * That client takes its proxy from the command's Environment. Further checks cover reading a user
 * id from a JSON reply, the SHA-1 hex digest, and require_session, which loads the session through
 * the context's Environment and applies non-empty host overrides from it. The console tests show
 * `set` and `unset` layering host overrides onto a per-command copy of that Environment, and
 * run_async drives the coroutine calls to completion.
 */
#include "cli/command_table.hpp"
#include "cli/console/line.hpp"
#include "cli/console/state.hpp"
#include "cli/context.hpp"
#include "cli/session/credentials.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/session/user_id.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/run_async.hpp"
#include "fakes/temp_dir.hpp"
#include "protocol/rails.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

using namespace qel::cli;

TEST(HostUrls, WsUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"host:3101", "ws://host:3101/"}, {"wss://h:1", "wss://h:1/"}, {"wss://h/vl", "wss://h/vl"},
        {"h:1/vl", "ws://h:1/vl/"},       {"WSS://h", "ws://WSS://h/"}, {"ws://h:1", "ws://h:1/"},
        {" h ", "ws:// h /"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ws_url(in), out) << in;
}

TEST(HostUrls, RailsBaseUrlAndSplit) {
    const std::pair<const char*, const char*> bases[] = {
        {"h:8000/", "http://h:8000"}, {"https://h/p//", "https://h/p"}, {"http://h", "http://h"},
        {"http://http://h", "http://http://h"}, {"HTTPS://h", "http://HTTPS://h"},
    };
    for (auto [in, out] : bases) EXPECT_EQ(rails_base_url(in), out) << in;

    // The host splits into scheme, authority and a path prefix without its trailing slash. A bare
    // "h" gets the http scheme and an empty prefix.
    auto p = split_rails_host("https://h:8000/private-api/");
    EXPECT_EQ(p.scheme, "https");
    EXPECT_EQ(p.authority, "h:8000");
    EXPECT_EQ(p.path_prefix, "/private-api");
    EXPECT_EQ(p.normalized(), "https://h:8000/private-api");
    auto q = split_rails_host("h");
    EXPECT_EQ(q.scheme, "http");
    EXPECT_EQ(q.authority, "h");
    EXPECT_EQ(q.path_prefix, "");
    // Splitting and normalizing must give the same string as rails_base_url for the same input.
    for (const char* host : {"h:8000/", "https://h/p//", "a/b/c", "http://x:1/"}) {
        EXPECT_EQ(split_rails_host(host).normalized(), rails_base_url(host)) << host;
    }
}

// The client is bound to the session's API and token, and goes through the proxy named by the
// command's environment, not the process's.
TEST(RailsClientOfACommand, BindsTheSessionAndTakesProxiesFromTheContext) {
    // The fake server stands in as the HTTP proxy. The absolute-form target it receives shows that
    // the request went through it, not straight to the session's host.
    qel::fakes::FakeRails proxy;
    proxy.route("GET", "/api-root/user/me", qel::fakes::FakeReply::json(R"({"status":0,"user":{"id":5}})"));
    Environment env;
    env.set("http_proxy", proxy.base_url());
    Sink out, err;
    CommandContext ctx{out, err, env, Reporter(out, err, "rails me", false), {}};
    Session session;
    session.rails_host = "rails.example.invalid/api-root/";
    // The space shows the two encodings: percent-encoded as %20 in the query, and raw in the
    // Authorization header.
    session.token = "tok en";

    auto client = build_rails_client(ctx, session);
    ASSERT_TRUE(client);
    std::optional<std::uint64_t> user_id;
    qel::fakes::run_async([&]() -> boost::asio::awaitable<void> { user_id = co_await resolve_user_id(*client); });
    EXPECT_EQ(user_id, 5u);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://rails.example.invalid/api-root/user/me?token=tok%20en");
    EXPECT_EQ(seen[0].header("Authorization"), "bearer tok en");

    // An environment without proxy variables goes direct, whatever the process holds.
    const Environment bare;
    // An Environment without proxy variables yields no http proxy, whatever the process's own
    // variables hold.
    EXPECT_EQ(rails_proxies(bare).for_scheme("http"), std::nullopt);
    EXPECT_EQ(rails_proxies(env).for_scheme("http"), proxy.base_url());
}

TEST(Digest, Sha1Hex) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The id is looked up first as key.id, then as top-level user_id, then as top-level id. A value
// that is negative, a string or fractional is skipped and the next place is tried. The full uint64
// range is accepted, and a non-object or a null key object gives no id.
TEST(UserId, FoundInThreePlacesInOrder) {
    struct Case {
        const char* json;
        const char* key;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {R"({"user":{"id":7},"user_id":9,"id":11})", "user", 7},
        {R"({"user":{"id":-1},"user_id":9})", "user", 9},
        {R"({"user":{"id":"7"},"id":11})", "user", 11},
        {R"({"me":{"id":5}})", "me", 5},
        {R"({"me":{"id":5}})", "user", std::nullopt},
        {R"({"user_id":1.5,"id":2})", "user", 2},
        {R"({"id":18446744073709551615})", "user", 18446744073709551615ull},
        {R"([1,2])", "user", std::nullopt},
        {R"({"user":null})", "user", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_id_from_json(Json::parse(c.json), c.key), c.id) << c.json;
    }
}

// A command's context with capturing sinks and an environment of the test's own.
struct TestContext {
    // Members are declared in this order so that ctx's references bind to out, err and env after
    // they are constructed. The Reporter is labelled "probe" and writes JSON.
    Sink out;
    Sink err;
    Environment env;
    CommandContext ctx{out, err, env, Reporter(out, err, "probe", true), {}};
};

TEST(RequireSession, AppliesNonEmptyOverrides) {
    const qel::test::TempDir tmp("qel-session");
    const std::string dir = tmp.path().string();
    std::string file = std::string(dir) + "/s.json";
    TestContext t;
    t.env.set("QEL_SESSION_FILE", file);
    std::ofstream(file) << R"({"version":2,"user_id":1,"token":"t","rails_host":"http://r:1","ws_host":"w:2","minted_at_unix_seconds":1})";

    // A non-empty override replaces the stored rails_host as it stands, while an empty override is
    // ignored.
    t.env.set("QEL_RAILS_HOST_OVERRIDE", "other:9/x/");
    t.env.set("QEL_WS_HOST_OVERRIDE", "");
    auto s = require_session(t.ctx);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rails_host, "other:9/x/");  // as it stands, not normalized
    EXPECT_EQ(s->ws_host, "w:2");            // empty override keeps the stored host
    t.env.unset("QEL_RAILS_HOST_OVERRIDE");
    t.env.unset("QEL_WS_HOST_OVERRIDE");
    std::remove(file.c_str());

    // With the file removed, require_session fails with AuthRequired, and in JSON mode the report
    // goes to stdout as an envelope with exit_code 2.
    auto none = require_session(t.ctx);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), ExitStatus::AuthRequired);
    EXPECT_EQ(t.out.captured(), "{\"status\":\"error\",\"exit_code\":2,\"error\":{\"message\":\"no session — run `qel-cli login` "
                                "first\",\"details\":null}}\n");
    EXPECT_EQ(t.err.captured(), "");
}

// The context's environment is the only one read: the process's session file and overrides are not.
TEST(RequireSession, ReadsOnlyTheContextsEnvironment) {
    const qel::test::TempDir tmp("qel-session");
    const std::string dir = tmp.path().string();
    const std::string mine = std::string(dir) + "/mine.json";
    const std::string process = std::string(dir) + "/process.json";
    // The two files hold different users and hosts, so the assertions tell which file was read.
    // The process variables point at the other file and set an override.
    std::ofstream(mine) << R"({"version":2,"user_id":1,"token":"t","rails_host":"http://mine:1","ws_host":"mine:2","minted_at_unix_seconds":1})";
    std::ofstream(process) << R"({"version":2,"user_id":2,"token":"u","rails_host":"http://proc:1","ws_host":"proc:2","minted_at_unix_seconds":1})";
    ::setenv("QEL_SESSION_FILE", process.c_str(), 1);
    ::setenv("QEL_RAILS_HOST_OVERRIDE", "proc-override:1", 1);

    TestContext t;
    t.env.set("QEL_SESSION_FILE", mine);
    auto s = require_session(t.ctx);
    ::unsetenv("QEL_SESSION_FILE");
    ::unsetenv("QEL_RAILS_HOST_OVERRIDE");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->user_id, 1u);
    EXPECT_EQ(s->rails_host, "http://mine:1");

    // Neither QEL_SESSION_FILE nor HOME in the context: no path, whatever the process holds.
    TestContext bare;
    // The context's reporter is replaced by a text-mode one on the same sinks, so the failure is
    // written to stderr with the "probe" label.
    bare.ctx.report = Reporter(bare.out, bare.err, "probe", false);
    auto none = require_session(bare.ctx);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), ExitStatus::Failure);
    EXPECT_EQ(bare.err.captured(), "qel-cli probe: no $HOME and no $QEL_SESSION_FILE — cannot resolve session path\n");
}

namespace {

// A console command that shows the hosts of the session it is handed.
struct HostProbeArgs {
    static void define_options(CommandDef&) {}
    // The probe takes no options, so parsing always succeeds.
    static std::expected<HostProbeArgs, FillError> from_parsed(const ParsedCommand&) { return HostProbeArgs{}; }
};

// On failure it returns the status that require_session chose, which has already been reported.
ExitStatus probe_session_hosts(HostProbeArgs, CommandContext& ctx) {
    auto session = require_session(ctx);
    if (!session) return session.error();
    ctx.out.write("rails=" + session->rails_host + " ws=" + session->ws_host + "\n");
    return ExitStatus::Ok;
}

// ConsoleUse::Yes allows the console to dispatch "hosts" once this table is installed as the
// context's commands.
const CommandRow kHostProbeTable[] = {
    command_row<HostProbeArgs, QEL_HANDLER(probe_session_hosts)>("hosts", "Hosts", {}, ConsoleUse::Yes),
};

}  // namespace

// The console hands each command its environment with the hosts set by `set` on top of the
// variables; `unset` takes them off for the next command, and the console's own is never changed.
TEST(RequireSession, ConsoleCommandsSeeTheConsolesOverrides) {
    const qel::test::TempDir tmp("qel-session");
    const std::string dir = tmp.path().string();
    const std::string file = std::string(dir) + "/s.json";
    std::ofstream(file) << R"({"version":2,"user_id":1,"token":"t","rails_host":"http://r:1","ws_host":"w:2","minted_at_unix_seconds":1})";

    TestContext t;
    t.env.set("QEL_SESSION_FILE", file);
    t.env.set("QEL_WS_HOST_OVERRIDE", "ws-variable:2");
    t.ctx.commands = kHostProbeTable;
    // The console state is built over this context, whose Environment it copies for each command
    // instead of modifying.
    ConsoleState state(t.ctx);
    const char* const lines[] = {
        "hosts", "set rails_host from-console:1", "hosts", "set ws_host ws-console:3", "hosts",
        "unset rails_host", "hosts", "unset ws_host", "hosts",
    };
    qel::fakes::run_async([&]() -> boost::asio::awaitable<void> {
        for (const char* line : lines) {
            std::string text = line;
            const ConsoleLineResult result = co_await dispatch_console_line(state, std::move(text));
            EXPECT_EQ(result.status, ExitStatus::Ok) << line;
        }
    });
    EXPECT_EQ(t.out.captured(), "rails=http://r:1 ws=ws-variable:2\n"
                                "rails=from-console:1 ws=ws-variable:2\n"
                                "rails=from-console:1 ws=ws-console:3\n"
                                "rails=http://r:1 ws=ws-console:3\n"
                                "rails=http://r:1 ws=ws-variable:2\n");
    // Only the warnings of `set` against the session's cluster.
    EXPECT_EQ(t.err.captured().find("qel> error"), std::string::npos) << t.err.captured();
    // After all the lines, the console's own Environment is unchanged: no rails override was added
    // and the ws variable keeps its value.
    EXPECT_EQ(t.env.get("QEL_RAILS_HOST_OVERRIDE"), std::nullopt);
    EXPECT_EQ(t.env.get("QEL_WS_HOST_OVERRIDE"), "ws-variable:2");

    // What the console hands a command: its own variables, the overrides set on a copy.
    state.rails_host = "from-console:1";
    // command_environment returns a copy carrying the console's rails_host as the override, with
    // the other variables passed through.
    const Environment env = command_environment(state);
    EXPECT_EQ(env.get("QEL_RAILS_HOST_OVERRIDE"), "from-console:1");
    EXPECT_EQ(env.get("QEL_WS_HOST_OVERRIDE"), "ws-variable:2");
    EXPECT_EQ(env.get("QEL_SESSION_FILE"), file);
    EXPECT_EQ(t.env.get("QEL_RAILS_HOST_OVERRIDE"), std::nullopt);
}

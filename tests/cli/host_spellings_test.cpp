// Hosts in every spelling a user, a variable or a link may give: each is read once, and that reading
// decides what is dialled, what is shown and what is refused. A spelling that other readers (the
// HTTP library, the resolver, the masker) would take apart is refused before anything is dialled,
// with no password shown.

#include "cli_sandbox.hpp"
#include "e2e/listener.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
using qel::cli::test::session_for;
using qel::e2e::closed_port;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
using qel::fakes::FakeVantrel;

namespace host_spellings {

namespace {

const std::string kExpected = "expected [scheme://][user@]host[:port][/path]";

struct Refused {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string err;  // without the trailing newline
};

std::vector<std::string> login_with(const std::string& rails_host, const std::string& ws_host) {
    return {"login", "-u", "x", "-p", "y", "--rails-host", rails_host, "--ws-host", ws_host};
}

}  // namespace

TEST(HostSpellings, RefusedBeforeAnythingIsDialledAndNeverShowAPassword) {
    FakeRails rails;
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tok","user_id":5})"));
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":5}})"));
    rails.route("POST", "/share_login/login_with_share_code", FakeReply::json(R"({"status":0,"token":"tok"})"));
    FakeVantrel vantrel;
    const std::string at = "127.0.0.1:" + std::to_string(rails.port());
    const std::string ws = vantrel.host();
    const std::string fullwidth_at = "\xEF\xBC\xA0";

    const Refused rows[] = {
        // Three slashes: libcurl dials the host after them, with the user part.
        {login_with("http:///u:PW@" + at, ws), {},
         "qel-cli login: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {{"diagnose", "--rails-host", "http:///u:PW@" + at}, {},
         "qel-cli diagnose: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {{"ping", "--rails-host", "http:///u:PW@" + at}, {},
         "qel-cli ping: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {{"set-token", "--token", "t", "--rails-host", "http:///u:PW@" + at, "--ws-host", ws}, {},
         "qel-cli set-token: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {{"share-login", "--share-code", "ab", "--server-base-url", "http:///u:PW@" + at}, {},
         "qel-cli share-login: invalid --server-base-url 'http://***@" + at + "': " + kExpected},
        // Scheme-relative, and white space before the scheme.
        {login_with("//u:PW@" + at, ws), {}, "qel-cli login: invalid --rails-host '***@" + at + "': " + kExpected},
        {login_with(" http://u:PW@" + at, ws), {}, "qel-cli login: invalid --rails-host '***@" + at + "': " + kExpected},
        {login_with("http://" + at + " ", ws), {},
         "qel-cli login: invalid --rails-host 'http://" + at + " ': " + kExpected},
        // One slash: "http:" would be a host, the rest a path holding the user part.
        {{"set-token", "--token", "t", "--rails-host", "http:/u:PW@" + at, "--ws-host", ws}, {},
         "qel-cli set-token: invalid --rails-host '***@" + at + "': " + kExpected},
        // '#', '?' or '/' in a password, and a full-width '@'.
        {login_with("http://u:P#W@" + at, ws), {},
         "qel-cli login: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {login_with("http://u:1?W@" + at, ws), {},
         "qel-cli login: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {{"set-token", "--token", "t", "--rails-host", "http://u:1/W@" + at, "--ws-host", ws}, {},
         "qel-cli set-token: invalid --rails-host 'http://***@" + at + "': " + kExpected},
        {login_with("http://u:PW" + fullwidth_at + at, ws), {},
         "qel-cli login: invalid --rails-host 'http://***" + fullwidth_at + at + "': " + kExpected},
        // Ports: past 65535, a second one, none after the ':'.
        {login_with(rails.base_url(), "ws://127.0.0.1:99999"), {},
         "qel-cli login: invalid --ws-host 'ws://127.0.0.1:99999': port '99999' is not from 1 to 65535"},
        {login_with(rails.base_url(), "127.0.0.1:1:2"), {},
         "qel-cli login: invalid --ws-host '127.0.0.1:1:2': " + kExpected},
        {login_with("127.0.0.1:", ws), {}, "qel-cli login: invalid --rails-host '127.0.0.1:': empty port"},
        {login_with(rails.base_url(), "ws:///u:PW@" + ws), {},
         "qel-cli login: invalid --ws-host 'ws://***@" + ws + "': " + kExpected},
        // A share link's hosts: a user part in any spelling refuses the link whole.
        {{"share-login", "--url", "http://" + at + "/#/share_logon?share_code=ab&server_base_url=http:///u:PW@" + at},
         {}, "qel-cli share-login: share URL carries user credentials (user@host) — refused"},
        {{"share-login", "--url", "http://" + at + "/#/share_logon?share_code=ab&ws_host=ws%3A%2F%2Fu%3AP%2FW%40" + ws},
         {}, "qel-cli share-login: share URL carries user credentials (user@host) — refused"},
        {{"share-login", "--url", "http://u:P/W@" + at + "/s/deadbeef"}, {},
         "qel-cli share-login: share URL carries user credentials (user@host) — refused"},
        {{"share-login", "--url", "http://" + at + "/#/share_logon?share_code=ab&ws_host=127.0.0.1%3A99999"}, {},
         "qel-cli share-login: invalid ws_host '127.0.0.1:99999': port '99999' is not from 1 to 65535"},
        // The database address of profile: a host and a port, nothing else.
        {{"profile", "SSE/1", "--granularity", "60", "--struct", "S", "--db-host-override", "x:PW@127.0.0.1:1"}, {},
         "qel-cli profile: bad --db-host-override '***@127.0.0.1:1' (expected HOST or HOST:PORT, port 1 to 65535)"},
        {{"profile", "SSE/1", "--granularity", "60", "--struct", "S", "--db-host-override", "127.0.0.1:1/x"}, {},
         "qel-cli profile: bad --db-host-override '127.0.0.1:1/x' (expected HOST or HOST:PORT, port 1 to 65535)"},
        {{"profile", "SSE/1", "--granularity", "60", "--struct", "S", "--db-host-override", "127.0.0.1:99999"}, {},
         "qel-cli profile: bad --db-host-override '127.0.0.1:99999' (expected HOST or HOST:PORT, port 1 to 65535)"},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.err);
        CliSandbox box;
        for (const auto& [name, value] : row.env) box.set(name, value);
        auto r = box.run(row.words);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err + "\n");
        EXPECT_FALSE(std::filesystem::exists(box.session_file()));
        auto json_words = row.words;
        json_words.push_back("--json");
        auto json = box.run(json_words);
        EXPECT_EQ(json.status, 3);
        EXPECT_EQ(json.out.find("PW"), std::string::npos) << json.out;
    }
    EXPECT_EQ(rails.requests().size(), 0u);
    EXPECT_EQ(vantrel.connection_count(), 0u);
}

// The overrides, the console's and the user's own, are read as the options are: one that is no host
// stops the command before it dials, and the session file is left as it was.
TEST(HostSpellings, OverridesAreReadAsTheOptionsAre) {
    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":1}})"));
    FakeVantrel vantrel;
    CliSandbox box;
    const std::string stored = session_for(vantrel.host());
    box.write_session(stored);
    const std::string at = "127.0.0.1:" + std::to_string(rails.port());

    const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
        {{{"QEL_WS_HOST_OVERRIDE", "ws://127.0.0.1:99999"}},
         "qel-cli schema: invalid QEL_WS_HOST_OVERRIDE 'ws://127.0.0.1:99999': port '99999' is not from 1 to 65535"},
        {{{"QEL_WS_HOST_OVERRIDE", "127.0.0.1:1:2"}},
         "qel-cli schema: invalid QEL_WS_HOST_OVERRIDE '127.0.0.1:1:2': " + kExpected},
        {{{"QEL_RAILS_HOST_OVERRIDE", "http:///u:PW@" + at}},
         "qel-cli schema: invalid QEL_RAILS_HOST_OVERRIDE 'http://***@" + at + "': " + kExpected},
    };
    for (const auto& [env, err] : refused) {
        SCOPED_TRACE(err);
        for (const auto& [name, value] : env) box.set(name, value);
        auto r = box.run({"schema"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err + "\n");
        for (const auto& [name, value] : env) box.unset(name);
    }
    EXPECT_EQ(vantrel.connection_count(), 0u);
    EXPECT_EQ(read_file(box.session_file()), stored);

    // One that reads as a host is dialled, its scheme in lower case.
    box.set("QEL_WS_HOST_OVERRIDE", "WS://" + vantrel.host() + "/");
    auto schema = box.run({"schema"});
    EXPECT_EQ(schema.status, 0) << schema.err;
    EXPECT_EQ(vantrel.connection_count(), 1u);
    box.set("QEL_RAILS_HOST_OVERRIDE", "u:pw@" + at);
    auto me = box.run({"rails", "me"});
    EXPECT_EQ(me.status, 0) << me.err;
    EXPECT_EQ(rails.count("GET", "/user/me"), 1u);
}

// The spellings the commands took before, read the same way by every reader, behave as before:
// dialled where written, stored as given (Rails hosts in their normalized form), shown without the
// user part.
TEST(HostSpellings, HostsTheReadersAgreeOnAreDialledAndShown) {
    FakeRails rails;
    rails.serve_under("/private-api");
    rails.route("POST", "/api/login", FakeReply::json(R"({"status":0,"token":"tok","user_id":5})"));
    const std::string at = "127.0.0.1:" + std::to_string(rails.port());
    const std::string ws = "127.0.0.1:" + std::to_string(closed_port());
    const std::string ws6 = "[::1]:" + std::to_string(closed_port());
    struct Accepted {
        std::string rails_host;
        std::string ws_host;
        std::string stored_rails;
        std::string stored_ws;
        std::string target;  // what reached the fake
        std::string shown;   // the login line's hosts
    };
    const Accepted rows[] = {
        {at, ws, "http://" + at, ws, "/api/login", "rails_host=http://" + at + " ws_host=" + ws},
        {at + "/private-api/", "ws://" + ws + "/", "http://" + at + "/private-api", "ws://" + ws + "/",
         "/private-api/api/login", "rails_host=http://" + at + "/private-api ws_host=ws://" + ws + "/"},
        {"HTTP://u:pw@" + at, "WS://u:pw@" + ws + "/vl", "http://u:pw@" + at, "ws://u:pw@" + ws + "/vl", "/api/login",
         "rails_host=http://***@" + at + " ws_host=ws://***@" + ws + "/vl"},
        {"http://u%3Ap%40w@" + at, ws6, "http://u%3Ap%40w@" + at, ws6, "/api/login",
         "rails_host=http://***@" + at + " ws_host=" + ws6},
    };
    for (const Accepted& row : rows) {
        SCOPED_TRACE(row.rails_host);
        rails.clear_requests();
        CliSandbox box;
        auto r = box.run(login_with(row.rails_host, row.ws_host));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "logged in: user_id=5 " + row.shown + " session=" + box.session_file().string() + "\n");
        auto stored = nlohmann::json::parse(read_file(box.session_file()));
        EXPECT_EQ(stored["rails_host"], row.stored_rails);
        EXPECT_EQ(stored["ws_host"], row.stored_ws);
        ASSERT_EQ(rails.requests().size(), 1u);
        EXPECT_EQ(rails.requests()[0].target, row.target);
    }
}

// A session stored before these hosts were refused (a share link with three slashes) is shown
// without its password and never dialled.
TEST(HostSpellings, AStoredHostTheReaderRefusesIsShownMaskedAndNotDialled) {
    FakeRails rails;
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":0,"user":{"id":1}})"));
    FakeVantrel vantrel;
    const std::string at = "127.0.0.1:" + std::to_string(rails.port());
    CliSandbox box;
    box.write_session(R"({"version":2,"user_id":1,"token":"tok","rails_host":"http:///u:PW@)" + at +
                      R"(","ws_host":"ws:///u:PW@)" + vantrel.host() +
                      R"(","minted_at_unix_seconds":1,"insecure":false})");
    auto whoami = box.run({"whoami"});
    EXPECT_EQ(whoami.status, 0);
    EXPECT_TRUE(whoami.out.starts_with("user_id=1 rails_host=http://***@" + at + " ws_host=ws://***@" +
                                       vantrel.host() + " "))
        << whoami.out;
    auto me = box.run({"rails", "me"});
    EXPECT_EQ(me.status, 1);
    EXPECT_EQ(me.err, "qel-cli rails me: rails client build failed: transport: invalid URL: " + kExpected + "\n");
    auto schema = box.run({"schema"});
    EXPECT_EQ(schema.status, 1);
    EXPECT_EQ(schema.err, "qel-cli schema: ws connect+handshake failed: ws: ws handshake failed: URL \"ws://***@" +
                              vantrel.host() + "\" has no host\n");
    for (const auto* r : {&whoami, &me, &schema}) EXPECT_EQ((r->out + r->err).find("PW"), std::string::npos);
    EXPECT_EQ(rails.requests().size(), 0u);
    EXPECT_EQ(vantrel.connection_count(), 0u);
}

}  // namespace host_spellings

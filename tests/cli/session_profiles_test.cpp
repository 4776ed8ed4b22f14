// `session save|list|use|current|remove` run in process on the files of a private HOME.

#include "cli_sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using qel::cli::test::CliSandbox;
using qel::cli::test::read_file;
namespace fs = std::filesystem;

namespace session_profiles_cmd {

namespace {

// Creates the parent directories first, so a profile can be planted before any command has made
// sessions/. The bytes are written in binary mode, so broken JSON reaches the file exactly as
// given.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Builds a session file body with a fixed key order (ordered_json) and two-space indent. minted_at
// is always 1000, which is why every summary below expects minted_at_unix_seconds 1000. token_len
// in the outputs is the token's length; for example, "tok-west-long" gives 13.
std::string session_bytes(std::uint64_t user, const std::string& token, const std::string& rails,
                          const std::string& ws) {
    nlohmann::ordered_json j = {{"version", 2},        {"user_id", user}, {"token", token},
                                {"rails_host", rails}, {"ws_host", ws},   {"minted_at_unix_seconds", 1000},
                                {"insecure", false}};
    return j.dump(2);
}

// Each test gets its own CliSandbox. dir() is wherever the sandbox puts the session file. Profiles
// live in its sessions/ subdirectory, and the active profile name lives in a sibling file named
// active.
class SessionCmdInProcess : public ::testing::Test {
protected:
    fs::path dir() const { return box.session_file().parent_path(); }
    fs::path profiles() const { return dir() / "sessions"; }
    fs::path marker() const { return dir() / "active"; }
    CliSandbox box;
};

// The exact notice expected both when sessions/ is missing and when no file in it is a readable
// profile.
const char* kNoProfiles =
    "no saved session profiles (create one with `qel-cli share-login` or `qel-cli session save <name>`)\n";

}  // namespace

// The first run has no sessions directory at all. The second has a directory that holds only a
// file that does not parse as JSON. Both must print the same notice with exit status 0.
TEST_F(SessionCmdInProcess, ListWithoutProfiles) {
    auto missing = box.run({"session", "list"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, kNoProfiles);

    fs::create_directories(profiles());
    write_file(profiles() / "broken.json", "{not json");  // left out without a message
    auto empty = box.run({"session", "list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, kNoProfiles);
    EXPECT_EQ(empty.err, "");
    // With --json, the empty case is still an "ok" envelope: active is null and profiles is an
    // empty array.
    EXPECT_EQ(box.run({"session", "list", "--json"}).out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"active\":null,\"profiles\":[]}}\n");
}

TEST_F(SessionCmdInProcess, SaveListUseCurrentRemove) {
    // save: needs a session; the name is sanitized for the file, the marker and the output.
    auto none = box.run({"session", "save", "x"});
    // Without a session file, save exits with status 2 and names the commands that create one.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "qel-cli session: no active session to save (run `qel-cli login`/`share-login` first)\n");

    box.write_session(session_bytes(11, "tok-east", "https://east:8443", "wss://east/vl"));
    // The space in "Prod East" becomes '-'. The same sanitized name is used for the file name, the
    // marker contents and the message.
    auto saved = box.run({"session", "save", "Prod East"});
    EXPECT_EQ(saved.status, 0);
    EXPECT_EQ(saved.out, "saved active session as profile `Prod-East`\n");
    // The profile is a byte-for-byte copy of the current session file.
    EXPECT_EQ(read_file(profiles() / "Prod-East.json"), read_file(box.session_file()));
    EXPECT_EQ(read_file(marker()), "Prod-East");
    struct stat st {};
    ASSERT_EQ(::stat((profiles() / "Prod-East.json").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving only owner read/write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    box.write_session(session_bytes(22, "tok-west-long", "http://west:8000", "west:3101"));
    // Saving a second profile moves the marker to west, which is why the listing below stars west
    // and not Prod-East.
    EXPECT_EQ(box.run({"session", "save", "west", "--json"}).out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"name\":\"west\",\"saved\":true}}\n");
    // Files that are not profiles are skipped: other extensions, temporary saves, unreadable JSON.
    write_file(profiles() / "notes.txt", "x");
    write_file(profiles() / ".session.json.tmp.1.2", session_bytes(1, "t", "r", "w"));
    write_file(profiles() / "bad.json", "[]");
    // This body is valid, and only the final ".json" is stripped from the file name, so it lists
    // as "a.json". The temporary-save name above is skipped even though its content is also a
    // valid session.
    write_file(profiles() / "a.json.json", session_bytes(33, "t", "http://a", "a:1"));

    auto list = box.run({"session", "list"});
    EXPECT_EQ(list.status, 0);
    // Here the entries come out in byte order of name: uppercase 'P' before 'a', then 'w'. The
    // active entry is prefixed with "* " and the others with two spaces, and the token itself is
    // never printed.
    EXPECT_EQ(list.out,
              "  Prod-East\tuser=11 rails=https://east:8443 ws=wss://east/vl\n"
              "  a.json\tuser=33 rails=http://a ws=a:1\n"
              "* west\tuser=22 rails=http://west:8000 ws=west:3101\n");
    auto list_json = box.run({"session", "list", "--json"});
    auto env = nlohmann::ordered_json::parse(list_json.out);
    EXPECT_EQ(env["data"]["active"], "west");
    // Index 2 is west, by the same order as the text listing. Entries carry token_len (13) in
    // place of the token, plus name and active.
    EXPECT_EQ(env["data"]["profiles"][2].dump(),
              R"({"user_id":22,"rails_host":"http://west:8000","ws_host":"west:3101","token_len":13,)"
              R"("minted_at_unix_seconds":1000,"name":"west","active":true})");
    EXPECT_EQ(env["data"]["profiles"][0]["active"], false);
    // No "tok-" prefix appears anywhere in the JSON output, so neither saved token is exposed by
    // list.
    EXPECT_EQ(list_json.out.find("tok-"), std::string::npos);

    // use: copies the profile over the session file and marks it active.
    auto use = box.run({"session", "use", "Prod East"});
    EXPECT_EQ(use.status, 0);
    // use takes the unsanitized name and maps it the same way save did. The session file then
    // becomes a copy of that profile.
    EXPECT_EQ(use.out, "active session -> Prod-East (user=11 rails=https://east:8443 ws=wss://east/vl)\n");
    EXPECT_EQ(read_file(box.session_file()), read_file(profiles() / "Prod-East.json"));
    EXPECT_EQ(read_file(marker()), "Prod-East");
    // The --json data for use is the profile summary plus name; there is no active field here.
    EXPECT_EQ(box.run({"session", "use", "west", "--json"}).out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"user_id\":22,\"rails_host\":\"http://west:8000\","
              "\"ws_host\":\"west:3101\",\"token_len\":13,\"minted_at_unix_seconds\":1000,\"name\":\"west\"}}\n");

    auto current = box.run({"session", "current"});
    EXPECT_EQ(current.status, 0);
    // current combines the marker (west) with details read from the session file.
    EXPECT_EQ(current.out, "active: west (user=22 rails=http://west:8000 ws=west:3101 token_len=13)\n");
    EXPECT_EQ(box.run({"session", "current", "--json"}).out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"user_id\":22,\"rails_host\":\"http://west:8000\","
              "\"ws_host\":\"west:3101\",\"token_len\":13,\"minted_at_unix_seconds\":1000,\"active\":\"west\"}}\n");

    // remove: an unknown name is not an error; the active profile takes its marker with it.
    auto unknown = box.run({"session", "remove", "nope"});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "no profile named `nope`\n");
    // Removing a profile that is not active leaves the marker pointing at west.
    auto other = box.run({"session", "remove", "Prod East"});
    EXPECT_EQ(other.out, "removed profile `Prod-East`\n");
    EXPECT_EQ(read_file(marker()), "west");
    // Removing the active profile deletes the marker too. The session file stays, so current then
    // reports "<unnamed>" in text and null in JSON.
    EXPECT_EQ(box.run({"session", "remove", "west", "--json"}).out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"name\":\"west\",\"removed\":true}}\n");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(box.session_file()));
    EXPECT_EQ(box.run({"session", "current"}).out,
              "active: <unnamed> (user=22 rails=http://west:8000 ws=west:3101 token_len=13)\n");
    EXPECT_TRUE(box.run({"session", "current", "--json"}).out.ends_with(",\"active\":null}}\n"));
}

// Exit codes pinned here: 3 for profile read and parse failures, 2 for no active session, 1 when
// no session path can be resolved.
TEST_F(SessionCmdInProcess, Failures) {
    auto unknown = box.run({"session", "use", "x"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "qel-cli session: session io: no session profile named 'x'\n");
    // "../x" is sanitized to "-x" before the lookup, so the error names "-x".
    EXPECT_EQ(box.run({"session", "use", "../x", "--json"}).out,
              "{\"status\":\"error\",\"exit_code\":3,\"error\":{\"message\":\"session io: no session profile named "
              "'-x'\",\"details\":null}}\n");

    // "{}" parses but lacks the required fields, so use fails with a "session json" error. No
    // session file is created by the failed use.
    write_file(profiles() / "broken.json", "{}");
    auto broken = box.run({"session", "use", "broken"});
    EXPECT_EQ(broken.status, 3);
    EXPECT_TRUE(broken.err.starts_with("qel-cli session: session json: ")) << broken.err;
    EXPECT_FALSE(fs::exists(box.session_file()));

    auto current = box.run({"session", "current"});
    // With no session file, current exits with status 2 and suggests ways to get one.
    EXPECT_EQ(current.status, 2);
    EXPECT_EQ(current.err,
              "qel-cli session: no active session (run `qel-cli share-login`/`login`, or `session use <name>`)\n");
    EXPECT_EQ(box.run({"session", "current", "--json"}).out,
              "{\"status\":\"error\",\"exit_code\":2,\"error\":{\"message\":\"no active session (run `qel-cli "
              "share-login`/`login`, or `session use <name>`)\",\"details\":null}}\n");

    // An empty HOME, with QEL_SESSION_FILE unset in the sandbox, leaves no path to resolve. Each
    // of these four commands fails with status 1 and the same message.
    box.set("HOME", "");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"session", "list"},
                                                  {"session", "current"}, {"session", "save", "a"},
                                                  {"session", "remove", "a"}}) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 1) << words[1];
        EXPECT_EQ(r.err, "qel-cli session: no $HOME and no $QEL_SESSION_FILE — cannot resolve session path\n");
    }
    // use exits with status 3 instead, so it reaches the profile lookup error rather than the path
    // error above.
    EXPECT_EQ(box.run({"session", "use", "a"}).status, 3);
}

// `save` stores a profile under the sanitized name, always inside sessions/, and says which.
TEST_F(SessionCmdInProcess, SaveSanitizesTheName) {
    box.write_session(session_bytes(1, "tok-one", "http://one:8000", "one:3101"));
    struct Case {
        const char* name;
        const char* stored;
    };
    // Runs of other characters become a single '-' ("naïve" to "na-ve"). Leading separators are
    // dropped ("/etc/passwd" to "etc-passwd"). A name with nothing left falls back to "session".
    for (const Case& c : {Case{"Prod East", "Prod-East"}, Case{"../x", "-x"}, Case{"a/b", "a-b"},
                          Case{"/etc/passwd", "etc-passwd"}, Case{"..", "session"}, Case{"naïve", "na-ve"},
                          Case{"a\tb", "a-b"}}) {
        // "--" stops option parsing, so names that start with '-' or '/' are taken as the profile
        // name.
        auto r = box.run({"session", "save", "--", c.name});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, fmt::format("saved active session as profile `{}`\n", c.stored)) << c.name;
        EXPECT_EQ(read_file(profiles() / (std::string(c.stored) + ".json")), read_file(box.session_file())) << c.name;
        // Each save also moves the marker, so after the loop it holds the last stored name, "a-b".
        EXPECT_EQ(read_file(marker()), c.stored) << c.name;
    }
    // Nothing lands outside sessions/.
    for (const auto& entry : fs::directory_iterator(dir())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "sessions" || name == "active" || name == box.session_file().filename().string()) << name;
    }
    auto json = box.run({"session", "save", "a/b", "--json"});
    EXPECT_EQ(json.out, "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"name\":\"a-b\",\"saved\":true}}\n");

    // A name the file system refuses is a clear error, and nothing is written.
    const std::string long_name(300, 'n');
    // Sanitizing keeps all 300 characters, and the file system rejects the name. The command exits
    // with status 1 and prints the OS message. The marker still says "a-b", so a failed save does
    // not move it.
    auto refused = box.run({"session", "save", long_name});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "qel-cli session: session io: File name too long (os error 36)\n");
    EXPECT_EQ(read_file(marker()), "a-b");
}

TEST_F(SessionCmdInProcess, FilesFollowTheSessionFileVariable) {
    // QEL_SESSION_FILE moves the whole layout: sessions/ and active are placed beside the named
    // file, not under the default config path.
    const fs::path custom = box.home() / "elsewhere" / "s.json";
    box.set("QEL_SESSION_FILE", custom.string());
    write_file(custom, session_bytes(5, "t", "http://h", "w"));
    ASSERT_EQ(box.run({"session", "save", "p"}).status, 0);
    EXPECT_TRUE(fs::exists(custom.parent_path() / "sessions" / "p.json"));
    EXPECT_EQ(read_file(custom.parent_path() / "active"), "p");
}

TEST_F(SessionCmdInProcess, UseReplacesALinkPlantedAtTheMarker) {
    write_file(profiles() / "p.json", session_bytes(5, "t", "http://h", "w"));
    const fs::path victim = box.home() / "victim";
    write_file(victim, "keep me");
    fs::create_directories(dir());
    // A symlink at the marker path points to a file outside the config directory. use must replace
    // the link with a regular file rather than write through it.
    fs::create_symlink(victim, marker());
    auto r = box.run({"session", "use", "p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(marker()));
    EXPECT_EQ(read_file(marker()), "p");
    // The marker replace goes through a temporary file with the session prefix, and none may be
    // left behind.
    for (const auto& entry : fs::directory_iterator(dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".session.json.tmp.")) << entry.path();
    }
}

}  // namespace session_profiles_cmd

/*
 * Unit tests for SessionStore: the exact bytes it writes, its strict JSON reader and error
 * messages, how it derives paths from HOME or QEL_SESSION_FILE, profile name sanitizing, and
 * reading and writing the active marker. Most tests run in a fresh mkdtemp directory that SetUp
 * sets as HOME in the fixture's own Environment, and TearDown deletes it. Save tests check that a
 * failed or interrupted save leaves the target either old or complete, with no
 * ".session.json.tmp." files. A hook swaps the fsync call used during save, and leftover temporary
 * files from dead processes are removed by the next save.
 */
#include "cli/session/store.hpp"

#include "cli/context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qel::cli;
namespace fs = std::filesystem;

namespace {

class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in the buffer in place, so templ holds the real directory
        // name after the call.
        std::string templ = (fs::temp_directory_path() / "qel-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        env_.set("HOME", dir_.string());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing if a test left something it cannot
        // remove.
        fs::remove_all(dir_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    fs::path dir_;
    Environment env_;
};

// The token holds a double quote to check escaping. insecure is true so a round trip cannot pass
// by using the default false.
Session stored_sample() {
    Session s;
    s.user_id = 42;
    s.token = "tok\"en";
    s.rails_host = "https://rails.example:8443/api";
    s.ws_host = "wss://ws.example/vl";
    s.minted_at_unix_seconds = 1700000000;
    s.insecure = true;
    return s;
}

}  // namespace

TEST_F(SessionStoreTest, FileBytesAreTheTwoSpaceLayoutWithoutTrailingNewline) {
    const std::string expected =
        "{\n"
        "  \"version\": 2,\n"
        "  \"user_id\": 42,\n"
        "  \"token\": \"tok\\\"en\",\n"
        "  \"rails_host\": \"https://rails.example:8443/api\",\n"
        "  \"ws_host\": \"wss://ws.example/vl\",\n"
        "  \"minted_at_unix_seconds\": 1700000000,\n"
        "  \"insecure\": true\n"
        "}";
    // With only HOME set, the session path is HOME/.config/qel/session.json.
    auto path = *SessionStore::session_path(env_);
    EXPECT_EQ(path, dir_ / ".config" / "qel" / "session.json");
    ASSERT_TRUE(SessionStore::save(path, stored_sample()).has_value());
    // The file is exactly the two-space layout with no trailing newline; the quote in the token is
    // written as \".
    EXPECT_EQ(read(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".session.json.tmp.")) << entry.path();
    }
    auto loaded = SessionStore::load(path);
    ASSERT_TRUE(loaded.has_value());
    // Loading the saved file gives back an equal Session, fields and version included.
    EXPECT_EQ(**loaded, stored_sample());
}

TEST_F(SessionStoreTest, ReaderAcceptsOldVersionMissingInsecureAndExtraKeys) {
    auto path = dir_ / "s.json";
    write(path, R"({"version":1,"user_id":0,"token":"t","rails_host":"r","ws_host":"w","minted_at_unix_seconds":5,"extra":[1,{}]})");
    auto loaded = SessionStore::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // A version 1 file loads as version 2. A missing insecure field reads as false, and the
    // unknown key "extra" is ignored.
    EXPECT_EQ((*loaded)->version, 2u);
    EXPECT_FALSE((*loaded)->insecure);
    // A missing file is not an error: load succeeds with an empty optional.
    EXPECT_EQ(SessionStore::load(dir_ / "missing.json")->has_value(), false);
}

TEST_F(SessionStoreTest, StrictReaderRefusals) {
    const std::string base = R"("user_id":1,"token":"t","rails_host":"r","ws_host":"w","minted_at_unix_seconds":5)";
    struct Case {
        std::string bytes;
        std::string message_start;
    };
    std::string deep(200, '[');
    // Only the prefix of each message is pinned. For trailing text, a non-object or empty input,
    // any "session json: " message passes. deep nests 200 arrays to hit the reader's depth limit.
    const Case cases[] = {
        {"{\"version\":3," + base + "}", "session file version 3 not supported by this qel-cli (expected 2)"},
        {"{\"version\":2," + base + ",\"token\":\"again\"}", "session json: duplicate field `token`"},
        {R"({"version":2,"user_id":1,"rails_host":"r","ws_host":"w","minted_at_unix_seconds":5})",
         "session json: missing field `token`"},
        {"{\"version\":2," + base + "} x", "session json: "},
        {"{\"version\":-2," + base + "}", "session json: invalid value for field `version`"},
        {R"({"version":2,"user_id":1.5,"token":"t","rails_host":"r","ws_host":"w","minted_at_unix_seconds":5})",
         "session json: invalid value for field `user_id`"},
        {"{\"version\":2," + base + ",\"insecure\":1}", "session json: invalid type for field `insecure`"},
        {"[1]", "session json: "},
        {"", "session json: "},
        {"{\"version\":2," + base + ",\"x\":" + deep + "}", "session json: recursion limit exceeded"},
        {"{\"version\":2,\"user_id\":1,\"token\":\"\xff\",\"rails_host\":\"r\",\"ws_host\":\"w\",\"minted_at_unix_seconds\":5}",
         "session json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 80));
        auto path = dir_ / "bad.json";
        write(path, c.bytes);
        auto r = SessionStore::load(path);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    }
}

TEST_F(SessionStoreTest, PathsFollowTheEnvironment) {
    env_.set("QEL_SESSION_FILE", "/tmp/s/x.json");
    EXPECT_EQ(*SessionStore::profiles_dir(env_), fs::path("/tmp/s/sessions"));
    EXPECT_EQ(*SessionStore::active_marker_path(env_), fs::path("/tmp/s/active"));
    // profile_path sanitizes the name, so "prod east" becomes "prod-east.json" under sessions/.
    EXPECT_EQ(*SessionStore::profile_path(env_, "prod east"), fs::path("/tmp/s/sessions/prod-east.json"));
    env_.set("QEL_SESSION_FILE", "bare.json");
    // config_dir is derived from QEL_SESSION_FILE: a bare file name gives an empty path, and "/"
    // gives ".".
    EXPECT_EQ(*SessionStore::config_dir(env_), fs::path(""));
    env_.set("QEL_SESSION_FILE", "/");
    EXPECT_EQ(*SessionStore::config_dir(env_), fs::path("."));
    env_.set("QEL_SESSION_FILE", "");
    env_.set("HOME", "");
    // With both variables empty there is no path, and session_path returns an error rather than a
    // default.
    auto none = SessionStore::session_path(env_);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no $HOME and no $QEL_SESSION_FILE — cannot resolve session path");
}

TEST(ProfileNames, Sanitized) {
    // Each case pins an exact output. ".", "***" and "" fall back to "session", and letters,
    // digits, '_', '-' and '.' pass unchanged in "a_b-C.9".
    const std::pair<const char*, const char*> cases[] = {
        {"prod east", "prod-east"}, {"../x", "-x"}, {".", "session"},       {"***", "session"},
        {"\xc3\xa9" "1", "1"},      {"a.json", "a.json"}, {"", "session"}, {"..a", "a"},
        {"-.a-", "a"}, {".-a", "-a"},           {"a_b-C.9", "a_b-C.9"},
    };
    for (auto [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(SessionStore::sanitize_profile_name(in), out);
    }
}

TEST_F(SessionStoreTest, ActiveMarker) {
    // With no marker file, read_active succeeds with nullopt. write_active stores the sanitized
    // name.
    EXPECT_EQ(*SessionStore::read_active(env_), std::nullopt);
    ASSERT_TRUE(SessionStore::write_active(env_, "prod east").has_value());
    EXPECT_EQ(read(*SessionStore::active_marker_path(env_)), "prod-east");
    write(*SessionStore::active_marker_path(env_), "  work \n");
    // Surrounding whitespace and the newline are trimmed. Whitespace-only text reads as no active
    // profile, while bytes that are not UTF-8 are an error.
    EXPECT_EQ(*SessionStore::read_active(env_), "work");
    write(*SessionStore::active_marker_path(env_), " \n\t");
    EXPECT_EQ(*SessionStore::read_active(env_), std::nullopt);
    write(*SessionStore::active_marker_path(env_), "\xff\xfe");
    EXPECT_FALSE(SessionStore::read_active(env_).has_value());
}

TEST_F(SessionStoreTest, ActiveMarkerRefusesEveryIllFormedUtf8) {
    // Overlong forms and surrogates decode to something under a lax reader ("\xC0\xAF" to '/'):
    // the marker is refused for them as for any other bytes that are not UTF-8.
    const std::string ill_formed[] = {"\xff\xfe", "prod\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "cut\xE2\x82"};
    for (const auto& bytes : ill_formed) {
        write(*SessionStore::active_marker_path(env_), bytes);
        const auto active = SessionStore::read_active(env_);
        ASSERT_FALSE(active.has_value()) << testing::PrintToString(bytes);
        // Each ill-formed sequence gives the same io error, not a name and not nullopt.
        EXPECT_EQ(active.error().message(), "session io: stream did not contain valid UTF-8");
    }
}

TEST_F(SessionStoreTest, RemoveReportsWhetherAFileWasThere) {
    auto path = dir_ / "gone.json";
    write(path, "x");
    // true when a file was deleted, false when nothing was there; both are success values.
    EXPECT_EQ(SessionStore::remove_file(path), true);
    EXPECT_EQ(SessionStore::remove_file(path), false);
}

TEST_F(SessionStoreTest, FailedSaveLeavesTargetAndNoTemporaryFile) {
    if (::geteuid() == 0) {
        // Root ignores directory permissions; use a directory we cannot rename into instead:
        // a target that is itself a non-empty directory makes the final rename fail.
        auto target = dir_ / "target.json";
        fs::create_directories(target / "inside");
        auto r = SessionStore::save(target, stored_sample());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with("session io: "));
        EXPECT_TRUE(fs::is_directory(target / "inside"));
    } else {
        auto sub = dir_ / "ro";
        fs::create_directories(sub);
        write(sub / "s.json", "old");
        // A read-and-search-only directory stops the temporary file from being created.
        // Permissions are restored before any ASSERT, so TearDown can still delete the tree if the
        // test fails.
        fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
        auto r = SessionStore::save(sub / "s.json", stored_sample());
        fs::permissions(sub, fs::perms::owner_all);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(read(sub / "s.json"), "old");
    }
    // The recursive walk makes sure no temporary file is left in any subdirectory after the failed
    // save.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".session.json.tmp.")) << entry.path();
    }
}

TEST_F(SessionStoreTest, SaveDoesNotFollowAPlantedLink) {
    // The temporary name is unpredictable, but even a planted link at the target is replaced, not followed.
    auto victim = dir_ / "victim";
    write(victim, "keep");
    auto target = dir_ / "session.json";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(SessionStore::save(target, stored_sample()).has_value());
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
}

namespace {

// The pid of a process that has ended.
pid_t dead_pid() {
    // The child exits at once, and the parent reaps it with waitpid, so the returned pid belongs
    // to no live process.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Looks only at the top level of dir, where a save into dir_ puts its temporary file.
bool has_temporary_file(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(".session.json.tmp.")) return true;
    }
    return false;
}

// The token "tok-123456" is a marker value: the tests below check that error messages never
// contain it.
std::string valid_session_text() {
    return "{\n  \"version\": 2,\n  \"user_id\": 1,\n  \"token\": \"tok-123456\",\n  \"rails_host\": \"r\",\n"
           "  \"ws_host\": \"w\",\n  \"minted_at_unix_seconds\": 5\n}";
}

}  // namespace

TEST_F(SessionStoreTest, OnlySmallRegularFilesAreRead) {
    auto fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto big = dir_ / "big.json";
    // Padding of more than 2 MiB makes the file larger than the limit. The error reports the
    // file's real size.
    write(big, valid_session_text() + std::string(2 * 1024 * 1024, ' '));
    auto exact = dir_ / "exact.json";
    const std::string text = valid_session_text();
    // Padded with spaces to exactly kMaxSessionFileBytes. This file still loads, so a file at the
    // limit is accepted.
    write(exact, text + std::string(SessionStore::kMaxSessionFileBytes - text.size(), ' '));
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {fifo, "session io: not a regular file"},
        {dir_, "session io: not a regular file"},
        {big, fmt::format("session io: file of {} bytes is larger than the limit of 1048576 bytes",
                          text.size() + 2 * 1024 * 1024)},
    };
    for (const auto& c : cases) {
        auto r = SessionStore::load(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message(), c.message) << c.path;
    }
    auto at_limit = SessionStore::load(exact);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_EQ((*at_limit)->token, "tok-123456");

    // The marker is read under the same rules.
    fs::create_directories(SessionStore::active_marker_path(env_)->parent_path());
    // A FIFO at the marker path is refused the same way as a FIFO session file.
    ASSERT_EQ(::mkfifo(SessionStore::active_marker_path(env_)->c_str(), 0600), 0);
    EXPECT_EQ(SessionStore::read_active(env_).error().message(), "session io: not a regular file");
}

TEST_F(SessionStoreTest, ParseErrorsNameThePlaceNeverTheContents) {
    const std::string text = valid_session_text();
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {text.substr(0, text.find("456")),
         "session json: parse error at line 4, column 20: syntax error while parsing value - invalid string: "
         "missing closing quote"},
        {R"({"version":2,"user_id":1,"token":12345678901,"rails_host":"r","ws_host":"w","minted_at_unix_seconds":5})",
         "session json: invalid type for field `token`: expected a string, found an integer out of range at line 1, "
         "column 34"},
        {"{\n \"version\": \"2\",\n \"token\": \"tok-123456\"}",
         "session json: invalid value for field `version`: expected an unsigned integer, found a string at line 2, "
         "column 13"},
        {"{\"user_id\": -7}", "session json: missing field `version` at line 1, column 15"},
        {"{\"x\": 1, \"tok-123456\": 1, \"tok-123456\": 2}", "session json: duplicate field at line 1, column 38"},
        {"{\"version\": 2, \"version\": 2}", "session json: duplicate field `version` at line 1, column 24"},
        {"\n\n  [\"tok-123456\"]", "session json: invalid type: expected a session object, found an array at line 3, "
                                   "column 3"},
    };
    for (const auto& c : cases) {
        auto path = dir_ / "bad.json";
        write(path, c.bytes);
        auto r = SessionStore::load(path);
        ASSERT_FALSE(r.has_value()) << c.bytes;
        EXPECT_EQ(r.error().message(), c.message) << c.bytes;
        // None of these messages may contain the token marker, even when the bad input is the
        // token itself.
        EXPECT_EQ(r.error().message().find("tok-123"), std::string::npos) << c.bytes;
    }
}

namespace {

// Stands in for a slow fsync during which the user presses Ctrl-C.
int interrupted_sync(int fd) {
    ::kill(::getpid(), SIGINT);
    // Raises SIGINT against this process before the real fsync runs, so the signal arrives while
    // the save is still in progress.
    return ::fsync(fd);
}

}  // namespace

TEST_F(SessionStoreTest, SaveInterruptedBySignalCompletesFirst) {
    // The default "fast" style forks here, so the child saves into this test's directory.
    auto path = dir_ / "s.json";
    write(path, "old");
    // The child installs the hook and saves. SIGINT must kill it only after save returns, so _Exit
    // is never reached.
    EXPECT_EXIT(
        {
            SessionStore::set_sync_function_for_tests(interrupted_sync);
            (void)SessionStore::save(path, stored_sample());
            std::_Exit(0);  // not reached: the held signal ends the process once the save is done
        },
        ::testing::KilledBySignal(SIGINT), "");
    // The file holds the full new serialization, so the replace finished before the signal ended
    // the child.
    EXPECT_EQ(read(path), SessionStore::serialize(stored_sample()));
    EXPECT_FALSE(has_temporary_file(dir_));
}

TEST_F(SessionStoreTest, SaveRemovesTemporaryFilesOfDeadSaves) {
    const pid_t gone = dead_pid();
    // Names with a dead pid and a numeric suffix are removed by the next save in the same
    // directory.
    const std::vector<std::string> stale = {fmt::format(".session.json.tmp.{}.1700000000000000000", gone),
                                            fmt::format(".session.json.tmp.{}.1", gone)};
    const std::vector<std::string> kept = {
        fmt::format(".session.json.tmp.{}.5", ::getpid()),  // a live process may be saving
        fmt::format(".session.json.tmp.{}.x", gone),         // not our name
        fmt::format(".session.json.tmp.{}.", gone),
        fmt::format("session.json.tmp.{}.5", gone),
        fmt::format(".session.json.tmp.{}.9", gone),  // a directory, not a file of ours
    };
    for (const auto& name : stale) write(dir_ / name, "partial");
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) write(dir_ / kept[i], "other");
    // The last kept name is made a non-empty directory; it survives because only files are
    // removed.
    fs::create_directories(dir_ / kept.back() / "inside");

    ASSERT_TRUE(SessionStore::save(dir_ / "session.json", stored_sample()).has_value());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    // Names with a live pid, a non-numeric or empty suffix, or no leading dot are all left alone.
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

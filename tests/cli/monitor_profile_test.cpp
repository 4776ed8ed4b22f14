// Monitor profiles: the reader's messages, validation, the writer's exact bytes and its atomic replace.

#include "cli/cmd/backtest_monitor/monitor_profile.hpp"
#include "fakes/hostile_files.hpp"
#include "runtime/atomic_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qel::cli;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The exact bytes that serialize_monitor_profile gives for full_values. Indents are two spaces,
// keys come in a fixed order, 'from' is stored trimmed, and there is no trailing newline.
constexpr std::string_view kFull = R"({
  "version": 1,
  "backtest": {
    "id": 51,
    "name": "Alpha",
    "session_id": 51
  },
  "sv": {
    "mode": "query",
    "market": "CME",
    "code": "CL",
    "qualified_name": "Sig",
    "namespace": "private",
    "granularity": 60,
    "fields": [
      "close",
      "volume"
    ],
    "from": "2024-01-01",
    "to": "1700000000000"
  },
  "log": {
    "worker_no": 1,
    "interval": 3
  }
})";

// The bytes for default values with only market, from and to set. Mode is subscribe because query
// is false, and there is no backtest name. from and to are left out because one is blank and the
// other empty, while market keeps its spaces.
constexpr std::string_view kBare = R"({
  "version": 1,
  "backtest": {
    "id": 0,
    "session_id": 0
  },
  "sv": {
    "mode": "subscribe",
    "market": " M ",
    "code": "",
    "qualified_name": "",
    "namespace": "",
    "granularity": 0,
    "fields": []
  },
  "log": {
    "worker_no": 0,
    "interval": 0
  }
})";

// Values for every section. The padded 'from' tests trimming, and the epoch-ms 'to' falls before
// that date.
MonitorProfileValues full_values() {
    MonitorProfileValues v;
    v.backtest_id = 51;
    v.backtest_name = "Alpha";
    v.query = true;
    v.market = "CME";
    v.code = "CL";
    v.qualified_name = "Sig";
    v.namespace_name = "private";
    v.granularity = 60;
    v.fields = {"close", "volume"};
    v.from = "  2024-01-01 ";
    v.to = "1700000000000";
    v.worker_no = 1;
    v.interval = 3;
    return v;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory made by mkdtemp and removed with all its contents on destruction. names()
// lists the entries sorted, so tests can compare the listing exactly.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qel-profile-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(MonitorProfile, WriterBytes) {
    EXPECT_EQ(serialize_monitor_profile(full_values()), kFull);
    MonitorProfileValues bare;
    bare.market = " M ";
    bare.from = "   ";
    bare.to = "";
    EXPECT_EQ(serialize_monitor_profile(bare), kBare);
}

TEST(MonitorProfile, WrittenFileReadsBack) {
    TempDir dir;
    const auto path = dir.path / "p.json";
    ASSERT_TRUE(write_monitor_profile(full_values(), path));
    EXPECT_EQ(slurp(path), kFull);
    // The written file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto config = read_monitor_profile(path);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->backtest.id, 51u);
    EXPECT_EQ(config->backtest.session_id, 51u);
    EXPECT_EQ(config->backtest.name, "Alpha");
    EXPECT_EQ(config->sv.mode, SvMode::Query);
    EXPECT_EQ(config->sv.fields, (std::vector<std::string>{"close", "volume"}));
    EXPECT_EQ(config->sv.from, "2024-01-01");
    EXPECT_EQ(config->log.worker_no, 1u);
    EXPECT_EQ(config->log.interval, 3u);
    // 'to' comes before 'from' in this profile.
    EXPECT_EQ(validate_monitor_profile(*config).error(),
              "monitor profile query 'to' (1700000000000) must be after 'from' (1704067200000)");
}

TEST(MonitorProfile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const auto path = dir.path / "p.json";
    { std::ofstream(path) << "old"; }
    // The sync hook fails every call with EIO. It is cleared right after the write and before any
    // assertion, so a failed ASSERT cannot leave it set for later tests.
    qel::runtime::set_file_sync_function_for_tests([](int) {
        errno = EIO;
        return -1;
    });
    auto failed = write_monitor_profile(full_values(), path);
    qel::runtime::set_file_sync_function_for_tests(nullptr);
    ASSERT_FALSE(failed);
    // The error quotes the path and the errno text.
    EXPECT_EQ(failed.error(), "write monitor profile '" + path.string() + "': Input/output error");
    EXPECT_EQ(slurp(path), "old");
    // Only the original file remains; no temporary is left beside it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"p.json"});

    // A missing directory is not created.
    const auto nested = dir.path / "missing" / "p.json";
    auto missing = write_monitor_profile(full_values(), nested);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "write monitor profile '" + nested.string() + "': No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path / "missing"));

    // A link in the way is replaced, not written through.
    const auto target = dir.path / "target";
    { std::ofstream(target) << "keep"; }
    fs::create_symlink(target, dir.path / "link.json");
    ASSERT_TRUE(write_monitor_profile(full_values(), dir.path / "link.json"));
    // The target keeps its bytes, and the link path no longer holds a link.
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_FALSE(fs::is_symlink(dir.path / "link.json"));
}

TEST(MonitorProfile, ReaderAcceptsArraysNullsAndUnknownKeys) {
    // A positional array stands in for each struct. This sv array has ten elements, and the reader
    // allows nine.
    auto config = parse_monitor_profile(R"([1, [null, "n"], ["subscribe","M","C","Q","N",5,["f"],null,"x", "extra"],
        {"interval": 4, "worker_no": null, "zzz": 1}])");
    // Nine SvCriteria elements at most.
    ASSERT_FALSE(config);
    // The tenth element is reported as trailing characters, not as a length error.
    EXPECT_THAT(config.error(), StartsWith("parse monitor profile: trailing characters at line 1"));

    // Object and array forms mix freely, and unknown keys are skipped even when nested. backtest
    // [null, "n"] gives no id and the name "n". log [7, 4] is read as worker_no then interval. In
    // sv, a null 'from' leaves it absent.
    config = parse_monitor_profile(R"({"zzz": {"deep": [1]}, "log": [7, 4], "version": 1, "backtest": [null, "n"],
        "sv": ["subscribe","M","C","Q","N",5,["f"],null,"x"]})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->backtest.name, "n");
    EXPECT_FALSE(config->backtest.id);
    EXPECT_FALSE(config->backtest.session_id);
    EXPECT_FALSE(config->sv.from);
    EXPECT_EQ(config->sv.to, "x");
    EXPECT_EQ(config->log.worker_no, 7u);
    EXPECT_EQ(config->log.interval, 4u);
    EXPECT_EQ(config->sv.granularity, 5u);
}

TEST(MonitorProfile, ReaderMessages) {
    const std::string sv = R"("sv":{"mode":"query","market":"M","code":"C","qualified_name":"Q","namespace":"N",)"
                           R"("granularity":1,"fields":["f"]})";
    const std::string log = R"("log":{"interval":1})";
    struct Row {
        std::string text;
        std::string message;
    };
    // Each message names the problem, then the line and column where the reader stopped. The
    // version check runs only after a successful parse and carries no position.
    const Row rows[] = {
        {R"({"version":1})", "parse monitor profile: missing field `backtest` at line 1, column 13"},
        {"{\"version\":1,\n\"backtest\":{},\n" + log + "}",
         "parse monitor profile: missing field `sv` at line 3, column 21"},
        {R"({"version":1,"version":2})", "parse monitor profile: duplicate field `version` at line 1, column 22"},
        {R"([1,{},{"mode":"query","code":"a","code":"b"}])",
         "parse monitor profile: duplicate field `code` at line 1, column 39"},
        {R"("x")", "parse monitor profile: invalid type: string \"x\", expected struct MonitorConfig at line 1, "
                   "column 3"},
        {R"({"version":1,"backtest":7,)" + sv + "," + log + "}",
         "parse monitor profile: invalid type: integer `7`, expected struct BacktestRef at line 1, column 25"},
        {R"({"version":1,"backtest":{},"sv":true,)" + log + "}",
         "parse monitor profile: invalid type: boolean `true`, expected struct SvCriteria at line 1, column 36"},
        {R"({"version":1,"backtest":{},)" + sv + R"(,"log":null})",
         "parse monitor profile: invalid type: null, expected struct LogCriteria at line 1, column 151"},
        {R"([1,{},[5,"M","C","Q","N",1,["f"],null,null],[null,1]])",
         "parse monitor profile: invalid type: integer `5`, expected variant identifier at line 1, column 8"},
        {R"([1,{},["Query","M","C","Q","N",1,["f"],null,null],[null,1]])",
         "parse monitor profile: unknown variant `Query`, expected `query` or `subscribe` at line 1, column 14"},
        {R"([1,{},[],[null,1]])", "parse monitor profile: invalid length 0, expected struct SvCriteria with 9 elements at line 1, "
                         "column 8"},
        {R"([1,{}])", "parse monitor profile: invalid length 2, expected struct MonitorConfig with 4 elements at line "
                      "1, column 6"},
        {R"([1,{},["query","M","C","Q","N",1,["f"],null,null],[3]])",
         "parse monitor profile: invalid length 1, expected struct LogCriteria with 2 elements at line 1, column 53"},
        {R"([1,{},["query","M","C","Q","N",-1,["f"],null,null],[3,1]])",
         "parse monitor profile: invalid value: integer `-1`, expected u32 at line 1, column 33"},
        {R"([1,{},["query","M","C","Q","N",4294967296,["f"],null,null],[3,1]])",
         "parse monitor profile: invalid value: integer `4294967296`, expected u32 at line 1, column 41"},
        {R"([1,{},["query","M","C","Q","N",1.5,["f"],null,null],[3,1]])",
         "parse monitor profile: invalid type: floating point `1.5`, expected u32 at line 1, column 34"},
        {R"([1,{},["query","M","C","Q","N",1,["f",2],null,null],[3,1]])",
         "parse monitor profile: invalid type: integer `2`, expected a string at line 1, column 39"},
        {R"([2,{},["query","M","C","Q","N",1,["f"],null,null],[3,1]])",
         "unsupported monitor-profile version 2 (this build supports 1..=1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto config = parse_monitor_profile(row.text);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), row.message);
    }
    // The JSON reader's own messages carry a position too.
    for (std::string text : {std::string("{"), std::string("[1,]"), std::string(200, '[') + std::string(200, ']'), std::string("\xff")}) {
        // The inputs are an unclosed object, a trailing comma, 200 levels of nested arrays and a
        // lone 0xFF byte. Each one must give an error with a position.
        auto config = parse_monitor_profile(text);
        ASSERT_FALSE(config);
        EXPECT_THAT(config.error(), StartsWith("parse monitor profile: "));
        EXPECT_THAT(config.error(), HasSubstr("line 1, column"));
    }
}

TEST(MonitorProfile, ReadFailures) {
    TempDir dir;
    const auto fifo = dir.path / "fifo.json";
    ASSERT_TRUE(qel::fakes::make_fifo(fifo));
    const auto zero = dir.path / "zero.json";
    ASSERT_TRUE(qel::fakes::link_to_dev_zero(zero));
    const auto big = dir.path / "big.json";
    { std::ofstream(big) << std::string(MONITOR_PROFILE_MAX_BYTES + 1, ' '); }
    // Each failure gives the path and a reason. A directory, a FIFO or a link to /dev/zero is
    // refused as not a regular file, and a file one byte over the limit is refused by its size.
    const std::pair<fs::path, std::string> cases[] = {
        {dir.path / "none.json", "No such file or directory"},
        {dir.path, "not a regular file"},
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {big, "file is larger than 1048576 bytes"},
    };
    for (const auto& [path, reason] : cases) {
        std::expected<MonitorConfig, std::string> r;
        // Every read runs under returns_without_blocking, which watches the FIFO, so a read that
        // waits on it fails the test instead of hanging.
        ASSERT_TRUE(qel::fakes::returns_without_blocking(fifo, [&] { r = read_monitor_profile(path); })) << path;
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "read monitor profile '" + path.string() + "': " + reason);
    }
    // A file of exactly the limit is read and goes on to the parser.
    { std::ofstream(dir.path / "limit.json") << std::string(MONITOR_PROFILE_MAX_BYTES, ' '); }
    // Exactly MONITOR_PROFILE_MAX_BYTES spaces passes the size check and fails only in the parser,
    // so the limit is inclusive.
    EXPECT_THAT(read_monitor_profile(dir.path / "limit.json").error(), StartsWith("parse monitor profile: "));
}

TEST(MonitorProfile, AFifoAtThePathIsReplacedNotWaitedOn) {
    TempDir dir;
    const auto fifo = dir.path / "p.json";
    ASSERT_TRUE(qel::fakes::make_fifo(fifo));
    std::expected<void, std::string> written;
    // Writing over a FIFO must not wait for a reader. The FIFO is replaced by a regular file
    // holding kFull.
    ASSERT_TRUE(qel::fakes::returns_without_blocking(fifo, [&] { written = write_monitor_profile(full_values(), fifo); }));
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(fs::is_regular_file(fifo));
    EXPECT_EQ(slurp(fifo), kFull);
}

// The smallest query-mode config that passes validation. Each Validation row breaks one part of
// it.
MonitorConfig valid_config() {
    MonitorConfig c;
    c.backtest.name = "n";
    c.sv.mode = SvMode::Query;
    c.sv.market = "M";
    c.sv.code = "C";
    c.sv.qualified_name = "Q";
    c.sv.namespace_name = "N";
    c.sv.granularity = 60;
    c.sv.fields = {"f"};
    c.log.interval = 3;
    return c;
}

TEST(MonitorProfile, Validation) {
    using Change = void (*)(MonitorConfig&);
    struct Row {
        Change change;
        std::string message;
    };
    const Row rows[] = {
        {[](MonitorConfig& c) { c.backtest = {}; },
         "monitor profile has no backtest reference (need id, session_id, or name)"},
        // The first failing check wins.
        {[](MonitorConfig& c) {
             // The market is blank after trimming and the code is empty, yet only the market
             // message appears.
             c.sv.market = " \t";
             c.sv.code = "";
         },
         "monitor profile sv.market must not be empty"},
        {[](MonitorConfig& c) { c.sv.code = " "; }, "monitor profile sv.code must not be empty"},
        {[](MonitorConfig& c) { c.sv.qualified_name = ""; }, "monitor profile sv.qualified_name must not be empty"},
        {[](MonitorConfig& c) { c.sv.namespace_name = " "; }, "monitor profile sv.namespace must not be empty"},
        {[](MonitorConfig& c) { c.sv.granularity = 0; }, "monitor profile sv.granularity must be > 0"},
        {[](MonitorConfig& c) { c.sv.fields = {"", "  "}; }, "monitor profile sv.fields must list at least one column"},
        {[](MonitorConfig& c) { c.sv.fields = {}; }, "monitor profile sv.fields must list at least one column"},
        {[](MonitorConfig& c) { c.sv.from = "soon"; },
         "'soon' is not a valid time (epoch ms or YYYY-MM-DD[THH:MM:SS])"},
        {[](MonitorConfig& c) {
             // Equal bounds fail: 'to' must be strictly after 'from'.
             c.sv.from = "5";
             c.sv.to = "5";
         },
         "monitor profile query 'to' (5) must be after 'from' (5)"},
        {[](MonitorConfig& c) {
             // Dates become their midnight in epoch ms: 2024-01-01 is 1704067200000, and
             // 2024-01-02 is 86400000 later.
             c.sv.from = "2024-01-02";
             c.sv.to = "2024-01-01";
         },
         "monitor profile query 'to' (1704067200000) must be after 'from' (1704153600000)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        MonitorConfig c = valid_config();
        row.change(c);
        auto got = validate_monitor_profile(c);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), row.message);
    }

    auto c = valid_config();
    // With from and to unset, the window runs from 0 to SV_OPEN_END_MS.
    EXPECT_EQ(*validate_monitor_profile(c), (QueryWindow{0, SV_OPEN_END_MS}));
    // One non-blank field is enough. "10" is taken as epoch ms, and the date as its midnight
    // value.
    c.sv.fields = {"", "x"};
    c.sv.from = "10";
    c.sv.to = "2024-01-01";
    EXPECT_EQ(*validate_monitor_profile(c), (QueryWindow{10, 1704067200000}));
    // Subscribe mode gives no window and does not check 'to' at all, so "never" passes.
    c.sv.mode = SvMode::Subscribe;
    c.sv.to = "never";
    EXPECT_EQ(*validate_monitor_profile(c), std::nullopt);
    c.backtest = {};
    c.backtest.name = "";  // an empty name is still a reference
    EXPECT_TRUE(validate_monitor_profile(c));
}

TEST(MonitorProfile, TargetAndDefaultPath) {
    BacktestRef ref;
    // With nothing set there is no target. A name, even an empty one, is a target; id outranks
    // name, and session_id outranks id.
    EXPECT_EQ(monitor_profile_target(ref), std::nullopt);
    ref.name = "";
    EXPECT_EQ(monitor_profile_target(ref), "");
    ref.id = 9;
    EXPECT_EQ(monitor_profile_target(ref), "9");
    ref.session_id = 7;
    EXPECT_EQ(monitor_profile_target(ref), "7");

    MonitorPlan plan;
    plan.session_id = 51;
    // Slash and space become '_', while letters of other scripts, such as β, are kept. The session
    // id is appended after a dash.
    plan.name = "Alpha/β 2";
    EXPECT_EQ(default_profile_path(plan), "qel-monitor-Alpha_β_2-51.json");
    // An empty name is replaced by "backtest".
    plan.name = "";
    EXPECT_EQ(default_profile_path(plan), "qel-monitor-backtest-51.json");
    plan.name = "a..b\xff";  // an invalid byte is one character
    // Each '.' becomes '_', so ".." gives two underscores.
    EXPECT_EQ(default_profile_path(plan), "qel-monitor-a__b_-51.json");
    plan.name = "x٣ⅷ";  // digits of other scripts count
    EXPECT_EQ(default_profile_path(plan), "qel-monitor-x٣ⅷ-51.json");
}

}  // namespace

// The `strategy` and `backtest` records in the top-level grammar.

#include "cli/cmdline.hpp"
#include "cli/cmd/backtest/backtest.hpp"
#include "cli/cmd/strategy.hpp"
#include "cli/command_table.hpp"

#include <gtest/gtest.h>

using namespace qel::cli;
using Kind = ParseOutcome::Kind;

namespace {

// Keeps the grammar and the outcome it produced together so each helper can return both; the
// grammar is built first and the outcome is filled in afterwards.
struct Parsed {
    std::unique_ptr<Grammar> grammar;
    ParseOutcome outcome;
};

Parsed parse(std::vector<std::string> words) {
    // The grammar depends on the words: Grammar::wants_long_help(words) decides what
    // Cli::define_command builds, so the words must be inspected here, before they are moved into
    // the parse. The outcome starts empty and is assigned on the next line.
    Parsed p{Cli::define_command(Grammar::wants_long_help(words)), {}};
    // The words are moved only after wants_long_help has read them on the line above; swapping
    // these two steps would hand that check a moved-from vector.
    p.outcome = p.grammar->parse(std::move(words));
    return p;
}

// Builds the SCOPED_TRACE label by appending each word and a trailing space, so {"backtest",
// "list"} gives "backtest list " and an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += w + " ";
    return out;
}

// The top-level record of the line, after the table has filled the line as a whole.
template <class Args>
Args command_of(std::vector<std::string> words) {
    // The words are copied into parse because command_of still owns them; any outcome other than
    // Parsed, help included, is turned into an exception so the test fails with the grammar's own
    // text.
    auto p = parse(words);
    if (p.outcome.kind != Kind::Parsed) throw std::runtime_error(p.outcome.text);
    // The whole line must fill through Cli::from_parsed before the subcommand record is read, so a
    // failure at the top level is reported first.
    auto cli = Cli::from_parsed(*p.outcome.command);
    if (!cli) throw std::runtime_error(cli.error().message);
    // Takes the ParsedCommand of the first subcommand, for example the "backtest" node of
    // {"backtest", "list"}. The line must name a top-level subcommand, because subcommand() is
    // dereferenced without a check.
    auto record = Args::from_parsed(p.outcome.command->subcommand()->second);
    if (!record) throw std::runtime_error(record.error().message);
    return std::move(*record);
}

// The leaf's --json, which the handler reads from its reporter, not from the record.
FilledCommand cli_of(std::vector<std::string> words) {
    // Runs the same parse-and-fill steps as command_of but returns the filled top-level command
    // itself, whose json and label the tests inspect.
    auto p = parse(words);
    if (p.outcome.kind != Kind::Parsed) throw std::runtime_error(p.outcome.text);
    auto cli = Cli::from_parsed(*p.outcome.command);
    if (!cli) throw std::runtime_error(cli.error().message);
    return std::move(*cli);
}
// Reports whether the filled command carries --json, for words whose record has no json member.
bool json_of(std::vector<std::string> words) { return cli_of(std::move(words)).json; }

template <class Record>
Record backtest_record(std::vector<std::string> words) {
    // std::get throws std::bad_variant_access when the words name a different backtest subcommand,
    // so a wrong alternative fails the test as an exception.
    return std::get<Record>(command_of<BacktestArgs>(std::move(words)).command);
}

template <class Record>
Record strategy_record(std::vector<std::string> words) {
    // Same selection as backtest_record, applied to the StrategyArgs variant.
    return std::get<Record>(command_of<StrategyArgs>(std::move(words)).command);
}

// Whether the command the words name was given --json (read from the parse: records do not hold it).
bool leaf_json(std::vector<std::string> words) {
    // Unlike cli_of, this skips Cli::from_parsed and reads --json straight from the parse tree.
    auto p = parse(words);
    if (p.outcome.kind != Kind::Parsed) throw std::runtime_error(p.outcome.text);
    ParsedCommand leaf = *p.outcome.command;
    // Descends while the current node has a subcommand, replacing leaf with the child each time;
    // for {"strategy", "log", "U", "--json"} it stops at the log node.
    for (auto sub = leaf.subcommand(); sub; sub = leaf.subcommand()) leaf = sub->second;
    // The flag is read on the deepest node, where --json was given after the leaf's words.
    return leaf.flag("json");
}

}  // namespace

TEST(BacktestGrammar, AcceptedAndRefusedLines) {
    // contains is checked only for Error and Help rows; Parsed rows leave it empty.
    struct Row {
        std::vector<std::string> words;
        Kind kind;
        const char* contains;  // in the error text
    };
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value, and 2147483648 is one past
    // the largest signed 32-bit value; these rows pin which options are 32-bit. The relation
    // --session-id row parses at 2^32, while the same value is refused for list and log. --forever
    // accepts 0 to 255 only, and info takes no --session-id at all.
    const Row rows[] = {
        {{"backtest"}, Kind::Help, "download"},
        {{"strategy"}, Kind::Help, "log"},
        {{"backtest", "list", "--deployed", "--regular"}, Kind::Error, "excludes"},
        {{"backtest", "list", "--all", "--deployed"}, Kind::Error, "excludes"},
        {{"backtest", "list", "--regular", "--all"}, Kind::Error, "excludes"},
        {{"backtest", "list", "--all", "--limit", "5"}, Kind::Parsed, ""},
        {{"backtest", "list", "--limit", "-1"}, Kind::Error, "--limit"},
        {{"backtest", "list", "--limit", "++5"}, Kind::Error, "--limit"},
        {{"backtest", "list", "--limit", "0x10"}, Kind::Error, "--limit"},
        {{"backtest", "list", "--page-size", "4294967296"}, Kind::Error, "--page-size"},
        {{"backtest", "list", "--state", "DONE"}, Kind::Parsed, ""},  // the handler checks states
        {{"backtest", "list", "--session-id", "4294967296"}, Kind::Error, "--session-id"},
        {{"backtest", "log", "--session-id", "1", "--worker-no", "0", "--host-id", "0", "--log-name", "x", "--forever",
          "256"},
         Kind::Error, "--forever"},
        {{"backtest", "log", "--session-id", "1", "--worker-no", "0", "--host-id", "0", "--log-name", "x", "--forever",
          "-1"},
         Kind::Error, "--forever"},
        {{"backtest", "log", "--session-id", "1", "--worker-no", "0", "--log-name", "x"}, Kind::Error, "--host-id"},
        {{"backtest", "log", "--session-id", "4294967296", "--worker-no", "0", "--host-id", "0", "--log-name", "x"},
         Kind::Error, "--session-id"},
        {{"backtest", "relation", "--session-id", "4294967296", "--ns", "1", "--meta-id", "1"}, Kind::Parsed, ""},
        {{"backtest", "relation", "--session-id", "1", "--ns", "1"}, Kind::Error, "--meta-id"},
        {{"backtest", "relation", "--session-id", "1", "--ns", "2147483648", "--meta-id", "1"}, Kind::Error, "--ns"},
        {{"backtest", "relation", "--session-id", "1", "--ns", "1", "--meta-id", "1", "--revision", "4294967296"},
         Kind::Error, "--revision"},
        {{"backtest", "relation", "--session-id", "1", "--ns", "1", "--meta-id", "1", "--revision", "-1"}, Kind::Error,
         "--revision"},
        {{"backtest", "prof-url", "--session-id", "4294967296", "--worker-no", "0"}, Kind::Error, "--session-id"},
        {{"backtest", "download", "--session-id", "1", "--worker-no", "4294967296", "--log-name", "x"}, Kind::Error,
         "--worker-no"},
        {{"backtest", "download", "--session-id", "1", "--worker-no", "0"}, Kind::Error, "--log-name"},
        {{"backtest", "info", "--session-id", "1"}, Kind::Error, "--session-id"},
        {{"backtest", "monitor", "--worker-no", "4294967296"}, Kind::Error, "--worker-no"},
        {{"backtest", "monitor", "--granularity", "-1"}, Kind::Error, "--granularity"},
        {{"backtest", "monitor", "a", "b"}, Kind::Error, "b"},
        {{"strategy", "get"}, Kind::Error, "uuid"},
        {{"strategy", "log"}, Kind::Error, "uuid"},
        {{"strategy", "list", "--backtest-id", "2147483648"}, Kind::Error, "--backtest-id"},
        {{"strategy", "list", "--page", "1.5"}, Kind::Error, "--page"},
    };
    for (const Row& row : rows) {
        // Tags every failure inside this iteration with the row's words.
        SCOPED_TRACE(joined(row.words));
        auto p = parse(row.words);
        // The outcome text is printed on mismatch so an unexpected refusal shows its reason.
        EXPECT_EQ(p.outcome.kind, row.kind) << p.outcome.text;
        if (row.kind == Kind::Error) {
            // Only a substring is required, so the error wording can change as long as it still
            // names the option.
            EXPECT_NE(p.outcome.text.find(row.contains), std::string::npos) << p.outcome.text;
        } else if (row.kind == Kind::Help) {
            // A bare group word such as "backtest" yields help on stderr rather than stdout.
            EXPECT_TRUE(p.outcome.to_stderr);
            EXPECT_NE(p.outcome.text.find(row.contains), std::string::npos) << p.outcome.text;
        }
    }
}

TEST(BacktestGrammar, MonitorRecordDefaultsAndValues) {
    // With no options, every optional field stays empty and the numeric fields take the grammar's
    // defaults, checked next.
    const auto bare = backtest_record<MonitorArgs>({"backtest", "monitor"});
    EXPECT_FALSE(bare.target || bare.config || bare.worker_no || bare.host_id || bare.qualified_name ||
                 bare.namespace_name || bare.granularity || bare.market || bare.code || bare.name);
    EXPECT_EQ(bare.interval, 3u);
    EXPECT_EQ(bare.duration, 0u);
    EXPECT_EQ(bare.lines, 200u);
    EXPECT_EQ(bare.log_name, "stdout");
    EXPECT_TRUE(bare.field.empty());
    EXPECT_FALSE(bare.no_log || bare.no_sv || bare.force_poll || bare.no_stream || bare.once || bare.plan_only ||
                 bare.tui);
    // --json reaches the handler through its reporter, under the command's words.
    const FilledCommand bare_cli = cli_of({"backtest", "monitor"});
    // --json is not a MonitorArgs member; it is read from the filled command.
    EXPECT_FALSE(bare_cli.json);
    // The label is the command's words joined by a single space.
    EXPECT_EQ(bare_cli.label, "backtest monitor");

    // These words exercise each edge. The positional " 42 " keeps its spaces, --worker-no is at
    // the 32-bit maximum, --host-id is at the 64-bit maximum, --interval 0 is allowed, and --field
    // repeats accumulate in order. --no-follow appears here instead of --once.
    const std::vector<std::string> full_words = {
        "backtest", "monitor", " 42 ", "--config", "p.json", "--worker-no", "4294967295", "--host-id",
        "18446744073709551615", "--interval", "0", "--duration", "5", "--field", "a", "--field", "b", "--no-log",
        "--no-sv", "--force-poll", "--lines", "7", "--no-stream", "--no-follow", "--log-name", "stderr",
        "--qualified-name", "ns::Q", "--namespace", "ns", "--granularity", "60", "--market", "M", "--code", "C",
        "--plan-only", "--tui", "--name", "x*", "--json"};
    const auto full = backtest_record<MonitorArgs>(full_words);
    EXPECT_EQ(full.target, " 42 ");
    EXPECT_EQ(full.config, "p.json");
    EXPECT_EQ(full.worker_no, 4294967295u);
    EXPECT_EQ(full.host_id, UINT64_MAX);
    EXPECT_EQ(full.interval, 0u);
    EXPECT_EQ(full.duration, 5u);
    EXPECT_EQ(full.field, (std::vector<std::string>{"a", "b"}));
    // once is true here although --once is absent, so --no-follow sets the same field.
    EXPECT_TRUE(full.no_log && full.no_sv && full.force_poll && full.no_stream && full.once && full.plan_only &&
                full.tui);
    const FilledCommand full_cli = cli_of(full_words);
    EXPECT_TRUE(full_cli.json);
    EXPECT_EQ(full_cli.label, "backtest monitor");
    EXPECT_EQ(full.lines, 7u);
    EXPECT_EQ(full.log_name, "stderr");
    EXPECT_EQ(full.qualified_name, "ns::Q");
    EXPECT_EQ(full.namespace_name, "ns");
    EXPECT_EQ(full.granularity, 60u);
    EXPECT_EQ(full.market, "M");
    EXPECT_EQ(full.code, "C");
    EXPECT_EQ(full.name, "x*");
    // --once on its own sets the field too.
    EXPECT_TRUE(backtest_record<MonitorArgs>({"backtest", "monitor", "--once"}).once);
}

TEST(BacktestGrammar, ListRecordDefaultsAndValues) {
    // list has its own defaults: page_size 200, cols 0, and no limit, state, name or session id.
    const auto bare = backtest_record<backtest::ListArgs>({"backtest", "list"});
    EXPECT_EQ(bare.session_id, std::nullopt);
    EXPECT_EQ(bare.cols, 0u);
    EXPECT_EQ(bare.name, std::nullopt);
    EXPECT_FALSE(bare.deployed || bare.regular || bare.all || bare.live);
    EXPECT_FALSE(json_of({"backtest", "list"}));
    EXPECT_EQ(bare.page_size, 200u);
    EXPECT_EQ(bare.limit, std::nullopt);
    EXPECT_EQ(bare.state, std::nullopt);

    // --page-size 0 is accepted here, --limit "+10" is read as 10, and --state is kept as given
    // without being checked.
    const std::vector<std::string> full_words = {"backtest", "list", "--session-id", "4294967295", "--cols",
                                                 "18446744073709551615", "--name", "mom*", "--all", "--page-size", "0",
                                                 "--limit", "+10", "--live", "--state", " started ", "--json"};
    const auto full = backtest_record<backtest::ListArgs>(full_words);
    EXPECT_EQ(full.session_id, 4294967295u);
    EXPECT_EQ(full.cols, UINT64_MAX);
    EXPECT_EQ(full.name, "mom*");
    EXPECT_TRUE(full.all && full.live);
    EXPECT_TRUE(json_of(full_words));
    EXPECT_EQ(full.page_size, 0u);
    EXPECT_EQ(full.limit, 10u);  // the '+' is dropped
    // The state keeps its surrounding spaces; trimming and case folding are left to the handler,
    // as the list tests with " FINISHED\t" show.
    EXPECT_EQ(full.state, " started ");
}

TEST(BacktestGrammar, OtherSubcommandRecords) {
    const auto log = backtest_record<backtest::LogArgs>(
        {"backtest", "log", "--session-id", "7", "--worker-no", "1", "--host-id", "18446744073709551615", "--log-name",
         "stdout.log", "--forever", "255"});
    EXPECT_EQ(log.session_id, 7u);
    EXPECT_EQ(log.worker_no, 1u);
    EXPECT_EQ(log.host_id, UINT64_MAX);
    EXPECT_EQ(log.log_name, "stdout.log");
    // log's --lines defaults to 100, unlike monitor's 200.
    EXPECT_EQ(log.lines, 100u);
    // 255 is the largest accepted --forever; the table above refuses 256 and -1.
    EXPECT_EQ(log.forever, 255);

    // For relation, --session-id is wider than 32 bits and --ns and --meta-id are signed, so
    // INT32_MIN and -1 parse. --revision defaults to 0 and --name to an empty string.
    const auto relation = backtest_record<RelationArgs>(
        {"backtest", "relation", "--session-id", "4294967296", "--ns", "-2147483648", "--meta-id", "-1"});
    EXPECT_EQ(relation.session_id, 4294967296u);
    EXPECT_EQ(relation.ns, INT32_MIN);
    EXPECT_EQ(relation.meta_id, -1);
    EXPECT_EQ(relation.revision, 0u);
    EXPECT_EQ(relation.name, "");

    // info has no options beyond --json, so only the variant alternative and the filled command
    // are checked.
    EXPECT_TRUE(std::holds_alternative<InfoArgs>(command_of<BacktestArgs>({"backtest", "info", "--json"}).command));
    const FilledCommand info = cli_of({"backtest", "info", "--json"});
    EXPECT_TRUE(info.json);
    EXPECT_EQ(info.label, "backtest info");
    const auto prof = backtest_record<ProfUrlArgs>({"backtest", "prof-url", "--session-id", "3", "--worker-no", "4"});
    EXPECT_EQ(prof.session_id, 3u);
    EXPECT_EQ(prof.worker_no, 4u);
    const auto download = backtest_record<DownloadArgs>(
        {"backtest", "download", "--session-id", "3", "--worker-no", "4", "--log-name", "../x"});
    // The grammar passes the log name through verbatim, "../" included.
    EXPECT_EQ(download.log_name, "../x");
}

TEST(StrategyGrammar, RecordsAndDefaults) {
    // strategy list defaults: no uuids, backtest_id and strategy_status 0, page 1, page_size 100.
    const auto bare = strategy_record<strategy::ListArgs>({"strategy", "list"});
    EXPECT_EQ(bare.uuid, std::nullopt);
    EXPECT_EQ(bare.strategy_uuid, std::nullopt);
    EXPECT_EQ(bare.backtest_id, 0);
    EXPECT_EQ(bare.strategy_status, 0);
    EXPECT_EQ(bare.page, 1);
    EXPECT_EQ(bare.page_size, 100);

    // An empty --uuid counts as given: it yields "" rather than nullopt. --page-size and
    // --strategy-status are signed, so -1 and INT32_MIN parse.
    const std::vector<std::string> list_words = {"strategy", "list", "--uuid", "", "--page-size", "-1",
                                                 "--strategy-status", "-2147483648", "--json"};
    const auto list = strategy_record<strategy::ListArgs>(list_words);
    EXPECT_EQ(list.uuid, "");
    EXPECT_EQ(list.page_size, -1);
    EXPECT_EQ(list.strategy_status, INT32_MIN);
    // Strategy records do not hold --json, so it is read from the parse tree's leaf.
    EXPECT_TRUE(leaf_json(list_words));

    // get takes its uuid as a positional word.
    EXPECT_EQ(strategy_record<GetArgs>({"strategy", "get", "U"}).uuid, "U");
    const auto log = strategy_record<strategy::LogArgs>({"strategy", "log", "U", "--json"});
    EXPECT_EQ(log.uuid, "U");
    EXPECT_TRUE(leaf_json({"strategy", "log", "U", "--json"}));
}

TEST(BacktestGrammar, HelpListsTheSubcommandsInOrder) {
    auto p = parse({"help", "backtest"});
    ASSERT_EQ(p.outcome.kind, Kind::Help);
    const std::string& text = p.outcome.text;
    // Each search starts where the previous word was found, so the subcommands must appear in this
    // order. The pattern of two spaces, the word and a space keeps "log" from matching inside
    // another entry.
    std::size_t at = 0;
    for (const char* word : {"list", "log", "relation", "info", "prof-url", "download"}) {
        const auto found = text.find(std::string("  ") + word + " ", at);
        ASSERT_NE(found, std::string::npos) << word << "\n" << text;
        at = found;
    }
    // Top-level help shows each group's one-line summary.
    auto top = parse({"--help"});
    EXPECT_NE(top.outcome.text.find("Backtest catalog + auxiliary queries"), std::string::npos);
    EXPECT_NE(top.outcome.text.find("Strategy-instance read queries (list / get / log)"), std::string::npos);
}

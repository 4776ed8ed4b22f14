/*
 * Checks the command-line grammar at several levels: decimal integer parsing, the outcome and
 * output stream of whole top-level lines, and the typed records built from a parsed line.
 * Top-level lines go through parse_top, which builds the program's full command table. The
 * declaration tests use Probe, a small grammar with each kind of declaration, and each case builds
 * its own grammar. A parsed line becomes records in two steps: Cli::from_parsed reads the global
 * options, and the subcommand's own from_parsed reads its arguments. Environment variables are set
 * only for a scope through ScopedEnv, so one case's variable does not reach the next.
 */
#include "cli/cmdline.hpp"
#include "cli/cmd/login.hpp"
#include "cli/cmd/logout.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/command_table.hpp"
#include "cli/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qel::cli;
using Kind = ParseOutcome::Kind;

namespace {

// Sets an environment variable for the object's lifetime, overwriting any value already there. The
// destructor unsets the name rather than restoring an earlier value, so several instances for one
// name leave it unset once the last of them is destroyed.
struct ScopedEnv {
    std::string name;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) { ::setenv(name.c_str(), value, 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// The outcome's parsed view refers into the grammar, so the grammar is kept with it.
struct TopParse {
    // The grammar is held through a pointer so its address stays fixed when a TopParse is moved or
    // returned, which keeps the outcome's references into it valid.
    std::unique_ptr<Grammar> grammar;
    ParseOutcome outcome;
    // Arrow access lets tests write out->kind just as they would with a bare ParseOutcome.
    const ParseOutcome* operator->() const { return &outcome; }
};

TopParse parse_top(std::vector<std::string> words) {
    // Whether to use long help is decided from the words before the grammar exists, because it is
    // an argument to the table's construction. The outcome starts empty and is filled only once p
    // owns the grammar.
    TopParse p{Cli::define_command(Grammar::wants_long_help(words)), {}};
    p.outcome = p.grammar->parse(std::move(words));
    return p;
}

// The record of the line's command, once the table has filled the line as a whole.
template <class Args>
Args record_of(const TopParse& p) {
    // Cli::from_parsed runs first, so an error in the global options is thrown before the
    // subcommand record is read. Its value is not used otherwise. Callers must already have
    // checked that the outcome is Parsed, because command is dereferenced directly.
    auto cli = Cli::from_parsed(*p->command);
    if (!cli) throw std::runtime_error(cli.error().message);
    // subcommand() yields a pair of the word and the parsed command; second holds the matched
    // subcommand's values, which the record type reads.
    auto record = Args::from_parsed(p->command->subcommand()->second);
    if (!record) throw std::runtime_error(record.error().message);
    return std::move(*record);
}

// A grammar exercising every kind of declaration the records use.
struct Probe {
    std::unique_ptr<Grammar> grammar;
    explicit Probe(bool long_help = false) : grammar(std::make_unique<Grammar>("qel-cli", "probe", long_help)) {
        CommandDef root = grammar->root();
        CommandDef cmd = root.subcommand("probe", "Probe command");
        // user_id can also come from QEL_PROBE_USER; the environment test shows that a value on
        // the command line takes precedence over it.
        cmd.integer("user_id", IntKind::U64, "user").env("QEL_PROBE_USER");
        // The default is given as text; when the option is absent, cmd.i64("offset") returns -5.
        cmd.integer("offset", IntKind::I32, "offset").default_value("-5");
        cmd.integer("port", IntKind::U16, "port");
        auto url = cmd.text("url", "url");
        auto code = cmd.text("share_code", "code").env("QEL_PROBE_CODE");
        // url and share_code exclude each other, and the check also counts a value taken from the
        // environment, as one of the rejection rows shows.
        url.conflicts_with(code);
        auto batch = cmd.flag("batch", "batch");
        // The continue-on-error flag is accepted only together with batch; given alone it produces
        // a "requires" error.
        cmd.flag("batch_continue_on_error", "continue").requires_option(batch);
        // The empty third argument leaves no long help text, and "f" gives the short form -f.
        // Repeated values are kept in the order they were given.
        cmd.repeated("field", "field", "", "f");
        // mode accepts only a or b. An empty value written as --mode= is still checked against
        // this list.
        cmd.text("mode", "mode").choices({"a", "b"}).default_value("a");
        cmd.flag("insecure", "insecure", "", "k");
        // The positional takes a bare word such as NAME. After "--" it also takes a word that
        // looks like an option.
        cmd.positional("name", "profile name");
        // nest has only a nested subcommand. This lets a test check what happens when nest is
        // given without one.
        CommandDef nest = root.subcommand("nest", "Nested");
        nest.subcommand("leaf", "Leaf").flag("json", "json");
    }
};

}  // namespace

// Rows of kind I32 or I64 go to parse_signed and all others to parse_unsigned. Only plain decimal
// digits pass: a leading minus is allowed only for signed kinds, and a plus sign, spaces, hex and
// exponents are all rejected. Leading zeros are read as decimal, so 010 gives 10.
TEST(IntegerText, DecimalOnlyAndRangeChecked) {
    struct Case {
        const char* text;
        IntKind kind;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0", IntKind::U64, true, 0},
        {"18446744073709551615", IntKind::U64, true, -1},  // compared as unsigned below
        {"18446744073709551616", IntKind::U64, false, 0},
        {"0x10", IntKind::U64, false, 0},
        {"010", IntKind::U64, true, 10},
        {"-1", IntKind::U64, false, 0},
        {"+1", IntKind::U64, false, 0},
        {"", IntKind::U64, false, 0},
        {" 1", IntKind::U64, false, 0},
        {"1e3", IntKind::U64, false, 0},
        {"65535", IntKind::U16, true, 65535},
        {"65536", IntKind::U16, false, 0},
        {"4294967296", IntKind::U32, false, 0},
        {"-2147483648", IntKind::I32, true, -2147483648LL},
        {"2147483648", IntKind::I32, false, 0},
        {"-9223372036854775808", IntKind::I64, true, INT64_MIN},
        {"-", IntKind::I64, false, 0},
        {"--1", IntKind::I64, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.kind == IntKind::I32 || c.kind == IntKind::I64) {
            auto r = parse_signed(c.text, c.kind);
            ASSERT_EQ(r.has_value(), c.ok);
            if (c.ok) { EXPECT_EQ(*r, c.value); }
        } else {
            auto r = parse_unsigned(c.text, c.kind);
            ASSERT_EQ(r.has_value(), c.ok);
            // Casting the expected -1 to std::uint64_t gives 18446744073709551615, the value the
            // first maximum row must produce.
            if (c.ok) { EXPECT_EQ(*r, static_cast<std::uint64_t>(c.value)); }
        }
    }
}

// Each line is checked for its outcome kind, its stream and a fragment of its text. Only the empty
// line sends help to stderr; an explicit help request goes to stdout. Version is recognised only
// before a subcommand. The global --log-level is accepted after the subcommand, but an unknown or
// wrongly cased level is rejected. Subcommand words are matched case-sensitively, so Login is an
// error.
TEST(TopLevelGrammar, OutcomesAndStreams) {
    struct Case {
        std::vector<std::string> words;
        Kind kind;
        bool to_stderr;
        const char* contains;
    };
    const Case cases[] = {
        {{}, Kind::Help, true, "QEL operator + AI-agent CLI"},
        {{"--help"}, Kind::Help, false, "Run `qel-cli <subcommand> --help` for per-surface flags."},
        {{"-h"}, Kind::Help, false, "Usage: qel-cli"},
        {{"help"}, Kind::Help, false, "Usage: qel-cli"},
        {{"help", "whoami"}, Kind::Help, false, "Usage: qel-cli whoami"},
        {{"whoami", "--help"}, Kind::Help, false, "Usage: qel-cli whoami"},
        {{"--version"}, Kind::Version, false, "qel-cli 0.1.3\n"},
        {{"-V"}, Kind::Version, false, "qel-cli 0.1.3\n"},
        {{"--log-level", "warn"}, Kind::Error, false, "a subcommand is required"},
        {{"Login"}, Kind::Error, false, "Login"},
        {{"whoami", "--bogus"}, Kind::Error, false, "--bogus"},
        {{"whoami", "--version"}, Kind::Error, false, "--version"},
        {{"whoami", "extra"}, Kind::Error, false, "extra"},
        {{"--log-level", "verbose", "whoami"}, Kind::Error, false, "verbose"},
        {{"--log-level", "WARN", "whoami"}, Kind::Error, false, "WARN"},
        {{"whoami", "--log-level", "debug"}, Kind::Parsed, false, ""},
        {{"logout", "--json"}, Kind::Parsed, false, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The joined words become the trace label, so a failing row names its line.
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        auto out = parse_top(c.words);
        EXPECT_EQ(out->kind, c.kind);
        EXPECT_EQ(out->to_stderr, c.to_stderr);
        EXPECT_NE(out->text.find(c.contains), std::string::npos) << out->text;
    }
}

// The label is the subcommand word. --json and the global --log-level are read even when they come
// after the subcommand. Without either, the level defaults to warn.
TEST(TopLevelGrammar, FillsRecordsAndGlobalOption) {
    auto out = parse_top({"whoami", "--log-level", "trace", "--json"});
    ASSERT_EQ(out->kind, Kind::Parsed);
    auto cli = Cli::from_parsed(*out->command);
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->log_level, "trace");
    EXPECT_EQ(cli->label, "whoami");
    EXPECT_TRUE(cli->json);

    auto plain = parse_top({"logout"});
    auto cli2 = Cli::from_parsed(*plain->command);
    ASSERT_TRUE(cli2.has_value());
    EXPECT_EQ(cli2->log_level, "warn");
    EXPECT_FALSE(cli2->json);

    // Each later ScopedEnv overwrites the same variable, so the three parses see info, then
    // verbose, then the empty value. An invalid level from the environment fails the whole parse.
    ScopedEnv env("QEL_LOG_LEVEL", "info");
    auto from_env = parse_top({"logout"});
    EXPECT_EQ(Cli::from_parsed(*from_env->command)->log_level, "info");
    ScopedEnv bad("QEL_LOG_LEVEL", "verbose");
    EXPECT_EQ(parse_top({"logout"})->kind, Kind::Error);
    ScopedEnv empty("QEL_LOG_LEVEL", "");
    EXPECT_EQ(parse_top({"logout"})->kind, Kind::Parsed);  // empty counts as absent
}

// A single line covers several rules: the dashed spelling of underscored names, the short and long
// forms of a repeated option collected in order, a short flag, a positional and the declared
// defaults.
TEST(DeclarationLayer, ValuesDefaultsAndEnvironment) {
    Probe p;
    auto out = p.grammar->parse({"probe", "--user-id", "42", "-f", "a", "--field", "b", "-k", "NAME"});
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    auto [word, cmd] = *out.command->subcommand();
    EXPECT_EQ(word, "probe");
    EXPECT_EQ(cmd.u64("user_id"), 42u);
    EXPECT_EQ(cmd.i64("offset"), -5);  // default
    // url has no default, so an absent url reads as nullopt rather than as an empty string.
    EXPECT_EQ(cmd.text("url"), std::nullopt);
    EXPECT_EQ(cmd.text("mode"), "a");
    EXPECT_EQ(cmd.repeated("field"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(cmd.flag("insecure"));
    EXPECT_FALSE(cmd.flag("batch"));
    EXPECT_EQ(cmd.text("name"), "NAME");

    // The variable is set only after the first parse, so that line saw no environment value for
    // user_id.
    ScopedEnv env("QEL_PROBE_USER", "7");
    // A grammar parses once; build a fresh one for the next line.
    Probe q;
    auto r = q.grammar->parse({"probe"});
    ASSERT_EQ(r.kind, Kind::Parsed) << r.text;
    EXPECT_EQ(r.command->subcommand()->second.u64("user_id"), 7u);
    Probe given;
    auto g = given.grammar->parse({"probe", "--user-id", "9"});
    EXPECT_EQ(g.command->subcommand()->second.u64("user_id"), 9u);  // the command line wins
}

// --name= takes an empty value rather than the next word, so the -k after it is still read as a
// flag.
TEST(DeclarationLayer, NothingAfterTheEqualsSignIsAnEmptyValue) {
    Probe p;
    auto out = p.grammar->parse({"probe", "--url=", "--field=", "-k", "NAME"});
    ASSERT_EQ(out.kind, Kind::Parsed) << out.text;
    auto [word, cmd] = *out.command->subcommand();
    EXPECT_EQ(cmd.text("url"), "");
    EXPECT_EQ(cmd.repeated("field"), std::vector<std::string>{""});
    EXPECT_TRUE(cmd.flag("insecure"));
    EXPECT_EQ(cmd.text("name"), "NAME");

    // After "--" a word is a value as it stands; an empty value is checked like any other.
    Probe q;
    auto rest = q.grammar->parse({"probe", "--", "--url="});
    ASSERT_EQ(rest.kind, Kind::Parsed) << rest.text;
    EXPECT_EQ(rest.command->subcommand()->second.text("name"), "--url=");
    Probe r;
    auto checked = r.grammar->parse({"probe", "--mode=", "NAME"});
    EXPECT_EQ(checked.kind, Kind::Error);
    EXPECT_NE(checked.text.find("not in"), std::string::npos) << checked.text;
}

// Each row builds its own Probe, sets its environment variable if it names one, and expects an
// Error whose text carries the fragment. Values from the environment go through the same integer
// and exclusion checks as values on the line. In the last row, --field takes only a; b fills the
// positional and c is left over.
TEST(DeclarationLayer, RejectionsAreParseErrors) {
    struct Case {
        std::vector<std::string> words;
        const char* env_name;
        const char* env_value;
        const char* contains;
    };
    const Case cases[] = {
        {{"probe", "--user-id", "0x10"}, nullptr, nullptr, "invalid digit"},
        {{"probe", "--user-id", "-1"}, nullptr, nullptr, "--user-id"},
        {{"probe", "--port", "70000"}, nullptr, nullptr, "too large"},
        {{"probe", "--offset", "2147483648"}, nullptr, nullptr, "too large"},
        {{"probe"}, "QEL_PROBE_USER", "abc", "invalid digit"},
        {{"probe", "--url", "u", "--share-code", "c"}, nullptr, nullptr, "excludes"},
        {{"probe", "--url", "u"}, "QEL_PROBE_CODE", "c", "excludes"},
        {{"probe", "--batch-continue-on-error"}, nullptr, nullptr, "requires"},
        {{"probe", "--mode", "c"}, nullptr, nullptr, "not in"},
        {{"probe", "--field", "a", "b", "c"}, nullptr, nullptr, "not expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contains);
        // The optional holds the ScopedEnv, so rows without a variable set nothing. The variable
        // is unset at the end of each iteration, before the next row runs.
        std::optional<ScopedEnv> env;
        if (c.env_name) env.emplace(c.env_name, c.env_value);
        Probe p;
        auto out = p.grammar->parse(c.words);
        EXPECT_EQ(out.kind, Kind::Error);
        EXPECT_NE(out.text.find(c.contains), std::string::npos) << out.text;
    }
}

// A command given without its required subcommand answers with its own help as a Help outcome on
// stderr, not as an Error. "nest help leaf" asks for the leaf's help, which goes to stdout.
TEST(DeclarationLayer, MissingSubcommandShowsThatCommandsHelpAsError) {
    Probe p;
    auto out = p.grammar->parse({"nest"});
    EXPECT_EQ(out.kind, Kind::Help);
    EXPECT_TRUE(out.to_stderr);
    EXPECT_NE(out.text.find("leaf"), std::string::npos);

    Probe q;
    auto help = q.grammar->parse({"nest", "help", "leaf"});
    EXPECT_EQ(help.kind, Kind::Help);
    EXPECT_FALSE(help.to_stderr);
    EXPECT_NE(help.text.find("qel-cli nest leaf"), std::string::npos) << help.text;
}

// A flag's third argument is its long text. The grammar shows it only when built with long_help,
// which this lambda pairs with --help; otherwise it shows the short text, asked for here with -h.
TEST(DeclarationLayer, LongHelpTextsOnlyWithLongHelp) {
    auto grammar_text = [](bool long_help) {
        Grammar g("qel-cli", "d", long_help);
        CommandDef root = g.root();
        root.subcommand("x", "X").flag("json", "short text", "the long text");
        return g.parse({"x", long_help ? "--help" : "-h"}).text;
    };
    EXPECT_NE(grammar_text(false).find("short text"), std::string::npos);
    EXPECT_NE(grammar_text(true).find("the long text"), std::string::npos);
}

// The version is read only inside the [project] table, with spaces and a trailing carriage return
// trimmed. The key must match exactly, so versionx does not count. Any later table header ends the
// project table. An empty value is passed over in favour of a later one, and with no usable value
// the result falls back to 0.1.0.
TEST(Version, ScansProjectTable) {
    struct Case {
        const char* manifest;
        const char* version;
    };
    const Case cases[] = {
        {"[project]\nname = \"x\"\nversion = \"0.1.3\"\n", "0.1.3"},
        {"[project]\r\n  version   =   \"2.0\"  \r\n", "2.0"},
        {"[other]\nversion = \"9.9\"\n[project]\nname = \"x\"\n", "0.1.0"},
        {"[project]\nversion = \"\"\nversion = \"1.2\"\n", "1.2"},
        {"[project]\nversion = \"\"\n", "0.1.0"},
        {"[project]\nversionx = \"3\"\n", "0.1.0"},
        {"[project]\n[tool]\nversion = \"4\"\n", "0.1.0"},
        {"", "0.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        EXPECT_EQ(version_from_manifest(c.manifest), c.version);
    }
    EXPECT_EQ(cli_version(), "0.1.3");
}

// Login and query lines are turned into their records through record_of. The checks cover
// defaults, environment fallbacks and the conversion of time arguments.
TEST(TopLevelGrammar, LoginAndQueryRecords) {
    {
        // -u and -p are the short forms of username and password. With no host options, both hosts
        // take their local defaults.
        auto out = parse_top({"login", "-u", "13800000000", "-p", "pw"});
        ASSERT_EQ(out->kind, Kind::Parsed) << out->text;
        const auto login = record_of<LoginArgs>(out);
        EXPECT_EQ(login.username, "13800000000");
        EXPECT_EQ(login.password, "pw");
        EXPECT_EQ(login.password_sha1, std::nullopt);
        EXPECT_EQ(login.rails_host, "127.0.0.1:8000");
        EXPECT_EQ(login.ws_host, "127.0.0.1:3101");
        EXPECT_FALSE(login.insecure || login.force_cluster_override || Cli::from_parsed(*out->command)->json);
    }
    {
        // QEL_USERNAME supplies the username when -u is absent. QEL_RAILS_HOST is taken as given,
        // scheme and path included, and -k sets insecure.
        ScopedEnv user("QEL_USERNAME", "env-user");
        ScopedEnv host("QEL_RAILS_HOST", "https://h/p");
        auto out = parse_top({"login", "--password-sha1", "abc", "-k"});
        ASSERT_EQ(out->kind, Kind::Parsed) << out->text;
        const auto login = record_of<LoginArgs>(out);
        EXPECT_EQ(login.username, "env-user");
        EXPECT_EQ(login.rails_host, "https://h/p");
        EXPECT_TRUE(login.insecure);
    }
    {
        // --from in its dotted form is converted to epoch milliseconds, while --to, already in
        // milliseconds, passes through unchanged. Granularity, qualified name and namespace take
        // their defaults, and revision stays unset.
        auto out = parse_top({"query", "by-code", "NYMEX/CL<00>", "--field", "close", "--field", "open", "--from",
                              ".20240301", "--to", "1709856000000"});
        ASSERT_EQ(out->kind, Kind::Parsed) << out->text;
        const auto q = record_of<QueryArgs>(out);
        const auto& by_code = std::get<ByCodeArgs>(q.command);
        EXPECT_EQ(by_code.market_code, "NYMEX/CL<00>");
        EXPECT_EQ(by_code.field, (std::vector<std::string>{"close", "open"}));
        EXPECT_EQ(by_code.from, 1709251200000);
        EXPECT_EQ(by_code.to, 1709856000000);
        EXPECT_EQ(by_code.granularity, 86400u);
        EXPECT_EQ(by_code.qualified_name, "SampleQuote");
        EXPECT_EQ(by_code.namespace_name, "global");
        EXPECT_EQ(by_code.revision, std::nullopt);
        // json is read from the by-code command two levels down, which is the subcommand of the
        // query word.
        EXPECT_FALSE(out->command->subcommand()->second.subcommand()->second.flag("json"));
    }
    // Each line fails at parse time. The causes are a hex or negative granularity, a revision one
    // past the 32-bit maximum, an unreadable time, a missing market code or by-time-range
    // argument, and a password with no username. The scoped QEL_USERNAME is already unset by that
    // point.
    const std::vector<std::vector<std::string>> refused = {
        {"query", "by-code", "A/B", "--granularity", "0x10"},
        {"query", "by-code", "A/B", "--granularity", "-1"},
        {"query", "by-code", "A/B", "--revision", "4294967296"},
        {"query", "by-code", "A/B", "--from", "tomorrow"},
        {"query", "by-code"},
        {"query", "by-time-range"},
        {"login", "-p", "x"},
    };
    for (const auto& words : refused) {
        SCOPED_TRACE(words.back());
        EXPECT_EQ(parse_top(words)->kind, Kind::Error);
    }
}

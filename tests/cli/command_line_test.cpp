// The table of commands and the entry that runs one command line with a context; the parse and
// usage errors of the commands, run in process.

#include "cli_sandbox.hpp"

#include "cli/command_line.hpp"
#include "cli/command_table.hpp"
#include "cli/console/line.hpp"
#include "cli/secret_words.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace qel::cli;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;

namespace {

// A record of one option, and handlers that show what reached them.
struct ProbeArgs {
    std::string value;

    static void define_options(CommandDef& cmd) {
        cmd.text("value", "A value");
        cmd.flag("json", "JSON");
    }
    static std::expected<ProbeArgs, FillError> from_parsed(const ParsedCommand& parsed) {
        if (parsed.text("value") == "refuse") return std::unexpected(FillError{"refused value"});
        return ProbeArgs{parsed.text("value").value_or("")};
    }
};

// Plain and with the context: what reached it, on the context's sinks.
ExitStatus probe_with_context(ProbeArgs args, CommandContext& ctx) {
    ctx.out.write("value=" + args.value + " label=" + ctx.report.label() + " json=" +
                  (ctx.report.json() ? "1" : "0") + " home=" + std::string(ctx.env.get("HOME").value_or("-")) +
                  "\n");
    return ExitStatus::Partial;
}

// Awaitable with the context: a reported error.
boost::asio::awaitable<ExitStatus> probe_async(ProbeArgs args, CommandContext& ctx) {
    co_return ctx.report.error(ExitStatus::Refused, "no " + args.value);
}

// Awaitable and plain, seen from outside the sinks: the record, and the reporter's JSON choice.
std::string g_seen;
boost::asio::awaitable<ExitStatus> probe_record(ProbeArgs args, CommandContext&) {
    g_seen = "record:" + args.value;
    co_return ExitStatus::Ok;
}
ExitStatus probe_json(ProbeArgs, CommandContext& ctx) {
    g_seen = ctx.report.json() ? "json:1" : "json:0";
    return ExitStatus::Usage;
}

const CommandRow kProbeTable[] = {
    command_row<ProbeArgs, QEL_HANDLER(probe_with_context)>("plain", "Plain"),
    command_row<ProbeArgs, QEL_HANDLER(probe_async)>("async", "Async", {}, ConsoleUse::Yes),
    command_row<ProbeArgs, QEL_HANDLER(probe_record)>("record", "Record"),
    command_row<ProbeArgs, QEL_HANDLER(probe_json)>("json-only", "Json only"),
};

CliResult run_probe(std::vector<std::string> words, const Environment& env = {}) {
    Sink out;
    Sink err;
    boost::asio::io_context io(1);
    ExitStatus status = ExitStatus::Failure;
    boost::asio::co_spawn(io, run_command_line(std::move(words), out, err, env, kProbeTable),
                          [&](std::exception_ptr ep, ExitStatus result) {
                              if (ep) std::rethrow_exception(ep);
                              status = result;
                          });
    io.run();
    return CliResult{exit_code(status), out.take_captured(), err.take_captured()};
}

}  // namespace

TEST(CommandTable, CallsEachHandlerFormWithTheLineItWasGiven) {
    Environment env;
    env.set("HOME", "/h");
    auto plain = run_probe({"plain", "--value", "v", "--json"}, env);
    EXPECT_EQ(plain.status, 5);
    EXPECT_EQ(plain.out, "value=v label=plain json=1 home=/h\n");
    EXPECT_EQ(plain.err, "");

    auto async = run_probe({"async", "--value", "x"});
    EXPECT_EQ(async.status, 4);
    EXPECT_EQ(async.out, "");
    EXPECT_EQ(async.err, "qel-cli async: no x\n");
    auto async_json = run_probe({"async", "--value", "x", "--json"});
    EXPECT_EQ(async_json.out, R"({"status":"error","exit_code":4,"error":{"message":"no x","details":null}})" "\n");

    g_seen.clear();
    EXPECT_EQ(run_probe({"record", "--value", "r"}).status, 0);
    EXPECT_EQ(g_seen, "record:r");
    EXPECT_EQ(run_probe({"json-only", "--json"}).status, 3);
    EXPECT_EQ(g_seen, "json:1");
    EXPECT_EQ(run_probe({"json-only"}).status, 3);
    EXPECT_EQ(g_seen, "json:0");
}

TEST(CommandTable, ParseHelpVersionAndFillOutcomes) {
    struct Case {
        std::vector<std::string> words;
        int status;
        bool out;          // text on standard output (else on standard error)
        std::string text;  // found in that text
    };
    const Case cases[] = {
        {{}, 2, false, "Usage: qel-cli"},
        {{"--help"}, 0, true, "plain"},
        {{"help", "async"}, 0, true, "Async"},
        {{"--version"}, 0, true, "qel-cli "},
        {{"plain", "--bogus"}, 2, false, "error: The following argument was not expected: --bogus"},
        {{"nothing"}, 2, false, "error: "},
        {{"plain", "--value", "refuse"}, 2, false, "error: refused value\n"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        auto r = run_probe(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((c.out ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
        EXPECT_EQ(c.out ? r.err : r.out, "");
    }
}

TEST(CommandTable, RowsInHelpOrderWithTheConsoleAndBackgroundWords) {
    std::vector<std::string> words;
    for (const CommandRow& row : command_table()) words.emplace_back(row.word);
    EXPECT_EQ(words, (std::vector<std::string>{"login", "logout", "set-token", "share-login", "session", "whoami",
                                               "ping", "console", "schema", "query", "profile", "universe",
                                               "strategy", "backtest", "rails", "diagnose", "subscribe", "mon"}));
    EXPECT_EQ(console_command_words(command_table()),
              (std::vector<std::string>{"backtest", "diagnose", "login", "logout", "ping", "query", "rails", "schema",
                                        "strategy", "subscribe", "universe", "whoami"}));
    std::vector<std::string> background;
    for (const CommandRow& row : command_table()) {
        if (row.bind_job != nullptr) background.emplace_back(row.word);
        EXPECT_EQ(row.bind_job != nullptr, row.console == ConsoleUse::YesAndBackground) << row.word;
    }
    EXPECT_EQ(background, std::vector<std::string>{"subscribe"});
    EXPECT_EQ(find_command(command_table(), "nothing"), nullptr);
}

TEST(CommandTable, LabelIsTheCommandWordsAndJsonThatOfTheLeaf) {
    struct Case {
        std::vector<std::string> words;
        const char* label;
        bool json;
    };
    const Case cases[] = {
        {{"whoami"}, "whoami", false},
        {{"query", "by-code", "M/C", "--json"}, "query by-code", true},
        {{"backtest", "list", "--json"}, "backtest list", true},
        {{"session", "list"}, "session list", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto grammar = Cli::define_command(false);
        auto outcome = grammar->parse(c.words);
        ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Parsed) << outcome.text;
        auto filled = Cli::from_parsed(*outcome.command);
        ASSERT_TRUE(filled.has_value()) << filled.error().message;
        EXPECT_EQ(filled->label, c.label);
        EXPECT_EQ(filled->json, c.json);
        EXPECT_EQ(command_label(*outcome.command), c.label);
        EXPECT_EQ(leaf_json(*outcome.command), c.json);
    }
}

// ---- parse and usage errors of the commands, in process ----

TEST(Ping, ParseErrors) {
    CliSandbox box;
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"ping", "--timeout-secs", "-1"}, {"ping", "--timeout-secs", "0x10"}, {"ping", "-r"}}) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 2) << words.back();
        EXPECT_EQ(r.out, "");
    }
}

// The parser's refusal quotes the words it could not place: a password in any spelling is shown
// as <redacted>, and a long word only by its beginning.
TEST(TopLevelRefusals, HideSecretsAndCutLongWords) {
    CliSandbox box;
    const std::vector<std::vector<std::string>> secret_lines = {
        {"login", "-u", "demo", "--pass", "Hunter2-S3cret"},
        {"login", "-u", "demo", "--PASSWORD", "Hunter2-S3cret"},
        {"diagnose", "--username", "demo", "--pas=Hunter2-S3cret"},
        {"whoami", "-PHunter2-S3cret"},
        {"whoami", "--rails-host", "http://u:Hunter2-S3cret@127.0.0.1:1"},
        // Shortened names of the secret options, three letters or more, in any case.
        {"whoami", "--tok", "Hunter2-S3cret"},
        {"whoami", "--TOK=Hunter2-S3cret"},
        {"login", "-u", "demo", "--share-cod", "Hunter2-S3cret"},
        {"diagnose", "--Sha", "Hunter2-S3cret"},
        {"whoami", "--password-sh=Hunter2-S3cret"},
    };
    for (const auto& words : secret_lines) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 2) << words.back();
        EXPECT_EQ(r.err.find("S3cret"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("<redacted>"), std::string::npos) << r.err;
    }
    // A value of one letter is hidden where it stands as a word; two letters of a name are not enough.
    const std::pair<std::vector<std::string>, std::string> short_values[] = {
        {{"whoami", "--tok", "S"}, "error: The following arguments were not expected: <redacted> --tok\n"},
        {{"whoami", "--to", "S"}, "error: The following arguments were not expected: S --to\n"},
        // A word the parser could not place on a line with a secret option may be the secret typed in
        // the wrong place: every such word is hidden, the option's own spelling is not.
        {{"set-token", "--token-stdin", "S"}, "error: The following argument was not expected: <redacted>\n"},
        {{"set-token", "--token-stdin", "S", "--json"},
         "error: The following argument was not expected: <redacted>\n"},
        {{"set-token", "--Token-Std", "S"}, "error: The following arguments were not expected: <redacted> --Token-Std\n"},
        {{"set-token", "--token-stdin", "--user-id", "5", "S", "more"},
         "error: The following arguments were not expected: <redacted> <redacted>\n"},
        {{"login", "-u", "demo", "-p", "pw", "S"}, "error: The following argument was not expected: <redacted>\n"},
        {{"whoami", "--token-stdin", "S"}, "error: The following arguments were not expected: <redacted> --token-stdin\n"},
        {{"set-token", "--to", "S"}, "error: The following arguments were not expected: S --to\n"},
    };
    for (const auto& [words, first_line] : short_values) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 2) << words[1];
        EXPECT_TRUE(r.err.starts_with(first_line)) << r.err;
    }
    const std::string word(5000, 'w');
    auto long_word = box.run({"whoami", word});
    EXPECT_EQ(long_word.status, 2);
    EXPECT_TRUE(long_word.err.starts_with("error: The following argument was not expected: " + std::string(200, 'w') +
                                          "…\n"))
        << long_word.err.substr(0, 300);
    // A command's own refusal quotes the word the same way.
    auto market = box.run({"query", "by-code", word, "--from", "1", "--to", "2"});
    EXPECT_EQ(market.status, 3);
    EXPECT_EQ(market.err, "qel-cli query by-code: expected MARKET/CODE (e.g. NYMEX/CL<00>), got: '" +
                              std::string(200, 'w') + "…'\n");
}

// Every byte where a value stands is hidden, however the values overlap and however many there are.
TEST(TopLevelRefusals, SecretValuesAreHiddenWhereverTheyStand) {
    struct Case {
        std::string text;
        std::vector<std::string> values;
        std::string shown;
    };
    const Case cases[] = {
        {"not expected: hunter22 --pass", {"hunter22"}, "not expected: <redacted> --pass"},
        {"--user=xhunter22x", {"hunter22"}, "--user=x<redacted>x"},
        {"--pas=hunter22 hunter2", {"hunter2", "hunter22"}, "--pas=<redacted> <redacted>"},
        {"not expected: a secret b", {"a secret"}, "not expected: <redacted> b"},
        // Overlapping values: neither leaves a part of itself shown.
        {"abcdefgh", {"abcd", "cdefgh"}, "<redacted>"},
        // A short value only as a word; a hidden neighbour bounds it as a blank would.
        {"S --to Sx", {"S"}, "<redacted> --to Sx"},
        {"x abhunter22", {"hunter22", "ab"}, "x <redacted>"},
        {"no value", {}, "no value"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secret_values(c.text, c.values), c.shown) << c.text;

    std::string text = "not expected:";
    std::string shown = text;
    std::vector<std::string> values;
    for (int i = 0; i < 20000; ++i) {
        values.push_back("v" + std::to_string(100000 + i));
        text += " -p " + values.back();
        shown += " -p <redacted>";
    }
    EXPECT_EQ(redact_secret_values(text, values), shown);
}

TEST(SessionCmd, Grammar) {
    CliSandbox box;
    auto help = box.run({"help", "session"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"list", "use", "current", "save", "remove"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    EXPECT_NE(help.out.find("Manage multiple saved session profiles"), std::string::npos);
    auto bare = box.run({"session"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(box.run({"session", "use"}).status, 2);
    EXPECT_EQ(box.run({"session", "remove", "--json"}).status, 2);
    EXPECT_EQ(box.run({"session", "drop", "x"}).status, 2);
}

TEST(Query, MissingSubcommandShowsHelpAsError) {
    CliSandbox box;
    auto r = box.run({"query"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("by-code"), std::string::npos);
}

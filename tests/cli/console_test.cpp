#include "cli/command_table.hpp"
#include "cli/console/jobs.hpp"
#include "cli/console/line.hpp"
#include "cli/console/loop.hpp"
#include "cli/console/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel::cli;

namespace {

using Words = std::vector<std::string>;

TEST(ConsoleTokenizer, SplitsWithQuotes) {
    const std::pair<std::string, Words> cases[] = {
        {"whoami", {"whoami"}},
        {"  query   by-code\tX/Y  ", {"query", "by-code", "X/Y"}},
        {"query by-code 'NYMEX/CL<00>' --from 1", {"query", "by-code", "NYMEX/CL<00>", "--from", "1"}},
        {"a\"b c\"d", {"ab cd"}},
        {"set x ''", {"set", "x", ""}},
        {"\"\"", {""}},
        {"'it''s'", {"its"}},
        {"say \"it's\" 'a \"b\"'", {"say", "it's", "a \"b\""}},
        {"back\\slash a\\b", {"back\\slash", "a\\b"}},  // a backslash is an ordinary character
        {"", {}},
        {"日本\u3000語", {"日本", "語"}},  // ideographic space separates
    };
    for (const auto& [line, words] : cases) {
        auto r = tokenize_console_line(line);
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(*r, words) << line;
    }
    auto open = tokenize_console_line("query by-code \"X/Y");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "unterminated quote: \"");
    // No escape character: a backslash does not protect the quote after it.
    auto single = tokenize_console_line("echo \\'x");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(), "unterminated quote: '");
}

TEST(ConsoleTokenizer, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_console_text(" \t whoami \r\n"), "whoami");
    EXPECT_EQ(trim_console_text("\u00a0show\u2003"), "show");
    EXPECT_EQ(trim_console_text(" \u3000 "), "");
    EXPECT_EQ(trim_console_text("a b"), "a b");
}

TEST(ConsoleArgv, AppendsJsonOnceInJsonMode) {
    EXPECT_EQ(build_console_argv({"whoami"}, false), (Words{"qel-cli", "whoami"}));
    EXPECT_EQ(build_console_argv({"whoami"}, true), (Words{"qel-cli", "whoami", "--json"}));
    EXPECT_EQ(build_console_argv({"whoami", "--json"}, true), (Words{"qel-cli", "whoami", "--json"}));
    EXPECT_EQ(build_console_argv({"q", "--json=x"}, true), (Words{"qel-cli", "q", "--json=x", "--json"}));
}

TEST(ConsoleHistoryFilter, LinesCarryingSecrets) {
    const std::pair<const char*, bool> cases[] = {
        {"login -u alice -p hunter2", true},
        {"login -u alice -phunter2", true},
        {"login -kp hunter2", true},
        {"login --password hunter2", true},
        {"login --password=hunter2", true},
        {"login --password-sha1 abc", true},
        {"login --token=t", true},
        {"login --share-code 123", true},
        {"login -u alice \"-p\" 'x", true},  // unterminated quote: judged on blank-split words
        {"login -u alice", false},
        {"query by-code X/Y --from 1 --to 2", false},
        {"backtest list --page 2", false},
        {"set output=json", false},
        {"login --passwords", false},
        // The share link carries the share code.
        {"share-login --url https://h.example/#/share_logon?share_code=ab12", true},
        {"share-login --url=https://h.example/private-api/s/ab12 --name x", true},
        {"share-login --name x", false},
        {"whoami --url https://h.example/", false},
        // A password in a URL's authority, with or without a scheme.
        {"login --rails-host http://u:pw@127.0.0.1:8000", true},
        {"login --rails-host=https://u:pw@127.0.0.1:8000/x", true},
        {"set ws_host u:pw@127.0.0.1:3101", true},
        {"login --rails-host http://u@127.0.0.1:8000", false},
        // Spellings other readers take apart: an '@' after the host leaves open where a password
        // ends, so all before it counts as the user part.
        {"login --rails-host http://127.0.0.1:8000/a:b@c", true},
        {"login --rails-host http:///u:PW@127.0.0.1:1", true},
        {"login --rails-host //u:PW@127.0.0.1:1", true},
        {"login --rails-host ' http://u:PW@127.0.0.1:1'", true},
        {"set-token --rails-host http:/u:PW@127.0.0.1:1", true},
        {"login --rails-host http://u:P#W@127.0.0.1:1", true},
        {"login --rails-host http://u:P/W@127.0.0.1:1", true},
        {"login --rails-host http://u:PW\xEF\xBC\xA0" "127.0.0.1:1", true},
        {"query by-code NYMEX/CL<00> --from 2024-01-01T10:00:00", false},
        // Any letter case; a percent-encoded user part that decodes to user:password.
        {"login -u demo --PASSWORD S", true},
        {"login -u demo --Token=S", true},
        {"login -u demo -P S", true},
        {"login -kP S", true},
        {"ping --rails-host http://u%3AS@127.0.0.1:1/", true},
        {"ping --rails-host http://u%3as@127.0.0.1:1/", true},
        {"ping --rails-host http://u%40x@127.0.0.1:1/", false},
        // A shortened option name of three letters or more, in any case.
        {"whoami --tok S", true},
        {"whoami --TOK=S", true},
        {"share-login --share-cod S", true},
        {"share-login --SHA=S", true},
        {"login -u demo --pas S", true},
        {"login -u demo --password-sh S", true},
        {"query by-time-range X/Y --from 1 --to 2", false},  // two letters: another option
        {"set-token --token-stdin", false},                  // longer than --token: not it
        {"share-login --shorten --name x", false},
    };
    for (auto [line, secret] : cases) EXPECT_EQ(line_carries_secret(line), secret) << line;
}

TEST(ConsoleHistoryFilter, LinesTheHistoryKeeps) {
    const std::pair<const char*, bool> cases[] = {
        {"whoami", true},
        {"login -u alice", true},
        {"", false},
        {"login -p hunter2", false},
        {"share-login --url https://h.example/private-api/s/ab12", false},
        // A mistyped password option with a word after it, on a line that fails to parse.
        {"login --pass hunter2", false},
        {"login --pass=hunter2", false},
        {"login --passwd hunter2 -u alice", false},
        {"bogus --pass hunter2", false},             // no such command
        {"query by-code X/Y --pass hunter2", false},
        {"bg subscribe X/Y --pass hunter2", false},
        {"login --pass 'hunter2", false},            // quoting that does not close
        {"!login --pass hunter2", false},            // a shell escape runs nothing either
        // Any letter case, and any prefix of --password.
        {"login --PASS hunter2", false},
        {"diagnose --username demo --pas hunter2", false},
        {"diagnose --username demo --pa=hunter2", false},
        {"diagnose --username demo --p hunter2", false},
        {"login -PW hunter2", false},
        {"backtest list --page-size 5", true},
        // Without a word after it, the refusal shows nothing secret.
        {"login --passwd", true},
        // A prefix of --password is that option, with a value or not.
        {"login --pass", false},
        {"whoami --bogus value", true},
    };
    for (auto [line, kept] : cases) EXPECT_EQ(history_keeps_line(command_table(), line), kept) << line;
}

TEST(ConsoleJobs, ParseJobId) {
    EXPECT_EQ(parse_job_id("fg", {"7"}).value(), 7u);
    EXPECT_EQ(parse_job_id("kill", {"4294967295"}).value(), 4294967295u);
    EXPECT_EQ(parse_job_id("fg", {}).error(), "usage: fg <job_id>");
    EXPECT_EQ(parse_job_id("kill", {"1", "2"}).error(), "usage: kill <job_id>");
    for (const char* bad : {"x", "-1", "+1", "4294967296", "0x1", ""}) {
        EXPECT_EQ(parse_job_id("fg", {bad}).error(), std::string("invalid job id (must be u32 integer): ") + bad);
    }
}

TEST(ConsoleGrammar, HoldsOnlyConsoleWordsAndParsesAgain) {
    auto grammar = define_console_grammar(command_table(), false);
    EXPECT_TRUE(has_subcommand(*grammar, "whoami"));
    EXPECT_TRUE(has_subcommand(*grammar, "query"));
    for (const char* absent : {"console", "profile", "session", "set-token", "share-login", "mon"}) {
        EXPECT_FALSE(has_subcommand(*grammar, absent)) << absent;
    }
    // One grammar serves many lines.
    auto first = grammar->parse({"whoami", "--json"});
    ASSERT_EQ(first.kind, ParseOutcome::Kind::Parsed);
    auto second = grammar->parse({"logout"});
    ASSERT_EQ(second.kind, ParseOutcome::Kind::Parsed);
    auto sub = second.command->subcommand();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->first, "logout");
    EXPECT_FALSE(sub->second.flag("json"));


    auto bg = define_bg_grammar(command_table(), false);
    EXPECT_FALSE(has_subcommand(*bg, "whoami"));
}

}  // namespace

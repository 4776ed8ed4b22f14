#include "e2e/cli_runner.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/hostile_files.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace qel::fakes;
using qel::e2e::CliResult;
using qel::e2e::CliSandbox;
using qel::e2e::read_file;

namespace {

const char* kBanner = "qel-cli console — type 'help' for commands, 'exit' to quit.\n";
const char* kNoSession = "qel-cli whoami: no session — run `qel-cli login` first\n";

std::string session_with(const std::string& rails, const std::string& ws) {
    return R"({"version":2,"user_id":42,"token":"tok","rails_host":")" + rails + R"(","ws_host":")" + ws +
           R"(","minted_at_unix_seconds":1000,"insecure":false})";
}

std::string envelope_error(int code, const std::string& message) {
    return R"({"status":"error","exit_code":)" + std::to_string(code) + R"(,"error":{"message":")" + message +
           R"(","details":null}})" + "\n";
}

struct BatchCase {
    const char* name;
    std::vector<std::string> flags;
    std::string input;
    int status;
    std::string out;
    std::string err;
};

void run_cases(const std::vector<BatchCase>& cases, bool with_session = false) {
    for (const auto& c : cases) {
        CliSandbox box;
        if (with_session) box.write_session(session_with("http://rails.example:8000", "ws.example:3101"));
        std::vector<std::string> words = {"console", "--batch"};
        words.insert(words.end(), c.flags.begin(), c.flags.end());
        auto r = box.run(words, c.input);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace

TEST(ConsoleBatch, LinesStatusesAndStopRule) {
    const std::string continue_flag = "--batch-continue-on-error";
    run_cases({
        {"empty input", {}, "", 0, "", ""},
        {"comments and blank lines only", {}, "# note\n   \n\t\n", 0, "", ""},
        {"stops at the first failing line", {}, "whoami\n# note\n\nlogout\n", 2, "", kNoSession},
        {"bad line first", {}, "bogus\nwhoami\n", 3, "", "qel> error: unknown command: bogus (type 'help' to list)\n"},
        {"exit keeps the last status", {continue_flag}, "bogus\nexit 7\nwhoami\n", 3, "",
         "qel> error: unknown command: bogus (type 'help' to list)\n"},
        {"exit with nothing before", {}, "exit\n", 0, "", ""},
        {"quit", {}, "quit now\nwhoami\n", 0, "", ""},
        {"invalid UTF-8", {}, "\xff\xfe\n", 1, "", "qel-cli console: stdin read: stream did not contain valid UTF-8\n"},
        {"invalid UTF-8 in JSON mode", {"--json"}, "\xc3\n", 1,
         envelope_error(1, "stdin read: stream did not contain valid UTF-8"), ""},
        {"unterminated quote", {}, "query by-code \"X/Y\n", 3, "", "qel> error: parse: unterminated quote: \"\n"},
        {"shell escape", {}, "!ls -l\n", 4, "",
         "qel> error: shell escape not supported (spawn bash from outside the console)\n"},
        {"quoted shell escape", {}, "'!ls'\n", 4, "",
         "qel> error: shell escape not supported (spawn bash from outside the console)\n"},
        {"words are case-sensitive", {}, "EXIT\n", 3, "", "qel> error: unknown command: EXIT (type 'help' to list)\n"},
        {"commands outside the console", {continue_flag}, "session list\nmon\nconsole\nprofile\n", 3, "",
         "qel> error: unknown command: session (type 'help' to list)\n"
         "qel> error: unknown command: mon (type 'help' to list)\n"
         "qel> error: unknown command: console (type 'help' to list)\n"
         "qel> error: unknown command: profile (type 'help' to list)\n"},
        {"JSON mode reaches the command", {"--json"}, "whoami\n", 2,
         envelope_error(2, "no session — run `qel-cli login` first"), ""},
        {"no second --json", {"--lock-json"}, "whoami --json\n", 2,
         envelope_error(2, "no session — run `qel-cli login` first"), ""},
        {"unknown word in JSON mode", {"--json"}, "bogus\n", 3,
         envelope_error(3, "unknown command: bogus (type 'help' to list)"), ""},
        {"set and show", {}, "set log_level debug\nset output=text\nshow extra\n", 0,
         "output:         text\nlog_level:      debug\nlast_exit_code: 0\nsession:        <none>\n", ""},
        {"last_exit_code kept by refusals, stored by unknown words", {continue_flag},
         "\"open\n!x\nshow\nbogus\nshow\n", 0,
         "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:        <none>\n"
         "output:         text\nlog_level:      warn\nlast_exit_code: 3\nsession:        <none>\n",
         "qel> error: parse: unterminated quote: \"\n"
         "qel> error: shell escape not supported (spawn bash from outside the console)\n"
         "qel> error: unknown command: bogus (type 'help' to list)\n"},
        {"blank line keeps the status", {continue_flag}, "bogus\n    \nshow\n", 0,
         "output:         text\nlog_level:      warn\nlast_exit_code: 3\nsession:        <none>\n",
         "qel> error: unknown command: bogus (type 'help' to list)\n"},
    });
}

// With --batch-continue-on-error a line that is not UTF-8 is reported by number and skipped; it
// counts as a failed line.
TEST(ConsoleBatch, InvalidUtf8IsSkippedWithContinue) {
    const std::string continue_flag = "--batch-continue-on-error";
    run_cases({
        {"invalid UTF-8 skipped with continue", {continue_flag}, "show\n\xff\xfe\nshow\n", 0,
         "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:        <none>\n"
         "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:        <none>\n",
         "qel-cli console: stdin read: stream did not contain valid UTF-8 (line 2, skipped)\n"},
        {"invalid UTF-8 as the last line with continue", {continue_flag, "--json"}, "# note\njobs\n\xc3\n", 1,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"jobs\":[]}}\n" +
             envelope_error(1, "stdin read: stream did not contain valid UTF-8 (line 3, skipped)"),
         ""},
    });
}

// A line longer than 1 MiB is refused whole: not split into lines, not echoed, counted as a failed
// line; one of exactly 1 MiB is read, and an error quotes only its first 200 characters.
TEST(ConsoleBatch, OverLongLinesAreRefusedWhole) {
    const std::string continue_flag = "--batch-continue-on-error";
    const std::string mib(std::size_t{1} << 20, 'x');
    const std::string show = "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:        <none>\n";
    const std::string unknown_mib = "qel> error: unknown command: " + std::string(200, 'x') + "… (type 'help' to list)\n";
    // A blank line of 8,191 bytes: in blocks of 8192 (and 4096), the carriage return after a 1 MiB
    // line that follows ends one block and its line feed starts the next.
    const std::string shift = std::string(8190, ' ') + "\n";
    run_cases({
        {"stops the batch", {}, mib + "x\nshow\n", 1, "", "qel-cli console: line 1 longer than 1 MiB, skipped\n"},
        {"skipped with continue", {continue_flag}, "show\n" + mib + mib + "\nshow\n", 0, show + show,
         "qel-cli console: line 2 longer than 1 MiB, skipped\n"},
        {"the last line, without a line end", {continue_flag, "--json"}, "jobs\n" + mib + "y", 1,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"jobs\":[]}}\n" +
             envelope_error(1, "line 2 longer than 1 MiB, skipped"),
         ""},
        {"exactly 1 MiB is a line", {}, mib + "\n", 3, "", unknown_mib},
        {"exactly 1 MiB before CRLF is a line", {}, mib + "\r\n", 3, "", unknown_mib},
        {"CRLF split across blocks", {}, shift + mib + "\r\n", 3, "", unknown_mib},
        {"one byte more before CRLF", {continue_flag}, mib + "x\r\nshow\r\n", 0, show,
         "qel-cli console: line 1 longer than 1 MiB, skipped\n"},
    });
}

// The last 8 KiB block of an over-long last line ends in "logout": nothing of that line runs, so
// the session file stays.
TEST(ConsoleBatch, NoTailOfASkippedLastLineRuns) {
    CliSandbox box;
    const std::string session = session_with("http://127.0.0.1:1", "127.0.0.1:1");
    box.write_session(session);
    const std::string line = std::string(1056761, 'A') + "logout";
    auto r = box.run({"console", "--batch", "--batch-continue-on-error"}, "whoami\n" + line);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("user_id=42 ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err, "qel-cli console: line 2 longer than 1 MiB, skipped\n");
    EXPECT_EQ(read_file(box.session_file()), session);
}

// A carriage return inside a line makes a terminal write what follows it over what comes before
// (`cat` shows "logout\rwhoami" as "whoami"): the line fails whole and nothing of it runs. One
// right before the line feed, or ending the input, is the line's end.
TEST(ConsoleBatch, CarriageReturnInsideALineFailsIt) {
    const std::string continue_flag = "--batch-continue-on-error";
    const std::string jobs = "(no background jobs)\n";
    const std::string jobs_json = "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"jobs\":[]}}\n";
    auto refused = [](int line) {
        return "line " + std::to_string(line) + " holds a carriage return (\\r) before its end, skipped";
    };
    const BatchCase cases[] = {
        {"stops the batch", {}, "logout\rwhoami\njobs\n", 1, "", "qel-cli console: " + refused(1) + "\n"},
        {"skipped with continue", {continue_flag}, "jobs\nlogout\r\r\njobs\n", 0, jobs + jobs,
         "qel-cli console: " + refused(2) + "\n"},
        {"at the start of a line", {}, "\rlogout\n", 1, "", "qel-cli console: " + refused(1) + "\n"},
        {"a comment too", {}, "# note\rlogout\n", 1, "", "qel-cli console: " + refused(1) + "\n"},
        {"the last line, without a line end", {continue_flag, "--json"}, "jobs\nlogout\rx", 1,
         jobs_json + envelope_error(1, "line 2 holds a carriage return (\\\\r) before its end, skipped"), ""},
        {"before the line feed, or ending the input", {}, "jobs\r\njobs\r", 0, jobs + jobs, ""},
    };
    const std::string session = session_with("http://127.0.0.1:1", "127.0.0.1:1");
    for (const auto& c : cases) {
        CliSandbox box;
        box.write_session(session);
        std::vector<std::string> words = {"console", "--batch"};
        words.insert(words.end(), c.flags.begin(), c.flags.end());
        auto r = box.run(words, c.input);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(read_file(box.session_file()), session) << c.name;
    }
}

// What was typed is quoted back escaped when standard error is a terminal, and as typed through a
// pipe; a host with a control character is refused.
TEST(ConsoleBatch, TypedControlCharactersAreInertOnATerminal) {
    CliSandbox box;
    const std::string lines = "\x1b[2Jhelp\nset output \x1b]0;owned\x07\nset rails_host a\x01b\nset ws_host 'c\x1b[31m'\n";
    const std::vector<std::string> words = {"console", "--batch", "--batch-continue-on-error"};
    const std::string escaped =
        "qel> error: unknown command: \\u{1b}[2Jhelp (type 'help' to list)\n"
        "qel> unknown value for 'output': \\u{1b}]0;owned\\u{7} (expected json|text)\n"
        "qel> rails_host value must not contain control characters\n"
        "qel> ws_host value must not contain control characters\n";
    auto shown = box.run_with_stderr_on_terminal(words, lines);
    EXPECT_EQ(shown.status, 3);
    EXPECT_EQ(shown.err, escaped);
    auto piped = box.run(words, lines);
    EXPECT_EQ(piped.status, 3);
    EXPECT_EQ(piped.err,
              "qel> error: unknown command: \x1b[2Jhelp (type 'help' to list)\n"
              "qel> unknown value for 'output': \x1b]0;owned\x07 (expected json|text)\n"
              "qel> rails_host value must not contain control characters\n"
              "qel> ws_host value must not contain control characters\n");

    // The parser's refusal at the top level, too.
    auto top = box.run_with_stderr_on_terminal({"rails", "x\x1b[31m"});
    EXPECT_EQ(top.status, 2);
    EXPECT_EQ(top.err.find('\x1b'), std::string::npos) << top.err;
    EXPECT_NE(top.err.find("x\\u{1b}[31m"), std::string::npos) << top.err;
    EXPECT_NE(box.run({"rails", "x\x1b[31m"}).err.find("x\x1b[31m"), std::string::npos);
}

// `set rails_host` / `ws_host` read a host as the options do: what is no host is refused, quoted
// without its password, and a line holding a password in any spelling stays out of the history.
TEST(ConsoleInteractive, HostSettingsAreReadAsTheOptionsAre) {
    CliSandbox box;
    const auto file = box.home() / "hist";
    box.set("QEL_CONSOLE_HISTORY", file.string());
    auto r = box.run({"console"},
                     "set ws_host ws://127.0.0.1:99999\n"
                     "set rails_host //u:PW@127.0.0.1:1\n"
                     "set rails_host ' http://u:PW@127.0.0.1:1'\n"
                     "set rails_host http:///u:PW@127.0.0.1:1\n"
                     "set ws_host 127.0.0.1:1:2\n"
                     "set output json\n"
                     "set rails_host HTTP://127.0.0.1:1\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "qel> invalid ws_host 'ws://127.0.0.1:99999': port '99999' is not from 1 to 65535\n"
              "qel> invalid rails_host '***@127.0.0.1:1': expected [scheme://][user@]host[:port][/path]\n"
              "qel> invalid rails_host '***@127.0.0.1:1': expected [scheme://][user@]host[:port][/path]\n"
              "qel> invalid rails_host 'http://***@127.0.0.1:1': expected [scheme://][user@]host[:port][/path]\n"
              "qel> invalid ws_host '127.0.0.1:1:2': expected [scheme://][user@]host[:port][/path]\n");
    EXPECT_NE(r.out.find(R"("data":{"set":{"rails_host":"http://127.0.0.1:1"}}})"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PW"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(file), "#V2\nset ws_host ws://127.0.0.1:99999\nset ws_host 127.0.0.1:1:2\n"
                               "set output json\nset rails_host HTTP://127.0.0.1:1\n");
}

TEST(ConsoleBatch, LogoutRunsAfterFailureWithContinue) {
    CliSandbox box;
    auto r = box.run({"console", "--batch", "--batch-continue-on-error"}, "whoami\n# note\n\nlogout\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kNoSession);
    EXPECT_EQ(r.out.rfind("not logged in (no session file at ", 0), 0u) << r.out;
}

TEST(ConsoleBatch, GrammarErrorsHelpAndFlags) {
    CliSandbox box;
    auto missing = box.run({"console", "--batch"}, "query\n");
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("qel> error: error: a subcommand is required but one was not provided", 0), 0u)
        << missing.err;

    auto bad_option = box.run({"console", "--batch", "--json"}, "whoami --bogus\n");
    EXPECT_EQ(bad_option.status, 3);
    auto env = nlohmann::json::parse(bad_option.out);
    EXPECT_EQ(env["exit_code"], 3);
    EXPECT_NE(env["error"]["message"].get<std::string>().find("--bogus"), std::string::npos);

    auto help = box.run({"console", "--batch"}, "login --help\nshow\n");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: qel-cli login"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("last_exit_code: 0\n"), std::string::npos);

    auto listing = box.run({"console", "--batch"}, "help extra words\n");
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out.rfind("subcommands: backtest, diagnose, login, logout, ping, query", 0), 0u) << listing.out;
    EXPECT_NE(listing.out.find("\nbuilt-ins:   help, ?, exit, quit, clear, set, unset, show, bg, jobs, fg, kill\n"
                               "hint: <command> --help shows per-command details\n"),
              std::string::npos);
    auto json_help = box.run({"console", "--batch", "--json"}, "?\n");
    auto data = nlohmann::json::parse(json_help.out)["data"];
    EXPECT_EQ(data["subcommands"][0], "backtest");
    EXPECT_EQ(data["builtins"].size(), 12u);
    EXPECT_EQ(data["hint"], "<command> --help shows per-command details");

    // The grammar refuses the continue flag without --batch, as a top-level parse error.
    auto refused = box.run({"console", "--batch-continue-on-error"}, "");
    EXPECT_EQ(refused.status, 2);
}

TEST(ConsoleSettings, SetUnsetShowClear) {
    const std::string c = "--batch-continue-on-error";
    run_cases({
        {"set output json answers in JSON, text answers nothing", {}, "set output=json\nset output=text\n", 0,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"set\":{\"output\":\"json\"}}}\n", ""},
        {"lock refuses text, accepts json, unset leaves JSON", {"--lock-json", c},
         "set output text\nset output json\nunset output\nshow\n", 0,
         envelope_error(4, "output mode is locked by --lock-json; cannot set output=text") +
             "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"set\":{\"output\":\"json\"}}}\n"
             "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:        <none>\n",
         ""},
        {"lock refusal in text mode", {"--lock-json", c}, "unset output\nset output=text\nset output=text\n", 4,
         "", "qel> refused: output mode is locked by --lock-json; cannot set output=text\n"
             "qel> refused: output mode is locked by --lock-json; cannot set output=text\n"},
        {"usage errors", {c},
         "set a=b=c\nset\nset a b c\nset a\nset OUTPUT=json\nset output=JSON\nset log_level=verbose\n"
         "set rails_host=\nset ws_host ''\nunset\nunset a b\nunset foo\n",
         3, "",
         "qel> unknown key 'a' (supported: output, log_level, rails_host, ws_host)\n"
         "qel> usage: set KEY=VALUE (or `set KEY VALUE`)\n"
         "qel> usage: set KEY=VALUE (or `set KEY VALUE`)\n"
         "qel> usage: set KEY=VALUE (or `set KEY VALUE`); got 'a'\n"
         "qel> unknown key 'OUTPUT' (supported: output, log_level, rails_host, ws_host)\n"
         "qel> unknown value for 'output': JSON (expected json|text)\n"
         "qel> unknown value for 'log_level': verbose (expected one of off|error|warn|info|debug|trace)\n"
         "qel> rails_host value must be non-empty (use `unset rails_host` to clear)\n"
         "qel> ws_host value must be non-empty (use `unset ws_host` to clear)\n"
         "qel> usage: unset KEY\n"
         "qel> usage: unset KEY\n"
         "qel> unknown key 'foo' (supported: output, log_level, rails_host, ws_host)\n"},
        {"usage error in JSON mode", {"--json"}, "set\n", 3, envelope_error(3, "usage: set KEY=VALUE (or `set KEY VALUE`)"),
         ""},
        {"unset in JSON mode", {"--json"}, "unset log_level\nunset ws_host\n", 0,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"unset\":\"log_level\"}}\n"
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"unset\":\"ws_host\"}}\n",
         ""},
        {"set value with = and a host without a session", {"--json"}, "set rails_host=http://h:1/a=b\n", 0,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"set\":{\"rails_host\":\"http://h:1/a=b\"}}}\n", ""},
        {"show without a session in JSON", {"--json"}, "show\n", 0,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"output\":\"json\",\"log_level\":\"warn\",\"last_exit_code\":0,"
         "\"session\":null}}\n",
         ""},
        {"clear in text mode", {}, "clear\n", 0, "\x1b[2J\x1b[H", ""},
        {"clear in JSON mode", {"--json"}, "clear all\n", 0,
         "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"cleared\":false,\"reason\":\"JSON output mode — ANSI "
         "suppressed\"}}\n",
         ""},
    });
}

TEST(ConsoleSettings, SessionShownRedactedAndClusterWarning) {
    CliSandbox box;
    box.write_session(session_with("http://rails.example:8000", "ws.example:3101"));
    const std::string path = box.session_file().string();
    auto text = box.run({"console", "--batch"}, "set ws_host x\nset rails_host http://rails.example:8000\nshow\n");
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err,
              "qel> warning: Cluster mismatch — session was minted against ws=ws.example:3101; subsequent commands "
              "will hit x. Token may not be valid.\n");
    EXPECT_EQ(text.out, "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:\n"
                        "  user_id:    42\n  rails_host: \"http://rails.example:8000\"\n  ws_host:    \"ws.example:3101\"\n"
                        "  token:      \"<redacted>\"\n  session_path: \"" +
                            path + "\"\n");
    EXPECT_EQ(text.out.find("tok\""), std::string::npos);

    auto json = box.run({"console", "--batch", "--json"}, "show\n");
    EXPECT_EQ(json.status, 0);
    auto data = nlohmann::ordered_json::parse(json.out)["data"];
    EXPECT_EQ(data["session"].dump(), "{\"user_id\":42,\"rails_host\":\"http://rails.example:8000\",\"ws_host\":"
                                      "\"ws.example:3101\",\"token\":\"<redacted>\",\"session_path\":\"" +
                                          path + "\",\"minted_at_unix_seconds\":1000}");

    // A user name and password in either host stay out of the warning, `show` and the echo of `set`.
    box.write_session(session_with("http://admin:s3cret@rails.example:8000", "u:pw@ws.example:3101"));
    auto masked = box.run({"console", "--batch"}, "set rails_host http://u:pw%40x@127.0.0.1:1\nshow\n");
    EXPECT_EQ(masked.err,
              "qel> warning: Cluster mismatch — session was minted against rails=http://***@rails.example:8000; "
              "subsequent commands will hit http://***@127.0.0.1:1. Token may not be valid.\n");
    EXPECT_EQ(masked.out, "output:         text\nlog_level:      warn\nlast_exit_code: 0\nsession:\n"
                          "  user_id:    42\n  rails_host: \"http://***@rails.example:8000\"\n"
                          "  ws_host:    \"***@ws.example:3101\"\n  token:      \"<redacted>\"\n  session_path: \"" +
                              path + "\"\n");
    auto masked_json = box.run({"console", "--batch", "--json"}, "set ws_host ws://u:pw@127.0.0.1:1\nshow\n");
    EXPECT_EQ(masked_json.status, 0);
    EXPECT_EQ(masked_json.out,
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"set\":{\"ws_host\":\"ws://***@127.0.0.1:1\"}}}\n"
              "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"output\":\"json\",\"log_level\":\"warn\","
              "\"last_exit_code\":0,\"session\":{\"user_id\":42,\"rails_host\":\"http://***@rails.example:8000\","
              "\"ws_host\":\"***@ws.example:3101\",\"token\":\"<redacted>\",\"session_path\":\"" +
                  path + "\",\"minted_at_unix_seconds\":1000}}}\n");

    // An unreadable session file gives no warning and a null session.
    box.write_session("{not json");
    auto broken = box.run({"console", "--batch", "--json"}, "set ws_host x\nshow\n");
    EXPECT_EQ(broken.err, "");
    EXPECT_NE(broken.out.find("\"session\":null"), std::string::npos);
}

TEST(ConsoleJobs, UsageErrorsWithoutJobs) {
    run_cases({
        {"jobs with none", {}, "jobs\n", 0, "(no background jobs)\n", ""},
        {"jobs with none in JSON", {"--json"}, "jobs\n", 0, "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"jobs\":[]}}\n",
         ""},
        {"errors", {"--batch-continue-on-error"}, "bg\nbg query by-code X/Y\nfg\nkill 1 2\nfg x\nfg 7\nkill 0\n", 3, "",
         "qel> usage: bg <subcommand args> (e.g. `bg subscribe NYMEX/CL<00>`)\n"
         "qel> bg only supports `subscribe ...` in v1 (got `query`); other subcommands are not backgroundable\n"
         "qel> usage: fg <job_id>\n"
         "qel> usage: kill <job_id>\n"
         "qel> invalid job id (must be u32 integer): x\n"
         "qel> no such job: [7]\n"
         "qel> no such job: [0]\n"},
    });
}

// Without --batch and with standard input not a terminal: plain reads, no prompt, history kept.
TEST(ConsoleInteractive, PipedInputHistoryAndBanner) {
    CliSandbox box;
    const auto file = box.home() / "deep" / "er" / "hist";
    box.set("QEL_CONSOLE_HISTORY", file.string());
    auto r = box.run({"console"},
                     "whoami\nwhoami\n  bogus \\x  \nlogin -u a -p secret --rails-host 127.0.0.1:1\n\nshow\n");
    EXPECT_EQ(r.status, 0);  // the status of the last line
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("last_exit_code: "), std::string::npos);
    EXPECT_EQ(read_file(file), "#V2\nwhoami\nbogus \\\\x\nshow\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Loaded and extended by the next run.
    auto again = box.run({"console", "--json"}, "bogus\n");
    EXPECT_EQ(again.status, 3);  // end of input: the last status
    EXPECT_EQ(again.out, envelope_error(3, "unknown command: bogus (type 'help' to list)"));  // no banner
    EXPECT_EQ(read_file(file), "#V2\nwhoami\nbogus \\\\x\nshow\nbogus\n");
}

// Lines that carry a secret, or fail to parse with a word after a password-like option, are run
// but not stored, whatever the spelling; the parser's refusal shows the secret as <redacted>.
TEST(ConsoleInteractive, HistoryKeepsNoSecrets) {
    CliSandbox box;
    const auto file = box.home() / "hist";
    box.set("QEL_CONSOLE_HISTORY", file.string());
    auto r = box.run({"console"},
                     "share-login --url https://127.0.0.1:1/private-api/s/0123456789abcdef0123456789abcdef\n"
                     "set rails_host http://u:pw@127.0.0.1:1\n"
                     "whoami --pass hunter2\n"
                     "login -u demo --PASSWORD hunter2 --rails-host 127.0.0.1:1\n"
                     "login -u demo -P hunter2 --rails-host 127.0.0.1:1\n"
                     "diagnose --username demo --pas hunter2\n"
                     "ping --rails --rails-host http://u%3Ahunter2@127.0.0.1:1/ --timeout-secs 1\n"
                     "whoami --tok hunter2\n"
                     "whoami --Share-Cod=hunter2\n"
                     "login -u demo --SHA hunter2\n"
                     "whoami --passwd\n"
                     "whoami --token-stdin hunter2\n"
                     "set-token --token-stdin hunter2\n"
                     "jobs\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_THAT(r.err, ::testing::HasSubstr("The following arguments were not expected: <redacted> --pass"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("The following arguments were not expected: <redacted> --tok"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("The following argument was not expected: --Share-Cod=<redacted>"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("The following arguments were not expected: <redacted> --token-stdin"));
    EXPECT_EQ(read_file(file), "#V2\nwhoami --passwd\njobs\n");

    // In JSON mode too, as a usage error.
    auto json = box.run({"console", "--batch", "--json"}, "whoami --token-stdin hunter2\n");
    EXPECT_EQ(json.status, 3);
    EXPECT_EQ(json.out.find("hunter2"), std::string::npos) << json.out;
    EXPECT_EQ(nlohmann::json::parse(json.out)["error"]["message"].get<std::string>().rfind(
                  "error: The following arguments were not expected: <redacted> --token-stdin", 0),
              0u)
        << json.out;
}

// Interactive reads refuse an over-long line the same way: no part of it runs or reaches the
// history. A carriage return before the line feed does not count toward the limit.
TEST(ConsoleInteractive, OverLongLineIsSkipped) {
    const std::string mib(std::size_t{1} << 20, 'x');
    const std::string jobs = "(no background jobs)\n";
    const std::string shift = std::string(8190, ' ') + "\n";  // as in the batch rows
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::string out;  // after the banner
        std::string err;
        std::string history;
    };
    const Case cases[] = {
        {"one byte over", mib + "x\njobs\n", 0, jobs, "qel-cli console: line 1 longer than 1 MiB, skipped\n",
         "#V2\njobs\n"},
        {"one byte over before CRLF", mib + "x\r\njobs\r\n", 0, jobs,
         "qel-cli console: line 1 longer than 1 MiB, skipped\n", "#V2\njobs\n"},
        {"exactly 1 MiB before CRLF split across blocks", shift + mib + "\r\njobs\n", 0, jobs,
         "qel> error: unknown command: " + std::string(200, 'x') + "… (type 'help' to list)\n",
         "#V2\n" + mib + "\njobs\n"},
        {"the last line, ending in logout", "jobs\n" + std::string(1056761, 'A') + "logout", 1, jobs,
         "qel-cli console: line 2 longer than 1 MiB, skipped\n", "#V2\njobs\n"},
    };
    const std::string session = session_with("http://127.0.0.1:1", "127.0.0.1:1");
    for (const auto& c : cases) {
        CliSandbox box;
        box.write_session(session);
        const auto file = box.home() / "hist";
        box.set("QEL_CONSOLE_HISTORY", file.string());
        auto r = box.run({"console"}, c.input);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, kBanner + c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(read_file(file), c.history) << c.name;
        EXPECT_EQ(read_file(box.session_file()), session) << c.name;
    }
}

// Plain reads refuse a line with a carriage return inside it as batch does: nothing of it runs or
// reaches the history.
TEST(ConsoleInteractive, CarriageReturnInsideALineIsRefused) {
    CliSandbox box;
    const std::string session = session_with("http://127.0.0.1:1", "127.0.0.1:1");
    box.write_session(session);
    const auto file = box.home() / "hist";
    box.set("QEL_CONSOLE_HISTORY", file.string());
    auto r = box.run({"console"}, "logout\rwhoami\njobs\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "(no background jobs)\n");
    EXPECT_EQ(r.err, "qel-cli console: line 1 holds a carriage return (\\r) before its end, skipped\n");
    EXPECT_EQ(read_file(file), "#V2\njobs\n");
    EXPECT_EQ(read_file(box.session_file()), session);

    auto last = box.run({"console", "--json"}, "jobs\nlogout\rwhoami\n");
    EXPECT_EQ(last.status, 1);  // the status of the refused line
    EXPECT_EQ(last.out, "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"jobs\":[]}}\n" +
                            envelope_error(1, "line 2 holds a carriage return (\\\\r) before its end, skipped"));
    EXPECT_EQ(read_file(box.session_file()), session);
}

// A history file written with CRLF line ends: its header is the header, its entries are without
// the carriage return.
TEST(ConsoleInteractive, HistoryWithCrlfLineEnds) {
    CliSandbox box;
    const auto file = box.home() / "hist";
    box.set("QEL_CONSOLE_HISTORY", file.string());
    std::ofstream(file, std::ios::binary) << "#V2\r\nwhoami\r\nback\\\\slash\r\n";
    auto r = box.run({"console"}, "jobs\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(file), "#V2\nwhoami\nback\\\\slash\njobs\n");
}

// The path in "history not saved" is the user's text: on a terminal its control characters are
// escaped, through a pipe it is as given.
TEST(ConsoleInteractive, HistoryNotSavedQuotesThePathInertOnATerminal) {
    CliSandbox box;
    const auto dir = box.home() / "h\x1b]0;owned\x07";
    std::filesystem::create_directories(dir);  // a directory is not a regular file
    box.set("QEL_CONSOLE_HISTORY", dir.string());
    const std::string escaped = (box.home() / "h\\u{1b}]0;owned\\u{7}").string();
    auto shown = box.run_with_stderr_on_terminal({"console"}, "jobs\n");
    EXPECT_EQ(shown.err, "qel-cli console: history not saved: read history '" + escaped + "': not a regular file\n");
    auto piped = box.run({"console"}, "jobs\n");
    EXPECT_EQ(piped.err, "qel-cli console: history not saved: read history '" + dir.string() + "': not a regular file\n");
}

// A history path the console could not read (a FIFO, a link to /dev/zero, a file past 16 MiB, a
// file it may not read): one line on standard error, and the file is left as it was.
TEST(ConsoleInteractive, HistoryThatCouldNotBeReadIsNeverOverwritten) {
    const std::pair<Planted, std::string> cases[] = {{Planted::Fifo, "not a regular file"},
                                                     {Planted::LinkToDevZero, "not a regular file"},
                                                     {Planted::PastLimit, "file is larger than 16777216 bytes"}};
    for (const auto& [what, reason] : cases) {
        CliSandbox box;
        const auto file = box.home() / "hist";
        box.set("QEL_CONSOLE_HISTORY", file.string());
        ASSERT_TRUE(plant(what, file, 16 * 1024 * 1024));
        const auto kind = std::filesystem::symlink_status(file).type();
        CliResult r;
        ASSERT_TRUE(returns_without_blocking(file, [&] { r = box.run({"console"}, "jobs\nwhoami\n"); })) << reason;
        EXPECT_EQ(r.status, 2) << reason;
        EXPECT_EQ(r.err, "qel-cli console: history not saved: read history '" + file.string() + "': " + reason +
                             "\nqel-cli whoami: no session — run `qel-cli login` first\n");
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), kind) << reason;
        if (what == Planted::PastLimit) {
            EXPECT_EQ(std::filesystem::file_size(file), 16u * 1024 * 1024 + 1);
        }
        // Nothing written beside it either.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(box.home())) ++entries;
        EXPECT_EQ(entries, 1u) << reason;
    }
    // Unreadable by its mode (root reads any file, so only an ordinary user sees this).
    if (::geteuid() != 0) {
        CliSandbox box;
        const auto file = box.home() / "hist";
        box.set("QEL_CONSOLE_HISTORY", file.string());
        std::ofstream(file) << "#V2\nkept\n";
        ::chmod(file.c_str(), 0);
        auto r = box.run({"console"}, "jobs\n");
        EXPECT_THAT(r.err, ::testing::StartsWith("qel-cli console: history not saved: read history '"));
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(read_file(file), "#V2\nkept\n");
    }
}

// A history that cannot be written (a full disk, a directory the user may not write): said once on
// standard error however many lines try, and the old file is left as it was.
TEST(ConsoleInteractive, HistoryThatCannotBeSavedSaysSoOnce) {
    struct Case {
        const char* name;
        bool json;
        bool full_disk;  // else a read-only directory
        std::string reason;
    };
    std::vector<Case> cases = {{"full disk", false, true, "File too large"},
                               {"full disk, JSON mode", true, true, "File too large"}};
    // Root writes into any directory, so only an ordinary user sees this one.
    if (::geteuid() != 0) cases.push_back({"read-only directory", false, false, "Permission denied"});
    for (const auto& c : cases) {
        CliSandbox box;
        const auto dir = box.home() / "h";
        const auto file = dir / "hist";
        std::filesystem::create_directories(dir);
        std::ofstream(file) << "#V2\nold\n";
        box.set("QEL_CONSOLE_HISTORY", file.string());
        std::vector<std::string> words = {"console"};
        if (c.json) words.push_back("--json");
        CliResult r;
        if (c.full_disk) {
            // A file size limit of 0 fails the program's writes as a full disk would; the signal
            // it would raise is ignored, and the program inherits that.
            auto* previous = std::signal(SIGXFSZ, SIG_IGN);
            box.limit("--fsize=0");
            r = box.run(words, "jobs\nshow\nwhoami\n");
            std::signal(SIGXFSZ, previous);
        } else {
            ::chmod(dir.c_str(), 0500);
            r = box.run(words, "jobs\nshow\nwhoami\n");
            ::chmod(dir.c_str(), 0700);
        }
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, "qel-cli console: history not saved: write history '" + file.string() + "': " + c.reason +
                             "\n" + (c.json ? "" : kNoSession))
            << c.name;
        if (c.json) {
            EXPECT_EQ(r.out.find("history"), std::string::npos) << c.name << "\n" << r.out;
        }
        EXPECT_EQ(read_file(file), "#V2\nold\n") << c.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << c.name;  // no temporary left
    }
}

TEST(ConsoleInteractive, HistoryDisabledWithoutHome) {
    CliSandbox box;
    box.unset("HOME");
    box.set("QEL_SESSION_FILE", (box.home() / "session.json").string());
    for (bool json : {false, true}) {
        std::vector<std::string> words = {"console"};
        if (json) words.push_back("--json");
        auto r = box.run(words, "jobs\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  "qel-cli console: history disabled (no $HOME and no $QEL_CONSOLE_HISTORY — cannot resolve history "
                  "path)\n");
        EXPECT_EQ(r.out, json ? "{\"status\":\"ok\",\"exit_code\":0,\"data\":{\"jobs\":[]}}\n"
                              : std::string(kBanner) + "(no background jobs)\n");
    }
}

// The console's host override reaches the command; the outer one is back afterwards.
TEST(ConsoleOverrides, ConsoleHostThenOuterHost) {
    constexpr std::uint16_t kByCode = 0x5006;
    FakeVantrel outer;
    FakeVantrel inner;
    for (FakeVantrel* f : {&outer, &inner}) {
        f->set_catalog_body(catalog_body({schema(3, 9, "global::SampleQuote", {field("i", 1)})}));
        f->on_request(kByCode, [](const FakeRequest& req) {
            HeaderSpec h;
            h.seq = req.frame.seq;
            Bytes payload = snappy_block(index_payload({batch(3, 9, 8, {})}));
            qel::protocol::WsFrame frame{4, req.frame.seq, 0, kByCode, query_reply_body(h, "", {}, payload)};
            return FakeScript{FakeAction::frame(frame)};
        });
    }
    CliSandbox box;
    box.write_session(session_with("http://127.0.0.1:1", "127.0.0.1:1"));
    box.set("QEL_WS_HOST_OVERRIDE", outer.host());
    const std::string q = "query by-code M/C --from 1 --to 2 --qualified-name global::SampleQuote\n";
    auto r = box.run({"console", "--batch"}, q + "set ws_host " + inner.host() + "\n" + q + "unset ws_host\n" + q);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outer.requests().size(), 2u);
    EXPECT_EQ(inner.requests().size(), 1u);
}

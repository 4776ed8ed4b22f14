#include "cli/console/line.hpp"

#include "cli/command.hpp"
#include "cli/console/builtins.hpp"
#include "cli/dispatch.hpp"
#include "cli/json_envelope.hpp"

#include <boost/asio/this_coro.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>

namespace qel::cli {

namespace {

std::vector<std::string> console_words() { return {CONSOLE_SUBCOMMANDS.begin(), CONSOLE_SUBCOMMANDS.end()}; }

// The grammars are built once per process and parsed again for every line: building one costs
// more than a whole line of most commands.
Grammar& cached(std::unique_ptr<Grammar> (*define)(bool), std::unique_ptr<Grammar> (&slots)[2], bool long_help) {
    auto& slot = slots[long_help ? 1 : 0];
    if (!slot) slot = define(long_help);
    return *slot;
}

Grammar& console_grammar(bool long_help) {
    static std::unique_ptr<Grammar> slots[2];
    return cached(&ConsoleDispatch::define_command, slots, long_help);
}

Grammar& bg_grammar(bool long_help) {
    static std::unique_ptr<Grammar> slots[2];
    return cached(&BgDispatch::define_command, slots, long_help);
}

std::string without_final_newline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The top-level declarations, narrowed to `words`: commands join the console by joining the top
// level's table.
std::unique_ptr<Grammar> narrowed(bool long_help, const std::vector<std::string>& words) {
    auto grammar = std::make_unique<Grammar>("qel-cli", "", long_help);
    CommandDef root = grammar->root();
    Command::define_subcommands(root);
    CLI::App* app = root.raw();
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
        if (std::find(words.begin(), words.end(), sub->get_name()) == words.end()) app->remove_subcommand(sub);
    }
    return grammar;
}

// A command word missing its subcommand (`query` alone) is a usage error in the console, where the
// top level shows that command's help as an error.
ParseOutcome missing_subcommand_as_error(ParseOutcome outcome) {
    if (outcome.kind == ParseOutcome::Kind::Help && outcome.to_stderr) {
        outcome.kind = ParseOutcome::Kind::Error;
        outcome.text = "error: a subcommand is required but one was not provided\n\nFor more information, try '--help'.\n";
    }
    return outcome;
}

ParseOutcome parse_console_words(const std::vector<std::string>& words, bool json) {
    std::vector<std::string> argv = build_console_argv(words, json);
    argv.erase(argv.begin());  // the program name
    Grammar& grammar = console_grammar(Grammar::wants_long_help(argv));
    return missing_subcommand_as_error(grammar.parse(std::move(argv)));
}

// A parse that would end in a usage error, before or while filling the command's record.
bool refused(const ParseOutcome& outcome) {
    if (outcome.kind == ParseOutcome::Kind::Error) return true;
    return outcome.kind == ParseOutcome::Kind::Parsed && !Command::from_parsed(*outcome.command);
}

boost::asio::awaitable<ExitStatus> run_console_command(ConsoleState& state, const std::vector<std::string>& words) {
    HostOverrideGuard guard(state);
    ParseOutcome outcome = parse_console_words(words, state.json);
    switch (outcome.kind) {
        case ParseOutcome::Kind::Help:
        case ParseOutcome::Kind::Version:
            write_stdout(outcome.text);
            co_return ExitStatus::Ok;
        case ParseOutcome::Kind::Error:
            print_console_error(state.json, ExitStatus::Usage, without_final_newline(outcome.text));
            co_return ExitStatus::Usage;
        case ParseOutcome::Kind::Parsed: break;
    }
    auto command = Command::from_parsed(*outcome.command);
    if (!command) {
        print_console_error(state.json, ExitStatus::Usage, "error: " + command.error().message);
        co_return ExitStatus::Usage;
    }
    co_return co_await dispatch_command(std::move(*command));
}

}  // namespace

std::unique_ptr<Grammar> ConsoleDispatch::define_command(bool long_help) { return narrowed(long_help, console_words()); }

std::unique_ptr<Grammar> BgDispatch::define_command(bool long_help) { return narrowed(long_help, {"subscribe"}); }

bool has_subcommand(Grammar& grammar, std::string_view word) {
    for (CLI::App* sub : grammar.root().raw()->get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == word) return true;
    }
    return false;
}

bool console_command_available(std::string_view word) {
    return std::find(CONSOLE_SUBCOMMANDS.begin(), CONSOLE_SUBCOMMANDS.end(), word) != CONSOLE_SUBCOMMANDS.end() &&
           has_subcommand(console_grammar(false), word);
}

bool console_line_fails_to_parse(std::string_view line) {
    auto tokens = tokenize_console_line(trim_console_text(line));
    if (!tokens) return true;
    if (tokens->empty()) return false;
    const std::string& first = tokens->front();
    if (first.starts_with('!')) return true;
    if (first == "bg") {
        const std::vector<std::string> args(tokens->begin() + 1, tokens->end());
        return args.empty() || args.front() != "subscribe" || refused(parse_bg_words(args, false));
    }
    if (std::find(CONSOLE_BUILTINS.begin(), CONSOLE_BUILTINS.end(), first) != CONSOLE_BUILTINS.end()) return false;
    if (!console_command_available(first)) return true;
    return refused(parse_console_words(*tokens, false));
}

ParseOutcome parse_bg_words(const std::vector<std::string>& words, bool json) {
    std::vector<std::string> argv = build_console_argv(words, json);
    argv.erase(argv.begin());
    Grammar& grammar = bg_grammar(Grammar::wants_long_help(argv));
    return missing_subcommand_as_error(grammar.parse(std::move(argv)));
}

boost::asio::awaitable<ConsoleLineResult> dispatch_console_line(ConsoleState& state, std::string line) {
    const std::string_view trimmed = trim_console_text(line);
    const ExitStatus previous = static_cast<ExitStatus>(state.last_exit_code);
    if (trimmed.empty()) co_return ConsoleLineResult{false, previous};
    auto tokens = tokenize_console_line(trimmed);
    if (!tokens) {
        print_console_error(state.json, ExitStatus::Usage, "parse: " + tokens.error().message());
        co_return ConsoleLineResult{false, ExitStatus::Usage};
    }
    std::vector<std::string> words = std::move(*tokens);
    // The line was not blank, so the tokenizer gave at least one word.
    const std::string first = words.front();
    if (!first.empty() && first.front() == '!') {
        print_console_error(state.json, ExitStatus::Refused,
                            "shell escape not supported (spawn bash from outside the console)");
        co_return ConsoleLineResult{false, ExitStatus::Refused};
    }
    if (first == "exit" || first == "quit") co_return ConsoleLineResult{true, previous};

    const std::vector<std::string> args(words.begin() + 1, words.end());
    ExitStatus status = ExitStatus::Ok;
    if (first == "help" || first == "?") {
        status = builtin_help(state, args);
    } else if (first == "clear") {
        status = builtin_clear(state, args);
    } else if (first == "set") {
        status = builtin_set(state, args);
    } else if (first == "unset") {
        status = builtin_unset(state, args);
    } else if (first == "show") {
        status = builtin_show(state, args);
    } else if (first == "bg") {
        auto ex = co_await boost::asio::this_coro::executor;
        status = builtin_bg(state, args, ex);
    } else if (first == "jobs") {
        status = builtin_jobs(state, args);
    } else if (first == "fg") {
        status = co_await builtin_fg(state, args);
    } else if (first == "kill") {
        status = builtin_kill(state, args);
    } else if (console_command_available(first)) {
        status = co_await run_console_command(state, words);
    } else {
        print_console_error(state.json, ExitStatus::Usage, "unknown command: " + first + " (type 'help' to list)");
        status = ExitStatus::Usage;
    }
    state.last_exit_code = static_cast<std::uint32_t>(status);
    co_return ConsoleLineResult{false, status};
}

}  // namespace qel::cli

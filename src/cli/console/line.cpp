/*
 * Turns one console line into an action. It trims and tokenizes the line, refuses shell escapes,
 * honours exit and quit, and sends built-in words to their handlers. Any other available command
 * word is parsed with a grammar built from the command table, filled, and run with a context that
 * carries the console's command environment. Grammars are cached per table and help length in
 * separate caches for console and bg parsing. console_line_fails_to_parse repeats the parse checks
 * without running anything. Every dispatched line stores its status in last_exit_code; blank
 * lines, tokenizer errors and shell escapes leave it unchanged.
 */
#include "cli/console/line.hpp"

#include "cli/console/jobs.hpp"
#include "cli/console/settings.hpp"
#include "cli/json_envelope.hpp"
#include "cli/secret_words.hpp"
#include "text/quoted_input.hpp"

#include <boost/asio/this_coro.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>

namespace qel::cli {

namespace {

// A grammar built once per table and help length, and parsed again for every line: building one
// costs more than a whole line of most commands.
struct GrammarCache {
    // A table is identified by its data pointer and size; a different span discards both cached
    // grammars.
    const CommandRow* table = nullptr;
    std::size_t size = 0;
    // Index 0 holds the short-help grammar and index 1 the long-help grammar.
    std::unique_ptr<Grammar> slots[2];

    Grammar& get(std::unique_ptr<Grammar> (*define)(std::span<const CommandRow>, bool),
                 std::span<const CommandRow> commands, bool long_help) {
        if (table != commands.data() || size != commands.size()) {
            slots[0].reset();
            slots[1].reset();
            table = commands.data();
            size = commands.size();
        }
        auto& slot = slots[long_help ? 1 : 0];
        // Built at most once per slot while the same table is used, then reused for every line.
        if (!slot) slot = define(commands, long_help);
        return *slot;
    }
};

Grammar& console_grammar(std::span<const CommandRow> commands, bool long_help) {
    // Each grammar kind has its own static cache, so alternating console and bg lines never evicts
    // the other's grammars.
    static GrammarCache cache;
    return cache.get(&define_console_grammar, commands, long_help);
}

Grammar& bg_grammar(std::span<const CommandRow> commands, bool long_help) {
    static GrammarCache cache;
    return cache.get(&define_bg_grammar, commands, long_help);
}

std::string without_final_newline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The rows that `keep` selects, declared as at the top level.
std::unique_ptr<Grammar> narrowed(std::span<const CommandRow> commands, bool long_help,
                                  bool (*keep)(const CommandRow&)) {
    // Each kept row is defined through a one-element span, so rows are declared in table order
    // under the root.
    auto grammar = std::make_unique<Grammar>("qel-cli", "", long_help);
    CommandDef root = grammar->root();
    for (const CommandRow& row : commands) {
        if (keep(row)) define_subcommands(root, std::span<const CommandRow>(&row, 1));
    }
    return grammar;
}

// A command word missing its subcommand (`query` alone) is a usage error in the console, where the
// top level shows that command's help as an error.
ParseOutcome missing_subcommand_as_error(ParseOutcome outcome) {
    // A help outcome bound for stderr is what a bare command word produces. Here it is replaced
    // with a fixed error text so it counts as a usage error.
    if (outcome.kind == ParseOutcome::Kind::Help && outcome.to_stderr) {
        outcome.kind = ParseOutcome::Kind::Error;
        outcome.text = "error: a subcommand is required but one was not provided\n\nFor more information, try '--help'.\n";
    }
    return outcome;
}

ParseOutcome parse_console_words(std::span<const CommandRow> commands, const std::vector<std::string>& words,
                                 bool json) {
    std::vector<std::string> argv = build_console_argv(words, json);
    // build_console_argv puts the program name first, and the grammar is given only the words
    // after it.
    argv.erase(argv.begin());  // the program name
    // wants_long_help reads the argv to pick the cached long-help or short-help grammar.
    Grammar& grammar = console_grammar(commands, Grammar::wants_long_help(argv));
    return missing_subcommand_as_error(grammar.parse(std::move(argv)));
}

// A parse that would end in a usage error, before or while filling the command's record.
bool refused(std::span<const CommandRow> commands, const ParseOutcome& outcome) {
    // Also refuses a line that parses but whose command record cannot be filled.
    if (outcome.kind == ParseOutcome::Kind::Error) return true;
    return outcome.kind == ParseOutcome::Kind::Parsed && !fill_command(*outcome.command, commands);
}

boost::asio::awaitable<ExitStatus> run_console_command(ConsoleState& state, const std::vector<std::string>& words) {
    const std::span<const CommandRow> commands = state.ctx.commands;
    ParseOutcome outcome = parse_console_words(commands, words, state.json);
    switch (outcome.kind) {
        case ParseOutcome::Kind::Help:
        case ParseOutcome::Kind::Version:
            state.ctx.out.write(outcome.text);
            co_return ExitStatus::Ok;
        case ParseOutcome::Kind::Error:
            print_console_error(state, ExitStatus::Usage, without_final_newline(outcome.text));
            co_return ExitStatus::Usage;
        case ParseOutcome::Kind::Parsed: break;
    }
    // Filling can still fail after a clean parse. The error text is rendered by shown_fill_error
    // with the values secret_values picks from the line's words.
    auto filled = fill_command(*outcome.command, commands);
    if (!filled) {
        print_console_error(state, ExitStatus::Usage, "error: " + shown_fill_error(filled.error(), secret_values(words)));
        co_return ExitStatus::Usage;
    }
    // command_environment builds a fresh environment for each foreground command. ctx refers to it
    // and stays in this frame until the command's awaitable completes.
    const Environment env = command_environment(state);
    CommandContext ctx{state.ctx.out, state.ctx.err, env, Reporter(state.ctx.out, state.ctx.err, filled->label, filled->json),
                       commands};
    co_return co_await filled->command(ctx);
}

}  // namespace

std::unique_ptr<Grammar> define_console_grammar(std::span<const CommandRow> commands, bool long_help) {
    return narrowed(commands, long_help, [](const CommandRow& row) { return row.console != ConsoleUse::No; });
}

std::unique_ptr<Grammar> define_bg_grammar(std::span<const CommandRow> commands, bool long_help) {
    return narrowed(commands, long_help, [](const CommandRow& row) { return row.bind_job != nullptr; });
}

bool has_subcommand(Grammar& grammar, std::string_view word) {
    // Compares the grammar's root subcommand names one by one, with no filter.
    for (CLI::App* sub : grammar.root().raw()->get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == word) return true;
    }
    return false;
}

bool console_command_available(std::span<const CommandRow> commands, std::string_view word) {
    const CommandRow* row = find_command(commands, word);
    return row != nullptr && row->console != ConsoleUse::No;
}

std::vector<std::string> console_command_words(std::span<const CommandRow> commands) {
    std::vector<std::string> words;
    for (const CommandRow& row : commands) {
        if (row.console != ConsoleUse::No) words.emplace_back(row.word);
    }
    // Sorted so the listing does not depend on table order.
    std::sort(words.begin(), words.end());
    return words;
}

// Returns true only when dispatching would report an error. That covers a tokenizer failure, a
// shell escape, an unusable bg line, an unknown command word or a parse refusal. Blank lines and
// built-in words return false without checking their arguments. Parsing uses text mode.
bool console_line_fails_to_parse(std::span<const CommandRow> commands, std::string_view line) {
    auto tokens = tokenize_console_line(trim_console_text(line));
    if (!tokens) return true;
    if (tokens->empty()) return false;
    const std::string& first = tokens->front();
    if (first.starts_with('!')) return true;
    if (first == "bg") {
        const std::vector<std::string> args(tokens->begin() + 1, tokens->end());
        if (args.empty()) return true;
        const CommandRow* row = find_command(commands, args.front());
        return row == nullptr || row->bind_job == nullptr || refused(commands, parse_bg_words(commands, args, false));
    }
    if (std::find(CONSOLE_BUILTINS.begin(), CONSOLE_BUILTINS.end(), first) != CONSOLE_BUILTINS.end()) return false;
    if (!console_command_available(commands, first)) return true;
    return refused(commands, parse_console_words(commands, *tokens, false));
}

ParseOutcome parse_bg_words(std::span<const CommandRow> commands, const std::vector<std::string>& words, bool json) {
    std::vector<std::string> argv = build_console_argv(words, json);
    argv.erase(argv.begin());
    Grammar& grammar = bg_grammar(commands, Grammar::wants_long_help(argv));
    return missing_subcommand_as_error(grammar.parse(std::move(argv)));
}

boost::asio::awaitable<ConsoleLineResult> dispatch_console_line(ConsoleState& state, std::string line) {
    const std::string_view trimmed = trim_console_text(line);
    // Blank lines, exit and quit return this value, so they leave the last status as it was.
    const ExitStatus previous = static_cast<ExitStatus>(state.last_exit_code);
    if (trimmed.empty()) co_return ConsoleLineResult{false, previous};
    auto tokens = tokenize_console_line(trimmed);
    // Tokenizer errors and shell escapes return before last_exit_code is updated below.
    if (!tokens) {
        print_console_error(state, ExitStatus::Usage, "parse: " + tokens.error().message());
        co_return ConsoleLineResult{false, ExitStatus::Usage};
    }
    std::vector<std::string> words = std::move(*tokens);
    // The line was not blank, so the tokenizer gave at least one word.
    const std::string first = words.front();
    if (!first.empty() && first.front() == '!') {
        print_console_error(state, ExitStatus::Refused, "shell escape not supported (spawn bash from outside the console)");
        co_return ConsoleLineResult{false, ExitStatus::Refused};
    }
    // true asks the caller to leave the console.
    if (first == "exit" || first == "quit") co_return ConsoleLineResult{true, previous};

    const std::vector<std::string> args(words.begin() + 1, words.end());
    ExitStatus status = ExitStatus::Ok;
    // "?" is an alias for help.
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
        // bg spawns on this coroutine's executor, so jobs run alongside later lines on the same
        // executor.
        auto ex = co_await boost::asio::this_coro::executor;
        status = builtin_bg(state, args, ex);
    } else if (first == "jobs") {
        status = builtin_jobs(state, args);
    } else if (first == "fg") {
        status = co_await builtin_fg(state, args);
    } else if (first == "kill") {
        status = builtin_kill(state, args);
    } else if (console_command_available(state.ctx.commands, first)) {
        status = co_await run_console_command(state, words);
    } else {
        print_console_error(state, ExitStatus::Usage,
                            "unknown command: " + text::cut_quoted_input(first) + " (type 'help' to list)");
        status = ExitStatus::Usage;
    }
    // Stored after every dispatched word, including failures, so show and the next blank line
    // report it.
    state.last_exit_code = static_cast<std::uint32_t>(status);
    co_return ConsoleLineResult{false, status};
}

}  // namespace qel::cli

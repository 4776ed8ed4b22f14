#pragma once
// One console line: built-in words, the commands of the table the console is handed, and the
// refusals (unterminated quotes, shell escapes, unknown words).

#include "cli/cmdline.hpp"
#include "cli/command_table.hpp"
#include "cli/console/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

boost::asio::awaitable<ConsoleLineResult> dispatch_console_line(ConsoleState& state, std::string line);

// The console's grammar: the rows the console runs, declared as the top level declares them.
std::unique_ptr<Grammar> define_console_grammar(std::span<const CommandRow> commands, bool long_help);
// The grammar of `bg`: the rows a background job may run.
std::unique_ptr<Grammar> define_bg_grammar(std::span<const CommandRow> commands, bool long_help);

// Parses the words after `bg` (with "--json" appended in JSON mode) with the `bg` grammar.
ParseOutcome parse_bg_words(std::span<const CommandRow> commands, const std::vector<std::string>& words, bool json);

// Whether the line would be refused before anything runs: quoting that does not close, a shell
// escape, a word that names no command, or words the command's grammar refuses. Nothing is printed.
bool console_line_fails_to_parse(std::span<const CommandRow> commands, std::string_view line);

// Whether the console runs the command of a word.
bool console_command_available(std::span<const CommandRow> commands, std::string_view word);
// The words of the commands the console runs, in name order (what `help` lists).
std::vector<std::string> console_command_words(std::span<const CommandRow> commands);
// Whether a grammar holds the command word.
bool has_subcommand(Grammar& grammar, std::string_view word);

}  // namespace qel::cli

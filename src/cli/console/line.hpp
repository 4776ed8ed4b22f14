#pragma once
// One console line: built-in words, the console's commands through the top-level command table, and
// the refusals (unterminated quotes, shell escapes, unknown words).

#include "cli/cmdline.hpp"
#include "cli/console/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

boost::asio::awaitable<ConsoleLineResult> dispatch_console_line(ConsoleState& state, std::string line);

// The console's command grammar: the top-level declarations of the console's command words.
struct ConsoleDispatch {
    static std::unique_ptr<Grammar> define_command(bool long_help);
};

// The grammar of `bg`: `subscribe` alone, with the top-level declaration.
struct BgDispatch {
    static std::unique_ptr<Grammar> define_command(bool long_help);
};

// Parses the words after `bg` (with "--json" appended in JSON mode) with `BgDispatch`.
ParseOutcome parse_bg_words(const std::vector<std::string>& words, bool json);

// Whether the line would be refused before anything runs: quoting that does not close, a shell
// escape, a word that names no command, or words the command's grammar refuses. Nothing is printed.
bool console_line_fails_to_parse(std::string_view line);

// Whether the command of a console word is part of this build (the words `help` lists).
bool console_command_available(std::string_view word);
// Whether a grammar holds the command word.
bool has_subcommand(Grammar& grammar, std::string_view word);

}  // namespace qel::cli

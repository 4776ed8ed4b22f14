#pragma once
// The declaration layer over the command-line parser. Each argument record declares its options once
// (`define_options(CommandDef&)`) and reads them back (`from_parsed(const ParsedCommand&)`); the top
// level and the console build their grammars from the same declarations.
//
// Integers are declared as text and converted in base 10 only, range-checked for their width: the
// parser's own conversion would accept "0x10" or "010" and wrap "-1" into an unsigned value.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace qel::cli {

// The help text of the `--json` flag that most commands share.
inline constexpr const char* kJsonHelp = "Emit `--json` envelope on stdout instead of human-readable text";

enum class IntKind { U8, U16, U32, U64, I32, I64 };

// One declared option, for chaining its settings.
class OptionDef {
public:
    explicit OptionDef(CLI::Option* opt) : opt_(opt) {}
    OptionDef& env(const std::string& variable);   // fallback when absent from the command line
    OptionDef& default_value(const std::string& value);
    OptionDef& required();
    OptionDef& choices(const std::vector<std::string>& values);  // case-sensitive
    OptionDef& value_name(const std::string& name);
    OptionDef& conflicts_with(const OptionDef& other);
    OptionDef& requires_option(const OptionDef& other);
    // An integer option that also accepts one leading '+', dropped from the value before it is checked.
    OptionDef& leading_plus();
    // A validator of our own: returns the error text, empty when the value is accepted.
    OptionDef& check(std::function<std::string(const std::string&)> validator);
    CLI::Option* raw() const { return opt_; }

private:
    CLI::Option* opt_;
};

// A command (or subcommand) being declared.
class CommandDef {
public:
    CommandDef(CLI::App* app, bool long_help) : app_(app), long_help_(long_help) {}

    // Help texts come in two lengths: `-h` shows the short one, `--help` the long one when given.
    std::string help_text(std::string_view short_help, std::string_view long_help) const;

    // Field names use '_'; the long option is the field name with '-' (`user_id` -> `--user-id`).
    // `short_name` is a single letter or empty.
    OptionDef flag(std::string_view field, std::string_view help, std::string_view long_help = {},
                   std::string_view short_name = {});
    // A flag with a second long name, shown in help beside the first (`--once,--no-follow`).
    OptionDef flag_with_alias(std::string_view field, std::string_view alias, std::string_view help,
                              std::string_view long_help = {});
    OptionDef text(std::string_view field, std::string_view help, std::string_view long_help = {},
                   std::string_view short_name = {});
    OptionDef integer(std::string_view field, IntKind kind, std::string_view help,
                      std::string_view long_help = {}, std::string_view short_name = {});
    // Repeatable: one value per occurrence.
    OptionDef repeated(std::string_view field, std::string_view help, std::string_view long_help = {},
                       std::string_view short_name = {});
    OptionDef positional(std::string_view field, std::string_view help, std::string_view long_help = {});
    OptionDef positional_integer(std::string_view field, IntKind kind, std::string_view help);

    CommandDef subcommand(std::string_view word, std::string_view description,
                          std::string_view long_description = {});

    bool long_help() const { return long_help_; }
    CLI::App* raw() const { return app_; }

private:
    CLI::App* app_;
    bool long_help_;
};

// The error of filling a record after a successful parse; rendered like a parse error.
struct FillError {
    std::string message;
};

// The message as it is shown: like the parser's own refusals, with the secret values of the
// words (secret_values) hidden and what it quotes cut to a readable length.
std::string shown_fill_error(const FillError& error, std::vector<std::string> secrets);

// A read-only view of one parsed (sub)command.
class ParsedCommand {
public:
    explicit ParsedCommand(const CLI::App* app) : app_(app) {}

    bool flag(std::string_view field) const;
    std::optional<std::string> text(std::string_view field) const;   // given, env, or default
    std::expected<std::string, FillError> required_text(std::string_view field) const;
    std::vector<std::string> repeated(std::string_view field) const;
    std::optional<std::uint64_t> u64(std::string_view field) const;
    std::optional<std::int64_t> i64(std::string_view field) const;
    std::expected<std::uint64_t, FillError> required_u64(std::string_view field) const;
    std::expected<std::int64_t, FillError> required_i64(std::string_view field) const;

    // The chosen subcommand word and its view, if any.
    std::optional<std::pair<std::string, ParsedCommand>> subcommand() const;
    // The same for a command that must be given one: none is an error.
    std::expected<std::pair<std::string, ParsedCommand>, FillError> required_subcommand() const;
    std::string name() const;

private:
    const CLI::App* app_;
};

// The error of a subcommand word that the command does not know.
FillError unknown_subcommand(std::string_view word);

// Base-10 only, whole string, within the width of the kind. Used by the validators and by tests.
std::expected<std::int64_t, std::string> parse_signed(std::string_view text, IntKind kind);
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, IntKind kind);

struct ParseOutcome {
    enum class Kind { Parsed, Help, Version, Error };
    Kind kind = Kind::Error;
    std::string text;       // help, version line or error message, newline-terminated
    bool to_stderr = false; // help shown as an error goes to standard error
    std::optional<ParsedCommand> command;  // the root, when parsed
};

// Owns one parser tree. The program name shown in usage lines is fixed by the grammar, never argv[0].
class Grammar {
public:
    // `long_help` selects the long help texts; build the grammar after scanning the words with
    // `wants_long_help`.
    Grammar(std::string name, std::string description, bool long_help);
    ~Grammar();
    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    CommandDef root();
    // Adds `-V/--version` to the root.
    void set_version(std::string version_line);

    // Parses the words after the program name. `help WORD…` becomes `WORD… --help`; a command that
    // has subcommands but was given none shows its help as an error; an empty line shows the
    // root's help as an error.
    ParseOutcome parse(std::vector<std::string> words);

    static bool wants_long_help(const std::vector<std::string>& words);

private:
    std::unique_ptr<CLI::App> app_;
    std::string version_line_;
    bool long_help_;
};

}  // namespace qel::cli

/*
 * Wraps CLI11 in a small grammar layer. CommandDef declares flags, text, integer, repeated and
 * positional options and subcommands by field name, with underscores turned into dashes and value
 * names upper-cased. OptionDef adds constraints to one declared option. Grammar::parse rewrites
 * the raw words, runs CLI11 and turns its result or exceptions into a ParseOutcome of help,
 * version, error or parsed, and ParsedCommand then reads values back by field name. Integers stay
 * strings in the parse results; validators built on parse_unsigned and parse_signed check them,
 * and the readers parse them again.
 */
#include "cli/cmdline.hpp"

#include "cli/secret_words.hpp"
#include "text/quoted_input.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace qel::cli {

namespace {

// Field "trade_day" becomes option name "trade-day".
std::string dashed(std::string_view field) {
    std::string out(field);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// ASCII-only upper-casing for value names in help, so "trade_day" shows as TRADE_DAY; other bytes
// are left untouched.
std::string upper(std::string_view field) {
    std::string out(field);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Builds a CLI11 name spec: field "trade_day" with short name "t" gives "-t,--trade-day", and with
// no short name just "--trade-day".
std::string option_spec(std::string_view field, std::string_view short_name) {
    std::string spec;
    if (!short_name.empty()) {
        spec += "-";
        spec += short_name;
        spec += ",";
    }
    spec += "--" + dashed(field);
    return spec;
}

// Name under which integer validators are registered, so leading_plus can find the one on an
// option with get_validator.
constexpr const char* kIntegerValidator = "integer";

// Returns an empty string when the value fits the kind and the parser's message otherwise,
// matching CLI11's rule that an empty validator result means success.
std::string check_integer(IntKind kind, const std::string& value) {
    if (kind == IntKind::I32 || kind == IntKind::I64) {
        auto r = parse_signed(value, kind);
        return r ? std::string() : r.error();
    }
    auto r = parse_unsigned(value, kind);
    return r ? std::string() : r.error();
}

// The empty description adds no text to help; the name is what get_validator looks up.
CLI::Validator integer_validator(IntKind kind) {
    return CLI::Validator([kind](std::string& value) { return check_integer(kind, value); }, "",
                          kIntegerValidator);
}

// The upper bound is unsigned and the lower bound signed, so one pair serves both parsers;
// unsigned kinds get a lower bound of 0, which parse_unsigned never reads.
std::pair<std::uint64_t, std::int64_t> bounds(IntKind kind) {
    switch (kind) {
        case IntKind::U8: return {std::numeric_limits<std::uint8_t>::max(), 0};
        case IntKind::U16: return {std::numeric_limits<std::uint16_t>::max(), 0};
        case IntKind::U32: return {std::numeric_limits<std::uint32_t>::max(), 0};
        case IntKind::U64: return {std::numeric_limits<std::uint64_t>::max(), 0};
        case IntKind::I32:
            return {static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                    std::numeric_limits<std::int32_t>::min()};
        case IntKind::I64:
            return {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                    std::numeric_limits<std::int64_t>::min()};
    }
    // Only an IntKind outside the listed values gets here; bounds of 0 and 0 make every nonzero
    // number out of range.
    return {0, 0};
}

// Options are registered under "--" plus the dashed name and positionals under the bare field, so
// the dashed lookup is tried first.
const CLI::Option* find_option(const CLI::App* app, std::string_view field) {
    if (auto* opt = app->get_option_no_throw("--" + dashed(field))) return opt;
    return app->get_option_no_throw(std::string(field));
}

bool has_declared_subcommands(const CLI::App* app) {
    // The filter overload of get_subcommands lists every declared subcommand, while the plain call
    // lists only those selected by the parse; the const_cast is there because the filter overload
    // is non-const.
    return !const_cast<CLI::App*>(app)->get_subcommands([](CLI::App*) { return true; }).empty();
}

// Follows the first selected subcommand at each level down to the command the words ended in; with
// nothing selected it returns the app it was given.
const CLI::App* deepest_selected(const CLI::App* app) {
    for (;;) {
        auto chosen = app->get_subcommands();
        if (chosen.empty()) return app;
        app = chosen.front();
    }
}

std::string path_name(const CLI::App* app) {
    std::string name = app->get_name();
    // Prepends each parent's name, so the result reads from the root down to this command with
    // single spaces between the names.
    for (auto* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
    return name;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, IntKind kind) {
    // Only ASCII decimal digits pass, so signs, spaces and other notations are refused before
    // from_chars runs; leading_plus strips a plus sign before this point.
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // The range check comes before the digit check. With U8, "300" parses but exceeds 255, and a
    // digit string beyond 64 bits sets result_out_of_range; both get the too-large message.
    if (ec == std::errc::result_out_of_range || v > bounds(kind).first) {
        return std::unexpected(std::string("number too large to fit in target type"));
    }
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    return v;
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text, IntKind kind) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    // One leading minus is allowed. "-" alone, "--5" and "+5" all fail as invalid digits.
    std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    auto [hi, lo] = bounds(kind);
    // With I32, "-2147483649" parses into int64 but is below lo and gets the too-small message
    // because it starts with '-'; "2147483648" is above hi and is too large. The v > 0 guard keeps
    // negatives away from the unsigned cast, and the sign alone picks the message when the value
    // overflows int64.
    if (ec == std::errc::result_out_of_range || v < lo || (v > 0 && static_cast<std::uint64_t>(v) > hi)) {
        return std::unexpected(text.front() == '-' ? std::string("number too small to fit in target type")
                                                   : std::string("number too large to fit in target type"));
    }
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    return v;
}

// ---- OptionDef ----

OptionDef& OptionDef::env(const std::string& variable) {
    // Each OptionDef setter applies to the wrapped CLI11 option and returns *this, so declarations
    // chain.
    opt_->envname(variable);
    return *this;
}
OptionDef& OptionDef::default_value(const std::string& value) {
    opt_->default_str(value);
    return *this;
}
OptionDef& OptionDef::required() {
    opt_->required();
    return *this;
}
OptionDef& OptionDef::choices(const std::vector<std::string>& values) {
    // Values outside the list are refused by CLI11's IsMember check at parse time.
    opt_->check(CLI::IsMember(values));
    return *this;
}
OptionDef& OptionDef::value_name(const std::string& name) {
    opt_->type_name(name);
    return *this;
}
OptionDef& OptionDef::conflicts_with(const OptionDef& other) {
    // Giving both options makes CLI11 refuse the parse.
    opt_->excludes(other.opt_);
    return *this;
}
OptionDef& OptionDef::requires_option(const OptionDef& other) {
    // Giving this option without the other makes CLI11 refuse the parse.
    opt_->needs(other.opt_);
    return *this;
}

OptionDef& OptionDef::leading_plus() {
    CLI::Validator* integer = opt_->get_validator(kIntegerValidator);
    // Only integer options are affected; on an option without the named validator this does
    // nothing.
    if (integer == nullptr) return *this;
    // Checks run on a copy of the value; this one rewrites it, so the record reads it unsigned.
    integer->operation([plain = CLI::Validator(*integer)](std::string& value) {
        if (!value.empty() && value.front() == '+') value.erase(0, 1);
        return plain(value);
    });
    // Marking the validator as modifying makes CLI11 store the trimmed text in the results, so the
    // readers see "42" and not "+42".
    integer->non_modifying(false);
    return *this;
}

OptionDef& OptionDef::check(std::function<std::string(const std::string&)> validator) {
    // Adapts a plain string check to CLI11: an empty result accepts the value, and any other text
    // becomes the error message.
    opt_->check(CLI::Validator([validator = std::move(validator)](std::string& value) { return validator(value); },
                               "", ""));
    return *this;
}

// ---- CommandDef ----

std::string CommandDef::help_text(std::string_view short_help, std::string_view long_help) const {
    // The long text is used only when the grammar was built for long help and a long text was
    // given; otherwise the short help is shown.
    return std::string(long_help_ && !long_help.empty() ? long_help : short_help);
}

OptionDef CommandDef::flag(std::string_view field, std::string_view help, std::string_view long_help,
                           std::string_view short_name) {
    const std::string description = help_text(help, long_help);
    return OptionDef(app_->add_flag(option_spec(field, short_name), description));
}

OptionDef CommandDef::flag_with_alias(std::string_view field, std::string_view alias, std::string_view help,
                                      std::string_view long_help) {
    const std::string description = help_text(help, long_help);
    // Both --field and --alias set the same flag, and no short name is offered here.
    return OptionDef(app_->add_flag(option_spec(field, {}) + ",--" + dashed(alias), description));
}

OptionDef CommandDef::text(std::string_view field, std::string_view help, std::string_view long_help,
                           std::string_view short_name) {
    // An empty callback leaves CLI11 to store the raw words; readers parse them later.
    auto* opt = app_->add_option(option_spec(field, short_name), CLI::callback_t{}, help_text(help, long_help));
    // type_size and expected of 1 take exactly one word for each occurrence.
    opt->type_size(1)->expected(1)->type_name(upper(field));
    return OptionDef(opt);
}

OptionDef CommandDef::integer(std::string_view field, IntKind kind, std::string_view help,
                              std::string_view long_help, std::string_view short_name) {
    auto def = text(field, help, long_help, short_name);
    // The value stays a string; the validator only checks that it fits kind, so a bad number is
    // refused at parse time, not when it is read.
    def.raw()->check(integer_validator(kind));
    return def;
}

OptionDef CommandDef::repeated(std::string_view field, std::string_view help, std::string_view long_help,
                               std::string_view short_name) {
    auto* opt = app_->add_option(option_spec(field, short_name), CLI::callback_t{}, help_text(help, long_help));
    // TakeAll keeps every occurrence in order, and with no extra args each --x takes exactly one
    // word: `--x a --x b` yields a and b, while in `--x a b` the b is not taken by --x.
    opt->type_size(1)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name(upper(field));
    return OptionDef(opt);
}

OptionDef CommandDef::positional(std::string_view field, std::string_view help, std::string_view long_help) {
    // A name without leading dashes is a positional in CLI11.
    auto* opt = app_->add_option(std::string(field), CLI::callback_t{}, help_text(help, long_help));
    opt->type_size(1)->expected(1)->type_name(upper(field));
    return OptionDef(opt);
}

OptionDef CommandDef::positional_integer(std::string_view field, IntKind kind, std::string_view help) {
    auto def = positional(field, help);
    def.raw()->check(integer_validator(kind));
    return def;
}

CommandDef CommandDef::subcommand(std::string_view word, std::string_view description,
                                  std::string_view long_description) {
    // Fallthrough lets words the subcommand does not know be matched by its parents, so global
    // options work after a subcommand word.
    auto* sub = app_->add_subcommand(std::string(word), help_text(description, long_description));
    sub->fallthrough(true);
    // The long-help setting carries down to every nested command.
    return CommandDef(sub, long_help_);
}

// ---- ParsedCommand ----

bool ParsedCommand::flag(std::string_view field) const {
    const auto* opt = find_option(app_, field);
    // count() is how many times the flag appeared; a field that was never declared reads as not
    // set.
    return opt != nullptr && opt->count() > 0;
}

std::optional<std::string> ParsedCommand::text(std::string_view field) const {
    const auto* opt = find_option(app_, field);
    if (opt == nullptr) return std::nullopt;
    // The first given value wins; without one, a non-empty default set by default_value is
    // returned, so an empty default reads as absent.
    if (!opt->results().empty()) return opt->results().front();
    if (!opt->get_default_str().empty()) return opt->get_default_str();
    return std::nullopt;
}

std::expected<std::string, FillError> ParsedCommand::required_text(std::string_view field) const {
    if (auto v = text(field)) return *v;
    // The message names the field as written, with underscores, not the dashed option.
    return std::unexpected(FillError{"the following required argument was not provided: " + std::string(field)});
}

std::vector<std::string> ParsedCommand::repeated(std::string_view field) const {
    const auto* opt = find_option(app_, field);
    if (opt == nullptr) return {};
    // Returns every given value in order; unlike text, defaults are not consulted.
    return opt->results();
}

std::optional<std::uint64_t> ParsedCommand::u64(std::string_view field) const {
    auto t = text(field);
    if (!t) return std::nullopt;
    auto v = parse_unsigned(*t, IntKind::U64);
    // A value that fails to parse reads as absent, like a missing one, so required_u64 reports
    // both as not provided.
    if (!v) return std::nullopt;
    return *v;
}

std::optional<std::int64_t> ParsedCommand::i64(std::string_view field) const {
    auto t = text(field);
    if (!t) return std::nullopt;
    auto v = parse_signed(*t, IntKind::I64);
    // As with u64, a value that fails to parse reads as absent, and required_i64 reports it as not
    // provided.
    if (!v) return std::nullopt;
    return *v;
}

std::expected<std::uint64_t, FillError> ParsedCommand::required_u64(std::string_view field) const {
    if (auto v = u64(field)) return *v;
    return std::unexpected(FillError{"the following required argument was not provided: " + std::string(field)});
}

std::expected<std::int64_t, FillError> ParsedCommand::required_i64(std::string_view field) const {
    if (auto v = i64(field)) return *v;
    return std::unexpected(FillError{"the following required argument was not provided: " + std::string(field)});
}

std::optional<std::pair<std::string, ParsedCommand>> ParsedCommand::subcommand() const {
    auto chosen = app_->get_subcommands();
    if (chosen.empty()) return std::nullopt;
    // Only the first selected subcommand is returned, paired with a ParsedCommand over it that
    // reads its own options.
    return std::make_pair(chosen.front()->get_name(), ParsedCommand(chosen.front()));
}

std::expected<std::pair<std::string, ParsedCommand>, FillError> ParsedCommand::required_subcommand() const {
    if (auto sub = subcommand()) return std::move(*sub);
    return std::unexpected(FillError{"a subcommand is required but one was not provided"});
}

FillError unknown_subcommand(std::string_view word) {
    return FillError{"the subcommand '" + std::string(word) + "' wasn't recognized"};
}

std::string ParsedCommand::name() const { return app_->get_name(); }

// ---- Grammar ----

Grammar::Grammar(std::string name, std::string description, bool long_help)
    : app_(std::make_unique<CLI::App>(std::move(description), std::move(name))), long_help_(long_help) {
    // Only -h and --help are bound; wants_long_help looks for --help alone.
    app_->set_help_flag("-h,--help", "Print help");
    app_->get_formatter()->column_width(34);
}

Grammar::~Grammar() = default;

CommandDef Grammar::root() { return CommandDef(app_.get(), long_help_); }

void Grammar::set_version(std::string version_line) {
    version_line_ = std::move(version_line);
    const std::string description = "Print version";
    // The flag is declared only when a version line is set, and parse answers it only while
    // version_line_ is non-empty.
    app_->add_flag("-V,--version", description);
}

bool Grammar::wants_long_help(const std::vector<std::string>& words) {
    // Scans the raw words anywhere in the list before parsing, for --help or the bare word help.
    return std::find(words.begin(), words.end(), "--help") != words.end() ||
           std::find(words.begin(), words.end(), "help") != words.end();
}

namespace {

const CLI::App* subcommand_named(const CLI::App* app, const std::string& word) {
    try {
        // get_subcommand throws for an unknown name; this turns that into nullptr.
        return const_cast<CLI::App*>(app)->get_subcommand(word);
    } catch (const CLI::Error&) {
        return nullptr;
    }
}

// `help a b` -> `a b --help`, wherever the word help stands in place of a subcommand.
std::vector<std::string> rewrite_help_word(const CLI::App* root, std::vector<std::string> words) {
    const CLI::App* current = root;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Words starting with '-' are skipped, so options do not end the walk.
        if (!w.empty() && w.front() == '-') continue;
        // Once the current command declares no subcommands, "help" is an ordinary value and the
        // words come back unchanged.
        if (!has_declared_subcommands(current)) return words;
        if (w == "help") {
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
            // `help universe seeds` becomes `universe seeds --help`; only the first help word is
            // moved.
            words.push_back("--help");
            return words;
        }
        // An unrecognized word leaves current where it is, so a later help is still judged against
        // the same command.
        if (const CLI::App* sub = subcommand_named(current, w)) current = sub;
    }
    return words;
}

// Whether `--name` is an option of the command or of a command above it (global options fall
// through) that takes a value.
bool takes_value(const CLI::App* app, const std::string& name) {
    for (; app != nullptr; app = app->get_parent()) {
        // The nearest declaration decides; a flag expects at most 0 items and so takes no value.
        if (const auto* opt = app->get_option_no_throw(name)) return opt->get_items_expected_max() > 0;
    }
    return false;
}

// `--name=` is an empty value, as `--name ''` is: the parser would take the next word as the
// value instead (`--struct= --json` would set the struct to "--json").
std::vector<std::string> split_empty_values(const CLI::App* root, std::vector<std::string> words) {
    const CLI::App* current = root;
    std::vector<std::string> out;
    out.reserve(words.size() + 1);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string& w = words[i];
        if (w == "--") {
            // Everything from -- onward is copied as it stands and no longer rewritten.
            out.insert(out.end(), std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(i)),
                       std::make_move_iterator(words.end()));
            break;
        }
        // Only words with the single '=' at the end and at least one name character qualify:
        // "--x=" has size 4, and "--=" is left alone.
        if (w.size() > 3 && w.starts_with("--") && w.find('=') == w.size() - 1) {
            std::string name = w.substr(0, w.size() - 1);
            // Flags and unknown names stay as written, for CLI11 to judge.
            if (takes_value(current, name)) {
                out.push_back(std::move(name));
                // The name goes out followed by an empty word, so `--struct=` becomes `--struct`
                // and "".
                out.emplace_back();
                continue;
            }
        } else if (!w.empty() && w.front() != '-') {
            // A word naming a subcommand moves the lookup scope, so later options resolve against
            // that command and its parents.
            if (const CLI::App* sub = subcommand_named(current, w)) current = sub;
        }
        out.push_back(std::move(w));
    }
    return out;
}

std::string usage_of(const CLI::App* app) {
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
    // Falls back to a bare Usage line when the formatter is not CLI11's Formatter type.
    std::string usage = formatter ? formatter->make_usage(app, path_name(app)) : "Usage: " + path_name(app) + "\n";
    // The formatter's usage starts with a line break and "Usage: ".
    while (!usage.empty() && usage.front() == '\n') usage.erase(usage.begin());
    return usage;
}

std::string error_text(const CLI::App* app, const std::string& message) {
    // The layout is the error line, a blank line, the usage, a blank line and the pointer to
    // --help; the usage gets a trailing newline if it lacks one.
    std::string out = "error: " + message + "\n\n" + usage_of(app);
    if (out.back() != '\n') out += '\n';
    out += "\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace

std::string shown_fill_error(const FillError& error, std::vector<std::string> secrets) {
    // Applies the same redaction and cutting to FillError messages that parse applies to CLI11's
    // refusals.
    return text::cut_quoted_message(redact_secret_values(error.message, std::move(secrets)));
}

ParseOutcome Grammar::parse(std::vector<std::string> words) {
    ParseOutcome out;
    // No words at all print the root help to stderr as a Help outcome, not as an error.
    if (words.empty()) {
        out.kind = ParseOutcome::Kind::Help;
        out.text = app_->help();
        out.to_stderr = true;
        return out;
    }
    words = rewrite_help_word(app_.get(), std::move(words));
    // Both rewrites run before the secret scan, so secrets are collected from the same words CLI11
    // receives.
    words = split_empty_values(app_.get(), std::move(words));
    // The parser's refusals quote the words: secrets in them are hidden, long ones cut.
    std::vector<std::string> secrets = secret_values(words);
    // CLI11's vector overload of parse consumes arguments from the back, so the words are handed
    // over reversed to keep their order.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        // Parsing fills app_ and its subcommands; the readers and the checks below read the parse
        // state from there.
        app_->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help requested by flag is returned without setting to_stderr, unlike the empty-words and
        // bare-command cases.
        out.kind = ParseOutcome::Kind::Help;
        out.text = app_->help();
        return out;
    } catch (const CLI::CallForAllHelp&) {
        out.kind = ParseOutcome::Kind::Help;
        out.text = app_->help();
        return out;
    } catch (const CLI::ParseError& e) {
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
            // On extra words, secrets found among the words CLI11 left unplaced are added, since
            // the error message quotes those leftovers.
            for (auto& w : unplaced_secret_words(words, app_->remaining(true))) secrets.push_back(std::move(w));
        }
        out.kind = ParseOutcome::Kind::Error;
        // The usage shown belongs to the deepest command selected before the failure.
        out.text = error_text(deepest_selected(app_.get()),
                              text::cut_quoted_message(redact_secret_values(e.what(), std::move(secrets))));
        return out;
    }
    const CLI::App* deepest = deepest_selected(app_.get());
    if (!version_line_.empty() && app_->get_option("--version")->count() > 0) {
        // The flag belongs to the top level only; the fall-through that makes the global option
        // work after a subcommand word would otherwise accept it there too.
        if (deepest != app_.get()) {
            out.kind = ParseOutcome::Kind::Error;
            out.text = error_text(deepest, "The following argument was not expected: --version");
            return out;
        }
        out.kind = ParseOutcome::Kind::Version;
        out.text = version_line_ + "\n";
        return out;
    }
    // The words ended at a command that has subcommands but chose none.
    if (has_declared_subcommands(deepest)) {
        if (deepest == app_.get()) {
            out.kind = ParseOutcome::Kind::Error;
            // At the root this is an error.
            out.text = error_text(deepest, "a subcommand is required but one was not provided");
        } else {
            out.kind = ParseOutcome::Kind::Help;
            // Below the root the command's help is the answer, headed with its parent path so the
            // usage names the full command.
            out.text = deepest->help(path_name(deepest->get_parent()));
            out.to_stderr = true;
        }
        return out;
    }
    out.kind = ParseOutcome::Kind::Parsed;
    // The outcome points at the root; callers walk down with subcommand() or
    // required_subcommand().
    out.command = ParsedCommand(app_.get());
    return out;
}

}  // namespace qel::cli

/*
 * Builds the top-level grammar and turns a parsed line into a `Command` that holds a variant of
 * argument records. `define_subcommands` declares each subcommand by handing a fresh `CommandDef`
 * to its record's `define_options`. `fill_record` maps the chosen word back to the same record
 * type, whose `from_parsed` reads the options. `Command::from_parsed` then walks the chain of
 * chosen subcommands to set the label and the leaf's `--json`. `Cli` wraps all of this with the
 * global `--log-level` option.
 */
#include "cli/command.hpp"

#include "cli/version.hpp"

namespace qel::cli {

namespace {

// The short description is used when `define_command` is called without `long_help`; the long one
// is used otherwise.
constexpr const char* kDescription = "QEL operator + AI-agent CLI";
constexpr const char* kLongDescription =
    "QEL operator + AI-agent CLI.\n\n"
    "Wraps the platform's typed client library into a single binary covering session management, "
    "vantrel WebSocket queries and subscriptions, Rails admin endpoints and composite diagnostics. "
    "Run `qel-cli <subcommand> --help` for per-surface flags.";

// Declares one subcommand and lets `Record` declare its own options on it, so each record owns its
// grammar.
template <class Record>
void add(CommandDef& root, const char* word, const char* description, const char* long_description = "") {
    CommandDef cmd = root.subcommand(word, description, long_description);
    Record::define_options(cmd);
}

// Builds a `Command` from one record. The label and `json` start empty and false because
// `Command::from_parsed` sets them only after the whole subcommand chain is known. A record's
// `FillError` passes through unchanged.
template <class Record>
std::expected<Command, FillError> fill(const ParsedCommand& parsed) {
    auto record = Record::from_parsed(parsed);
    if (!record) return std::unexpected(record.error());
    return Command{std::move(*record), {}, false};
}

}  // namespace

// The order of these calls is the order shown in help. Each word here must also appear in
// `fill_record`'s dispatch, or parsing succeeds but filling reports the word as not recognized.
void Command::define_subcommands(CommandDef& root) {
    add<LoginArgs>(root, "login", "Authenticate against Rails `/api/login` and persist a session file");
    add<LogoutArgs>(root, "logout", "Remove the session file (idempotent)");
    add<SetTokenArgs>(root, "set-token", "Manually set / replace the session bearer token (no Rails login)");
    add<ShareLoginArgs>(root, "share-login", "Refresh the session token from a share-logon URL (QR / share link)");
    add<SessionArgs>(root, "session",
                     "Manage multiple saved session profiles (list / use / current / save / remove)");
    add<WhoamiArgs>(root, "whoami", "Print the current session summary (or exit 2 if absent)");
    add<PingArgs>(root, "ping", "Probe TCP/WS handshake reachability for Rails and/or vantrel");
    add<ConsoleArgs>(root, "console", "Interactive REPL (or `--batch` for stdin-driven dispatch)");
    add<SchemaArgs>(root, "schema", "List schema metas (optionally filtered by `--meta NAME`)");
    add<QueryArgs>(root, "query", "Historical-row + order queries (by-code / by-time-range / orders)");
    add<ProfileArgs>(root, "profile",
                     "Profile how a struct's data is physically distributed across all tables of the database "
                     "pool(s) — a storage diagnostic with deterministic, diff-friendly output",
                     "Profile how a struct's data is physically distributed across all tables of the database "
                     "pool(s).\n\nA storage diagnostic for comparing two storage implementations: the struct is "
                     "resolved in the catalog, the pool registry comes from Rails, and every table of every data and "
                     "index pool is read for the market, code and granularity given. The output is deterministic and "
                     "diff-friendly: the same stored data prints the same bytes.");
    add<UniverseArgs>(root, "universe", "Universe metadata (rev / meta / seeds)");
    add<StrategyArgs>(root, "strategy", "Strategy-instance read queries (list / get / log)");
    add<BacktestArgs>(root, "backtest",
                      "Backtest catalog + auxiliary queries (list / log / relation / info / prof-url / download)");
    add<RailsArgs>(root, "rails", "Read-only Rails admin endpoints (`rails WORD`, 29 words; `--json` keeps the raw answer)");
    add<DiagnoseArgs>(root, "diagnose", "Composite cluster-health probe of Rails and vantrel (PASS / FAIL / SKIP per step)",
                      "Composite cluster-health probe of Rails and vantrel under one wall-clock budget.\n\n"
                      "Six steps: rails-ping → rails-login → rails-me → ws-handshake → ws-schema-init → "
                      "ws-universe-rev. Reports each as PASS / FAIL / SKIP and exits 0 / 5 / 1 / 2");
    add<SubscribeArgs>(root, "subscribe", "Realtime WS subscription stream for `MARKET/CODE`",
                       "Realtime WS subscription stream for `MARKET/CODE`.\n\nDefault `--limit 0` (unbounded — poll "
                       "until Ctrl-C / `--timeout` / EOF). Wall-clock `--timeout 30s` preserved as a safety backstop; AI "
                       "agents wanting bounded push behaviour pass `--limit N` explicitly.");
    // The mon texts come from macros in the mon command's header rather than from literals here.
    add<MonArgs>(root, "mon", MON_DESCRIPTION, MON_LONG_DESCRIPTION);
}

namespace {

// Dispatches on the first subcommand word only; deeper words such as `query by-code` are read by
// the record's own `from_parsed`. A line with no subcommand, or with a word missing from this
// list, becomes a `FillError` that is rendered like a parse error.
std::expected<Command, FillError> fill_record(const ParsedCommand& root) {
    auto sub = root.subcommand();
    if (!sub) return std::unexpected(FillError{"a subcommand is required but one was not provided"});
    const auto& [word, parsed] = *sub;
    if (word == "login") return fill<LoginArgs>(parsed);
    if (word == "logout") return fill<LogoutArgs>(parsed);
    if (word == "set-token") return fill<SetTokenArgs>(parsed);
    if (word == "share-login") return fill<ShareLoginArgs>(parsed);
    if (word == "session") return fill<SessionArgs>(parsed);
    if (word == "whoami") return fill<WhoamiArgs>(parsed);
    if (word == "ping") return fill<PingArgs>(parsed);
    if (word == "schema") return fill<SchemaArgs>(parsed);
    if (word == "query") return fill<QueryArgs>(parsed);
    if (word == "profile") return fill<ProfileArgs>(parsed);
    if (word == "universe") return fill<UniverseArgs>(parsed);
    if (word == "strategy") return fill<StrategyArgs>(parsed);
    if (word == "backtest") return fill<BacktestArgs>(parsed);
    if (word == "rails") return fill<RailsArgs>(parsed);
    if (word == "diagnose") return fill<DiagnoseArgs>(parsed);
    if (word == "console") return fill<ConsoleArgs>(parsed);
    if (word == "subscribe") return fill<SubscribeArgs>(parsed);
    if (word == "mon") return fill<MonArgs>(parsed);
    return std::unexpected(FillError{"the subcommand '" + word + "' wasn't recognized"});
}

}  // namespace

// Fills the record first and returns early on error, so the label walk below runs only for a line
// that has a subcommand. For `query by-code`, the loop visits `query` and then `by-code`,
// producing the label "query by-code". It leaves `leaf` on the `by-code` view, the deepest
// command.
std::expected<Command, FillError> Command::from_parsed(const ParsedCommand& root) {
    auto command = fill_record(root);
    if (!command) return command;
    std::optional<ParsedCommand> leaf;
    for (auto sub = root.subcommand(); sub; sub = sub->second.subcommand()) {
        if (!command->label.empty()) command->label += ' ';
        command->label += sub->first;
        leaf = sub->second;
    }
    // `--json` is read from the deepest chosen command only, so a `--json` that belongs to an
    // intermediate command does not set it.
    command->json = leaf && leaf->flag("json");
    return command;
}

// The program name is fixed as "qel-cli" for usage lines, and the version line is that name plus
// `cli_version()`.
std::unique_ptr<Grammar> Cli::define_command(bool long_help) {
    auto grammar = std::make_unique<Grammar>("qel-cli", long_help ? kLongDescription : kDescription, long_help);
    grammar->set_version("qel-cli " + cli_version());
    CommandDef root = grammar->root();
    // For `--log-level`, the value on the command line wins, then `QEL_LOG_LEVEL`, then "warn".
    // Any value must be one of `kLogLevels`, compared case-sensitively.
    root.text("log_level", "Logging verbosity",
              "Logging verbosity. The value is only parsed: no log filter is wired yet.")
        .choices(kLogLevels)
        .default_value("warn")
        .env("QEL_LOG_LEVEL")
        .value_name("LOG_LEVEL");
    Command::define_subcommands(root);
    return grammar;
}

std::expected<Cli, FillError> Cli::from_parsed(const ParsedCommand& root) {
    Cli cli;
    // `text` returns an optional, so "warn" is repeated here as the fallback matching the declared
    // default.
    cli.log_level = root.text("log_level").value_or("warn");
    auto command = Command::from_parsed(root);
    if (!command) return std::unexpected(command.error());
    cli.command = std::move(*command);
    return cli;
}

}  // namespace qel::cli

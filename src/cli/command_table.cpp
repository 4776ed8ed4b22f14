/*
 * Builds the top-level grammar and the bound command from a table of rows instead of a
 * hand-written dispatch. Each row carries a word, help texts, a function that declares the options
 * and a function that fills the record and binds it to its handler. `define_subcommands` walks the
 * rows to build the grammar. `fill_command` finds the row by the chosen word, binds it, and takes
 * the label and `--json` from the parsed chain. The `Cli` entry points accept any span of rows,
 * defaulting to `command_table()`, so the same code can be driven by another table.
 */
#include "cli/command_table.hpp"

#include "cli/cmd/backtest/backtest.hpp"
#include "cli/cmd/console.hpp"
#include "cli/cmd/diagnose/diagnose.hpp"
#include "cli/cmd/login.hpp"
#include "cli/cmd/logout.hpp"
#include "cli/cmd/mon/mon_command.hpp"
#include "cli/cmd/ping.hpp"
#include "cli/cmd/profile/profile.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/cmd/rails.hpp"
#include "cli/cmd/schema.hpp"
#include "cli/cmd/session.hpp"
#include "cli/cmd/set_token.hpp"
#include "cli/cmd/share_login.hpp"
#include "cli/cmd/strategy.hpp"
#include "cli/cmd/subscribe.hpp"
#include "cli/cmd/universe.hpp"
#include "cli/cmd/whoami.hpp"
#include "cli/version.hpp"


namespace qel::cli {

namespace {

constexpr const char* kDescription = "QEL operator + AI-agent CLI";
constexpr const char* kLongDescription =
    "QEL operator + AI-agent CLI.\n\n"
    "Wraps the platform's typed client library into a single binary covering session management, "
    "vantrel WebSocket queries and subscriptions, Rails admin endpoints and composite diagnostics. "
    "Run `qel-cli <subcommand> --help` for per-surface flags.";

// Shorthand for rows the console offers. Rows that omit the argument get `ConsoleUse::No` from
// `command_row`'s default.
constexpr ConsoleUse kConsole = ConsoleUse::Yes;

// The array order is the help order. Words must be distinct, because `find_command` returns the
// first match. Only `subscribe` is built with `background_row`, so it is the only row with
// `bind_job` set; every other row has null there.
const CommandRow kCommands[] = {
    command_row<LoginArgs, QEL_HANDLER(run_login)>("login", "Authenticate against Rails `/api/login` and persist a session file",
                                           {}, kConsole),
    command_row<LogoutArgs, QEL_HANDLER(run_logout)>("logout", "Remove the session file (idempotent)", {}, kConsole),
    command_row<SetTokenArgs, QEL_HANDLER(run_set_token)>(
        "set-token", "Manually set / replace the session bearer token (no Rails login)"),
    command_row<ShareLoginArgs, QEL_HANDLER(run_share_login)>(
        "share-login", "Refresh the session token from a share-logon URL (QR / share link)"),
    command_row<SessionArgs, QEL_HANDLER(run_session)>(
        "session", "Manage multiple saved session profiles (list / use / current / save / remove)"),
    command_row<WhoamiArgs, QEL_HANDLER(run_whoami)>("whoami", "Print the current session summary (or exit 2 if absent)", {},
                                             kConsole),
    command_row<PingArgs, QEL_HANDLER(run_ping)>("ping", "Probe TCP/WS handshake reachability for Rails and/or vantrel", {},
                                         kConsole),
    command_row<ConsoleArgs, QEL_HANDLER(run_console)>("console", "Interactive REPL (or `--batch` for stdin-driven dispatch)"),
    command_row<SchemaArgs, QEL_HANDLER(run_schema)>("schema", "List schema metas (optionally filtered by `--meta NAME`)", {},
                                             kConsole),
    command_row<QueryArgs, QEL_HANDLER(run_query)>("query", "Historical-row + order queries (by-code / by-time-range / orders)",
                                           {}, kConsole),
    command_row<ProfileArgs, QEL_HANDLER(run_profile)>(
        "profile",
        "Profile how a struct's data is physically distributed across all tables of the database pool(s) — a storage "
        "diagnostic with deterministic, diff-friendly output",
        "Profile how a struct's data is physically distributed across all tables of the database pool(s).\n\nA storage "
        "diagnostic for comparing two storage implementations: the struct is resolved in the catalog, the pool "
        "registry comes from Rails, and every table of every data and index pool is read for the market, code and "
        "granularity given. The output is deterministic and diff-friendly: the same stored data prints the same "
        "bytes."),
    command_row<UniverseArgs, QEL_HANDLER(run_universe)>("universe", "Universe metadata (rev / meta / seeds)", {}, kConsole),
    command_row<StrategyArgs, QEL_HANDLER(run_strategy)>("strategy", "Strategy-instance read queries (list / get / log)", {},
                                                 kConsole),
    command_row<BacktestArgs, QEL_HANDLER(run_backtest)>(
        "backtest", "Backtest catalog + auxiliary queries (list / log / relation / info / prof-url / download)", {},
        kConsole),
    command_row<RailsArgs, QEL_HANDLER(run_rails)>(
        "rails", "Read-only Rails admin endpoints (`rails WORD`, 29 words; `--json` keeps the raw answer)", {},
        kConsole),
    command_row<DiagnoseArgs, QEL_HANDLER(run_diagnose)>(
        "diagnose", "Composite cluster-health probe of Rails and vantrel (PASS / FAIL / SKIP per step)",
        "Composite cluster-health probe of Rails and vantrel under one wall-clock budget.\n\n"
        "Six steps: rails-ping → rails-login → rails-me → ws-handshake → ws-schema-init → "
        "ws-universe-rev. Reports each as PASS / FAIL / SKIP and exits 0 / 5 / 1 / 2",
        kConsole),
    background_row<SubscribeArgs, QEL_HANDLER(run_subscribe)>(
        "subscribe", "Realtime WS subscription stream for `MARKET/CODE`",
        "Realtime WS subscription stream for `MARKET/CODE`.\n\nDefault `--limit 0` (unbounded — poll until Ctrl-C / "
        "`--timeout` / EOF). Wall-clock `--timeout 30s` preserved as a safety backstop; AI agents wanting bounded push "
        "behaviour pass `--limit N` explicitly."),
    command_row<MonArgs, QEL_HANDLER(run_mon)>("mon", MON_DESCRIPTION, MON_LONG_DESCRIPTION),
};

}  // namespace

// Returns a view of a static array, so the span stays valid for the whole run.
std::span<const CommandRow> command_table() { return kCommands; }

// A linear, exact, case-sensitive comparison of words. It returns null for an unknown word or an
// empty span, and callers must check for that.
const CommandRow* find_command(std::span<const CommandRow> commands, std::string_view word) {
    for (const CommandRow& row : commands) {
        if (row.word == word) return &row;
    }
    return nullptr;
}

// Each row's `define` receives the subcommand just created for it and declares that command's
// options and any deeper subcommands.
void define_subcommands(CommandDef& root, std::span<const CommandRow> commands) {
    for (const CommandRow& row : commands) {
        CommandDef cmd = root.subcommand(row.word, row.help, row.long_help);
        row.define(cmd);
    }
}

// Joins the chosen words from the root down with single spaces, for example root → `query` →
// `by-code` gives "query by-code". A line with no subcommand gives an empty label.
std::string command_label(const ParsedCommand& root) {
    std::string label;
    for (auto sub = root.subcommand(); sub; sub = sub->second.subcommand()) {
        if (!label.empty()) label += ' ';
        label += sub->first;
    }
    return label;
}

// `leaf` starts at the root and moves to each chosen subcommand in turn, ending on the deepest.
// Only that command's `json` flag is consulted.
bool leaf_json(const ParsedCommand& root) {
    ParsedCommand leaf = root;
    for (auto sub = root.subcommand(); sub; sub = sub->second.subcommand()) leaf = sub->second;
    return leaf.flag("json");
}

// Only the first word selects the row; the row's `bind` reads deeper subcommands. Both missing and
// unknown words become `FillError`s, and so does a record that fails to fill. The label and `json`
// are taken from `root`, not from `parsed`, so the label includes the top word.
std::expected<FilledCommand, FillError> fill_command(const ParsedCommand& root, std::span<const CommandRow> commands) {
    auto sub = root.subcommand();
    if (!sub) return std::unexpected(FillError{"a subcommand is required but one was not provided"});
    const auto& [word, parsed] = *sub;
    const CommandRow* row = find_command(commands, word);
    if (row == nullptr) return std::unexpected(FillError{"the subcommand '" + word + "' wasn't recognized"});
    auto bound = row->bind(parsed);
    if (!bound) return std::unexpected(bound.error());
    FilledCommand filled;
    filled.label = command_label(root);
    filled.json = leaf_json(root);
    filled.command = std::move(*bound);
    return filled;
}

// Declares the global option before the rows, and uses the given table for the subcommands so that
// the grammar and `from_parsed` agree when both get the same span.
std::unique_ptr<Grammar> Cli::define_command(bool long_help, std::span<const CommandRow> commands) {
    auto grammar = std::make_unique<Grammar>("qel-cli", long_help ? kLongDescription : kDescription, long_help);
    grammar->set_version("qel-cli " + cli_version());
    CommandDef root = grammar->root();
    root.text("log_level", "Logging verbosity",
              "Logging verbosity. The value is only parsed: no log filter is wired yet.")
        .choices(kLogLevels)
        .default_value("warn")
        .env("QEL_LOG_LEVEL")
        .value_name("LOG_LEVEL");
    define_subcommands(root, commands);
    return grammar;
}

std::expected<FilledCommand, FillError> Cli::from_parsed(const ParsedCommand& root,
                                                         std::span<const CommandRow> commands) {
    auto filled = fill_command(root, commands);
    if (!filled) return std::unexpected(filled.error());
    // The log level is read only after a successful fill. On error, no `FilledCommand` is
    // returned, so no level is reported.
    filled->log_level = root.text("log_level").value_or("warn");
    return filled;
}

}  // namespace qel::cli

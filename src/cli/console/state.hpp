#pragma once
// The console's state and the small pieces every console line goes through: the word splitter, the
// argument vector handed to the command grammars, the two error printers, and the environment a
// command of the console runs with.

#include "cli/context.hpp"
#include "cli/exit_status.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

inline constexpr std::array<std::string_view, 12> CONSOLE_BUILTINS = {
    "help", "?", "exit", "quit", "clear", "set", "unset", "show", "bg", "jobs", "fg", "kill"};

using ConsoleArgsList = std::vector<std::string>;

struct JobTask;  // the spawned task of a background job (console/jobs.cpp)

struct BgJob {
    std::uint32_t job_id = 0;
    std::string subcommand;
    std::string command_line;
    std::uint64_t started_at_unix = 0;
    std::shared_ptr<std::uint32_t> push_count;
    std::shared_ptr<JobTask> task;
};

// One console run. `ctx` is the console command's context: its sinks, its environment and the
// table of commands the console runs.
struct ConsoleState {
    explicit ConsoleState(CommandContext& console_ctx) : ctx(console_ctx) {}

    CommandContext& ctx;
    std::string log_level = "warn";
    bool json = false;
    bool lock_json = false;
    std::optional<std::string> rails_host;
    std::optional<std::string> ws_host;
    std::uint32_t last_exit_code = 0;
    std::vector<BgJob> jobs;  // oldest first
    std::uint32_t next_job_id = 1;

    ConsoleState(const ConsoleState&) = delete;
    ConsoleState& operator=(const ConsoleState&) = delete;
    // Jobs still running are cancelled, as `kill` cancels one.
    ~ConsoleState();

    // The first job with that id, removed from the list.
    std::optional<BgJob> take_job(std::uint32_t id);
};

struct ConsoleLineResult {
    bool exit_requested = false;
    ExitStatus status = ExitStatus::Ok;
};

struct ConsoleTokenizeError {
    char quote = '"';
    std::string message() const { return std::string("unterminated quote: ") + quote; }
};

// Splits a line into words: white space separates, ' and " quote (the quotes are dropped and may
// join parts of one word), no escape character.
std::expected<std::vector<std::string>, ConsoleTokenizeError> tokenize_console_line(std::string_view text);

// "qel-cli", the words, then "--json" in JSON mode unless a word already is exactly "--json".
std::vector<std::string> build_console_argv(const std::vector<std::string>& words, bool json);

// JSON: the error envelope with `status`; text: "qel> error: {message}" on the error sink, its
// control characters escaped on a terminal (tab and newline kept).
void print_console_error(const ConsoleState& state, ExitStatus status, std::string_view message);
// JSON: the error envelope with status 3; text: "qel> {message}" on the error sink, escaped likewise.
void print_console_usage(const ConsoleState& state, std::string_view message);

// The words joined with `sep` between them.
std::string join_words(const std::vector<std::string>& words, std::string_view sep);

// Trims Unicode white space at both ends.
std::string_view trim_console_text(std::string_view text);

// The console's environment with its host overrides set, for one command.
Environment command_environment(const ConsoleState& state);

}  // namespace qel::cli

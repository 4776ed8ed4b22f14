#pragma once
// What a command may touch outside itself, handed to its handler: the output and error sinks, the
// environment, and the reporter that knows the command's label and whether it answers in JSON.
// The process builds one context from itself (main); tests build theirs with capturing sinks and
// an environment of their own, and run commands without a process.

#include "cli/exit_status.hpp"
#include "cli/json_fwd.hpp"
#include "cli/output.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::protocol {
struct ReplyHeader;
}
namespace qel::client {
class ClientError;
}

namespace qel::cli {

struct CommandRow;

// Environment variables: the process's, read once (from_process), or a test's own. The console
// runs each command with its host overrides set on a copy.
class Environment {
public:
    Environment() = default;
    // The only reader of the process environment.
    static Environment from_process();

    // The value, or none when the variable is not set.
    std::optional<std::string_view> get(std::string_view name) const;
    // The value when it is set and not empty.
    std::optional<std::string_view> non_empty(std::string_view name) const;
    void set(std::string_view name, std::string value);
    void unset(std::string_view name);
    // Every variable, in name order (a child process's environment).
    const std::map<std::string, std::string, std::less<>>& all() const { return vars_; }

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// How a command reports its results: the ok envelope, or an error as an envelope (with --json) or
// as "qel-cli {label}: {message}" on the error sink. Every report returns the status it was given.
class Reporter {
public:
    Reporter(Sink& out, Sink& err, std::string label, bool json)
        : out_(&out), err_(&err), label_(std::move(label)), json_(json) {}

    bool json() const { return json_; }
    const std::string& label() const { return label_; }
    // The same sinks and JSON choice under another label.
    Reporter relabeled(std::string label) const { return Reporter(*out_, *err_, std::move(label), json_); }

    // {"status":"ok","exit_code":0,"data":…} and a newline, written with one call.
    void ok(Json data) const;
    // {"status":"error","exit_code":code,"error":{"message":…,"details":…|null}} with --json,
    // otherwise "qel-cli {label}: {message}" on the error sink. Returns code unchanged.
    ExitStatus error(ExitStatus code, std::string_view message, std::optional<Json> details = std::nullopt) const;
    // "query failed: {}" with the error's text; status 1.
    ExitStatus query_failed(const client::ClientError& error) const;
    // "server error{where}: status={} code={} msg={}", status and code as signed 32-bit decimals,
    // `where` empty or such as " (chunk i/n)"; status 1. With details, the JSON error carries
    // {"status", "error_code", "error_msg"}.
    ExitStatus server_error(const protocol::ReplyHeader& header, bool with_details, std::string_view where = {}) const;

private:
    Sink* out_;
    Sink* err_;
    std::string label_;
    bool json_;
};

struct CommandContext {
    Sink& out;
    Sink& err;
    const Environment& env;
    Reporter report;
    // The table of commands (the console runs its lines through it).
    std::span<const CommandRow> commands;

    // The same context under another label (a sub-step reporting as its own command).
    CommandContext relabeled(std::string label) const {
        return CommandContext{out, err, env, report.relabeled(std::move(label)), commands};
    }
};

}  // namespace qel::cli

/*
 * The console's built-in words `help`, `clear`, `set`, `unset` and `show`, which read or change
 * the ConsoleState shared with the rest of the console: output mode, log level, host overrides and
 * the last exit code. Each answers in two ways, an ok or error envelope on out when `state.json`
 * is set, or plain text otherwise. `set` checks its key and value in full before it assigns
 * anything, so a refused line leaves the state as it was. The session file on disk is only read
 * here, by `show` and by the mismatch warning of `set`.
 */
#include "cli/console/settings.hpp"

#include "cli/command_table.hpp"
#include "cli/console/line.hpp"
#include "cli/json_envelope.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/store.hpp"
#include "text/control_chars.hpp"
#include "text/quoted_input.hpp"
#include "text/url_userinfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace qel::cli {

namespace {

// Shared by `set` and `unset`, so both name the same four keys; it is a constant rather than a
// literal, hence the fmt::runtime at its uses.
constexpr std::string_view kUnknownKey = "unknown key '{}' (supported: output, log_level, rails_host, ws_host)";

// No session path, a failed load and a load that found no session all give nullopt alike; path_out
// is written only when a session comes back.
std::optional<Session> stored_session(const Environment& env, std::filesystem::path* path_out = nullptr) {
    auto path = SessionStore::session_path(env);
    if (!path) return std::nullopt;
    auto loaded = SessionStore::load(*path);
    if (!loaded || !*loaded) return std::nullopt;
    if (path_out != nullptr) *path_out = *path;
    return std::move(**loaded);
}

}  // namespace

// The arguments are ignored; command words come in name order from console_command_words, followed
// by the fixed CONSOLE_BUILTINS list.
ExitStatus builtin_help(ConsoleState& state, const ConsoleArgsList&) {
    const std::vector<std::string> subcommands = console_command_words(state.ctx.commands);
    const std::vector<std::string> builtins(CONSOLE_BUILTINS.begin(), CONSOLE_BUILTINS.end());
    constexpr const char* kHint = "<command> --help shows per-command details";
    if (state.json) {
        Json data = Json::object();
        data["subcommands"] = subcommands;
        data["builtins"] = builtins;
        data["hint"] = kHint;
        print_ok_envelope(state.ctx.out, std::move(data));
    } else {
        state.ctx.out.write("subcommands: " + join_words(subcommands, ", ") + "\nbuilt-ins:   " + join_words(builtins, ", ") +
                     "\nhint: " + kHint + "\n");
    }
    return ExitStatus::Ok;
}

// In JSON mode the screen is left alone and the envelope says why; in text mode the erase-screen
// and cursor-home sequence is written and stdout flushed.
ExitStatus builtin_clear(ConsoleState& state, const ConsoleArgsList&) {
    if (state.json) {
        Json data = Json::object();
        data["cleared"] = false;
        data["reason"] = "JSON output mode — ANSI suppressed";
        print_ok_envelope(state.ctx.out, std::move(data));
    } else {
        state.ctx.out.write("\x1b[2J\x1b[H");
        std::fflush(stdout);
    }
    return ExitStatus::Ok;
}

std::optional<std::string> cluster_mismatch_warning(const Environment& env, std::string_view key,
                                                    std::string_view value) {
    if (value.empty() || (key != "rails_host" && key != "ws_host")) return std::nullopt;
    auto session = stored_session(env);
    if (!session) return std::nullopt;
    const bool rails = key == "rails_host";
    const std::string& host = rails ? session->rails_host : session->ws_host;
    if (host == value) return std::nullopt;
    // A user name and password in either host are not shown.
    return fmt::format(
        "Cluster mismatch — session was minted against {}={}; subsequent commands will hit {}. Token may not be valid.",
        rails ? "rails" : "ws", text::mask_url_userinfo(host), text::cut_quoted_input(text::mask_url_userinfo(value)));
}

ExitStatus builtin_set(ConsoleState& state, const ConsoleArgsList& args) {
    std::string key;
    std::string value;
    if (args.size() == 1) {
        const auto eq = args[0].find('=');
        if (eq == std::string::npos) {
            print_console_usage(state,
                                fmt::format("usage: set KEY=VALUE (or `set KEY VALUE`); got '{}'",
                                            text::cut_quoted_input(args[0])));
            return ExitStatus::Usage;
        }
        key = args[0].substr(0, eq);
        value = args[0].substr(eq + 1);
    } else if (args.size() == 2) {
        key = args[0];
        value = args[1];
    } else {
        print_console_usage(state, "usage: set KEY=VALUE (or `set KEY VALUE`)");
        return ExitStatus::Usage;
    }

    // This runs before the key and value are checked, so under --lock-json `set output=bogus` is
    // Refused rather than a usage error; `set output=json` passes on.
    if (state.lock_json && key == "output" && value != "json") {
        const std::string message =
            fmt::format("output mode is locked by --lock-json; cannot set output={}", text::cut_quoted_input(value));
        if (state.json) {
            print_error_envelope(state.ctx.out, static_cast<std::uint32_t>(ExitStatus::Refused), message);
        } else {
            state.ctx.err.write("qel> refused: " + std::string(state.ctx.err.field(message)) + "\n");
        }
        return ExitStatus::Refused;
    }

    // Every usage refusal below returns before any state is touched.
    auto usage = [&](std::string message) {
        print_console_usage(state, message);
        return ExitStatus::Usage;
    };
    if (key == "output") {
        if (value != "json" && value != "text") {
            return usage(
                fmt::format("unknown value for 'output': {} (expected json|text)", text::cut_quoted_input(value)));
        }
    } else if (key == "log_level") {
        const auto& levels = Cli::kLogLevels;
        if (std::find(levels.begin(), levels.end(), value) == levels.end()) {
            return usage(
                fmt::format("unknown value for 'log_level': {} (expected one of {})", text::cut_quoted_input(value),
                            join_words(levels, "|")));
        }
    } else if (key == "rails_host" || key == "ws_host") {
        // An empty host is refused here instead of clearing the override, which only `unset` does.
        if (value.empty()) {
            return usage(fmt::format("{} value must be non-empty (use `unset {}` to clear)", key, key));
        }
        // A host is later quoted back in messages and warnings, and sent in requests.
        if (text::first_control_char(value)) {
            return usage(fmt::format("{} value must not contain control characters", key));
        }
        // Read as the host options are, so what a later line dials is what was checked here.
        auto checked = key == "rails_host" ? check_host_option(key, value, {"http", "https"})
                                           : check_host_option(key, value, {"ws", "wss"});
        if (!checked) return usage(checked.error());
        // The stored override is the form check_host_option returned, not the text typed.
        value = std::move(*checked);
    } else {
        return usage(fmt::format(fmt::runtime(kUnknownKey), text::cut_quoted_input(key)));
    }

    // Worked out from the checked value before the assignment; the warning goes to err in both
    // output modes.
    const auto warning = cluster_mismatch_warning(state.ctx.env, key, value);
    if (key == "output") {
        // Setting output takes effect at once, so the envelope below already follows the new mode:
        // `set output=json` from text mode prints an envelope.
        state.json = value == "json";
    } else if (key == "log_level") {
        state.log_level = value;
    } else if (key == "rails_host") {
        state.rails_host = value;
    } else {
        state.ws_host = value;
    }
    if (warning) state.ctx.err.write("qel> warning: " + std::string(state.ctx.err.field(*warning)) + "\n");
    if (state.json) {
        Json set = Json::object();
        // Hosts are echoed with any user name and password masked; output and log_level values are
        // echoed as they are.
        set[key] = key == "rails_host" || key == "ws_host" ? text::mask_url_userinfo(value) : value;
        Json data = Json::object();
        data["set"] = std::move(set);
        print_ok_envelope(state.ctx.out, std::move(data));
    }
    return ExitStatus::Ok;
}

// Resets to defaults instead of removing: output goes back to text, log_level to "warn", and the
// host overrides are emptied. Text mode prints nothing on success.
ExitStatus builtin_unset(ConsoleState& state, const ConsoleArgsList& args) {
    if (args.size() != 1) {
        print_console_usage(state, "usage: unset KEY");
        return ExitStatus::Usage;
    }
    const std::string& key = args[0];
    if (key == "output") {
        state.json = false;
    } else if (key == "log_level") {
        state.log_level = "warn";
    } else if (key == "rails_host") {
        state.rails_host.reset();
    } else if (key == "ws_host") {
        state.ws_host.reset();
    } else {
        print_console_usage(state, fmt::format(fmt::runtime(kUnknownKey), text::cut_quoted_input(key)));
        return ExitStatus::Usage;
    }
    if (state.json) {
        Json data = Json::object();
        data["unset"] = key;
        print_ok_envelope(state.ctx.out, std::move(data));
    }
    return ExitStatus::Ok;
}

// The payload is built once for both modes; the text form reads the session fields back from it,
// so the hosts stay masked and the token stays "<redacted>" there too.
ExitStatus builtin_show(ConsoleState& state, const ConsoleArgsList&) {
    std::filesystem::path path;
    const auto session = stored_session(state.ctx.env, &path);
    Json payload = Json::object();
    payload["output"] = state.json ? "json" : "text";
    payload["log_level"] = state.log_level;
    payload["last_exit_code"] = state.last_exit_code;
    if (session) {
        Json s = Json::object();
        s["user_id"] = session->user_id;
        s["rails_host"] = text::mask_url_userinfo(session->rails_host);
        s["ws_host"] = text::mask_url_userinfo(session->ws_host);
        s["token"] = "<redacted>";
        s["session_path"] = path.string();
        s["minted_at_unix_seconds"] = session->minted_at_unix_seconds;
        payload["session"] = std::move(s);
    } else {
        // An explicit null, so JSON readers always find a session field.
        payload["session"] = nullptr;
    }
    if (state.json) {
        print_ok_envelope(state.ctx.out, std::move(payload));
        return ExitStatus::Ok;
    }
    // The text form leaves out minted_at_unix_seconds, which only the JSON payload carries.
    std::string text = fmt::format("output:         {}\nlog_level:      {}\nlast_exit_code: {}\n",
                                   state.json ? "json" : "text", state.log_level, state.last_exit_code);
    if (session) {
        const Json& s = payload["session"];
        text += "session:\n";
        text += "  user_id:    " + dump_json(s["user_id"]) + "\n";
        text += "  rails_host: " + dump_json(s["rails_host"]) + "\n";
        text += "  ws_host:    " + dump_json(s["ws_host"]) + "\n";
        text += "  token:      " + dump_json(s["token"]) + "\n";
        text += "  session_path: " + dump_json(s["session_path"]) + "\n";
    } else {
        text += "session:        <none>\n";
    }
    state.ctx.out.write(text);
    return ExitStatus::Ok;
}


}  // namespace qel::cli

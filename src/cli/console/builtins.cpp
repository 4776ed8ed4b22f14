/*
 * Implements the console's built-in words. The settings words help, clear, set, unset and show
 * read or change ConsoleState. The job words bg, jobs, fg and kill manage background subscribe
 * tasks. Each word prints an ok envelope, error envelope or usage message when state.json is set,
 * and plain text otherwise. A BgJob record and its spawned task share one JobTask: the task's
 * completion handler fills it in, jobs prunes records whose task finished, fg waits on a timer
 * that the handler cancels, and kill or the state's destructor emits terminal cancellation.
 */
#include "cli/console/builtins.hpp"

#include "cli/command.hpp"
#include "cli/session/store.hpp"
#include "cli/util.hpp"
#include "cli/console/line.hpp"
#include "cli/dispatch.hpp"
#include "cli/json_envelope.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <limits>

namespace qel::cli {

// The spawned task of a background job, shared by the job record and the task's completion.
struct JobTask {
    // Only the completion handler sets this. fg and jobs read it, and cancel_if_running checks it
    // so a finished task is never signalled.
    bool finished = false;
    std::optional<ExitStatus> status;  // when it ended normally
    std::string failure;               // why it did not
    // Its slot is bound to the co_spawn completion in builtin_bg, so emitting here cancels the
    // task's pending asynchronous operation.
    boost::asio::cancellation_signal cancel;
    // Points at a timer that lives in a waiting fg coroutine's frame. It is non-null only while
    // that fg is suspended, and the handler cancels it to wake fg.
    boost::asio::steady_timer* waiter = nullptr;  // an `fg` waiting for the end

    // Does nothing once the handler has marked the task finished, so killing a job that already
    // ended only drops its record.
    void cancel_if_running() {
        if (!finished) cancel.emit(boost::asio::cancellation_type::terminal);
    }
};

// Signals every still-running job when the console state goes away. Records with a null task are
// skipped. The handler's own shared_ptr keeps each JobTask alive past the records.
ConsoleState::~ConsoleState() {
    for (auto& job : jobs) {
        if (job.task) job.task->cancel_if_running();
    }
}

// Linear search by id that moves the first matching record out of the list, so fg and kill own it
// afterwards and it no longer appears in jobs.
std::optional<BgJob> ConsoleState::take_job(std::uint32_t id) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [id](const BgJob& j) { return j.job_id == id; });
    if (it == jobs.end()) return std::nullopt;
    BgJob job = std::move(*it);
    jobs.erase(it);
    return job;
}

namespace {

// Allowed log_level values, in the order the usage message lists them. The vector is built on
// first call.
const std::vector<std::string>& log_levels() {
    static const std::vector<std::string> levels = {"off", "error", "warn", "info", "debug", "trace"};
    return levels;
}

// Separator only between items: {"a","b"} with ", " gives "a, b", and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += sep;
        out += words[i];
    }
    return out;
}

// A runtime format string with one {} for the key; callers wrap it in fmt::runtime because it is
// not a literal at the call site.
constexpr std::string_view kUnknownKey = "unknown key '{}' (supported: output, log_level, rails_host, ws_host)";

// Reads the session file. Returns nullopt when there is no path, the load fails, or the file holds
// no session. path_out is written only when a session is returned.
std::optional<Session> stored_session(std::filesystem::path* path_out = nullptr) {
    auto path = SessionStore::session_path();
    if (!path) return std::nullopt;
    auto loaded = SessionStore::load(*path);
    // Both the load result and the session inside it must be present.
    if (!loaded || !*loaded) return std::nullopt;
    if (path_out != nullptr) *path_out = *path;
    return std::move(**loaded);
}

}  // namespace

// ---- settings ----

ExitStatus builtin_help(ConsoleState& state, const ConsoleArgsList&) {
    // Only subcommands the console can run are listed, kept in CONSOLE_SUBCOMMANDS order.
    std::vector<std::string> subcommands;
    for (auto word : CONSOLE_SUBCOMMANDS) {
        if (console_command_available(word)) subcommands.emplace_back(word);
    }
    const std::vector<std::string> builtins(CONSOLE_BUILTINS.begin(), CONSOLE_BUILTINS.end());
    constexpr const char* kHint = "<command> --help shows per-command details";
    if (state.json) {
        Json data = Json::object();
        data["subcommands"] = subcommands;
        data["builtins"] = builtins;
        data["hint"] = kHint;
        print_ok_envelope(std::move(data));
    } else {
        write_stdout("subcommands: " + join(subcommands, ", ") + "\nbuilt-ins:   " + join(builtins, ", ") +
                     "\nhint: " + kHint + "\n");
    }
    return ExitStatus::Ok;
}

// Writing escape codes would corrupt machine-readable output, so JSON mode reports cleared=false
// with a reason instead.
ExitStatus builtin_clear(ConsoleState& state, const ConsoleArgsList&) {
    if (state.json) {
        Json data = Json::object();
        data["cleared"] = false;
        data["reason"] = "JSON output mode — ANSI suppressed";
        print_ok_envelope(std::move(data));
    } else {
        // ANSI erase-screen followed by cursor-home. The flush makes it take effect before the
        // next prompt is drawn.
        write_stdout("\x1b[2J\x1b[H");
        std::fflush(stdout);
    }
    return ExitStatus::Ok;
}

// Only a non-empty rails_host or ws_host value with a readable session can warn. For example, with
// a session rails_host of "a", setting rails_host to "b" warns about rails=a versus b. Setting the
// same host gives no warning.
std::optional<std::string> cluster_mismatch_warning(std::string_view key, std::string_view value) {
    if (value.empty() || (key != "rails_host" && key != "ws_host")) return std::nullopt;
    auto session = stored_session();
    if (!session) return std::nullopt;
    const bool rails = key == "rails_host";
    const std::string& host = rails ? session->rails_host : session->ws_host;
    if (host == value) return std::nullopt;
    return fmt::format(
        "Cluster mismatch — session was minted against {}={}; subsequent commands will hit {}. Token may not be valid.",
        rails ? "rails" : "ws", host, value);
}

// Takes either one word KEY=VALUE or two words KEY VALUE. Any other count is a usage error. The
// value is validated before any state changes.
ExitStatus builtin_set(ConsoleState& state, const ConsoleArgsList& args) {
    std::string key;
    std::string value;
    if (args.size() == 1) {
        // Splits at the first '=': "a=b=c" gives key "a" and value "b=c", while "output=" gives an
        // empty value that output's check then rejects.
        const auto eq = args[0].find('=');
        if (eq == std::string::npos) {
            print_console_usage(state.json,
                                fmt::format("usage: set KEY=VALUE (or `set KEY VALUE`); got '{}'", args[0]));
            return ExitStatus::Usage;
        }
        key = args[0].substr(0, eq);
        value = args[0].substr(eq + 1);
    } else if (args.size() == 2) {
        key = args[0];
        value = args[1];
    } else {
        print_console_usage(state.json, "usage: set KEY=VALUE (or `set KEY VALUE`)");
        return ExitStatus::Usage;
    }

    // The lock check runs before value validation, so under --lock-json even `set output=bogus` is
    // Refused rather than Usage. `set output=json` still passes.
    if (state.lock_json && key == "output" && value != "json") {
        const std::string message =
            fmt::format("output mode is locked by --lock-json; cannot set output={}", value);
        if (state.json) {
            print_error_envelope(static_cast<std::uint32_t>(ExitStatus::Refused), message);
        } else {
            write_stderr("qel> refused: " + message + "\n");
        }
        return ExitStatus::Refused;
    }

    auto usage = [&](std::string message) {
        print_console_usage(state.json, message);
        return ExitStatus::Usage;
    };
    // Every branch that fails returns before the assignments below, so a usage error leaves the
    // state unchanged.
    if (key == "output") {
        if (value != "json" && value != "text") {
            return usage(fmt::format("unknown value for 'output': {} (expected json|text)", value));
        }
    } else if (key == "log_level") {
        const auto& levels = log_levels();
        if (std::find(levels.begin(), levels.end(), value) == levels.end()) {
            return usage(
                fmt::format("unknown value for 'log_level': {} (expected one of {})", value, join(levels, "|")));
        }
    } else if (key == "rails_host" || key == "ws_host") {
        if (value.empty()) {
            return usage(fmt::format("{} value must be non-empty (use `unset {}` to clear)", key, key));
        }
    } else {
        return usage(fmt::format(fmt::runtime(kUnknownKey), key));
    }

    // Compared against the session file, not the previous override. It is computed before the
    // assignment but printed only after the state changes.
    const auto warning = cluster_mismatch_warning(key, value);
    if (key == "output") {
        state.json = value == "json";
    } else if (key == "log_level") {
        state.log_level = value;
    } else if (key == "rails_host") {
        state.rails_host = value;
    } else {
        state.ws_host = value;
    }
    if (warning) write_stderr("qel> warning: " + *warning + "\n");
    // Reads the updated mode: `set output=json` prints its own envelope, while `set output=text`
    // and every text-mode set print nothing to stdout.
    if (state.json) {
        Json set = Json::object();
        set[key] = value;
        Json data = Json::object();
        data["set"] = std::move(set);
        print_ok_envelope(std::move(data));
    }
    return ExitStatus::Ok;
}

// Restores a key's default: output to text, log_level to "warn", and each host to no override.
// Unknown keys get the same usage message as set.
ExitStatus builtin_unset(ConsoleState& state, const ConsoleArgsList& args) {
    if (args.size() != 1) {
        print_console_usage(state.json, "usage: unset KEY");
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
        print_console_usage(state.json, fmt::format(fmt::runtime(kUnknownKey), key));
        return ExitStatus::Usage;
    }
    // Checked after the change, so `unset output` never prints an envelope.
    if (state.json) {
        Json data = Json::object();
        data["unset"] = key;
        print_ok_envelope(std::move(data));
    }
    return ExitStatus::Ok;
}

// Builds one payload that serves both outputs. The token value is never read into it; only the
// placeholder "<redacted>" appears.
ExitStatus builtin_show(ConsoleState& state, const ConsoleArgsList&) {
    std::filesystem::path path;
    const auto session = stored_session(&path);
    Json payload = Json::object();
    payload["output"] = state.json ? "json" : "text";
    payload["log_level"] = state.log_level;
    payload["last_exit_code"] = state.last_exit_code;
    if (session) {
        Json s = Json::object();
        s["user_id"] = session->user_id;
        s["rails_host"] = session->rails_host;
        s["ws_host"] = session->ws_host;
        s["token"] = "<redacted>";
        s["session_path"] = path.string();
        s["minted_at_unix_seconds"] = session->minted_at_unix_seconds;
        payload["session"] = std::move(s);
    } else {
        payload["session"] = nullptr;
    }
    if (state.json) {
        print_ok_envelope(std::move(payload));
        return ExitStatus::Ok;
    }
    // The text form leaves out minted_at_unix_seconds, which only the JSON form carries.
    std::string text = fmt::format("output:         {}\nlog_level:      {}\nlast_exit_code: {}\n",
                                   state.json ? "json" : "text", state.log_level, state.last_exit_code);
    if (session) {
        const Json& s = payload["session"];
        text += "session:\n";
        // dump_json renders each field as JSON, so strings appear quoted and numbers bare.
        text += "  user_id:    " + dump_json(s["user_id"]) + "\n";
        text += "  rails_host: " + dump_json(s["rails_host"]) + "\n";
        text += "  ws_host:    " + dump_json(s["ws_host"]) + "\n";
        text += "  token:      " + dump_json(s["token"]) + "\n";
        text += "  session_path: " + dump_json(s["session_path"]) + "\n";
    } else {
        text += "session:        <none>\n";
    }
    write_stdout(text);
    return ExitStatus::Ok;
}

// ---- background jobs ----

namespace {

// A subscribe command runs through run_subscribe with a ProcessContext built from the command. It
// also gets the shared push_count that jobs displays. The ProcessContext stays in this frame until
// run_subscribe completes. Any other command goes to dispatch_command.
boost::asio::awaitable<ExitStatus> run_bg_job(Command command, std::shared_ptr<std::uint32_t> push_count) {
    if (auto* args = std::get_if<SubscribeArgs>(&command.args)) {
        ProcessContext process(command);
        co_return co_await run_subscribe(std::move(*args), process.ctx, std::move(push_count));
    }
    co_return co_await dispatch_command(std::move(command));
}

}  // namespace

ExitStatus builtin_bg(ConsoleState& state, const ConsoleArgsList& args, const boost::asio::any_io_executor& ex) {
    if (args.empty()) {
        print_console_usage(state.json, "usage: bg <subcommand args> (e.g. `bg subscribe NYMEX/CL<00>`)");
        return ExitStatus::Usage;
    }
    // Only subscribe passes this check, before any grammar parse.
    if (args[0] != "subscribe") {
        print_console_usage(state.json, fmt::format("bg only supports `subscribe ...` in v1 (got `{}`); other "
                                                    "subcommands are not backgroundable",
                                                    args[0]));
        return ExitStatus::Usage;
    }
    // Help or version text for the bg grammar is printed and returns Ok without creating a job.
    ParseOutcome outcome = parse_bg_words(args, state.json);
    switch (outcome.kind) {
        case ParseOutcome::Kind::Help:
        case ParseOutcome::Kind::Version:
            write_stdout(outcome.text);
            return ExitStatus::Ok;
        case ParseOutcome::Kind::Error: {
            std::string text = outcome.text;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            print_console_usage(state.json, "bg parse: " + text);
            return ExitStatus::Usage;
        }
        case ParseOutcome::Kind::Parsed: break;
    }
    auto command = Command::from_parsed(*outcome.command);
    if (!command) {
        print_console_usage(state.json, "bg parse: error: " + command.error().message);
        return ExitStatus::Usage;
    }

    BgJob job;
    job.job_id = state.next_job_id;
    // Ids grow from next_job_id and saturate at UINT32_MAX. After that, new jobs share the maximum
    // id, and take_job returns the earliest of them.
    if (state.next_job_id != std::numeric_limits<std::uint32_t>::max()) ++state.next_job_id;
    job.subcommand = "subscribe";
    // Built from the words after "bg", joined with single spaces, without restoring any quoting
    // from the input line.
    job.command_line = join(args, " ");
    job.started_at_unix = now_unix_seconds();
    // Shared between the record and the running task. The task counts into it, and jobs reads it.
    job.push_count = std::make_shared<std::uint32_t>(0);
    job.task = std::make_shared<JobTask>();

    // The handler captures its own copy of the shared task, so the JobTask outlives the record
    // after fg, kill or jobs remove it.
    auto task = job.task;
    boost::asio::co_spawn(
        ex, run_bg_job(std::move(*command), job.push_count),
        boost::asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr ep, ExitStatus status) {
            task->finished = true;
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    task->failure = e.what();
                } catch (...) {
                    task->failure = "unknown failure";
                }
            } else {
                task->status = status;
            }
            if (task->waiter != nullptr) task->waiter->cancel();
        }));

    // Copied before the record is moved into the list, which empties the local job.
    const std::uint32_t id = job.job_id;
    const std::string command_line = job.command_line;
    state.jobs.push_back(std::move(job));
    if (state.json) {
        Json data = Json::object();
        data["job_id"] = id;
        data["subcommand"] = "subscribe";
        data["command_line"] = command_line;
        print_ok_envelope(std::move(data));
    } else {
        // For example, "[1] subscribe"; the id is what fg and kill take.
        write_stdout(fmt::format("[{}] subscribe\n", id));
    }
    return ExitStatus::Ok;
}

// Splits the records into done and running, and keeps only running ones in the state, so each
// finished job is reported at most once. Text mode reports them as Done on stderr. JSON mode drops
// them without listing them.
ExitStatus builtin_jobs(ConsoleState& state, const ConsoleArgsList&) {
    std::vector<BgJob> done;
    std::vector<BgJob> running;
    // The task pointer is dereferenced directly: builtin_bg gives every record a task.
    for (auto& job : state.jobs) (job.task->finished ? done : running).push_back(std::move(job));
    state.jobs = std::move(running);
    if (state.json) {
        Json list = Json::array();
        for (const auto& job : state.jobs) {
            Json j = Json::object();
            j["id"] = job.job_id;
            j["subcommand"] = job.subcommand;
            j["command_line"] = job.command_line;
            j["started_at_unix"] = job.started_at_unix;
            j["push_count"] = *job.push_count;
            list.push_back(std::move(j));
        }
        Json data = Json::object();
        data["jobs"] = std::move(list);
        print_ok_envelope(std::move(data));
        return ExitStatus::Ok;
    }
    for (const auto& job : done) write_stderr(fmt::format("[{}] Done   {}\n", job.job_id, job.command_line));
    if (state.jobs.empty()) {
        write_stdout("(no background jobs)\n");
        return ExitStatus::Ok;
    }
    // Tab-separated, with a '#' header line naming the columns in row order.
    std::string text = "# id\tsubcommand\tstarted_at_unix\tpush_count\tcommand_line\n";
    for (const auto& job : state.jobs) {
        text += fmt::format("{}\t{}\t{}\t{}\t{}\n", job.job_id, job.subcommand, job.started_at_unix, *job.push_count,
                            job.command_line);
    }
    write_stdout(text);
    return ExitStatus::Ok;
}

// One argument that parse_unsigned accepts as a U32. "fg 3" gives 3, while "fg x", a value above
// UINT32_MAX, or extra words give the error text.
std::expected<std::uint32_t, std::string> parse_job_id(std::string_view word, const ConsoleArgsList& args) {
    if (args.size() != 1) return std::unexpected(fmt::format("usage: {} <job_id>", word));
    auto id = parse_unsigned(args[0], IntKind::U32);
    if (!id) return std::unexpected(fmt::format("invalid job id (must be u32 integer): {}", args[0]));
    return static_cast<std::uint32_t>(*id);
}

// Removes the record before waiting, so the job leaves the list whatever the outcome, and a
// finished job returns at once.
boost::asio::awaitable<ExitStatus> builtin_fg(ConsoleState& state, ConsoleArgsList args) {
    auto id = parse_job_id("fg", args);
    if (!id) {
        print_console_usage(state.json, id.error());
        co_return ExitStatus::Usage;
    }
    auto job = state.take_job(*id);
    if (!job) {
        print_console_usage(state.json, fmt::format("no such job: [{}]", *id));
        co_return ExitStatus::Usage;
    }
    std::shared_ptr<JobTask> task = job->task;
    if (!task->finished) {
        auto ex = co_await boost::asio::this_coro::executor;
        // A deadline of time_point::max never arrives, so only the handler's cancel() ends each
        // wait.
        boost::asio::steady_timer wait(ex, boost::asio::steady_timer::time_point::max());
        task->waiter = &wait;
        while (!task->finished) co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Cleared before the timer leaves scope, so the handler never sees a dangling pointer.
        task->waiter = nullptr;
    }
    // No status means the task ended with an exception. That becomes a usage error with its
    // message; otherwise the job's own status becomes fg's result.
    if (!task->status) {
        print_console_usage(state.json, fmt::format("fg job [{}] task error: {}", *id, task->failure));
        co_return ExitStatus::Usage;
    }
    co_return *task->status;
}

// Removes the record and requests terminal cancellation without waiting for the task to end. The
// completion handler still runs later and updates the shared JobTask.
ExitStatus builtin_kill(ConsoleState& state, const ConsoleArgsList& args) {
    auto id = parse_job_id("kill", args);
    if (!id) {
        print_console_usage(state.json, id.error());
        return ExitStatus::Usage;
    }
    auto job = state.take_job(*id);
    if (!job) {
        print_console_usage(state.json, fmt::format("no such job: [{}]", *id));
        return ExitStatus::Usage;
    }
    job->task->cancel_if_running();
    if (state.json) {
        Json data = Json::object();
        data["killed_job_id"] = *id;
        print_ok_envelope(std::move(data));
    } else {
        write_stderr(fmt::format("[{}] Terminated\n", *id));
    }
    return ExitStatus::Ok;
}

}  // namespace qel::cli

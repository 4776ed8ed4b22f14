/*
 * Implements the background-job words over the console's command table. bg looks up a row that has
 * bind_job, parses the line with the bg grammar, and binds the parsed command into a lazy
 * awaitable. It builds a JobContext with a copy of the console environment and spawns the job with
 * a completion handler that fills the shared JobTask. jobs, fg and kill then list, await or cancel
 * those tasks. All output goes through state.ctx.out and state.ctx.err.
 */
#include "cli/console/jobs.hpp"

#include "cli/command_table.hpp"
#include "cli/console/line.hpp"
#include "cli/json_envelope.hpp"
#include "cli/clock.hpp"
#include "cli/secret_words.hpp"
#include "text/quoted_input.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>

namespace qel::cli {

// The spawned task of a background job, shared by the job record and the task's completion.
struct JobTask {
    // Written only by the completion handler. It gates cancellation and ends fg's wait loop.
    bool finished = false;
    std::optional<ExitStatus> status;  // when it ended normally
    std::string failure;               // why it did not
    // Bound as the spawned coroutine's cancellation slot, so an emit reaches whatever the job is
    // awaiting.
    boost::asio::cancellation_signal cancel;
    // Non-null only while an fg coroutine is suspended on this timer, which lives in that
    // coroutine's frame.
    boost::asio::steady_timer* waiter = nullptr;  // an `fg` waiting for the end

    // A no-op after completion, so kill on an ended job just drops the record.
    void cancel_if_running() {
        if (!finished) cancel.emit(boost::asio::cancellation_type::terminal);
    }
};

// Any job still running when the state is destroyed gets terminal cancellation. Null tasks are
// skipped.
ConsoleState::~ConsoleState() {
    for (auto& job : jobs) {
        if (job.task) job.task->cancel_if_running();
    }
}

// Moves the first record with this id out of the list and returns it, or nullopt when none
// matches.
std::optional<BgJob> ConsoleState::take_job(std::uint32_t id) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [id](const BgJob& j) { return j.job_id == id; });
    if (it == jobs.end()) return std::nullopt;
    BgJob job = std::move(*it);
    jobs.erase(it);
    return job;
}

namespace {

// What a job's command may touch, kept as long as the job runs: the console's sinks and table, and
// a copy of the environment.
struct JobContext {
    // env is declared before ctx, so it is initialized first and ctx's reference binds to a
    // constructed environment. The reporter gets the job's own label and JSON flag, while the
    // sinks and command table are shared with the console.
    JobContext(const CommandContext& console, Environment job_env, std::string label, bool json)
        : env(std::move(job_env)),
          ctx{console.out, console.err, env, Reporter(console.out, console.err, std::move(label), json),
              console.commands} {}
    // A copy would leave ctx referring to the source object's env, so copying is disabled and the
    // context is shared through shared_ptr.
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;

    Environment env;
    CommandContext ctx;
};

// Keeps the job's context until the job has ended.
boost::asio::awaitable<ExitStatus> run_bg_job(std::shared_ptr<JobContext> context,
                                              boost::asio::awaitable<ExitStatus> job) {
    // The awaitable was created with references into context->ctx. Holding the shared_ptr in this
    // frame keeps them valid until the job's last await returns.
    const ExitStatus status = co_await std::move(job);
    context.reset();
    co_return status;
}

}  // namespace

ExitStatus builtin_bg(ConsoleState& state, const ConsoleArgsList& args, const boost::asio::any_io_executor& ex) {
    if (args.empty()) {
        print_console_usage(state, "usage: bg <subcommand args> (e.g. `bg subscribe NYMEX/CL<00>`)");
        return ExitStatus::Usage;
    }
    // A row can run in the background exactly when it has bind_job. Otherwise this is a usage
    // error, with the word passed through cut_quoted_input before printing.
    const CommandRow* row = find_command(state.ctx.commands, args[0]);
    if (row == nullptr || row->bind_job == nullptr) {
        print_console_usage(state, fmt::format("bg only supports `subscribe ...` in v1 (got `{}`); other "
                                                    "subcommands are not backgroundable",
                                                    text::cut_quoted_input(args[0])));
        return ExitStatus::Usage;
    }
    ParseOutcome outcome = parse_bg_words(state.ctx.commands, args, state.json);
    switch (outcome.kind) {
        case ParseOutcome::Kind::Help:
        case ParseOutcome::Kind::Version:
            state.ctx.out.write(outcome.text);
            return ExitStatus::Ok;
        case ParseOutcome::Kind::Error: {
            std::string text = outcome.text;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            print_console_usage(state, "bg parse: " + text);
            return ExitStatus::Usage;
        }
        case ParseOutcome::Kind::Parsed: break;
    }
    // The grammar holds only the rows a job may run, and it parsed: the line names one.
    auto chosen = outcome.command->subcommand();
    // Looked up again by the word the grammar chose, which is the row whose bind_job fills the
    // job.
    row = find_command(state.ctx.commands, chosen->first);
    auto bound = row->bind_job(chosen->second);
    if (!bound) {
        // The fill error is rendered by shown_fill_error with the values secret_values picks from
        // the words.
        print_console_usage(state, "bg parse: error: " + shown_fill_error(bound.error(), secret_values(args)));
        return ExitStatus::Usage;
    }

    BgJob job;
    job.job_id = state.next_job_id;
    // Ids grow by one and stop at UINT32_MAX, after which new jobs share that id.
    if (state.next_job_id != std::numeric_limits<std::uint32_t>::max()) ++state.next_job_id;
    // The row's word, so the confirmation reads, for example, "[2] subscribe".
    job.subcommand = std::string(row->word);
    job.command_line = join_words(args, " ");
    job.started_at_unix = now_unix_seconds();
    job.push_count = std::make_shared<std::uint32_t>(0);
    job.task = std::make_shared<JobTask>();

    // A job runs with the console's environment: the host overrides are set around foreground
    // commands only.
    auto context = std::make_shared<JobContext>(state.ctx, state.ctx.env, command_label(*outcome.command),
                                                leaf_json(*outcome.command));
    // A Boost.Asio awaitable starts only when awaited, so nothing runs before co_spawn. The
    // context then moves into run_bg_job, which keeps it alive.
    boost::asio::awaitable<ExitStatus> run = (*bound)(context->ctx, job.push_count);
    auto task = job.task;
    boost::asio::co_spawn(
        ex, run_bg_job(std::move(context), std::move(run)),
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
            // Cancelling the waiter's timer is the only thing that wakes a suspended fg.
            if (task->waiter != nullptr) task->waiter->cancel();
        }));

    const std::uint32_t id = job.job_id;
    const std::string command_line = job.command_line;
    // Copied before the move, which leaves job's strings empty.
    const std::string job_word = job.subcommand;
    state.jobs.push_back(std::move(job));
    if (state.json) {
        Json data = Json::object();
        data["job_id"] = id;
        data["subcommand"] = job_word;
        data["command_line"] = command_line;
        print_ok_envelope(state.ctx.out, std::move(data));
    } else {
        state.ctx.out.write(fmt::format("[{}] {}\n", id, job_word));
    }
    return ExitStatus::Ok;
}

ExitStatus builtin_jobs(ConsoleState& state, const ConsoleArgsList&) {
    std::vector<BgJob> done;
    std::vector<BgJob> running;
    // Finished records leave the list here, so a Done line is printed once. JSON mode lists only
    // running jobs and does not mention the finished ones.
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
        print_ok_envelope(state.ctx.out, std::move(data));
        return ExitStatus::Ok;
    }
    for (const auto& job : done) state.ctx.err.write(fmt::format("[{}] Done   {}\n", job.job_id, job.command_line));
    if (state.jobs.empty()) {
        state.ctx.out.write("(no background jobs)\n");
        return ExitStatus::Ok;
    }
    std::string text = "# id\tsubcommand\tstarted_at_unix\tpush_count\tcommand_line\n";
    for (const auto& job : state.jobs) {
        text += fmt::format("{}\t{}\t{}\t{}\t{}\n", job.job_id, job.subcommand, job.started_at_unix, *job.push_count,
                            job.command_line);
    }
    state.ctx.out.write(text);
    return ExitStatus::Ok;
}

std::expected<std::uint32_t, std::string> parse_job_id(std::string_view word, const ConsoleArgsList& args) {
    if (args.size() != 1) return std::unexpected(fmt::format("usage: {} <job_id>", word));
    auto id = parse_unsigned(args[0], IntKind::U32);
    // The rejected word is shown through cut_quoted_input. An out-of-range number fails like any
    // non-number.
    if (!id) return std::unexpected(fmt::format("invalid job id (must be u32 integer): {}", text::cut_quoted_input(args[0])));
    return static_cast<std::uint32_t>(*id);
}

boost::asio::awaitable<ExitStatus> builtin_fg(ConsoleState& state, ConsoleArgsList args) {
    auto id = parse_job_id("fg", args);
    if (!id) {
        print_console_usage(state, id.error());
        co_return ExitStatus::Usage;
    }
    // Taken out before the wait: even a failed or finished job is gone from the list afterwards.
    auto job = state.take_job(*id);
    if (!job) {
        print_console_usage(state, fmt::format("no such job: [{}]", *id));
        co_return ExitStatus::Usage;
    }
    std::shared_ptr<JobTask> task = job->task;
    if (!task->finished) {
        auto ex = co_await boost::asio::this_coro::executor;
        // The timer never expires on its own; the completion handler's cancel() ends the wait.
        boost::asio::steady_timer wait(ex, boost::asio::steady_timer::time_point::max());
        task->waiter = &wait;
        while (!task->finished) co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Reset before the timer is destroyed at scope exit.
        task->waiter = nullptr;
    }
    // An empty status means the task threw. That becomes a usage error carrying the failure text,
    // otherwise fg returns the job's own status.
    if (!task->status) {
        print_console_usage(state, fmt::format("fg job [{}] task error: {}", *id, task->failure));
        co_return ExitStatus::Usage;
    }
    co_return *task->status;
}

ExitStatus builtin_kill(ConsoleState& state, const ConsoleArgsList& args) {
    auto id = parse_job_id("kill", args);
    if (!id) {
        print_console_usage(state, id.error());
        return ExitStatus::Usage;
    }
    auto job = state.take_job(*id);
    if (!job) {
        print_console_usage(state, fmt::format("no such job: [{}]", *id));
        return ExitStatus::Usage;
    }
    // Requests cancellation and returns without waiting. The completion handler still runs later
    // and records the outcome in the shared JobTask.
    job->task->cancel_if_running();
    if (state.json) {
        Json data = Json::object();
        data["killed_job_id"] = *id;
        print_ok_envelope(state.ctx.out, std::move(data));
    } else {
        state.ctx.err.write(fmt::format("[{}] Terminated\n", *id));
    }
    return ExitStatus::Ok;
}

}  // namespace qel::cli

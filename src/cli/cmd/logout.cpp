/*
 * Implements `logout`: resolves the session path from the environment, deletes the session file,
 * then clears stale temporaries beside it. A path or delete error ends in Failure. A missing file
 * is not an error, and the report says whether a file was removed.
 */
#include "cli/cmd/logout.hpp"

#include "cli/context.hpp"
#include "cli/session/store.hpp"

namespace qel::cli {

void LogoutArgs::define_options(CommandDef& cmd) { cmd.flag("json", kJsonHelp); }

std::expected<LogoutArgs, FillError> LogoutArgs::from_parsed(const ParsedCommand&) { return LogoutArgs{}; }

ExitStatus run_logout(LogoutArgs, CommandContext& ctx) {
    auto fail = [&ctx](const SessionError& e) { return ctx.report.error(ExitStatus::Failure, e.message()); };
    auto path = SessionStore::session_path(ctx.env);
    if (!path) return fail(path.error());
    auto removed = SessionStore::remove_file(*path);
    if (!removed) return fail(removed.error());
    // Runs after every successful delete, whether or not a file existed; its result never changes
    // the exit status.
    SessionStore::remove_stale_temporaries(*path);
    if (ctx.report.json()) {
        Json data = Json::object();
        data["session_path"] = path->string();
        data["removed"] = *removed;
        ctx.report.ok(std::move(data));
    } else if (*removed) {
        ctx.out.write("logged out: removed " + path->string() + "\n");
    } else {
        ctx.out.write("not logged in (no session file at " + path->string() + ")\n");
    }
    return ExitStatus::Ok;
}

}  // namespace qel::cli

#include "cli/cmd/logout.hpp"

#include "cli/session/store.hpp"
#include "cli/json_envelope.hpp"

namespace qel::cli {

void LogoutArgs::define_options(CommandDef& cmd) {
    cmd.flag("json", "Emit `--json` envelope on stdout instead of human-readable text");
}

std::expected<LogoutArgs, FillError> LogoutArgs::from_parsed(const ParsedCommand& parsed) {
    return LogoutArgs{parsed.flag("json")};
}

ExitStatus run_logout(bool json) {
    auto fail = [json](const SessionError& e) {
        return report_error(json, "logout", ExitStatus::Failure, e.message());
    };
    auto path = SessionStore::session_path();
    if (!path) return fail(path.error());
    auto removed = SessionStore::remove_file(*path);
    if (!removed) return fail(removed.error());
    SessionStore::remove_stale_temporaries(*path);
    if (json) {
        Json data = Json::object();
        data["session_path"] = path->string();
        data["removed"] = *removed;
        print_ok_envelope(std::move(data));
    } else if (*removed) {
        write_stdout("logged out: removed " + path->string() + "\n");
    } else {
        write_stdout("not logged in (no session file at " + path->string() + ")\n");
    }
    return ExitStatus::Ok;
}

}  // namespace qel::cli

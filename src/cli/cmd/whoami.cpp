/*
 * Loads the stored session and prints who it belongs to, either as a JSON object through the
 * reporter or as one key=value line on ctx.out. The session path comes from the environment. A
 * path or load failure exits with Failure, and a missing session exits with AuthRequired. Token
 * age is the wall clock minus the session's minted_at time, and both hosts go through
 * mask_url_userinfo before they are shown.
 */
#include "cli/cmd/whoami.hpp"

#include "cli/clock.hpp"
#include "cli/context.hpp"
#include "cli/session/store.hpp"
#include "text/url_userinfo.hpp"

#include <fmt/format.h>

namespace qel::cli {

void WhoamiArgs::define_options(CommandDef& cmd) { cmd.flag("json", kJsonHelp); }

// Nothing is read from the parse; the output mode comes from ctx.report.json() instead.
std::expected<WhoamiArgs, FillError> WhoamiArgs::from_parsed(const ParsedCommand&) { return WhoamiArgs{}; }

ExitStatus run_whoami(WhoamiArgs, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    auto path = SessionStore::session_path(ctx.env);
    if (!path) return report.error(ExitStatus::Failure, path.error().message());
    auto loaded = SessionStore::load(*path);
    if (!loaded) return report.error(ExitStatus::Failure, loaded.error().message());
    // load succeeds with an empty optional when no session is stored, which is kept apart from the
    // read failure above so the exit status differs.
    if (!*loaded) return report.error(ExitStatus::AuthRequired, "no session — run `qel-cli login` first");
    const Session& s = **loaded;
    std::uint64_t now = now_unix_seconds();
    // A mint time later than now, from clock skew or a clock set back, gives age 0 instead of
    // wrapping the unsigned subtraction.
    std::uint64_t age = now > s.minted_at_unix_seconds ? now - s.minted_at_unix_seconds : 0;
    if (report.json()) {
        Json data = Json::object();
        data["user_id"] = s.user_id;
        // user_id 0 stands for an id that was not resolved; the text form prints "unresolved" for
        // the same case.
        data["user_id_resolved"] = s.user_id != 0;
        data["rails_host"] = text::mask_url_userinfo(s.rails_host);
        data["ws_host"] = text::mask_url_userinfo(s.ws_host);
        data["token_age_seconds"] = age;
        // Always true: it tells JSON readers that the age counts from the locally stored minted_at
        // value.
        data["token_age_is_since_local_store"] = true;
        report.ok(std::move(data));
    } else {
        std::string user = s.user_id == 0 ? std::string("unresolved") : std::to_string(s.user_id);
        ctx.out.write(fmt::format(
            "user_id={} rails_host={} ws_host={} token_age_seconds={} (age = since locally stored)\n", user,
            text::mask_url_userinfo(s.rails_host), text::mask_url_userinfo(s.ws_host), age));
    }
    return ExitStatus::Ok;
}

}  // namespace qel::cli

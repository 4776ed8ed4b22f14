#include "cli/cmd/logout.hpp"
#include "cli/session/store.hpp"
#include "cli/util.hpp"
#include "cli/json_envelope.hpp"

#include <fmt/format.h>

namespace qel::cli {

ExitStatus run_whoami(bool json) {
    auto fail = [json](ExitStatus code, const std::string& message) {
        return report_error(json, "whoami", code, message);
    };
    auto path = SessionStore::session_path();
    if (!path) return fail(ExitStatus::Failure, path.error().message());
    auto loaded = SessionStore::load(*path);
    if (!loaded) return fail(ExitStatus::Failure, loaded.error().message());
    if (!*loaded) return fail(ExitStatus::AuthRequired, "no session — run `qel-cli login` first");
    const Session& s = **loaded;
    std::uint64_t now = now_unix_seconds();
    std::uint64_t age = now > s.minted_at_unix_seconds ? now - s.minted_at_unix_seconds : 0;
    if (json) {
        Json data = Json::object();
        data["user_id"] = s.user_id;
        data["user_id_resolved"] = s.user_id != 0;
        data["rails_host"] = s.rails_host;
        data["ws_host"] = s.ws_host;
        data["token_age_seconds"] = age;
        data["token_age_is_since_local_store"] = true;
        print_ok_envelope(std::move(data));
    } else {
        std::string user = s.user_id == 0 ? std::string("unresolved") : std::to_string(s.user_id);
        write_stdout(fmt::format("user_id={} rails_host={} ws_host={} token_age_seconds={} (age = since locally stored)\n",
                                 user, s.rails_host, s.ws_host, age));
    }
    return ExitStatus::Ok;
}

}  // namespace qel::cli

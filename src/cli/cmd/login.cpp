/*
 * Implements `login`: declares its options, fills LoginArgs from the parsed command, and in
 * run_login turns the credentials into a stored session. run_login first checks that exactly one
 * password form is given and that both host options are well formed, then hashes a plaintext
 * password. It loads any stored session and applies the cluster guard before contacting Rails.
 * After Rails accepts the login, it takes the session-file lock, reloads the session, applies the
 * guard again and saves the new session while still holding the lock. Every early exit goes
 * through the reporter with its exit status, and hosts are masked wherever they are shown.
 */
#include "cli/cmd/login.hpp"

#include "cli/clock.hpp"
#include "cli/context.hpp"
#include "cli/session/require.hpp"
#include "cli/session/credentials.hpp"
#include "cli/session/store.hpp"
#include "protocol/rails_auth.hpp"
#include "text/url_userinfo.hpp"

namespace qel::cli {

// Only the username is required here, since run_login chooses between the two password forms; each
// option can also be set by its environment variable.
void LoginArgs::define_options(CommandDef& cmd) {
    cmd.text("username", "Account identifier (mobile-format login, matches Rails `/api/login` `mobile` field)", {}, "u")
        .env("QEL_USERNAME")
        .required();
    auto sha1 = cmd.text("password_sha1",
                         "SHA-1 hex (40 chars) of the password. Use this when you want to keep the plaintext password "
                         "off the process arglist (e.g., inside CI where `--password` would leak via `ps aux`). "
                         "Mutually exclusive with `--password`")
                    .env("QEL_PASSWORD_SHA1");
    // The conflict is declared against the sha1 handle kept above, so the parser rejects both
    // forms together; run_login checks the pair again.
    cmd.text("password",
             "Plaintext password. `qel-cli` SHA-1-hashes it internally (hex lowercase) before sending to Rails. "
             "Mutually exclusive with `--password-sha1`. **Warning**: visible to `ps aux` while the CLI runs; prefer "
             "`--password-sha1` in CI / shared hosts",
             {}, "p")
        .env("QEL_PASSWORD")
        .conflicts_with(sha1);
    cmd.text("rails_host",
             "Rails host: `host:port[/prefix]`, optional `http(s)://` scheme (normalized before it is stored)")
        .env("QEL_RAILS_HOST")
        .default_value(kDefaultRailsHost);
    cmd.text("ws_host", "vantrel WS host (`host:port` or a full `ws[s]://` URL), stored as given")
        .env("QEL_WS_HOST")
        .default_value(kDefaultWsHost);
    cmd.flag("force_cluster_override",
             "Skip the sub-cluster guard and replace a session that targets other hosts (use with care)");
    cmd.flag("insecure",
             "Accept invalid/self-signed TLS certificates for this cluster (`curl -k`); persisted on the session and "
             "applied to BOTH Rails and the WS connection on every later command",
             {}, "k");
    cmd.flag("json", kJsonHelp);
}

// A missing username returns the parser's error unchanged; the host options fall back to the same
// defaults that define_options declares.
std::expected<LoginArgs, FillError> LoginArgs::from_parsed(const ParsedCommand& parsed) {
    LoginArgs args;
    auto username = parsed.required_text("username");
    if (!username) return std::unexpected(username.error());
    args.username = std::move(*username);
    args.password_sha1 = parsed.text("password_sha1");
    args.password = parsed.text("password");
    args.rails_host = parsed.text("rails_host").value_or(kDefaultRailsHost);
    args.ws_host = parsed.text("ws_host").value_or(kDefaultWsHost);
    args.force_cluster_override = parsed.flag("force_cluster_override");
    args.insecure = parsed.flag("insecure");
    return args;
}

boost::asio::awaitable<ExitStatus> run_login(LoginArgs args, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    // Passes the message and optional details to the reporter and returns the status it yields, so
    // every early exit is a single co_return.
    auto fail = [&report](ExitStatus code, const std::string& message, std::optional<Json> details = std::nullopt) {
        return report.error(code, message, std::move(details));
    };

    // Giving both forms or neither is a usage error, raised before any file is read or request
    // sent.
    if (args.password && args.password_sha1) {
        co_return fail(ExitStatus::Usage, "--password and --password-sha1 are mutually exclusive");
    }
    if (!args.password && !args.password_sha1) {
        co_return fail(ExitStatus::Usage, "either --password or --password-sha1 is required");
    }
    // Each host is checked against its own allowed schemes. The checked WS value replaces the
    // argument, while the Rails value is split and normalized below before it is compared or
    // stored.
    auto rails_option = check_host_option("--rails-host", args.rails_host, {"http", "https"});
    if (!rails_option) co_return fail(ExitStatus::Usage, rails_option.error());
    auto ws_option = check_host_option("--ws-host", args.ws_host, {"ws", "wss"});
    if (!ws_option) co_return fail(ExitStatus::Usage, ws_option.error());
    // Schemes arrive in lower case: the URL builders and the guard compare them exactly.
    args.ws_host = std::move(*ws_option);
    // A plaintext password is hashed here; a given SHA-1 value is passed on as it stands.
    const std::string digest = args.password ? sha1_hex(*args.password) : *args.password_sha1;
    const std::string rails_host = split_rails_host(*rails_option).normalized();

    auto path = SessionStore::session_path(ctx.env);
    if (!path) co_return fail(ExitStatus::Failure, path.error().message());

    // The refusal when a stored session targets other hosts: nothing sent, nothing stored.
    auto guard = [&](const std::optional<Session>& stored) -> std::optional<ExitStatus> {
        // With no stored session, or with --force-cluster-override, the guard always passes.
        // Otherwise both hosts must equal the requested ones exactly, with the Rails host compared
        // in its normalized form.
        if (!stored || args.force_cluster_override) return std::nullopt;
        if (stored->rails_host == rails_host && stored->ws_host == args.ws_host) return std::nullopt;
        // The four hosts are masked once, and the same strings feed both the details object and
        // the refusal message.
        const std::string shown[] = {text::mask_url_userinfo(stored->rails_host),
                                     text::mask_url_userinfo(stored->ws_host), text::mask_url_userinfo(rails_host),
                                     text::mask_url_userinfo(args.ws_host)};
        Json details = Json::object();
        details["existing_rails_host"] = shown[0];
        details["existing_ws_host"] = shown[1];
        details["requested_rails_host"] = shown[2];
        details["requested_ws_host"] = shown[3];
        auto refusal = SessionError::cluster_guard(shown[0], shown[1], shown[2], shown[3]);
        return fail(ExitStatus::Refused, refusal.message(), std::move(details));
    };

    // The guard runs once before the network call, so a refused login never sends credentials; a
    // load error ends the command with Failure.
    auto existing = SessionStore::load(*path);
    if (!existing) co_return fail(ExitStatus::Failure, existing.error().message());
    if (auto refused = guard(*existing)) co_return *refused;

    auto reply = co_await protocol::rails_login(rails_host, args.username, digest,
                                                rails_proxies(ctx.env));
    if (!reply) {
        // Only a Rails rejection maps to AuthRequired; every other login error is a plain Failure.
        auto code = reply.error().kind() == protocol::LoginError::Kind::Rejected ? ExitStatus::AuthRequired
                                                                                 : ExitStatus::Failure;
        co_return fail(code, "rails login failed: " + reply.error().message());
    }

    // The session is built in full before the lock is taken, so the lock covers only the reload,
    // the guard and the save.
    Session session;
    session.version = 2;
    session.user_id = reply->user_id;
    session.token = reply->token;
    session.rails_host = rails_host;
    session.ws_host = args.ws_host;
    session.minted_at_unix_seconds = now_unix_seconds();
    session.insecure = args.insecure;

    // Another login may have stored a session while this one waited for the server: check again
    // under the lock, and save before letting go of it.
    auto lock = SessionStore::lock(*path);
    if (!lock) co_return fail(ExitStatus::Failure, "write session file: " + lock.error().message());
    auto current = SessionStore::load(*path);
    if (!current) co_return fail(ExitStatus::Failure, current.error().message());
    // A refusal at this point drops the token just obtained, and nothing is saved.
    if (auto refused = guard(*current)) co_return *refused;
    if (auto saved = SessionStore::save(*path, session); !saved) {
        co_return fail(ExitStatus::Failure, "write session file: " + saved.error().message());
    }

    // JSON output carries the session path and the masked hosts; the text line carries the same
    // fields.
    if (report.json()) {
        Json data = Json::object();
        data["user_id"] = session.user_id;
        data["rails_host"] = text::mask_url_userinfo(session.rails_host);
        data["ws_host"] = text::mask_url_userinfo(session.ws_host);
        data["session_path"] = path->string();
        report.ok(std::move(data));
    } else {
        ctx.out.write("logged in: user_id=" + std::to_string(session.user_id) +
                     " rails_host=" + text::mask_url_userinfo(session.rails_host) +
                     " ws_host=" + text::mask_url_userinfo(session.ws_host) + " session=" + path->string() + "\n");
    }
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

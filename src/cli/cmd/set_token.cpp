/*
 * Stores a bearer token in the session file, either creating the file or updating the one that
 * exists. The token comes from the first line of stdin or from `--token`/`QEL_TOKEN`, and it is
 * trimmed and rejected if empty, not valid UTF-8, or holding a control character. The host options
 * are then checked and normalized. Without `--user-id`, Rails is asked which user owns the token,
 * and the session is saved even if Rails refuses, with a warning afterwards. Last, the active
 * profile is updated if it targets the same hosts or its marker is deleted, and a summary with
 * masked hosts is printed as text or JSON.
 */
#include "cli/cmd/set_token.hpp"

#include "cli/clock.hpp"
#include "cli/context.hpp"
#include "cli/session/require.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/store.hpp"
#include "cli/session/user_id.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/codec.hpp"
#include "protocol/rails.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/control_chars.hpp"
#include "text/trim.hpp"
#include "text/url_userinfo.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qel::cli {

namespace {

// A token is a few hundred bytes at most; a longer first line is not a token.
constexpr std::size_t kMaxTokenLine = 64 * 1024;

// Bytes up to the first line feed or the end of standard input. Stops reading at the line feed,
// so a writer that keeps the pipe open is not waited for.
std::expected<std::string, std::string> read_first_line() {
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::generic_category());
            return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
        }
        if (n == 0) break;
        // Only the bytes before the newline are kept. For example, a chunk "abc\nxyz" gives take =
        // 3, and the rest of the chunk and of stdin is never read into the line.
        const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - buf) : static_cast<std::size_t>(n);
        // The limit is checked before appending, so a line of exactly 65536 bytes passes and 65537
        // fails, and no more than that is ever buffered.
        if (line.size() + take > kMaxTokenLine) {
            return std::unexpected(fmt::format("first line longer than {} bytes", kMaxTokenLine));
        }
        line.append(buf, take);
        if (nl != nullptr) break;
    }
    // The whole line is checked at once, so a multi-byte character split across two reads is still
    // judged as one character.
    if (!text::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

}  // namespace

// Each host, user id and token option also reads its environment variable, and from_parsed takes
// whichever value parsing produced.
void SetTokenArgs::define_options(CommandDef& cmd) {
    cmd.text("token",
             "The bearer token to store. Convenient but visible to `ps aux` while the CLI runs — prefer "
             "`--token-stdin` on shared hosts / CI",
             "The bearer token to store. Convenient but visible to `ps aux` while the CLI runs — prefer "
             "`--token-stdin` on shared hosts / CI.\n\n"
             "`--token-stdin` wins over this option. The two are not declared as conflicting: this option also "
             "reads `QEL_TOKEN`, and an exported `QEL_TOKEN` would then refuse `--token-stdin` on every host that "
             "sets it")
        .env("QEL_TOKEN");
    // Setting this flag does not clear `--token`. The precedence is kept in run_set_token, which
    // tests token_stdin first.
    cmd.flag("token_stdin",
             "Read the token from the first line of stdin (trailing newline trimmed) instead of the arglist. Keeps "
             "the secret off `ps aux`. Takes precedence over `--token` / `QEL_TOKEN`");
    cmd.integer("user_id", IntKind::U64,
                "Override the session `user_id`. If omitted, the owning user is resolved from the new token via "
                "`GET /user/me` (the token may belong to a different user than the prior session). Pass this only "
                "to force a value / skip the lookup")
        .env("QEL_USER_ID");
    cmd.text("rails_host",
             "Override / set the Rails host (`host:port[/prefix]`, optional `http(s)://` scheme — normalized the "
             "same way `login` does). Required when no session file exists yet; otherwise preserved")
        .env("QEL_RAILS_HOST");
    cmd.text("ws_host",
             "Override / set the vantrel WS host (`host:port`). Required when no session file exists yet; otherwise "
             "preserved")
        .env("QEL_WS_HOST");
    cmd.flag("insecure",
             "Accept invalid/self-signed TLS certificates for this cluster (`curl -k`); persisted on the session. On "
             "update mode, passing it sets the flag; omitting it preserves the existing session's value",
             {}, "k");
    cmd.flag("json", kJsonHelp);
}

// Never fails: no option is checked against another here. All such checks are left to
// run_set_token.
std::expected<SetTokenArgs, FillError> SetTokenArgs::from_parsed(const ParsedCommand& parsed) {
    SetTokenArgs args;
    args.token = parsed.text("token");
    args.token_stdin = parsed.flag("token_stdin");
    args.user_id = parsed.u64("user_id");
    args.rails_host = parsed.text("rails_host");
    args.ws_host = parsed.text("ws_host");
    args.insecure = parsed.flag("insecure");
    return args;
}

boost::asio::awaitable<ExitStatus> run_set_token(SetTokenArgs args, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    // Every early exit goes through this, so each error is reported once through the reporter,
    // with optional JSON details.
    auto fail = [&report](ExitStatus code, const std::string& message, std::optional<Json> details = std::nullopt) {
        return report.error(code, message, std::move(details));
    };

    std::string raw;
    if (args.token_stdin) {
        // The blocking read of stdin is handed to the shared blocking pool and awaited, rather
        // than called inside the coroutine.
        auto line = co_await runtime::BlockingPool::shared().run(read_first_line);
        if (!line) co_return fail(ExitStatus::Failure, "read token from stdin: " + line.error());
        raw = std::move(*line);
    } else if (args.token) {
        raw = std::move(*args.token);
    } else {
        co_return fail(ExitStatus::Usage, "a token is required: pass --token <T> (or QEL_TOKEN) or --token-stdin");
    }
    // Trimming comes before the checks, so "  tok\n" is stored as "tok", and a token of only
    // whitespace is reported as empty.
    const std::string token(text::trim_white_space(raw));
    if (token.empty()) co_return fail(ExitStatus::Usage, "token is empty");
    // Stored as given, a token with invalid UTF-8 would come back altered; one with a control
    // character could never be sent, and the silent user lookup would hide that.
    if (!text::is_valid_utf8(token)) co_return fail(ExitStatus::Usage, "token is not valid UTF-8");
    // The code point is printed as at least four uppercase hex digits, so code point 7 shows as
    // U+0007.
    if (auto cp = text::first_control_char(token)) {
        co_return fail(ExitStatus::Usage,
                       fmt::format("token holds a control character (U+{:04X})", static_cast<std::uint32_t>(*cp)));
    }

    // Host options are checked as login checks them, before anything is stored.
    std::optional<std::string> rails_host;
    if (args.rails_host) {
        auto checked = check_host_option("--rails-host", *args.rails_host, {"http", "https"});
        if (!checked) co_return fail(ExitStatus::Usage, checked.error());
        // Only the Rails host is normalized through split_rails_host. The WS host is kept exactly
        // as check_host_option returned it.
        rails_host = split_rails_host(*checked).normalized();
    }
    if (args.ws_host) {
        auto checked = check_host_option("--ws-host", *args.ws_host, {"ws", "wss"});
        if (!checked) co_return fail(ExitStatus::Usage, checked.error());
        args.ws_host = std::move(*checked);
    }

    // Failing to find or load the session file is a Failure, not a Usage error, because the
    // arguments themselves were fine.
    auto path = SessionStore::session_path(ctx.env);
    if (!path) co_return fail(ExitStatus::Failure, path.error().message());
    auto existing = SessionStore::load(*path);
    if (!existing) co_return fail(ExitStatus::Failure, existing.error().message());

    Session session;
    // With no session file, both hosts are required. With neither given, the message ends "also
    // requires --rails-host, --ws-host" and details.missing is ["--rails-host","--ws-host"].
    if (!*existing) {
        Json missing = Json::array();
        if (!rails_host) missing.push_back("--rails-host");
        if (!args.ws_host) missing.push_back("--ws-host");
        if (!missing.empty()) {
            std::string names;
            for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m.get<std::string>();
            Json details = Json::object();
            details["missing"] = std::move(missing);
            co_return fail(ExitStatus::Usage,
                           fmt::format("no session file at {} — creating one with --token also requires {}",
                                       path->string(), names),
                           std::move(details));
        }
        // user_id is 0 unless `--user-id` was given, and the lookup below may replace it.
        session.user_id = args.user_id.value_or(0);
        session.rails_host = std::move(*rails_host);
        session.ws_host = std::move(*args.ws_host);
        session.insecure = args.insecure;
    } else {
        // In update mode, each host or user id option that was given replaces the stored value,
        // and the rest are kept.
        session = std::move(**existing);
        if (rails_host) session.rails_host = std::move(*rails_host);
        if (args.ws_host) session.ws_host = std::move(*args.ws_host);
        if (args.user_id) session.user_id = *args.user_id;
        // The flag can switch insecure on, never off.
        session.insecure = session.insecure || args.insecure;
    }
    // Every save writes version 2 and a fresh mint time, so minted_at records when this token was
    // set.
    session.version = 2;
    session.token = token;
    session.minted_at_unix_seconds = now_unix_seconds();

    // The token is stored even when Rails refuses it (it may be meant for later or for another
    // route), but the user hears of the refusal.
    std::optional<std::uint16_t> refused;
    // The lookup runs only without `--user-id`. If the client cannot be created, it is skipped
    // without a message, and user_id stays at 0 or at its earlier value.
    if (!args.user_id) {
        auto client = protocol::RailsClient::create(rails_base_url(session.rails_host), session.token, session.insecure,
                                                    rails_proxies(ctx.env));
        if (client) {
            auto found = co_await look_up_user(*client);
            // A found user id replaces the stored one only when present. refused keeps the HTTP
            // status Rails answered with.
            if (found.user_id) session.user_id = *found.user_id;
            refused = found.refused_status;
        }
    }

    // The refusal warning is written only after the save succeeds, so it never appears for a token
    // that was not stored.
    if (auto saved = SessionStore::save(*path, session); !saved) {
        co_return fail(ExitStatus::Failure, "write session file: " + saved.error().message());
    }
    if (refused) {
        ctx.err.write(fmt::format("warning: Rails refused this token (http {}); user_id kept at {}\n", *refused,
                                 session.user_id));
    }

    // Keep the active profile in step; when the session has moved to other hosts, the marker would
    // name a profile the session has left, so it goes. Errors here change nothing that was asked.
    if (auto active = SessionStore::read_active(ctx.env); active && *active) {
        // The profile is touched only when the marker names one and that profile file loads. Every
        // error in this block is ignored.
        if (auto profile_path = SessionStore::profile_path(ctx.env, **active)) {
            if (auto profile = SessionStore::load(*profile_path); profile && *profile) {
                // The hosts are compared after this run's changes. A match overwrites the profile
                // with the new session, while a mismatch deletes the active marker instead.
                if ((*profile)->rails_host == session.rails_host && (*profile)->ws_host == session.ws_host) {
                    (void)SessionStore::save_profile(ctx.env, **active, session);
                } else if (auto marker = SessionStore::active_marker_path(ctx.env)) {
                    ::unlink(marker->c_str());
                }
            }
        }
    }

    // The token itself is never printed, only its length, and both hosts have their user parts
    // masked.
    if (report.json()) {
        Json data = Json::object();
        data["user_id"] = session.user_id;
        data["rails_host"] = text::mask_url_userinfo(session.rails_host);
        data["ws_host"] = text::mask_url_userinfo(session.ws_host);
        data["token_len"] = session.token.size();
        data["minted_at_unix_seconds"] = session.minted_at_unix_seconds;
        data["session_path"] = path->string();
        report.ok(std::move(data));
    } else {
        ctx.out.write(fmt::format("token set: user_id={} rails_host={} ws_host={} token_len={} session={}\n",
                                 session.user_id, text::mask_url_userinfo(session.rails_host),
                                 text::mask_url_userinfo(session.ws_host), session.token.size(),
                                 path->string()));
    }
    // Reached only after the session file was saved. Profile upkeep and output write no error, so
    // the command ends with Ok.
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

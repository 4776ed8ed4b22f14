/*
 * Turns a share-logon link, or a share code with a Rails base URL, into a stored session profile,
 * or asks the Rails server to mint a short link for a full one. read_share_target finds the link's
 * query, reads its known keys and refuses credentials or control characters. It then takes the
 * code and base from the hash-route form or, failing that, from the short-link path, applies the
 * flag overrides and derives whatever is still missing. run_share_login checks the host flags,
 * then either posts the URL to the shorten endpoint or exchanges the code for a token, resolves
 * the user and saves the profile. read_reply turns both Rails replies into a value or an error the
 * same way.
 */
#include "cli/cmd/share_login.hpp"

#include "cli/clock.hpp"
#include "cli/context.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/store.hpp"
#include "cli/session/user_id.hpp"
#include "protocol/rails.hpp"
#include "text/ascii.hpp"
#include "text/control_chars.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"
#include "text/url_userinfo.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <vector>

namespace qel::cli {

namespace {

// Reported when the link's query has no usable share_code and its path holds no short-link code
// either.
constexpr const char* kNeitherForm =
    "share URL matches neither accepted form — expected the full hash-route link "
    "`…/#/share_logon?share_code=<hex>&server_base_url=…` or the short link `https://<host>/private-api/s/<hex>`";
constexpr const char* kCredentials = "share URL carries user credentials (user@host) — refused";
constexpr const char* kControl = "share URL carries a control character in a host value — refused";

// '%' and two hex digits become that byte; anything else, '+' included, stays. Read as lossy UTF-8.
std::string percent_decode(std::string_view value) { return text::decode_utf8_lossy(text::percent_decode(value)); }

// Scheme and host of an http(s) URL, the host being the text up to the first '/', '?' or '#'.
struct Origin {
    std::string scheme;
    std::string_view host;
    std::string_view rest;  // from the end of the host on
};

std::optional<Origin> http_origin(std::string_view url) {
    Origin o;
    if (url.starts_with("https://")) {
        o.scheme = "https";
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        o.scheme = "http";
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    // With none of the three characters present, end is npos, so host takes the whole remainder
    // and rest stays empty.
    std::size_t end = url.find_first_of("/?#");
    o.host = url.substr(0, end);
    o.rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
    if (o.host.empty()) return std::nullopt;
    return o;
}

// Values of a link that end up stored and shown: credentials in them would be printed by every
// summary, control characters would reach the terminal raw. A user part is what the host reader
// finds, so no spelling (three slashes, '/' or '#' in a password, a full-width '@') slips past.
std::optional<std::string> refuse_unsafe_host(std::string_view value) {
    // Credentials are tested first, so a value with both a user part and a control character gets
    // the credentials message.
    if (text::url_userinfo(value)) return std::string(kCredentials);
    if (text::first_control_char(value)) return std::string(kControl);
    return std::nullopt;
}

// Each field keeps the last value seen for its key, since later pieces overwrite earlier ones;
// ws_host collects three different key spellings into one slot.
struct LinkQuery {
    std::optional<std::string> share_code;
    std::optional<std::string> server_base_url;
    std::optional<std::string> code_type;
    std::optional<std::string> ws_host;
};

// The query behind the fragment when the fragment has one, else the URL's own query.
std::optional<std::string_view> find_query(std::string_view url) {
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        if (auto q = url.find('?', hash + 1); q != std::string_view::npos) return url.substr(q + 1);
    }
    if (auto q = url.find('?'); q != std::string_view::npos) {
        std::string_view rest = url.substr(q + 1);
        return rest.substr(0, rest.find('#'));
    }
    return std::nullopt;
}

// Pieces are split on '&' and empty ones such as the middle of "a=1&&b=2" are skipped. A key
// without '=' gets an empty value. Keys are compared undecoded while values are percent-decoded,
// and unknown keys are ignored.
LinkQuery read_query(std::string_view query) {
    LinkQuery out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // query is advanced before the empty-piece check so that `continue` still makes progress.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
        if (key == "share_code") {
            out.share_code = std::move(value);
        } else if (key == "server_base_url") {
            out.server_base_url = std::move(value);
        } else if (key == "code_type") {
            out.code_type = std::move(value);
        } else if (key == "websocket_url" || key == "ws_base_url" || key == "ws_host") {
            // Only a value that is non-empty after trimming is kept, so a blank spelling never
            // overwrites a host given earlier under another key.
            std::string_view trimmed = text::trim_white_space(value);
            if (!trimmed.empty()) out.ws_host = std::string(trimmed);
        }
    }
    return out;
}

// "https://<host>/…/s/<8 to 64 hex digits>[/…]": the code.
std::optional<std::string> short_link_code(const Origin& origin) {
    // Only the path counts. Whatever precedes the first "/s/" is accepted, and the code ends at
    // the next '/'. Example: "/private-api/s/0123abcd/x" yields "0123abcd", while "/s/abc" fails
    // the 8-to-64 length test.
    std::string_view path = origin.rest.substr(0, origin.rest.find_first_of("?#"));
    std::size_t s = path.find("/s/");
    if (s == std::string_view::npos) return std::nullopt;
    std::string_view code = path.substr(s + 3);
    code = code.substr(0, code.find('/'));
    if (code.size() < 8 || code.size() > 64) return std::nullopt;
    for (char c : code) {
        // A single character that hex_digit_value rates negative rejects the whole code, rather
        // than shortening it.
        if (text::hex_digit_value(c) < 0) return std::nullopt;
    }
    return std::string(code);
}

std::string derived_base(const Origin& origin) {
    return fmt::format("{}://{}/private-api", origin.scheme, origin.host);
}

// Yields nullopt when the JSON is not an object, the key is missing or not a string, or, with
// non_empty set, the string is empty.
std::optional<std::string> string_member(const Json& json, const char* key, bool non_empty) {
    if (!json.is_object()) return std::nullopt;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    std::string value = it->get<std::string>();
    if (non_empty && value.empty()) return std::nullopt;
    return value;
}

struct RefusalMessage {
    std::vector<const char*> keys;  // the first string member found is the message
    bool non_empty;                 // an empty string does not count
    const char* fallback;
};

// The reply's non-empty string under `wanted`, or the error the reply amounts to: a refusal (HTTP
// status other than 200 or a non-zero rails status) or a success without the value. RailsError
// shows a "token" member of a quoted body as <redacted>.
std::expected<std::string, protocol::RailsError> read_reply(
    const std::expected<protocol::RailsResponse, protocol::RailsError>& reply, const RefusalMessage& refusal,
    const char* wanted) {
    // Transport and parse errors from the request pass through unchanged.
    if (!reply) return std::unexpected(reply.error());
    // The body is serialized once and attached to either kind of error built below.
    const std::string body = dump_json(reply->json);
    if (reply->http_status != 200 || reply->rails_status != 0) {
        std::string message = refusal.fallback;
        // Keys are tried in order, and the first string member that qualifies becomes the message;
        // when none qualifies, the fallback text is used.
        for (const char* key : refusal.keys) {
            if (auto m = string_member(reply->json, key, refusal.non_empty)) {
                message = std::move(*m);
                break;
            }
        }
        return std::unexpected(protocol::RailsError::rails_status(std::move(message), body, reply->rails_status));
    }
    // Even a successful status counts as an error unless the wanted member is a non-empty string.
    if (auto value = string_member(reply->json, wanted, true)) return std::move(*value);
    return std::unexpected(
        protocol::RailsError::json_parse(fmt::format("response had status:0 but no `{}` field", wanted), body));
}

}  // namespace

// Defines the options only; their values are checked later, in run_share_login and
// read_share_target.
void ShareLoginArgs::define_options(CommandDef& cmd) {
    auto url = cmd.text("url",
                        "A share-logon URL, in EITHER form: the full hash-route link "
                        "(`…/#/share_logon?share_code=<hex>&server_base_url=…`) or the in-house SHORT link "
                        "(`https://<host>/private-api/s/<hex>`). `share_code` + `server_base_url` are resolved from "
                        "it. Mutually exclusive with `--share-code`");
    auto code = cmd.text("share_code",
                         "The share code directly (a 32-char hex string), as an alternative to `--url`. Requires "
                         "`--server-base-url`");
    // The parser rejects `--url` and `--share-code` given together, so read_share_target never has
    // to choose between them.
    url.conflicts_with(code);
    cmd.text("server_base_url",
             "Rails base URL (`<scheme>://host[:port][/prefix]`). An OVERRIDE: when given it wins verbatim (for a "
             "split-front deployment). When omitted with `--url`, the base is taken from the URL's own "
             "`server_base_url` if present, else DERIVED from the share URL's origin as `<origin>/private-api`. "
             "Required with `--share-code`")
        .env("QEL_RAILS_HOST");
    cmd.text("ws_host",
             "vantrel WS host to store (`host:port` or a full `ws[s]://host[:port][/path]`). An OVERRIDE: when given "
             "it wins verbatim. When omitted, it is the feed url the LINK carried, else DERIVED from the Rails host "
             "as `wss://<host>/vl` (`ws://` for an `http` origin)")
        .env("QEL_WS_HOST");
    cmd.text("name",
             "Profile name to upsert (as shown by `session list`). Defaults to a slug of the Rails host "
             "(e.g. `rails.example.com:8443` → `rails.example.com-8443`)");
    cmd.flag("no_activate",
             "Save/refresh the profile but do NOT switch the active session to it. By default share-login also makes "
             "the upserted profile active");
    cmd.flag("insecure",
             "Accept invalid/self-signed TLS certificates (like `curl -k`). Needed for dev clusters with a "
             "self-signed cert (e.g. the loopback `qel-fake-platform --tls`)",
             {}, "k");
    cmd.flag("shorten",
             "Mint an in-house SHORT link for the share-logon URL instead of exchanging the code. With `--url`, POSTs "
             "the full URL to `<server_base_url>/share_login/shorten` and prints the returned `short_url` "
             "(`https://<host>/private-api/s/<code>`). The login credential stays on the infra (no external "
             "shortener). Does NOT touch the session; the existing login behavior is unchanged when `--shorten` is "
             "absent");
    cmd.flag("json", kJsonHelp);
}

// Never fails: every option is copied as given, and validation happens when the command runs.
std::expected<ShareLoginArgs, FillError> ShareLoginArgs::from_parsed(const ParsedCommand& parsed) {
    ShareLoginArgs args;
    args.url = parsed.text("url");
    args.share_code = parsed.text("share_code");
    args.server_base_url = parsed.text("server_base_url");
    args.ws_host = parsed.text("ws_host");
    args.name = parsed.text("name");
    args.no_activate = parsed.flag("no_activate");
    args.insecure = parsed.flag("insecure");
    args.shorten = parsed.flag("shorten");
    return args;
}

std::expected<ShareTarget, std::string> read_share_target(const ShareLoginArgs& args) {
    ShareTarget t;
    std::optional<std::string> base;
    if (args.url) {
        const std::string_view url = *args.url;
        LinkQuery q;
        // The query is read first so that the refusals below also see the percent-decoded host
        // values, where an encoded '@' or control character only shows after decoding.
        if (auto query = find_query(url)) q = read_query(*query);

        // The whole URL is checked raw, then the two decoded host values. share_code and code_type
        // are not checked here.
        if (auto refused = refuse_unsafe_host(url)) return std::unexpected(*refused);
        for (const auto* value : {&q.server_base_url, &q.ws_host}) {
            if (!*value) continue;
            if (auto refused = refuse_unsafe_host(**value)) return std::unexpected(*refused);
        }

        // A share_code that is empty or only whitespace counts as absent, and the URL is then
        // tried as a short link instead.
        const std::string_view code = q.share_code ? text::trim_white_space(*q.share_code) : std::string_view();
        if (!code.empty()) {
            t.share_code = std::string(code);
            // The link's own base is preferred to one derived from the origin. With neither, base
            // stays empty, and the flag or the error further down decides.
            if (q.server_base_url) {
                base = *q.server_base_url;
                t.server_base_url_source = "link";
            } else if (auto origin = http_origin(url)) {
                base = derived_base(*origin);
                t.server_base_url_source = "derived";
            }
            t.code_type = q.code_type;
            t.link_ws_host = q.ws_host;
        } else {
            // A short link must have an http(s) origin, and its code is always treated as already
            // activated.
            auto origin = http_origin(url);
            std::optional<std::string> short_code = origin ? short_link_code(*origin) : std::nullopt;
            if (!short_code) return std::unexpected(std::string(kNeitherForm));
            t.share_code = std::move(*short_code);
            base = derived_base(*origin);
            t.server_base_url_source = "derived";
            t.code_type = "activated";
        }
    } else {
        if (!args.share_code) {
            return std::unexpected(
                std::string("provide --url <share-logon URL> or --share-code <code> --server-base-url <url>"));
        }
        // Both flags are required in this branch, so the override just below always supplies the
        // base here, untrimmed.
        if (!args.server_base_url) return std::unexpected(std::string("--share-code requires --server-base-url"));
        t.share_code = *args.share_code;
    }
    // The flag replaces any base from the link or the origin and marks the source "flag"; its
    // value is still checked below like any other.
    if (args.server_base_url) {
        base = *args.server_base_url;
        t.server_base_url_source = "flag";
    }
    if (!base) {
        return std::unexpected(std::string(
            "share URL has no `server_base_url` and none could be derived from its origin — pass --server-base-url"));
    }
    // What the link names is read as the host options are, before anything is dialled or stored.
    auto checked_base = check_host_option("server_base_url", *base, {"http", "https"});
    if (!checked_base) return std::unexpected(checked_base.error());
    t.server_base_url = std::move(*checked_base);

    // rails_host is the normalized form, while server_base_url keeps the checked string as it was
    // before splitting.
    const RailsHostParts rails = split_rails_host(t.server_base_url);
    t.rails_host = rails.normalized();
    if (args.ws_host) {
        t.ws_host = *args.ws_host;
        t.ws_host_source = "flag";
    } else if (t.link_ws_host) {
        auto checked_ws = check_host_option("ws_host", *t.link_ws_host, {"ws", "wss"});
        if (!checked_ws) return std::unexpected(checked_ws.error());
        t.ws_host = std::move(*checked_ws);
        t.ws_host_source = "link";
    } else {
        t.ws_host = fmt::format("{}://{}/vl", rails.scheme == "https" ? "wss" : "ws", rails.authority);
        t.ws_host_source = "derived";
    }
    return t;
}

boost::asio::awaitable<ExitStatus> run_share_login(ShareLoginArgs args, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    auto fail = [&report](ExitStatus code, const std::string& message) { return report.error(code, message); };
    // Host options are checked as login checks them; the link's own values are read_share_target's.
    if (args.server_base_url) {
        auto checked = check_host_option("--server-base-url", *args.server_base_url, {"http", "https"});
        if (!checked) co_return fail(ExitStatus::Usage, checked.error());
        args.server_base_url = std::move(*checked);
    }
    if (args.ws_host) {
        auto checked = check_host_option("--ws-host", *args.ws_host, {"ws", "wss"});
        if (!checked) co_return fail(ExitStatus::Usage, checked.error());
        args.ws_host = std::move(*checked);
    }
    auto read = read_share_target(args);
    if (!read) co_return fail(ExitStatus::Usage, read.error());
    const ShareTarget target = std::move(*read);

    // The target is resolved first, so the shorten request goes to the same Rails host a login
    // would use. This path never reads or writes the session.
    if (args.shorten) {
        if (!args.url) co_return fail(ExitStatus::Usage, "--shorten requires --url <full share-logon URL>");
        // The client is created with an empty token, so neither request carries a bearer token.
        std::string no_token;
        auto client = protocol::RailsClient::create(target.rails_host, std::move(no_token), args.insecure,
                                                    rails_proxies(ctx.env));
        if (!client) co_return fail(ExitStatus::Failure, client.error().message());
        // Pairs built apart, not braced in the call (see docs/coroutines.md).
        protocol::QueryPairs pairs{{"url", *args.url}};
        auto reply = co_await client->post_form("/share_login/shorten", std::move(pairs));
        // Only a non-empty `error_msg` replaces the fallback refusal text.
        const RefusalMessage refusal{{"error_msg"}, true, "share-login shorten refused"};
        auto short_url = read_reply(reply, refusal, "short_url");
        if (!short_url) {
            // A server refusal counts as a usage error; transport and parse failures count as
            // plain failures.
            auto code = short_url.error().kind() == protocol::RailsError::Kind::RailsStatus ? ExitStatus::Usage
                                                                                           : ExitStatus::Failure;
            co_return fail(code, "share-login shorten failed: " + short_url.error().message());
        }
        if (report.json()) {
            Json data = Json::object();
            data["short_url"] = *short_url;
            report.ok(std::move(data));
        } else {
            ctx.out.write(fmt::format("{}\n", ctx.out.field(*short_url)));
        }
        co_return ExitStatus::Ok;
    }

    // Progress goes to standard error, with user parts masked and the source of each host shown.
    ctx.err.write(fmt::format("qel-cli share-login: rails {} ({}), feed {} ({})\n",
                             text::mask_url_userinfo(target.rails_host), target.server_base_url_source,
                             text::mask_url_userinfo(target.ws_host), target.ws_host_source));

    std::string no_token;
    auto client = protocol::RailsClient::create(target.rails_host, std::move(no_token), args.insecure,
                                                rails_proxies(ctx.env));
    if (!client) co_return fail(ExitStatus::Failure, client.error().message());
    protocol::QueryPairs pairs{{"share_code", target.share_code}};
    auto reply = co_await client->post_form("/share_login/login_with_share_code", std::move(pairs));
    // With non_empty false, an empty `error` string is used as the message itself, and
    // `code_status` is then not consulted.
    const RefusalMessage refusal{{"error", "code_status"}, false, "share login refused"};
    auto token = read_reply(reply, refusal, "token");
    if (!token) {
        // A refusal by the server maps to AuthRequired; any other failure maps to Failure.
        const bool refused = token.error().kind() == protocol::RailsError::Kind::RailsStatus;
        std::string hint;
        // The hint appears only when the link carried a code_type other than "activated". Short
        // links always set "activated", and `--share-code` sets none.
        if (target.code_type && *target.code_type != "activated") {
            hint = fmt::format(
                " (the URL's code_type is `{}`, not `activated` — a pending code must be activated by a logged-in "
                "client before it can be exchanged)",
                *target.code_type);
        }
        co_return fail(refused ? ExitStatus::AuthRequired : ExitStatus::Failure,
                       "share-login exchange failed: " + token.error().message() + hint);
    }

    // Named after the host alone: a user name and password would end up in a file name and the output.
    const std::string authority = split_rails_host(target.rails_host).authority;
    // When '@' is absent, rfind gives npos and npos + 1 wraps to 0, so the whole authority is
    // kept. Example: "u:p@h:443" yields "h:443". raw_name is what files are saved under; the
    // sanitized name is only shown.
    const std::string raw_name = args.name ? *args.name : authority.substr(authority.rfind('@') + 1);
    const std::string name = SessionStore::sanitize_profile_name(raw_name);
    // The user id of a profile already stored under this name serves as the fallback when the
    // lookup below fails.
    std::optional<std::uint64_t> previous_user;
    if (auto path = SessionStore::profile_path(ctx.env, raw_name)) {
        // load reports both a failure and a missing file, so both must be ruled out before the
        // stored user is read.
        if (auto stored = SessionStore::load(*path); stored && *stored) previous_user = (*stored)->user_id;
    }

    Session session;
    session.version = 2;
    const protocol::RailsClient with_token = client->with_token(*token);
    auto found = co_await resolve_user_id(with_token);
    // Order of preference: the id the server reports, then the previous profile's id, then 0.
    session.user_id = found ? *found : previous_user.value_or(0);
    session.token = std::move(*token);
    session.rails_host = target.rails_host;
    session.ws_host = target.ws_host;
    session.minted_at_unix_seconds = now_unix_seconds();
    session.insecure = args.insecure;

    // The profile is written first; with `--no-activate` that is all. Otherwise the session file
    // and then the active marker follow, each step running only when the one before succeeded.
    auto persist = [&]() -> SessionResult<std::monostate> {
        if (auto r = SessionStore::save_profile(ctx.env, raw_name, session); !r) return r;
        if (args.no_activate) return std::monostate{};
        auto path = SessionStore::session_path(ctx.env);
        if (!path) return std::unexpected(path.error());
        if (auto r = SessionStore::save(*path, session); !r) return r;
        return SessionStore::write_active(ctx.env, raw_name);
    };
    if (auto persisted = persist(); !persisted) {
        co_return fail(ExitStatus::Failure, "persist session profile: " + persisted.error().message());
    }

    const bool activated = !args.no_activate;
    // Neither form of output ever prints the token, only its length, and both mask user parts in
    // the hosts.
    if (report.json()) {
        Json data = Json::object();
        data["profile"] = name;
        data["activated"] = activated;
        data["user_id"] = session.user_id;
        data["rails_host"] = text::mask_url_userinfo(session.rails_host);
        data["ws_host"] = text::mask_url_userinfo(session.ws_host);
        data["ws_host_source"] = target.ws_host_source;
        data["token_len"] = session.token.size();
        data["minted_at_unix_seconds"] = session.minted_at_unix_seconds;
        report.ok(std::move(data));
    } else {
        std::string source = target.ws_host_source;
        // Only the text output spells out that a derived feed host may be wrong; JSON keeps the
        // bare source word.
        if (source == "derived") source = "DERIVED from the rails host — pass --ws-host if the feed is elsewhere";
        ctx.out.write(fmt::format("share-login ok: profile={} (active={}) user_id={} rails_host={} ws_host={} ({}) "
                                 "token_len={}\n",
                                 name, activated, session.user_id, text::mask_url_userinfo(session.rails_host),
                                 text::mask_url_userinfo(session.ws_host), source,
                                 session.token.size()));
    }
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

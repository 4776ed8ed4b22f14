/*
 * Runs six health checks against one cluster, strictly in sequence, and reports each as PASS, FAIL
 * or SKIP, as a text table or a JSON envelope. Three Rails steps (ping, login, current user) come
 * first, then three WebSocket steps (handshake, catalogue check, universe revision). Every step
 * shares one Run holding the hosts, proxies, credentials, token, the WebSocket client once
 * connected, and a deadline taken from `--timeout`; later steps read what earlier ones left there
 * and skip themselves when a prerequisite did not pass or the budget is spent. The finished step
 * list is then folded into an exit status and rendered.
 */
#include "cli/cmd/diagnose/diagnose.hpp"

#include "cli/cmd/diagnose/steps.hpp"
#include "cli/context.hpp"
#include "cli/session/require.hpp"
#include "cli/session/store.hpp"
#include "cli/clock.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/credentials.hpp"
#include "cli/output.hpp"
#include "client/ws_client.hpp"
#include "protocol/rails.hpp"
#include "protocol/peer_text.hpp"
#include "protocol/rails_auth.hpp"
#include "text/url_userinfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace qel::cli {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The six step names, in the order the reports list them.
constexpr const char* kRailsPing = "rails-ping";
constexpr const char* kRailsLogin = "rails-login";
constexpr const char* kRailsMe = "rails-me";
constexpr const char* kWsHandshake = "ws-handshake";
constexpr const char* kWsSchemaInit = "ws-schema-init";
constexpr const char* kWsUniverseRev = "ws-universe-rev";

// The error of a step cut short, and the skip reason of one never started, once the deadline has
// passed.
constexpr const char* kTimeoutExceeded = "timeout exceeded";

// The ping's own cap; Run::left lowers it when less budget remains.
constexpr auto kRailsPingTimeout = 5s;
constexpr auto kRailsTimeout = 30s;  // the login's and the Rails client's own bound
// Up to three handshake attempts, 250 ms apart; the run's deadline is handed to the client as
// well.
constexpr std::uint32_t kWsAttempts = 3;
constexpr auto kWsRetryDelay = 250ms;
// Each handshake attempt's connect, TLS and upgrade, its authentication reply, and the
// universe-revision reply: a silent peer never holds a step longer than this per wait, nor
// past the budget.
constexpr auto kWsWait = 5s;

// A passed step carries a JSON detail and no error.
DiagnoseStep pass_step(std::string_view name, Json detail, std::uint64_t duration_ms) {
    DiagnoseStep step;
    step.name = std::string(name);
    step.status = StepStatus::Pass;
    step.duration_ms = duration_ms;
    step.detail = std::move(detail);
    return step;
}

// A failed step has a null detail and its reason in `error`, which the text report shows in place
// of the detail.
DiagnoseStep fail_step(std::string_view name, std::string error, std::uint64_t duration_ms) {
    DiagnoseStep step;
    step.name = std::string(name);
    step.status = StepStatus::Fail;
    step.duration_ms = duration_ms;
    step.detail = nullptr;
    step.error = std::move(error);
    return step;
}

// Builds a one-key object, e.g. object_with("meta_count", 12) gives {"meta_count": 12}.
Json object_with(const char* key, Json value) {
    Json o = Json::object();
    o[key] = std::move(value);
    return o;
}

// The state the steps share: run_diagnose fills it, then the login may replace the token and the
// handshake sets the client for the two steps after it.
struct Run {
    std::string rails_base;
    std::string ws_url;
    protocol::ProxySettings proxies;
    std::optional<std::pair<std::string, std::string>> credentials;  // username, SHA-1 hex of the password
    std::optional<std::string> token;
    std::optional<client::WsClient> client;
    Clock::time_point deadline;

    bool deadline_reached() const { return Clock::now() >= deadline; }

    // A request's time-out: what is left of the budget, at most `cap`. Rounded up, so that a
    // request it cuts short ends with the budget spent, and at least 1 ms: the HTTP layer reads
    // 0 as no time-out at all.
    std::chrono::milliseconds left(std::chrono::milliseconds cap) const {
        // Example: 2000.4 ms left with a 5 s cap gives 2001 ms; 40 s left gives the 5 s cap; a
        // spent or negative rest gives 1 ms.
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        return std::clamp(rest, std::chrono::milliseconds(1), cap);
    }
};

// A step that failed once the budget was spent was cut short by it, whatever its error says. It
// still failed: its peer did not answer in the time it had, as with a budget large enough for
// its own time-out, so a dead peer fails the run whatever the budget. Only a step that never
// starts is SKIP.
DiagnoseStep failed_or_cut_short(const Run& run, std::string_view name, std::string error,
                                 std::uint64_t duration_ms) {
    if (run.deadline_reached()) error = kTimeoutExceeded;
    return fail_step(name, std::move(error), duration_ms);
}

// A GET of the bare root on a client of its own: no token, no redirects, 5 s for everything.
asio::awaitable<DiagnoseStep> rails_ping(const Run& run) {
    const auto start = Clock::now();
    protocol::HttpClientSettings settings;
    // The lesser of 5 s and what remains of the budget bounds the whole request.
    settings.total_timeout = run.left(kRailsPingTimeout);
    settings.user_agent = std::string(protocol::RailsClient::kUserAgent);
    settings.insecure = false;
    settings.proxies = run.proxies;
    const protocol::HttpClient http(std::move(settings));
    // Trailing slashes are trimmed before the single "/" is appended, so the bare root is
    // requested.
    std::string url(protocol::trim_trailing_slashes(run.rails_base));
    url += "/";
    auto request = protocol::http_get_request(http, std::move(url));
    auto reply = co_await std::move(request).send();
    // A transport error reads "timeout exceeded" when the budget ran out during the request.
    if (!reply) co_return failed_or_cut_short(run, kRailsPing, "transport: " + reply.error().message(), elapsed_ms(start));
    // Only a server error fails the ping, as e.g. "http 503"; any reply below 500, 4xx included,
    // shows the host answered. A reply arrived, so this is not a time-out case.
    if (reply->status >= 500) co_return fail_step(kRailsPing, fmt::format("http {}", reply->status), elapsed_ms(start));
    co_return pass_step(kRailsPing, object_with("http_status", reply->status), elapsed_ms(start));
}

asio::awaitable<DiagnoseStep> rails_login_step(Run& run, const DiagnoseStep& ping) {
    if (ping.status == StepStatus::Fail) co_return skip_step(kRailsLogin, "skipped: rails-ping failed");
    // Without credentials, a session token passes the step with zero duration; with neither, the
    // skip reason contains "no auth", which has_no_auth_skip looks for.
    if (!run.credentials) {
        if (run.token) co_return pass_step(kRailsLogin, object_with("source", "session"), 0);
        co_return skip_step(kRailsLogin, "skipped: no auth — pass --username + --password or `qel-cli login` first");
    }
    // Checked only after the no-credential cases, so a session token still passes once the budget
    // is gone.
    if (run.deadline_reached()) co_return skip_step(kRailsLogin, kTimeoutExceeded);
    const auto start = Clock::now();
    auto reply = co_await protocol::rails_login(run.rails_base, run.credentials->first, run.credentials->second,
                                                run.proxies, run.left(kRailsTimeout));
    // A refused login keeps the session's token for the later steps.
    if (!reply) co_return failed_or_cut_short(run, kRailsLogin, reply.error().message(), elapsed_ms(start));
    // A successful login replaces the session's token for every later step.
    run.token = reply->token;
    co_return pass_step(kRailsLogin, object_with("user_id", reply->user_id), elapsed_ms(start));
}

asio::awaitable<DiagnoseStep> rails_me(const Run& run, const DiagnoseStep& login) {
    // Order matters: no token gives the no-auth reason that has_no_auth_skip counts; otherwise a
    // login that is not PASS, including one skipped after a failed ping, gives the generic reason.
    if (!run.token) co_return skip_step(kRailsMe, "skipped: rails-login no auth");
    if (login.status != StepStatus::Pass) co_return skip_step(kRailsMe, "skipped: rails-login failed");
    if (run.deadline_reached()) co_return skip_step(kRailsMe, kTimeoutExceeded);
    const auto start = Clock::now();
    // Certificates are checked whatever the session says.
    auto client = protocol::RailsClient::create(run.rails_base, *run.token, false, run.proxies);
    // Building the client sends nothing, so its failure is reported as is, never as a time-out.
    if (!client) co_return fail_step(kRailsMe, "build client: " + client.error().message(), elapsed_ms(start));
    const auto bounded = client->with_timeout(run.left(kRailsTimeout));
    auto me = co_await bounded.user_me();
    if (!me) co_return failed_or_cut_short(run, kRailsMe, me.error().message(), elapsed_ms(start));
    // user_id stays null when the reply has no "user" object or no "id" in it; the step still
    // passes.
    Json user_id = nullptr;
    if (auto user = me->find("user"); user != me->end() && user->is_object()) {
        if (auto id = user->find("id"); id != user->end()) user_id = *id;
    }
    co_return pass_step(kRailsMe, object_with("user_id", std::move(user_id)), elapsed_ms(start));
}

asio::awaitable<DiagnoseStep> ws_handshake(Run& run) {
    // The handshake needs only a token; it runs whatever the Rails steps reported.
    if (!run.token) co_return skip_step(kWsHandshake, "skipped: ws-handshake no auth");
    if (run.deadline_reached()) co_return skip_step(kWsHandshake, kTimeoutExceeded);
    const auto start = Clock::now();
    client::ClientOptions options;
    options.max_attempts = kWsAttempts;
    options.retry_delay = kWsRetryDelay;
    options.connect_timeout = kWsWait;
    options.handshake_timeout = kWsWait;
    options.reply_timeout = kWsWait;
    options.deadline = run.deadline;
    // Certificates are checked whatever the session says.
    auto made = co_await client::WsClient::connect(run.ws_url, *run.token, false, options);
    if (!made) co_return failed_or_cut_short(run, kWsHandshake, made.error().message(), elapsed_ms(start));
    // The connected client stays in the run for the schema and universe steps.
    run.client.emplace(std::move(*made));
    // The URL is reported with its user information masked.
    co_return pass_step(kWsHandshake, object_with("ws_url", text::mask_url_userinfo(run.ws_url)), elapsed_ms(start));
}

// The reason of a WebSocket step that has no client to work with.
DiagnoseStep ws_skip(std::string_view name, const Run& run) {
    // With a token, a missing client means the handshake did not pass; without one, the no-auth
    // reason keeps has_no_auth_skip counting it.
    return skip_step(name, run.token ? "skipped: ws-handshake failed" : "skipped: ws-handshake no auth");
}

// Reads the catalogue the connected client already holds, so no request is made and the duration
// is 0; an empty catalogue fails the step.
DiagnoseStep ws_schema_init(const Run& run) {
    if (!run.client) return ws_skip(kWsSchemaInit, run);
    const std::size_t metas = run.client->catalog().size();
    if (metas == 0) return fail_step(kWsSchemaInit, "catalog empty (no schema metas)", 0);
    return pass_step(kWsSchemaInit, object_with("meta_count", metas), 0);
}

asio::awaitable<DiagnoseStep> ws_universe_rev(Run& run) {
    if (!run.client) co_return ws_skip(kWsUniverseRev, run);
    if (run.deadline_reached()) co_return skip_step(kWsUniverseRev, kTimeoutExceeded);
    const auto start = Clock::now();
    // The client's replies are bounded by the budget since the handshake.
    auto rev = co_await run.client->query_universe_rev();
    if (!rev) co_return failed_or_cut_short(run, kWsUniverseRev, rev.error().message(), elapsed_ms(start));
    const auto& h = rev->header;
    // A reply that arrived with a non-success header fails with its status, code and a shortened
    // peer message.
    if (!h.is_success()) {
        co_return fail_step(kWsUniverseRev,
                            fmt::format("server error: status={} code={} msg={}", static_cast<std::int32_t>(h.status),
                                        static_cast<std::int32_t>(h.code), protocol::cut_peer_text(h.msg)),
                            elapsed_ms(start));
    }
    // Passes with the number of namespace entries the reply lists.
    co_return pass_step(kWsUniverseRev, object_with("namespaces", rev->entries.size()), elapsed_ms(start));
}

// Used when the budget is spent before the first step: the head of each chain carries the time-out
// reason and the rest point at it. None contains "no auth", so such a run ends as Partial.
std::vector<DiagnoseStep> all_skipped_for_time() {
    return {skip_step(kRailsPing, kTimeoutExceeded),
            skip_step(kRailsLogin, "skipped: rails-ping skipped"),
            skip_step(kRailsMe, "skipped: rails-ping skipped"),
            skip_step(kWsHandshake, kTimeoutExceeded),
            skip_step(kWsSchemaInit, "skipped: ws-handshake skipped"),
            skip_step(kWsUniverseRev, "skipped: ws-handshake skipped")};
}

// The summary line's verdict; any status not listed falls to the PARTIAL text.
const char* verdict(ExitStatus status) {
    switch (status) {
        case ExitStatus::Ok: return "exit 0 (cluster healthy)";
        case ExitStatus::Failure: return "exit 1 (FAIL)";
        case ExitStatus::AuthRequired: return "exit 2 (AUTH-REQUIRED — pass --username + --password)";
        default: break;
    }
    return "exit 5 (PARTIAL)";
}

}  // namespace

// Skip, and any value outside the listed cases, falls to the return after the switch.
std::string_view step_status_name(StepStatus status) {
    switch (status) {
        case StepStatus::Pass: return "PASS";
        case StepStatus::Fail: return "FAIL";
        case StepStatus::Skip: break;
    }
    return "SKIP";
}

// Unlike fail_step, the reason is the string detail and `error` stays unset, so both reports show
// it as the detail.
DiagnoseStep skip_step(std::string_view name, std::string_view reason) {
    DiagnoseStep step;
    step.name = std::string(name);
    step.status = StepStatus::Skip;
    step.duration_ms = 0;
    step.detail = std::string(reason);
    return step;
}

// A no-auth skip is found by the substring "no auth" in its string detail: "skipped: ws-handshake
// no auth" matches, "timeout exceeded" does not.
bool has_no_auth_skip(const std::vector<DiagnoseStep>& steps) {
    for (const auto& s : steps) {
        if (s.status == StepStatus::Skip && s.detail.is_string() &&
            s.detail.get_ref<const std::string&>().find("no auth") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Precedence: any FAIL gives Failure; else, with neither credentials nor a session, a no-auth skip
// gives AuthRequired; else any SKIP gives Partial; otherwise Ok. Example: ping PASS, the other
// five skipped for no auth, has_auth false: AuthRequired.
ExitStatus diagnose_exit_status(const std::vector<DiagnoseStep>& steps, bool has_auth) {
    bool any_skip = false;
    for (const auto& s : steps) {
        if (s.status == StepStatus::Fail) return ExitStatus::Failure;
        any_skip = any_skip || s.status == StepStatus::Skip;
    }
    if (!has_auth && has_no_auth_skip(steps)) return ExitStatus::AuthRequired;
    return any_skip ? ExitStatus::Partial : ExitStatus::Ok;
}

std::string diagnose_text_report(const Sink& sink, const std::vector<DiagnoseStep>& steps, ExitStatus status,
                                 std::string_view rails_base, std::string_view ws_url) {
    // Column headings padded to line up with the row format below.
    std::string out = "Step                  Status   Duration   Detail\n";
    std::size_t pass = 0, fail = 0, skip = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        pass += s.status == StepStatus::Pass;
        fail += s.status == StepStatus::Fail;
        skip += s.status == StepStatus::Skip;
        // The detail column prefers the error, then a string detail as it stands, else the
        // detail's JSON text.
        std::string detail = s.error                ? *s.error
                             : s.detail.is_string() ? s.detail.get<std::string>()
                                                    : dump_json(s.detail);
        // Rows are numbered from 1, and the detail goes through the sink's field formatting before
        // printing.
        out += fmt::format("{}. {:<17} {:<7}  {:>5}ms    {}\n", i + 1, s.name, step_status_name(s.status),
                           s.duration_ms, sink.field(detail));
    }
    out += "\n";
    out += fmt::format("Summary: {} PASS / {} FAIL / {} SKIP   →  {}\n", pass, fail, skip, verdict(status));
    // Hosts are printed with user information masked, as in the JSON report.
    out += fmt::format("Cluster: rails={} ws={}\n", text::mask_url_userinfo(rails_base),
                       text::mask_url_userinfo(ws_url));
    return out;
}

Json diagnose_json_report(const std::vector<DiagnoseStep>& steps, ExitStatus status, std::string_view rails_base,
                          std::string_view ws_url) {
    // Same tallies as the text report; each step keeps its detail as JSON, and `error` appears
    // only on failed steps.
    Json list = Json::array();
    std::size_t pass = 0, fail = 0, skip = 0;
    for (const auto& s : steps) {
        pass += s.status == StepStatus::Pass;
        fail += s.status == StepStatus::Fail;
        skip += s.status == StepStatus::Skip;
        Json o = Json::object();
        o["name"] = s.name;
        o["status"] = step_status_name(s.status);
        o["duration_ms"] = s.duration_ms;
        o["detail"] = s.detail;
        if (s.error) o["error"] = *s.error;
        list.push_back(std::move(o));
    }
    Json summary = Json::object();
    summary["pass"] = pass;
    summary["fail"] = fail;
    summary["skip"] = skip;
    Json cluster = Json::object();
    cluster["rails_host"] = text::mask_url_userinfo(rails_base);
    cluster["ws_host"] = text::mask_url_userinfo(ws_url);
    Json data = Json::object();
    data["steps"] = std::move(list);
    data["summary"] = std::move(summary);
    data["cluster"] = std::move(cluster);
    // "ok" whatever the status: a report was produced; agents read "exit_code".
    Json report = Json::object();
    report["status"] = "ok";
    report["exit_code"] = exit_code(status);
    report["data"] = std::move(data);
    return report;
}

void DiagnoseArgs::define_options(CommandDef& cmd) {
    cmd.text("username",
             "Account identifier (the Rails login's `mobile` value) for a one-shot login; used only together with "
             "`--password` or `--password-sha1`")
        .env("QEL_USERNAME");
    auto password = cmd.text("password",
                             "Plaintext password to one-shot-login with. SHA-1-hashed internally before sending. "
                             "Mutually exclusive with `--password-sha1`")
                        .env("QEL_PASSWORD");
    cmd.text("password_sha1",
             "SHA-1 hex (40 chars) of the password. Use this in CI to keep the plaintext off the process arglist. "
             "Mutually exclusive with `--password`")
        .env("QEL_PASSWORD_SHA1")
        .conflicts_with(password);
    cmd.text("rails_host",
             "Override the Rails host (else read from session). Accepts the same shapes as `qel-cli login "
             "--rails-host` (bare `host:port`, `http://...`, `https://...`, optionally with a `/prefix` suffix)")
        .env("QEL_RAILS_HOST");
    cmd.text("ws_host",
             "Override the WS host (else read from session). Accepts bare `host:port`, `ws://...`, or "
             "`wss://...[/path]`")
        .env("QEL_WS_HOST");
    // The budget in seconds for the whole run; run_diagnose clamps it before turning it into a
    // deadline.
    cmd.integer("timeout", IntKind::U64,
                "Total wall-clock budget (seconds) for all 6 steps. Default 30. A step that exceeds the remaining "
                "budget is marked SKIP")
        .default_value("30");
    cmd.flag("json", "Emit `--json` envelope output");
}

std::expected<DiagnoseArgs, FillError> DiagnoseArgs::from_parsed(const ParsedCommand& parsed) {
    DiagnoseArgs args;
    args.username = parsed.text("username");
    args.password = parsed.text("password");
    args.password_sha1 = parsed.text("password_sha1");
    args.rails_host = parsed.text("rails_host");
    args.ws_host = parsed.text("ws_host");
    auto timeout = parsed.required_u64("timeout");
    // A value that does not fill as an unsigned 64-bit integer returns its fill error.
    if (!timeout) return std::unexpected(timeout.error());
    args.timeout = *timeout;
    return args;
}

asio::awaitable<ExitStatus> run_diagnose(DiagnoseArgs args, CommandContext& ctx) {
    // Host options are checked before anything is resolved; the session's hosts are used as stored.
    if (args.rails_host) {
        auto checked = check_host_option("--rails-host", *args.rails_host, {"http", "https"});
        if (!checked) co_return ctx.report.error(ExitStatus::Usage, checked.error());
        // The checked form replaces the raw option, so the later resolution uses it.
        args.rails_host = std::move(*checked);
    }
    if (args.ws_host) {
        auto checked = check_host_option("--ws-host", *args.ws_host, {"ws", "wss"});
        if (!checked) co_return ctx.report.error(ExitStatus::Usage, checked.error());
        args.ws_host = std::move(*checked);
    }
    // A missing session path or an unreadable session store ends the command with Failure before
    // any step runs; an absent session loads as an empty optional.
    auto path = SessionStore::session_path(ctx.env);
    if (!path) co_return ctx.report.error(ExitStatus::Failure, path.error().message());
    auto loaded = SessionStore::load(*path);
    if (!loaded) co_return ctx.report.error(ExitStatus::Failure, loaded.error().message());
    const std::optional<Session> session = std::move(*loaded);

    // The session's hosts as stored: the override variables do not apply here.
    std::optional<std::string> rails_host = args.rails_host;
    // An option wins over the session's host; with neither, the command stops with Usage and no
    // step runs.
    if (!rails_host && session) rails_host = session->rails_host;
    if (!rails_host) {
        co_return ctx.report.error(ExitStatus::Usage, "no rails host: pass --rails-host or `qel-cli login` first");
    }
    std::optional<std::string> ws_host = args.ws_host;
    if (!ws_host && session) ws_host = session->ws_host;
    if (!ws_host) {
        co_return ctx.report.error(ExitStatus::Usage, "no ws host: pass --ws-host or `qel-cli login` first");
    }

    Run run;
    run.rails_base = split_rails_host(*rails_host).normalized();
    run.ws_url = ws_url(*ws_host);
    run.proxies = rails_proxies(ctx.env);
    // Plaintext is hashed to SHA-1 hex here; a username without either password form, or a
    // password without a username, leaves the credentials empty.
    if (args.username && args.password) {
        run.credentials.emplace(*args.username, sha1_hex(*args.password));
    } else if (args.username && args.password_sha1) {
        run.credentials.emplace(*args.username, *args.password_sha1);
    }
    // A loaded session counts as auth even if its token is later refused; has_auth decides only
    // whether a no-auth skip becomes AuthRequired.
    const bool has_auth = run.credentials.has_value() || session.has_value();
    // The session's token is the default; the login step may replace it.
    if (session) run.token = session->token;
    // saturating_deadline keeps a huge `--timeout` from overflowing the time point. If the
    // deadline is already reached at the check below, all_skipped_for_time fills the list and no
    // host is contacted.
    run.deadline = saturating_deadline(Clock::now(), clamp_seconds(args.timeout));

    std::vector<DiagnoseStep> steps;
    if (run.deadline_reached()) {
        steps = all_skipped_for_time();
    } else {
        // Strictly one after the other; each step reads what the earlier ones left in the run.
        DiagnoseStep ping = co_await rails_ping(run);
        DiagnoseStep login = co_await rails_login_step(run, ping);
        DiagnoseStep me = co_await rails_me(run, login);
        DiagnoseStep handshake = co_await ws_handshake(run);
        DiagnoseStep schema = ws_schema_init(run);
        DiagnoseStep universe = co_await ws_universe_rev(run);
        // Moves the six steps into the list in report order.
        for (DiagnoseStep* step : {&ping, &login, &me, &handshake, &schema, &universe}) steps.push_back(std::move(*step));
    }

    // One status serves as the report's verdict and as the command's result.
    const ExitStatus status = diagnose_exit_status(steps, has_auth);
    if (ctx.report.json()) {
        ctx.out.write(dump_json(diagnose_json_report(steps, status, run.rails_base, run.ws_url)) + "\n");
    } else {
        ctx.out.write(diagnose_text_report(ctx.out, steps, status, run.rails_base, run.ws_url));
    }
    co_return status;
}

}  // namespace qel::cli

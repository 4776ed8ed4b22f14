#include "cli/cmd/ping.hpp"

#include "cli/clock.hpp"
#include "cli/context.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/store.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/quoted_input.hpp"
#include "text/url_userinfo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <utility>
#include <vector>

namespace qel::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Resolved {
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints;
};

// A name lookup on the blocking pool that the caller may stop waiting for: the timer is both the
// deadline and the wake-up, cancelled by the lookup when it finishes first. A lookup still running
// at the deadline is left to finish on its own; nobody reads its result.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::optional<Resolved> result;
};

asio::awaitable<std::optional<Resolved>> resolve_until(std::string host, std::uint16_t port, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(ex);
    lookup->wake.expires_at(deadline);
    runtime::BlockingPool::shared().submit([lookup, ex, host = std::move(host), port]() mutable {
        asio::io_context local;
        tcp::resolver resolver(local);
        Resolved r;
        r.endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, r.ec);
        // The lookup moves along so that only the event loop's thread ever releases the timer.
        asio::post(ex, [lookup = std::move(lookup), r = std::move(r)]() mutable {
            lookup->result = std::move(r);
            lookup->wake.cancel();
        });
    });
    co_await lookup->wake.async_wait(kTuple);
    co_return std::move(lookup->result);
}

std::string resolve_failure(const Resolved& r) {
    if (!r.ec || r.ec == asio::error::host_not_found || r.ec == asio::error::no_data) {
        return "could not resolve to any address";
    }
    return r.ec.message();
}

Json probe_json(const PingProbe& p) {
    Json o = Json::object();
    o["target"] = p.target;
    o["host"] = p.host;
    o["reachable"] = p.reachable;
    o["latency_ms"] = p.latency_ms ? Json(*p.latency_ms) : Json(nullptr);
    o["error"] = p.error ? Json(*p.error) : Json(nullptr);
    return o;
}

// The host and the error that quotes it are what the user typed (or the session holds): on a
// terminal their control characters are escaped, as a peer's text is.
std::string probe_line(const Sink& sink, const PingProbe& p) {
    if (p.reachable) {
        return fmt::format("{:>6} {:<40} reachable ({} ms)\n", p.target, sink.field(p.host).view(),
                           p.latency_ms.value_or(0));
    }
    return fmt::format("{:>6} {:<40} UNREACHABLE: {}\n", p.target, sink.field(p.host).view(),
                       sink.field(p.error.value_or("")).view());
}

}  // namespace

void PingArgs::define_options(CommandDef& cmd) {
    cmd.flag("rails", "Probe Rails reachability. If neither `--rails` nor `--ws` is passed, BOTH are probed");
    cmd.flag("ws", "Probe WS vantrel reachability");
    cmd.text("rails_host",
             std::string("Rails host (`host:port` or `http[s]://host[:port][/prefix]`). If absent AND a session file "
                         "exists, the session's `rails_host` is used; else falls back to the in-container dev default `") +
                 kDefaultRailsHost + "`")
        .env("QEL_RAILS_HOST");
    cmd.text("ws_host",
             std::string("vantrel WS host (`host:port` or `ws[s]://host[/path]`). If absent AND a session file exists, "
                         "the session's `ws_host` is used; else falls back to the in-container dev default `") +
                 kDefaultWsHost + "`")
        .env("QEL_WS_HOST");
    cmd.integer("timeout_secs", IntKind::U64, "Per-probe timeout in seconds").default_value("5");
    cmd.flag("json", kJsonHelp);
}

std::expected<PingArgs, FillError> PingArgs::from_parsed(const ParsedCommand& parsed) {
    PingArgs args;
    args.rails = parsed.flag("rails");
    args.ws = parsed.flag("ws");
    args.rails_host = parsed.text("rails_host");
    args.ws_host = parsed.text("ws_host");
    auto timeout = parsed.required_u64("timeout_secs");
    if (!timeout) return std::unexpected(timeout.error());
    args.timeout_secs = *timeout;
    return args;
}

std::string normalise_ping_target(std::string_view host) {
    static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
        {"https://", "443"}, {"http://", "80"}, {"wss://", "443"}, {"ws://", "80"}};
    std::string_view default_port;
    for (const auto& [prefix, port] : kPrefixes) {
        if (host.starts_with(prefix)) {
            host.remove_prefix(prefix.size());
            default_port = port;
            break;
        }
    }
    // A user name and password are no part of the address dialled, and are never shown: the user
    // part goes first, so a '/' inside a password cannot leave part of it in the address.
    const std::string without_user = text::strip_url_userinfo(host);
    const std::string kept = without_user.substr(0, without_user.find('/'));
    // A written port follows the last ':', and for an IPv6 literal only after its closing ']':
    // the colons inside the brackets belong to the address.
    const auto colon = kept.rfind(':');
    const auto bracket = kept.rfind(']');
    const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (default_port.empty() || has_port) return kept;
    return fmt::format("{}:{}", kept, default_port);
}

std::optional<PingEndpoint> parse_ping_endpoint(std::string_view host_port) {
    std::string_view host;
    std::string_view port;
    if (host_port.starts_with('[')) {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos || host_port.substr(close + 1, 1) != ":") return std::nullopt;
        host = host_port.substr(1, close - 1);
        port = host_port.substr(close + 2);
    } else {
        const auto colon = host_port.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    if (port.empty()) return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
    return PingEndpoint{std::string(host), static_cast<std::uint16_t>(value)};
}

asio::awaitable<PingProbe> probe_tcp(std::string target, std::string host_port, std::chrono::seconds timeout) {
    PingProbe probe;
    probe.target = std::move(target);
    probe.host = std::move(host_port);
    const auto start = Clock::now();
    const auto deadline = saturating_deadline(start, timeout);
    const std::string timed_out = fmt::format("timeout after {}s", timeout.count());

    auto endpoint = parse_ping_endpoint(probe.host);
    if (!endpoint) {
        probe.error = fmt::format("connect error: invalid port in '{}'", text::cut_quoted_input(probe.host));
        co_return probe;
    }
    auto resolved = co_await resolve_until(std::move(endpoint->host), endpoint->port, deadline);
    if (!resolved) {
        probe.error = timed_out;
        co_return probe;
    }
    if (resolved->ec || resolved->endpoints.empty()) {
        probe.error = "connect error: " + resolve_failure(*resolved);
        co_return probe;
    }

    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (deadline == Clock::time_point::max()) {
        stream.expires_never();
    } else {
        stream.expires_at(deadline);
    }
    auto [ec, connected_to] = co_await stream.async_connect(resolved->endpoints, kTuple);
    (void)connected_to;
    if (ec == beast::error::timeout) {
        probe.error = timed_out;
    } else if (ec) {
        probe.error = "connect error: " + ec.message();
    } else {
        probe.reachable = true;
        probe.latency_ms = elapsed_ms(start);
    }
    co_return probe;
}

namespace {

// Either scheme of either service may name a host to probe; the host given, scheme in lower case,
// replaces `host`. The refusal's text when it is no host.
std::optional<std::string> check_ping_host(std::string_view option, std::optional<std::string>& host) {
    if (!host) return std::nullopt;
    auto checked = check_host_option(option, *host, {"http", "https", "ws", "wss"});
    if (!checked) return checked.error();
    host = std::move(*checked);
    return std::nullopt;
}

}  // namespace

asio::awaitable<ExitStatus> run_ping(PingArgs args, CommandContext& ctx) {
    const bool probe_rails = !(args.ws && !args.rails);
    const bool probe_ws = !(args.rails && !args.ws);

    std::optional<Session> session;
    if (auto path = SessionStore::session_path(ctx.env)) {
        if (auto loaded = SessionStore::load(*path); loaded && *loaded) session = std::move(**loaded);
    }
    // A host given (the option or its variable) is read as the other commands read one, and one
    // that is no host (empty, only a user part, a port out of range …) is refused before any lookup.
    if (auto refused = check_ping_host("--rails-host", args.rails_host)) {
        co_return ctx.report.error(ExitStatus::Usage, *refused);
    }
    if (auto refused = check_ping_host("--ws-host", args.ws_host)) co_return ctx.report.error(ExitStatus::Usage, *refused);
    // Option (or its variable), else the session as stored, else the loopback default.
    std::string rails_host = normalise_ping_target(args.rails_host ? *args.rails_host
                                                   : session       ? session->rails_host
                                                                   : kDefaultRailsHost);
    std::string ws_host = normalise_ping_target(args.ws_host ? *args.ws_host
                                                : session    ? session->ws_host
                                                             : kDefaultWsHost);
    const auto timeout = clamp_seconds(args.timeout_secs);

    std::vector<PingProbe> probes;
    if (probe_rails) {
        std::string label = "rails";
        PingProbe probe = co_await probe_tcp(std::move(label), std::move(rails_host), timeout);
        probes.push_back(std::move(probe));
    }
    if (probe_ws) {
        std::string label = "ws";
        PingProbe probe = co_await probe_tcp(std::move(label), std::move(ws_host), timeout);
        probes.push_back(std::move(probe));
    }

    bool all_reachable = true;
    for (const auto& p : probes) all_reachable = all_reachable && p.reachable;

    std::optional<Json> data;
    if (ctx.report.json()) {
        Json list = Json::array();
        for (const auto& p : probes) list.push_back(probe_json(p));
        data = Json::object();
        (*data)["probes"] = std::move(list);
        if (all_reachable) ctx.report.ok(std::move(*data));
    } else {
        std::string text;
        for (const auto& p : probes) text += probe_line(ctx.out, p);
        ctx.out.write(text);
    }
    if (!all_reachable) co_return ctx.report.error(ExitStatus::Failure, "one or more probes unreachable", std::move(data));
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

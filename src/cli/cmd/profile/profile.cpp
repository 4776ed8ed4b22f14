/*
 * Runs the `profile` command and holds the helpers it uses to parse its options, resolve the
 * struct and find the database pools. run_profile validates the market code, struct spec, start
 * time and host override before any network traffic. It then opens a session and a WebSocket
 * connection whose handshake supplies the catalogue, resolves the struct in it, and posts to Rails
 * for the pool registry. Relation pools are dropped, and the remaining pools are opened one at a
 * time; each table is read as chunk rows (data pools) or band groups (index pools) into one
 * ProfileCollector. The first failure ends the command with an error report; otherwise the
 * collector is aggregated and rendered.
 */
#include "cli/cmd/profile/profile.hpp"

#include "cli/context.hpp"
#include "cli/session/connect.hpp"
#include "cli/cmd/profile/report.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/session/hosts.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "client/ws_client.hpp"
#include "protocol/index_schema.hpp"
#include "protocol/peer_text.hpp"
#include "protocol/rails.hpp"
#include "text/host_url.hpp"
#include "text/url_userinfo.hpp"
#include "text/utf8.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace qel::cli {

namespace {

// True for a qualified name such as `ns::Bar`, which resolve_struct then matches exactly.
bool has_separator(std::string_view name) { return name.find("::") != std::string_view::npos; }

// Returns the part after the last `::`: `a::b::Bar` gives `Bar`, and a name with no separator is
// returned whole.
std::string_view short_name(std::string_view name) {
    auto sep = name.rfind("::");
    return sep == std::string_view::npos ? name : name.substr(sep + 2);
}

// Builds a JSON object with the single member key = value, used as the details of an error report.
Json details_with(std::string_view key, std::string_view value) {
    Json d = Json::object();
    d[std::string(key)] = value;
    return d;
}

}  // namespace

// ---- options ----

void ProfileArgs::define_options(CommandDef& cmd) {
    // The option names given here are the keys that from_parsed reads back.
    cmd.positional("market_code",
                   "`MARKET/CODE` — e.g. `ICE/B<00>` or `SSE/600000`. The code is matched against the `symbol` "
                   "column for by-code (`index_type = 0`) rows")
        .required()
        .value_name("MARKET_CODE");
    cmd.integer("granularity", IntKind::U32, "Bar granularity in seconds (NOT a timestamp). e.g. `86400` (daily)")
        .required();
    cmd.text("struct",
             "`NAME:rev` — the struct (meta) name + revision. `rev = -1` resolves the latest revision via the catalog "
             "(same as `query`/`schema`). A bare `NAME` (no `:rev`) is treated as `:-1`")
        .required()
        .value_name("STRUCT_SPEC");
    cmd.integer("from", IntKind::I64, "Lower time bound — Unix milliseconds (UTC epoch x 1000), integer. Default `0`")
        .default_value("0");
    cmd.integer("to", IntKind::U64,
                "Upper time bound — Unix milliseconds (UTC epoch x 1000), integer. Default `18446744073709551615` "
                "(the largest unsigned 64-bit value), which covers the open chunk")
        .default_value("18446744073709551615");
    cmd.text("namespace",
             "Namespace — disambiguates a struct name shared across namespaces (the on-disk `struct_id` is "
             "namespace-blind). Default `global`")
        .default_value("global");
    cmd.flag("json", "Emit the `--json` envelope on stdout instead of the human table");
    cmd.text("db_host_override",
             "Replace the `host:port` of every database-pool address obtained from Rails (Rails hands out "
             "container-internal addresses; from outside the cluster point this at a mapped, reachable port). The "
             "user, password and schema from Rails are kept");
}

std::expected<ProfileArgs, FillError> ProfileArgs::from_parsed(const ParsedCommand& parsed) {
    ProfileArgs args;
    auto market_code = parsed.required_text("market_code");
    if (!market_code) return std::unexpected(market_code.error());
    args.market_code = std::move(*market_code);
    auto granularity = parsed.required_u64("granularity");
    if (!granularity) return std::unexpected(granularity.error());
    // The option is declared as IntKind::U32 above; here the value is narrowed to the 32-bit
    // field.
    args.granularity = static_cast<std::uint32_t>(*granularity);
    auto spec = parsed.required_text("struct");
    if (!spec) return std::unexpected(spec.error());
    args.struct_spec = std::move(*spec);
    // The fallbacks repeat the declared defaults (0, the largest unsigned 64-bit value, `global`),
    // so the result is the same whether or not the parser fills defaults in.
    args.from = parsed.i64("from").value_or(0);
    args.to = parsed.u64("to").value_or(kOpenBound);
    args.namespace_name = parsed.text("namespace").value_or("global");
    // When the option is absent this stays nullopt; the text is only checked later, in
    // run_profile.
    args.db_host_override = parsed.text("db_host_override");
    return args;
}

// ---- struct spec and resolution ----

std::expected<StructSpec, std::string> parse_struct_spec(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("empty --struct (expected NAME or NAME:rev)"));
    // Only the last colon can start a revision: `Bar:3` gives name `Bar` and revision 3.
    auto colon = text.rfind(':');
    // No colon, or a last colon that is half of `::` (as in `ns::Bar`), means the whole text is
    // the name and the latest revision is wanted. `ns::Bar:3` still splits, because its last colon
    // follows `r`.
    if (colon == std::string_view::npos || (colon > 0 && text[colon - 1] == ':')) {
        return StructSpec{std::string(text), std::nullopt};
    }
    std::string_view name = text.substr(0, colon);
    std::string_view rev = text.substr(colon + 1);
    if (name.empty()) return std::unexpected(fmt::format("empty struct name in '{}'", text::cut_quoted_input(text)));
    auto bad = [&] { return std::unexpected(fmt::format("bad revision '{}' in '{}' (expected -1 or N)", text::cut_quoted_input(rev), text::cut_quoted_input(text))); };
    std::string_view digits = rev;
    // One leading sign is allowed, and what follows must be digits only, so `1e3`, `-` and an
    // empty revision are all rejected.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad();
    }
    std::int64_t value = 0;
    // from_chars takes no '+'; the sign was checked above.
    std::string_view number = rev.front() == '+' ? rev.substr(1) : rev;
    // from_chars reports an out-of-range error for more digits than an int64 holds, which also
    // ends in bad().
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
    if (ec != std::errc() || ptr != number.data() + number.size()) return bad();
    // Any negative revision, not only -1, asks for the latest.
    if (value < 0) return StructSpec{std::string(name), std::nullopt};
    // A revision wider than the catalogue's 32 bits could only match by its low bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return bad();
    return StructSpec{std::string(name), static_cast<std::uint32_t>(value)};
}

std::expected<ResolvedStruct, std::string> resolve_struct(const protocol::IndexSchemaCatalog& catalog,
                                                          const StructSpec& spec, std::string_view namespace_name) {
    std::vector<const protocol::IndexSchema*> candidates;
    // A catalogue entry is a candidate when its full name equals the request or when the two short
    // names agree, so `Bar` matches both `global::Bar` and `ns::Bar`.
    for (const auto& [key, schema] : catalog.entries()) {
        if (schema.name == spec.name || short_name(schema.name) == short_name(spec.name)) candidates.push_back(&schema);
    }
    // Replaces the candidates with those that pass pred, but only when at least one passes.
    auto keep_if = [&candidates](auto pred) {
        std::vector<const protocol::IndexSchema*> kept;
        for (const auto* c : candidates) {
            if (pred(*c)) kept.push_back(c);
        }
        if (!kept.empty()) candidates = std::move(kept);
    };
    if (has_separator(spec.name)) {
        // A qualified request must not resolve to another namespace's struct of the same short name.
        keep_if([&](const protocol::IndexSchema& s) { return s.name == spec.name; });
    } else if (!candidates.empty() && !namespace_name.empty()) {
        // For a bare name the namespace option becomes a prefix: with `global`, `global::Bar` is
        // preferred over `ns::Bar`.
        std::string prefix = std::string(namespace_name) + "::";
        keep_if([&](const protocol::IndexSchema& s) { return s.name.starts_with(prefix); });
    }
    if (candidates.empty()) return std::unexpected(fmt::format("struct not found in catalog: {}", spec.name));

    const protocol::IndexSchema* chosen = nullptr;
    // With an explicit revision, the first candidate carrying it, in catalogue iteration order, is
    // taken.
    if (spec.revision) {
        for (const auto* c : candidates) {
            if (c->revision == *spec.revision) {
                chosen = c;
                break;
            }
        }
        if (chosen == nullptr) {
            // The set sorts and deduplicates the revisions, so the error lists each one once in
            // ascending order, as in `available: 1,2,5`.
            std::set<std::uint32_t> revisions;
            for (const auto* c : candidates) revisions.insert(c->revision);
            return std::unexpected(fmt::format("struct {} has no revision {} (available: {})", spec.name,
                                               *spec.revision, fmt::join(revisions, ",")));
        }
    } else {
        for (const auto* c : candidates) {
            // Without a revision the highest one wins; because of >=, a later candidate with an
            // equal revision replaces an earlier one.
            if (chosen == nullptr || c->revision >= chosen->revision) chosen = c;
        }
    }

    ResolvedStruct resolved;
    resolved.name = chosen->name;
    // The catalogue meta id becomes the signed struct_id that both statements filter on.
    resolved.struct_id = static_cast<std::int32_t>(chosen->meta_id);
    resolved.revision = chosen->revision;
    // Field ids are catalogue positions plus one: position 0 becomes id 1, which leaves id 0 for
    // the whole struct value.
    for (const auto& f : chosen->fields) resolved.fields[f.pos + 1] = f.name;
    return resolved;
}

// ---- pool registry ----

std::string http_status_text(unsigned status) {
    static constexpr std::pair<unsigned, const char*> kPhrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // Searches the table linearly: 404 gives `404 Not Found`, and a code that is not listed, such
    // as 499, gives the bare number.
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status) return fmt::format("{} {}", status, phrase);
    }
    return fmt::format("{}", status);
}

// Bodies of up to limit bytes are kept whole; longer ones are cut and end with `...`.
std::string cut_body(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return std::string(body);
    // body[limit] exists because the body is longer than limit. The loop steps back over UTF-8
    // continuation bytes (top bits 10), so the cut falls before the lead byte of a character: if a
    // three-byte character starts at byte 9 and limit is 10, end moves back to 9.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    return std::string(body.substr(0, end)) + "...";
}

std::expected<std::vector<PoolRecord>, std::string> parse_pool_registry(std::string_view body) {
    auto parsed = protocol::parse_json_bounded(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto records = parsed->find("records");
    // Fails unless the top level is an object with a `records` array.
    if (!parsed->is_object() || records == parsed->end() || !records->is_array()) {
        return std::unexpected(std::string("missing `records` array"));
    }
    std::vector<PoolRecord> out;
    out.reserve(records->size());
    for (const auto& r : *records) {
        // A record that is not an object is reported as missing its schema_type; any bad record
        // fails the whole registry.
        if (!r.is_object()) return std::unexpected(std::string("missing schema_type"));
        auto type = r.find("schema_type");
        // schema_type must be an integer, and an unsigned value above the int64 maximum is
        // rejected here, before the conversion to std::int64_t.
        if (type == r.end() || !type->is_number_integer() ||
            (type->is_number_unsigned() && type->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(std::string("missing schema_type"));
        }
        auto kind = type->get<std::int64_t>();
        // Only 0, 1 and 2 are accepted, which are the values of StorageKind's three enumerators.
        if (kind < 0 || kind > 2) return std::unexpected(fmt::format("bad schema_type {}", kind));
        PoolRecord p;
        p.kind = static_cast<StorageKind>(kind);
        if (auto t = r.find("tables"); t != r.end() && t->is_object()) {
            // Table names are the keys of the `tables` object and the values are not read; a
            // missing or non-object `tables` leaves the list empty.
            for (const auto& [name, value] : t->items()) p.tables.push_back(name);
        }
        // Copies a string member into target; a missing or non-string member leaves target
        // unchanged.
        auto text = [&r](const char* key, std::string& target) {
            if (auto it = r.find(key); it != r.end() && it->is_string()) target = it->get<std::string>();
        };
        text("host", p.host);
        text("user", p.user);
        text("password", p.password);
        text("schema", p.schema);
        text("index_name", p.index_name);
        // A port that is not an unsigned integer, such as a string or a negative number, leaves
        // p.port unchanged.
        if (auto it = r.find("port"); it != r.end() && it->is_number_unsigned()) {
            auto port = it->get<std::uint64_t>();
            // Dialling the low 16 bits of a wider number would reach some other port.
            if (port > 65535) return std::unexpected(fmt::format("bad port {}", port));
            p.port = static_cast<std::uint16_t>(port);
        }
        out.push_back(std::move(p));
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<PoolRecord>, std::string>> fetch_pool_registry(
    Session session, protocol::ProxySettings proxies) {
    // Certificates are checked whatever the session says.
    auto client = protocol::RailsClient::create(rails_base_url(session.rails_host), session.token, false,
                                                std::move(proxies));
    if (!client) co_return std::unexpected(client.error().message());
    // The registry is requested by POST, with the session token in a JSON body.
    const std::string url = client->base_url() + "/database_pool/query";
    Json body = Json::object();
    body["token"] = session.token;
    auto request = protocol::http_post_request(client->http(), url);
    request.header("Content-Type", "application/json");
    request.body(dump_json(body));
    auto reply = co_await std::move(request).send();
    // A user part of the Rails host is no part of what errors show.
    const std::string shown_url = text::mask_url_userinfo(url);
    // Transport errors name the masked URL.
    if (!reply) co_return std::unexpected(fmt::format("POST {}: {}", shown_url, reply.error().message()));
    // Any status outside 200 to 299 is a failure whose message carries the status text and a cut,
    // redacted copy of the body.
    if (reply->status < 200 || reply->status > 299) {
        // The body may echo the token it was sent.
        std::string quoted = protocol::redact_secret_members(text::decode_utf8_lossy(reply->body));
        // Named secret members are redacted first, then any remaining occurrence of the session
        // token itself.
        protocol::redact_secret(quoted, session.token);
        co_return std::unexpected(
            fmt::format("HTTP {} from {}: {}", http_status_text(reply->status), shown_url, cut_body(quoted)));
    }
    // A 2xx body must still parse as a registry, or the fetch fails with the parse error.
    co_return parse_pool_registry(reply->body);
}

// ---- database addresses ----

std::optional<HostOverride> parse_host_override(std::string_view text) {
    // Read as the host of a URL, as the database library will read it: no user part, no path.
    const std::string url = "mysql://" + std::string(text);
    const auto read = text::read_host_url(url);
    // An override with a user part or a path is rejected, as is any text that read_host_url cannot
    // read.
    if (!read || read->userinfo || !read->path.empty()) return std::nullopt;
    HostOverride out;
    // The original text is kept for rewriting the DSN, while host and port are kept for the
    // connection.
    out.text = std::string(text);
    std::string_view host = read->host;
    // The brackets of an IPv6 literal are stripped for the connection: `[::1]:3307` gives host
    // `::1` and port 3307.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.host = std::string(host);
    // Without a port in the text, out.port keeps its default.
    if (read->port) out.port = *read->port;
    return out;
}

// An index `ix` with a data pool gives `ix/qelpdata`; this label names the pool in collected rows
// and messages.
std::string ProfilePool::label() const { return index_name + "/" + std::string(storage_kind_name(kind)); }

std::vector<ProfilePool> profile_pools(const std::vector<PoolRecord>& records,
                                       const std::optional<HostOverride>& host_override) {
    std::vector<ProfilePool> pools;
    for (const auto& r : records) {
        // Relation pools hold neither chunks nor bands and are skipped, so a registry of only that
        // kind gives an empty list.
        if (r.kind == StorageKind::Relation) continue;
        ProfilePool p;
        p.index_name = r.index_name;
        p.kind = r.kind;
        // The DSN and the connect parameters come from the same record; in the shown command the
        // DSN appears only in a connect error, with the password masked.
        p.dsn = protocol::mysql_dsn(r.host, r.port, r.user, r.password, r.schema);
        p.connect = db::ConnectParams{r.host, r.port, r.user, r.password, r.schema};
        // An override changes only where to connect; the user, password and schema stay as in the
        // record.
        if (host_override) {
            p.dsn = override_dsn_host(p.dsn, host_override->text);
            p.connect.host = host_override->host;
            p.connect.port = host_override->port;
        }
        p.tables = r.tables;
        // Tables are sorted by name, so each pool's tables are read in that order.
        std::sort(p.tables.begin(), p.tables.end());
        pools.push_back(std::move(p));
    }
    return pools;
}

std::string override_dsn_host(std::string_view dsn, std::string_view host) {
    auto scheme = dsn.find("://");
    if (scheme == std::string_view::npos) return std::string(dsn);
    std::size_t rest = scheme + 3;
    std::size_t start = rest;
    // Taking the last `@` keeps an `@` inside the password within the user part.
    if (auto at = dsn.rfind('@'); at != std::string_view::npos && at >= rest) start = at + 1;
    std::size_t end = dsn.find('/', start);
    if (end == std::string_view::npos) end = dsn.size();
    return std::string(dsn.substr(0, start)) + std::string(host) + std::string(dsn.substr(end));
}

std::string mask_dsn(std::string_view dsn) {
    auto scheme = dsn.find("://");
    if (scheme == std::string_view::npos) return std::string(dsn);
    std::size_t rest = scheme + 3;
    auto at = dsn.rfind('@');
    if (at == std::string_view::npos || at < rest) return std::string(dsn);
    auto colon = dsn.find(':', rest);
    if (colon == std::string_view::npos || colon > at) return std::string(dsn);
    return std::string(dsn.substr(0, colon)) + ":***" + std::string(dsn.substr(at));
}

// ---- the command ----

namespace {

// Reports a usage error with optional JSON details and returns the exit status that the report
// gives.
ExitStatus usage(const CommandContext& ctx, std::string message, std::optional<Json> details = std::nullopt) {
    return ctx.report.error(ExitStatus::Usage, message, std::move(details));
}

// Does the same for failures after the arguments were accepted, with ExitStatus::Failure.
ExitStatus profile_failure(const CommandContext& ctx, std::string message, std::optional<Json> details = std::nullopt) {
    return ctx.report.error(ExitStatus::Failure, message, std::move(details));
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_profile(ProfileArgs args, CommandContext& ctx) {
    // Every check that needs no network comes first, so a malformed argument fails before a
    // session or connection is opened.
    auto split = split_market_code(args.market_code);
    if (!split) {
        co_return usage(ctx, fmt::format("expected MARKET/CODE (e.g. ICE/B<00>), got: '{}'", text::cut_quoted_input(args.market_code)),
                        details_with("market_code", args.market_code));
    }
    auto [market, code] = std::move(*split);

    auto spec = parse_struct_spec(args.struct_spec);
    if (!spec) co_return usage(ctx, spec.error(), details_with("struct", args.struct_spec));
    // A negative start is rejected here, so the unsigned conversion below keeps the value.
    if (args.from < 0) co_return usage(ctx, "--from must be non-negative Unix milliseconds");

    std::optional<HostOverride> host_override;
    if (args.db_host_override) {
        host_override = parse_host_override(*args.db_host_override);
        if (!host_override) {
            // The rejected text is shown with any user part masked, both in the message and in the
            // details.
            const std::string shown = text::mask_url_userinfo(*args.db_host_override);
            co_return usage(ctx,
                            fmt::format("bad --db-host-override '{}' (expected HOST or HOST:PORT, port 1 to 65535)",
                                        text::cut_quoted_input(shown)),
                            details_with("db_host_override", shown));
        }
    }

    auto session = require_session(ctx);
    if (!session) co_return session.error();
    // The struct catalogue comes from the WebSocket handshake; without one the struct cannot be
    // resolved.
    auto client = co_await connect_ws(ctx, *session);
    if (!client) co_return client.error();
    if (!client->has_catalog()) co_return profile_failure(ctx, "ws handshake did not produce a catalog");

    // The struct is resolved before Rails is contacted, so an unknown struct fails without
    // fetching the registry.
    auto resolved = resolve_struct(client->catalog(), *spec, args.namespace_name);
    if (!resolved) {
        Json details = Json::object();
        details["struct"] = args.struct_spec;
        details["namespace"] = args.namespace_name;
        co_return profile_failure(ctx, resolved.error(), std::move(details));
    }

    protocol::ProxySettings proxies = rails_proxies(ctx.env);
    auto records = co_await fetch_pool_registry(*session, std::move(proxies));
    if (!records) co_return profile_failure(ctx, "rails pool-registry fetch failed: " + records.error());
    std::vector<ProfilePool> pools = profile_pools(*records, host_override);
    // An empty list here also covers a registry that holds only relation pools.
    if (pools.empty()) co_return profile_failure(ctx, "rails returned no database pools");

    const auto from = static_cast<std::uint64_t>(args.from);
    ProfileCollector collector;
    for (const auto& pool : pools) {
        std::string label = pool.label();
        // Labels go into a set, so two records with the same index name and kind count as one
        // pool.
        collector.pool_labels.insert(label);
        // One pool open at a time, one connection in it: the command never holds more.
        auto db = co_await db::DatabasePool::open(pool.connect);
        // The DSN in the message has its password masked.
        if (!db) co_return profile_failure(ctx, fmt::format("connect {} failed: {}", mask_dsn(pool.dsn), db.error().message()));
        for (const auto& table : pool.tables) {
            // Every table visited is counted, even one whose read gives no rows.
            ++collector.table_count;
            // Data pools are read as chunk rows, filtered by code and the time range; the other
            // pools give band groups, filtered by market only.
            if (pool.kind == StorageKind::Data) {
                auto rows = co_await read_chunks(*db, table, *resolved, args.granularity, market, code, from, args.to);
                if (!rows) {
                    // The first failed read ends the whole command, and nothing gathered so far is
                    // reported.
                    co_return profile_failure(ctx, fmt::format("read {}.{} failed: {}", label, table, rows.error().message()));
                }
                collector.add_chunks(label, table, std::move(*rows));
            } else {
                auto rows = co_await read_bands(*db, label, table, *resolved, args.granularity, market);
                if (!rows) {
                    co_return profile_failure(ctx, fmt::format("read {}.{} failed: {}", label, table, rows.error().message()));
                }
                collector.add_bands(label, table, std::move(*rows));
            }
        }
        // Each pool is closed before the next one is opened.
        co_await db->close();
    }

    // The collector is moved into aggregate_profile, which sorts its batches in place.
    ProfileResult result = aggregate_profile(std::move(collector));
    render_profile_report(ctx, args, market, code, *resolved, result);
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

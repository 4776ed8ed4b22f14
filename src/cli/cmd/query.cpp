/*
 * Implements the `query` command's by-code path. It defines and parses the by-code options,
 * dispatches the three subcommands, and renders rows for any read that hands them over. run_query
 * visits the parsed variant. run_by_code splits MARKET/CODE, needs a stored session and a
 * WebSocket client, refuses a 0/0 window, sends one by-code request and passes the reply to
 * render_query_rows. render_rows maps the requested field names onto positions in the schema found
 * through the client's catalogue, then writes tab-separated text or a JSON envelope, flushing
 * stdout about every 1 MiB. An empty result gets hints about product roots and private namespaces.
 */
#include "cli/cmd/query.hpp"

#include "cli/cmd/connect.hpp"
#include "cli/cmd/time_values.hpp"
#include "cli/cmd/util.hpp"
#include "cli/json_envelope.hpp"
#include "client/ws_client.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/messages.hpp"
#include "protocol/peer_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace qel::cli {

namespace {

constexpr const char* kByCodeLabel = "query by-code";

// Returns an empty string when the value parses as a time, otherwise the parse error's message,
// which is the form the option's check receives.
std::string time_validator(const std::string& value) {
    auto ms = parse_time_value(value);
    return ms ? std::string() : ms.error().message();
}

// Folds only ASCII A–Z, so any other bytes, including UTF-8 ones, must match exactly. Strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Shown when the namespace is "private" in any ASCII case: on stderr for an empty text read, and
// inside the JSON "hint" for an empty JSON read.
constexpr const char* kPrivateHint =
    "0 rows on a private:: read has TWO common causes, and the message cannot tell them apart: (1) the SYMBOL is not "
    "a stored code — a futures PRODUCT root (e.g. `i`) is what a catalogue's universe declaration names, but rows "
    "are stored under the CONTRACT (the continuous `i<00>`, or a dated `i2601`), so append the contract suffix and "
    "retry; (2) an AUTHORIZATION mismatch — a private stream is visible only to its owning (authoring) user (or "
    "users it is explicitly shared with), and an unauthorized read returns EMPTY rather than an error. `qel-cli "
    "query` reads with the stored login session and has no --username, so verify the logged-in user IS the "
    "struct's author (re-login as that user), or confirm the rows on disk directly.";

// Joins with a bare comma and no spaces. Doubles go through format_double, string views are copied
// as they are, and everything else is written as an integer. Example: {1,2,3} gives "1,2,3".
template <class Items>
void append_joined(std::string& out, const Items& items) {
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, double>) {
            out += format_double(item);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            out += item;
        } else {
            out += fmt::format_int(item).str();
        }
    }
}

// An empty value (monostate) writes nothing, so its cell stays blank between two tabs.
void append_value_text(std::string& out, const protocol::IndexValue& v) {
    v.visit([&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, double>) {
            out += format_double(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            out += x;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
            out += fmt::format_int(x).str();
        } else {
            append_joined(out, x);
        }
    });
}

// JSON has no NaN or infinity, so non-finite doubles become null.
Json double_json(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// Mirrors append_value_text, but list values become JSON arrays element by element, and doubles
// inside a list also turn into null when they are not finite.
Json value_json(const protocol::IndexValue& v) {
    return v.visit([](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
            return double_json(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            return Json(std::string(x));
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
            return Json(x);
        } else {
            Json arr = Json::array();
            for (const auto& item : x) {
                using I = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<I, double>) {
                    arr.push_back(double_json(item));
                } else if constexpr (std::is_same_v<I, std::string_view>) {
                    arr.push_back(std::string(item));
                } else {
                    arr.push_back(item);
                }
            }
            return arr;
        }
    });
}

// Status and code are converted to int32 for both the details object and the message. The server's
// text is cut before it is quoted in either one.
ExitStatus server_error(bool json, std::string_view label, const protocol::ReplyHeader& header) {
    auto status = static_cast<std::int32_t>(header.status);
    auto code = static_cast<std::int32_t>(header.code);
    Json details = Json::object();
    details["status"] = status;
    details["error_code"] = code;
    // The server's text is quoted 1 KiB at most.
    const std::string msg = protocol::cut_peer_text(header.msg);
    details["error_msg"] = msg;
    return report_error(json, label, ExitStatus::Failure,
                        fmt::format("server error: status={} code={} msg={}", status, code, msg), std::move(details));
}

}  // namespace

// NaN and infinities are handled before to_chars so their spelling is fixed. With no precision
// given, fixed notation prints the shortest digits that read back to the same double, never an
// exponent. Example: 0.1 prints as "0.1" and 1e20 prints as "100000000000000000000". The 512-byte
// buffer holds the 309 integer digits of the largest double, and the fmt fallback covers any other
// to_chars failure.
std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[512];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, ptr);
}

void ByCodeArgs::define_options(CommandDef& cmd) {
    cmd.positional("market_code", "`MARKET/CODE` — e.g. `NYMEX/CL<00>` or `SSE/600000`").required();
    cmd.repeated("field",
                 "Field name to fetch. Repeatable. Empty list (no `--field` passed) → server returns all fields of the "
                 "qualified-name");
    // Both bounds default to "0". run_by_code refuses a window where both are 0, so leaving out
    // both options ends in a usage error rather than an empty read.
    cmd.text("from",
             "`from_time_tag` — Unix milliseconds (UTC epoch × 1000), integer. REQUIRED together with `--to`: the "
             "server has NO default-tail behaviour for a by-code read — it fetches exactly the window it is given, so "
             "`--from 0 --to 0` is the EMPTY range `[0, 0]` and returns zero rows on a series with years of data")
        .check(time_validator)
        .default_value("0");
    cmd.text("to",
             "`to_time_tag` — Unix milliseconds (UTC epoch × 1000), integer. REQUIRED together with `--from` (see "
             "`--from`)")
        .check(time_validator)
        .default_value("0");
    cmd.integer("granularity", IntKind::U32, "Bar granularity in seconds. Default `86400` (daily)")
        .default_value("86400");
    cmd.text("qualified_name",
             "Qualified-name (a.k.a. table name) — e.g. `SampleQuote` or the full `global::SampleQuote` form (the "
             "`namespace::` prefix is auto-split, overriding `--namespace`). Default is `SampleQuote` (matches the "
             "daily-quotes example bin)")
        .default_value("SampleQuote");
    cmd.text("namespace", "Namespace — empty string = global. Default `global`").default_value("global");
    cmd.integer("revision", IntKind::U32, "Override the catalog-derived revision (rarely needed)");
    cmd.flag("json", "Emit `--json` envelope on stdout instead of human-readable text");
}

// The defaults given to value_or repeat the ones declared in define_options, so a missing option
// reads the same either way.
std::expected<ByCodeArgs, FillError> ByCodeArgs::from_parsed(const ParsedCommand& parsed) {
    ByCodeArgs args;
    auto market_code = parsed.required_text("market_code");
    if (!market_code) return std::unexpected(market_code.error());
    args.market_code = std::move(*market_code);
    args.field = parsed.repeated("field");
    // Both bounds are parsed by the same loop and written through their pointers. The first bound
    // that fails to parse ends the fill with its error message.
    for (auto [name, target] : {std::pair{"from", &args.from}, std::pair{"to", &args.to}}) {
        auto ms = parse_time_value(parsed.text(name).value_or("0"));
        if (!ms) return std::unexpected(FillError{ms.error().message()});
        *target = *ms;
    }
    args.granularity = static_cast<std::uint32_t>(parsed.u64("granularity").value_or(86400));
    args.qualified_name = parsed.text("qualified_name").value_or("SampleQuote");
    args.namespace_name = parsed.text("namespace").value_or("global");
    if (auto rev = parsed.u64("revision")) args.revision = static_cast<std::uint32_t>(*rev);
    args.json = parsed.flag("json");
    return args;
}

void QueryArgs::define_options(CommandDef& cmd) {
    CommandDef by_code = cmd.subcommand(
        "by-code",
        "Query historical rows by `MARKET/CODE` over a time range. `--from`/`--to` are Unix ms and BOTH are required "
        "— there is no server-side default tail (see `by-code --help`)");
    ByCodeArgs::define_options(by_code);
    CommandDef by_time_range = cmd.subcommand(
        "by-time-range",
        "Query historical rows by `MARKET/CODE` over a required time range. `--from` and `--to` are both required");
    ByTimeRangeArgs::define_options(by_time_range);
    CommandDef orders = cmd.subcommand("orders",
                                       "Query order history. All filters are optional; with none, the server returns "
                                       "recent orders across all accessible accounts");
    OrdersArgs::define_options(orders);
}

// Each subcommand's own parser fills its branch of the variant, and its errors are passed on
// unchanged. A missing subcommand and an unknown one each get their own message.
std::expected<QueryArgs, FillError> QueryArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.subcommand();
    if (!sub) return std::unexpected(FillError{"a subcommand is required but one was not provided"});
    if (sub->first == "by-code") {
        auto args = ByCodeArgs::from_parsed(sub->second);
        if (!args) return std::unexpected(args.error());
        return QueryArgs{std::move(*args)};
    }
    if (sub->first == "by-time-range") {
        auto args = ByTimeRangeArgs::from_parsed(sub->second);
        if (!args) return std::unexpected(args.error());
        return QueryArgs{std::move(*args)};
    }
    if (sub->first == "orders") {
        auto args = OrdersArgs::from_parsed(sub->second);
        if (!args) return std::unexpected(args.error());
        return QueryArgs{std::move(*args)};
    }
    return std::unexpected(FillError{"the subcommand '" + sub->first + "' wasn't recognized"});
}

// The split is made at the first slash, and the market and the code must both be non-empty.
// Example: "SSE/600000" gives ("SSE","600000"), "A/B/C" gives ("A","B/C"), and "NYMEX/" is
// refused.
std::expected<std::pair<std::string, std::string>, std::string> split_market_code(std::string_view arg) {
    auto slash = arg.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == arg.size()) {
        return std::unexpected(fmt::format("expected MARKET/CODE (e.g. NYMEX/CL<00>), got: '{}'", arg));
    }
    return std::pair{std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

// Splits at the first "::", and when one is found the given namespace is discarded. Example:
// "global::SampleQuote" gives ("global","SampleQuote"), and "a::b::c" gives ("a","b::c").
std::pair<std::string, std::string> resolve_qualified_name(std::string namespace_name, std::string qualified_name) {
    auto sep = qualified_name.find("::");
    if (sep == std::string::npos) return {std::move(namespace_name), std::move(qualified_name)};
    return {qualified_name.substr(0, sep), qualified_name.substr(sep + 2)};
}

std::optional<std::string> private_namespace_hint(std::string_view namespace_name) {
    if (iequals(namespace_name, "private")) return std::string(kPrivateHint);
    return std::nullopt;
}

namespace {

// Rows is IndexRows (a reply as received) or a span of row views (rows merged from several replies).
template <class Rows>
void render_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                 const std::vector<std::string>& field_names, const Rows& rows,
                 const protocol::IndexSchemaCatalog* catalog) {
    // The first row's namespace and meta id choose one schema that is used for every row. With no
    // rows or no catalogue, columns are matched by position.
    const protocol::IndexSchema* schema = nullptr;
    if (!rows.empty() && catalog != nullptr) schema = catalog->find(rows.front().ns(), rows.front().meta_id());

    // The requested names become the columns. With none requested, the columns are all of the
    // schema's field names in schema order.
    std::vector<std::string> columns = field_names;
    if (columns.empty() && schema != nullptr) {
        for (const auto& f : schema->fields) columns.push_back(f.name);
    }
    // Each column points at the schema field whose name matches it, ignoring ASCII case. With no
    // match, or with no schema, it falls back to its own position. Example: columns {"close"} and
    // schema fields {open, close} give index 1; without a schema they give index 0.
    std::vector<std::size_t> index(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        index[c] = c;
        if (schema == nullptr) continue;
        for (std::size_t f = 0; f < schema->fields.size(); ++f) {
            if (iequals(schema->fields[f].name, columns[c])) {
                index[c] = f;
                break;
            }
        }
    }

    if (!json) {
        std::string out = "# time\tdatetime\tmarket\tcode";
        for (const auto& c : columns) out += "\t" + c;
        out += "\n";
        // The text is flushed once it reaches 1 MiB, so memory use stays bounded however many rows
        // arrive.
        constexpr std::size_t kFlushAt = 1 << 20;
        for (const auto row : rows) {
            out += fmt::format_int(row.time()).str();
            out += '\t';
            out += format_row_datetime(row.time());
            out += '\t';
            out += row.market();
            out += '\t';
            out += row.code();
            for (std::size_t c = 0; c < columns.size(); ++c) {
                out += '\t';
                // A value index past the row's value count leaves the cell empty, so every row
                // still has one tab per column.
                if (index[c] < row.value_count()) append_value_text(out, row.value(index[c]));
            }
            out += '\n';
            if (out.size() >= kFlushAt) {
                write_stdout(out);
                out.clear();
            }
        }
        write_stdout(out);
        // The hint goes to stderr so that stdout carries only the header and the data lines.
        if (rows.empty()) {
            if (auto hint = private_namespace_hint(namespace_name)) write_stderr("# note: " + *hint + "\n");
        }
        return;
    }

    // Values missing from a row are left out of its object instead of being written as null.
    auto row_object = [&](const protocol::IndexRow& row) {
        Json obj = Json::object();
        obj["time"] = row.time();
        obj["datetime"] = format_row_datetime(row.time());
        obj["market"] = std::string(row.market());
        obj["code"] = std::string(row.code());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (index[c] < row.value_count()) obj[columns[c]] = value_json(row.value(index[c]));
        }
        return obj;
    };

    // The envelope prefix and the closing "]}}" are written by hand around row objects that are
    // serialised one at a time. row_count is known before the first row is written because the row
    // container reports its size up front.
    if (!rows.empty()) {
        // The same bytes print_ok_envelope would write, produced row by row so a large read never
        // holds a second, JSON-shaped copy of itself.
        std::string out = R"({"status":"ok","exit_code":0,"data":{"fields":)";
        out += dump_json(Json(columns));
        out += R"(,"row_count":)";
        out += fmt::format_int(rows.size()).str();
        out += R"(,"rows":[)";
        constexpr std::size_t kFlushAt = 1 << 20;
        bool first = true;
        for (const auto row : rows) {
            if (!first) out += ',';
            first = false;
            out += dump_json(row_object(row));
            if (out.size() >= kFlushAt) {
                write_stdout(out);
                out.clear();
            }
        }
        out += "]}}\n";
        write_stdout(out);
        return;
    }

    // An empty read builds a whole envelope instead, because it may carry a "hint" member that the
    // streamed form has no place for.
    Json data = Json::object();
    data["fields"] = columns;
    data["row_count"] = 0;
    data["rows"] = Json::array();
    std::vector<std::string> hints;
    // A code with no '<' and no digit is treated as a likely product root. Example: "i" gets the
    // hint, while "i2601" and "CL<00>" do not.
    if (code && code->find('<') == std::string_view::npos &&
        std::none_of(code->begin(), code->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        hints.push_back(fmt::format("`{0}` has no contract suffix — it looks like a PRODUCT root. Rows are stored "
                                    "under a contract: try `{0}<00>` (the continuous contract) or a dated one.",
                                    *code));
    }
    if (auto hint = private_namespace_hint(namespace_name)) hints.push_back(*hint);
    // Several hints are joined into one string with " | " between them.
    if (!hints.empty()) data["hint"] = fmt::format("{}", fmt::join(hints, " | "));
    print_ok_envelope(std::move(data));
}

}  // namespace

void render_query_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                       const std::vector<std::string>& field_names, const protocol::IndexRows& rows,
                       const protocol::IndexSchemaCatalog* catalog) {
    render_rows(json, namespace_name, code, field_names, rows, catalog);
}

void render_query_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                       const std::vector<std::string>& field_names, std::span<const protocol::IndexRow> rows,
                       const protocol::IndexSchemaCatalog* catalog) {
    render_rows(json, namespace_name, code, field_names, rows, catalog);
}

namespace {

// A malformed MARKET/CODE is rejected before any session or connection is needed. The 0/0 window
// check runs only after the session has been found and the connection made.
boost::asio::awaitable<ExitStatus> run_by_code(ByCodeArgs args) {
    const bool json = args.json;
    auto split = split_market_code(args.market_code);
    if (!split) {
        Json details = Json::object();
        details["market_code"] = args.market_code;
        co_return report_error(json, kByCodeLabel, ExitStatus::Usage, split.error(), std::move(details));
    }
    auto [market, code] = std::move(*split);

    auto session = require_session(kByCodeLabel, json);
    if (!session) co_return session.error();
    auto client = co_await connect_ws(kByCodeLabel, *session, json);
    if (!client) co_return client.error();

    auto [ns, name] = resolve_qualified_name(args.namespace_name, args.qualified_name);
    if (args.from == 0 && args.to == 0) {
        co_return report_error(json, kByCodeLabel, ExitStatus::Usage,
                               "pass --from/--to (Unix milliseconds): a 0/0 window is the EMPTY range [0,0], not a "
                               "server-chosen tail — this read would return 0 rows however much data the series holds");
    }

    protocol::WsQueryByCodeRequest request;
    request.namespace_name = ns;
    request.qualified_name = name;
    // Without --revision, the request carries -1 in place of a revision number.
    request.revision = args.revision ? static_cast<std::int32_t>(*args.revision) : -1;
    request.market = market;
    request.code = code;
    // Negative bounds are clamped to 0 before conversion to the unsigned time tags. Example:
    // --from -5 is sent as 0.
    request.from_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(args.from, 0));
    request.to_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(args.to, 0));
    request.granularity = args.granularity;
    request.fields = args.field;

    auto reply = co_await client->query_by_code(std::move(request));
    if (!reply) {
        co_return report_error(json, kByCodeLabel, ExitStatus::Failure, "query failed: " + reply.error().message());
    }
    // A non-zero status or code is reported as a server error even when the reply also holds rows.
    if (reply->header.status != 0 || reply->header.code != 0) co_return server_error(json, kByCodeLabel, reply->header);

    // The columns come from the server's reply list, not from the requested --field list. The
    // namespace used here is the one left after splitting off any "ns::" prefix.
    render_query_rows(json, ns, code, reply->reply_list, reply->rows, &client->catalog());
    co_return ExitStatus::Ok;
}

}  // namespace

// The visitor returns the chosen subcommand's awaitable without starting it, and that awaitable is
// awaited here. Any type other than by-code and by-time-range goes to run_orders.
boost::asio::awaitable<ExitStatus> run_query(QueryArgs args) {
    co_return co_await std::visit(
        [](auto&& sub) {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, ByCodeArgs>) {
                return run_by_code(std::move(sub));
            } else if constexpr (std::is_same_v<T, ByTimeRangeArgs>) {
                return run_by_time_range(std::move(sub));
            } else {
                return run_orders(std::move(sub));
            }
        },
        std::move(args.command));
}

}  // namespace qel::cli

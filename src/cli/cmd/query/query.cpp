#include "cli/cmd/query/query.hpp"

#include "cli/session/connect.hpp"
#include "cli/reply_errors.hpp"
#include "cli/render/row_text.hpp"
#include "cli/render/time_values.hpp"
#include "cli/session/require.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "client/ws_client.hpp"
#include "protocol/index_serializer.hpp"
#include "protocol/messages.hpp"
#include "protocol/peer_text.hpp"
#include "text/json_string.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qel::cli {

namespace {

constexpr const char* kByCodeLabel = "query by-code";

std::string time_validator(const std::string& value) {
    auto ms = parse_time_value(value);
    return ms ? std::string() : ms.error().message();
}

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

constexpr const char* kPrivateHint =
    "0 rows on a private:: read has TWO common causes, and the message cannot tell them apart: (1) the SYMBOL is not "
    "a stored code — a futures PRODUCT root (e.g. `i`) is what a catalogue's universe declaration names, but rows "
    "are stored under the CONTRACT (the continuous `i<00>`, or a dated `i2601`), so append the contract suffix and "
    "retry; (2) an AUTHORIZATION mismatch — a private stream is visible only to its owning (authoring) user (or "
    "users it is explicitly shared with), and an unauthorized read returns EMPTY rather than an error. `qel-cli "
    "query` reads with the stored login session and has no --username, so verify the logged-in user IS the "
    "struct's author (re-login as that user), or confirm the rows on disk directly.";

}  // namespace

std::string format_double(double value) {
    char buf[MAX_NUMBER_TEXT];
    return std::string(buf, put_double(buf, value));
}

void ByCodeArgs::define_options(CommandDef& cmd) {
    cmd.positional("market_code", "`MARKET/CODE` — e.g. `NYMEX/CL<00>` or `SSE/600000`").required();
    cmd.repeated("field",
                 "Field name to fetch. Repeatable. Empty list (no `--field` passed) → server returns all fields of the "
                 "qualified-name");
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

std::expected<ByCodeArgs, FillError> ByCodeArgs::from_parsed(const ParsedCommand& parsed) {
    ByCodeArgs args;
    auto market_code = parsed.required_text("market_code");
    if (!market_code) return std::unexpected(market_code.error());
    args.market_code = std::move(*market_code);
    args.field = parsed.repeated("field");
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

std::expected<std::pair<std::string, std::string>, std::string> split_market_code(std::string_view arg) {
    auto slash = arg.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == arg.size()) {
        return std::unexpected(fmt::format("expected MARKET/CODE (e.g. NYMEX/CL<00>), got: '{}'", arg));
    }
    return std::pair{std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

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

// Where each column's value lies in the rows of one batch.
struct ColumnSource {
    std::size_t field = 0;
    protocol::DataType type = protocol::DataType::Int;
    bool missing = true;  // the batch has no value at that position
};

std::vector<ColumnSource> column_sources(const protocol::IndexBatch& batch, const std::vector<std::size_t>& index) {
    std::vector<ColumnSource> sources(index.size());
    const auto& fields = batch.fields();
    for (std::size_t c = 0; c < index.size(); ++c) {
        if (index[c] >= fields.size()) continue;
        sources[c] = {index[c], fields[index[c]].data_type, false};
    }
    return sources;
}

void put_json_str(OutputBlock& out, std::string_view text) {
    out.commit(text::put_json_string(out.room(text::json_string_room(text)), text));
}

template <class Items, class Put>
void put_items(OutputBlock& out, const Items& items, Put put) {
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.append(',');
        first = false;
        put(item);
    }
}

// Text of the peer's in a row: as sent, or escaped when standard output is a terminal (asked once
// per table, not per value).
void put_peer_text(OutputBlock& out, std::string_view text, bool on_terminal) {
    if (on_terminal) {
        out.append(peer_field(text).view());
    } else {
        out.append(text);
    }
}

// The text of a present value.
void put_value_text(OutputBlock& out, const protocol::IndexBatch& batch, const ColumnSource& col, std::size_t i,
                    bool on_terminal) {
    using protocol::DataType;
    switch (col.type) {
    case DataType::Int: out.commit(put_int(out.room(MAX_NUMBER_TEXT), batch.int_at(col.field, i))); return;
    case DataType::Double: out.commit(put_double(out.room(MAX_NUMBER_TEXT), batch.double_at(col.field, i))); return;
    case DataType::Int64: out.commit(put_int(out.room(MAX_NUMBER_TEXT), batch.int64_at(col.field, i))); return;
    default: break;
    }
    batch.value(col.field, i).visit([&out, on_terminal](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
            put_peer_text(out, x, on_terminal);
        } else if constexpr (std::is_same_v<T, std::span<const double>>) {
            put_items(out, x, [&out](double d) { out.commit(put_double(out.room(MAX_NUMBER_TEXT), d)); });
        } else if constexpr (std::is_same_v<T, protocol::TextList>) {
            put_items(out, x, [&out, on_terminal](std::string_view t) { put_peer_text(out, t, on_terminal); });
        } else if constexpr (std::is_same_v<T, std::span<const std::int32_t>> ||
                             std::is_same_v<T, std::span<const std::int64_t>>) {
            put_items(out, x, [&out](std::int64_t v) { out.commit(put_int(out.room(MAX_NUMBER_TEXT), v)); });
        }
    });
}

// A present value as JSON.
void put_value_json(OutputBlock& out, const protocol::IndexBatch& batch, const ColumnSource& col, std::size_t i) {
    using protocol::DataType;
    switch (col.type) {
    case DataType::Int: out.commit(put_int(out.room(MAX_NUMBER_TEXT), batch.int_at(col.field, i))); return;
    case DataType::Double:
        out.commit(put_json_double(out.room(MAX_NUMBER_TEXT), batch.double_at(col.field, i)));
        return;
    case DataType::Int64: out.commit(put_int(out.room(MAX_NUMBER_TEXT), batch.int64_at(col.field, i))); return;
    default: break;
    }
    batch.value(col.field, i).visit([&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
            put_json_str(out, x);
        } else if constexpr (std::is_same_v<T, std::span<const double>>) {
            out.append('[');
            put_items(out, x, [&out](double d) { out.commit(put_json_double(out.room(MAX_NUMBER_TEXT), d)); });
            out.append(']');
        } else if constexpr (std::is_same_v<T, protocol::TextList>) {
            out.append('[');
            put_items(out, x, [&out](std::string_view t) { put_json_str(out, t); });
            out.append(']');
        } else if constexpr (std::is_same_v<T, std::span<const std::int32_t>> ||
                             std::is_same_v<T, std::span<const std::int64_t>>) {
            out.append('[');
            put_items(out, x, [&out](std::int64_t v) { out.commit(put_int(out.room(MAX_NUMBER_TEXT), v)); });
            out.append(']');
        }
    });
}

// "{time}\t{datetime}\t" or "{"time":…,"datetime":"…","market":" with the market and code.
void put_row_start(OutputBlock& out, bool json, RowDatetimeWriter& datetime, const protocol::IndexBatch& batch,
                   std::size_t i, bool on_terminal = false) {
    const std::uint64_t time = batch.times()[i];
    char* p = out.room(32 + MAX_NUMBER_TEXT + ROW_DATETIME_MAX_LEN);
    if (!json) {
        p = put_uint(p, time);
        *p++ = '\t';
        p = datetime.write(p, time);
        *p++ = '\t';
        out.commit(p);
        put_peer_text(out, batch.market(i), on_terminal);
        out.append('\t');
        put_peer_text(out, batch.code(i), on_terminal);
        return;
    }
    static constexpr std::string_view kTime = R"({"time":)", kDatetime = R"(,"datetime":")",
                                      kMarket = R"(","market":)", kCode = R"(,"code":)";
    p = std::copy(kTime.begin(), kTime.end(), p);
    p = put_uint(p, time);
    p = std::copy(kDatetime.begin(), kDatetime.end(), p);
    p = datetime.write(p, time);
    p = std::copy(kMarket.begin(), kMarket.end(), p);
    out.commit(p);
    put_json_str(out, batch.market(i));
    out.append(kCode);
    put_json_str(out, batch.code(i));
}

// Calls f(batch, i) for every row, in order, and stops early once standard output has failed:
// nobody reads the rest.
template <class F>
void for_each_row(const protocol::IndexRows& rows, F f) {
    for (const auto& batch : rows.batches()) {
        for (std::size_t i = 0; i < batch.size(); ++i) f(batch, i);
        if (stdout_failed()) return;
    }
}

template <class F>
void for_each_row(const RowSelection& rows, F f) {
    std::size_t n = 0;
    for (const auto& run : rows.runs()) {
        for (std::size_t i = run.begin; i < run.end; ++i) f(*run.batch, i);
        n += run.end - run.begin;
        if (n >= 4096) {
            if (stdout_failed()) return;
            n = 0;
        }
    }
}

// The column sources of the batch at hand; rows merged from several replies change batch
// now and then.
class SourcesByBatch {
public:
    explicit SourcesByBatch(const std::vector<std::size_t>& index) : index_(index) {}
    const std::vector<ColumnSource>& of(const protocol::IndexBatch& batch) {
        if (&batch != batch_) {
            batch_ = &batch;
            sources_ = column_sources(batch, index_);
        }
        return sources_;
    }

private:
    const std::vector<std::size_t>& index_;
    const protocol::IndexBatch* batch_ = nullptr;
    std::vector<ColumnSource> sources_;
};

template <class Rows>
void render_text(const std::vector<std::string>& columns, const std::vector<std::size_t>& index, const Rows& rows) {
    const bool on_terminal = stdout_is_terminal();
    OutputBlock out;
    out.append("# time\tdatetime\tmarket\tcode");
    for (const auto& c : columns) {
        out.append('\t');
        put_peer_text(out, c, on_terminal);
    }
    out.append('\n');
    RowDatetimeWriter datetime;
    SourcesByBatch sources(index);
    for_each_row(rows, [&](const protocol::IndexBatch& batch, std::size_t i) {
        put_row_start(out, false, datetime, batch, i, on_terminal);
        for (const auto& col : sources.of(batch)) {
            out.append('\t');
            if (!col.missing && batch.present(col.field, i)) put_value_text(out, batch, col, i, on_terminal);
        }
        out.append('\n');
        out.maybe_flush();
    });
    if (!stdout_failed()) out.flush();
}

// The success envelope of print_ok_envelope, written row by row from the columns. The keys of
// a row are distinct (see render_query_rows), so each is written once, in column order.
template <class Rows>
void render_json(const std::vector<std::string>& columns, const std::vector<std::size_t>& index, const Rows& rows) {
    std::vector<std::string> keys;  // ,"name":
    for (const auto& c : columns) {
        std::string key = ",";
        key += dump_json(Json(c));
        key += ':';
        keys.push_back(std::move(key));
    }
    OutputBlock out;
    out.append(R"({"status":"ok","exit_code":0,"data":{"fields":)");
    out.append(dump_json(Json(columns)));
    out.append(R"(,"row_count":)");
    out.commit(put_uint(out.room(MAX_NUMBER_TEXT), rows.size()));
    out.append(R"(,"rows":[)");
    RowDatetimeWriter datetime;
    SourcesByBatch sources(index);
    bool first = true;
    for_each_row(rows, [&](const protocol::IndexBatch& batch, std::size_t i) {
        if (!first) out.append(',');
        first = false;
        put_row_start(out, true, datetime, batch, i);
        const auto& cols = sources.of(batch);
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const auto& col = cols[c];
            if (col.missing) continue;
            out.append(keys[c]);
            if (batch.present(col.field, i)) {
                put_value_json(out, batch, col, i);
            } else {
                out.append("null");
            }
        }
        out.append('}');
        out.maybe_flush();
    });
    if (stdout_failed()) return;
    out.append("]}}\n");
    out.flush();
}

// Column names that repeat each other or a fixed key of the row object: a key is then written
// once, at its first position, with the last value given to it. Rare, so built as a JSON
// object per row.
template <class Rows>
void render_json_merging_keys(const std::vector<std::string>& columns, const std::vector<std::size_t>& index,
                              const Rows& rows) {
    OutputBlock out;
    out.append(R"({"status":"ok","exit_code":0,"data":{"fields":)");
    out.append(dump_json(Json(columns)));
    out.append(R"(,"row_count":)");
    out.commit(put_uint(out.room(MAX_NUMBER_TEXT), rows.size()));
    out.append(R"(,"rows":[)");
    bool first = true;
    for_each_row(rows, [&](const protocol::IndexBatch& batch, std::size_t i) {
        const protocol::IndexRow row = batch.row(i);
        if (!first) out.append(',');
        first = false;
        Json obj = Json::object();
        obj["time"] = row.time();
        obj["datetime"] = format_row_datetime(row.time());
        obj["market"] = std::string(row.market());
        obj["code"] = std::string(row.code());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (index[c] < row.value_count()) obj[columns[c]] = index_value_json(row.value(index[c]));
        }
        out.append(dump_json(obj));
        out.maybe_flush();
    });
    if (stdout_failed()) return;
    out.append("]}}\n");
    out.flush();
}

bool keys_repeat(const std::vector<std::string>& columns) {
    std::vector<std::string_view> keys = {"time", "datetime", "market", "code"};
    for (const auto& c : columns) {
        if (std::find(keys.begin(), keys.end(), c) != keys.end()) return true;
        keys.push_back(c);
    }
    return false;
}

// Rows is IndexRows (a reply as received) or a RowSelection (rows merged from several replies).
template <class Rows>
void render_rows(bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                 const std::vector<std::string>& field_names, const Rows& rows,
                 const protocol::IndexSchemaCatalog* catalog) {
    const protocol::IndexSchema* schema = nullptr;
    if (!rows.empty() && catalog != nullptr) schema = catalog->find(rows.front().ns(), rows.front().meta_id());

    std::vector<std::string> columns = field_names;
    if (columns.empty() && schema != nullptr) {
        for (const auto& f : schema->fields) columns.push_back(f.name);
    }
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
        render_text(columns, index, rows);
        if (rows.empty()) {
            if (auto hint = private_namespace_hint(namespace_name)) write_stderr("# note: " + *hint + "\n");
        }
        return;
    }
    if (!rows.empty()) {
        if (keys_repeat(columns)) {
            render_json_merging_keys(columns, index, rows);
        } else {
            render_json(columns, index, rows);
        }
        return;
    }

    Json data = Json::object();
    data["fields"] = columns;
    data["row_count"] = 0;
    data["rows"] = Json::array();
    std::vector<std::string> hints;
    if (code && code->find('<') == std::string_view::npos &&
        std::none_of(code->begin(), code->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        hints.push_back(fmt::format("`{0}` has no contract suffix — it looks like a PRODUCT root. Rows are stored "
                                    "under a contract: try `{0}<00>` (the continuous contract) or a dated one.",
                                    *code));
    }
    if (auto hint = private_namespace_hint(namespace_name)) hints.push_back(*hint);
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
                       const std::vector<std::string>& field_names, const RowSelection& rows,
                       const protocol::IndexSchemaCatalog* catalog) {
    render_rows(json, namespace_name, code, field_names, rows, catalog);
}

protocol::IndexRow RowSelection::front() const { return runs_.front().batch->row(runs_.front().begin); }

namespace {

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
    request.revision = args.revision ? static_cast<std::int32_t>(*args.revision) : -1;
    request.market = market;
    request.code = code;
    request.from_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(args.from, 0));
    request.to_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(args.to, 0));
    request.granularity = args.granularity;
    request.fields = args.field;

    auto reply = co_await client->query_by_code(std::move(request));
    if (!reply) {
        co_return report_error(json, kByCodeLabel, ExitStatus::Failure, "query failed: " + reply.error().message());
    }
    if (reply->header.status != 0 || reply->header.code != 0) {
        co_return report_server_error(json, kByCodeLabel, reply->header, true);
    }

    render_query_rows(json, ns, code, reply->reply_list, reply->rows, &client->catalog());
    co_return ExitStatus::Ok;
}

}  // namespace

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

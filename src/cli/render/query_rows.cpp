/*
 * Prints the rows of a read on a sink, either as a tab-separated table or as one JSON envelope,
 * through an OutputBlock that writes a block at a time. render_rows first settles the columns: the
 * caller's field names, or else the schema's field names for the first row, with each column
 * mapped to a schema field position by a case-insensitive name match. It then picks one of three
 * writers: text, fast JSON with each row's keys built once, or per-row Json objects when column
 * names repeat each other or a fixed key. Both row containers (IndexRows, RowSelection) share
 * these templates, and every loop stops soon after the sink records a failure. An empty JSON
 * result is built as a whole envelope carrying hints instead.
 */
#include "cli/render/query_rows.hpp"

#include "text/json_string.hpp"

#include "cli/json_envelope.hpp"
#include "cli/output.hpp"
#include "cli/render/row_text.hpp"
#include "cli/render/time_values.hpp"
#include "protocol/index_serializer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace qel::cli {

namespace {

// ASCII-only case folding: strings of different length are never equal, and bytes outside A–Z
// compare as they are, so "Private" matches "private" but non-ASCII letters are not folded.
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

// Any spelling of the name in any case ("PRIVATE", "Private") gets a copy of the note; every other
// name gets nullopt.
std::optional<std::string> private_namespace_hint(std::string_view namespace_name) {
    if (iequals(namespace_name, "private")) return std::string(kPrivateHint);
    return std::nullopt;
}

namespace {

// Where each column's value lies in the rows of one batch.
struct ColumnSource {
    // Position of the value in the batch's fields, valid only when missing is false.
    std::size_t field = 0;
    protocol::DataType type = protocol::DataType::Int;
    bool missing = true;  // the batch has no value at that position
};

// Entry c reads the field at index[c]; a position past the batch's field count keeps the default
// entry, so it stays missing. For example, index {0, 5} on a batch of 3 fields gives
// sources[1].missing == true.
std::vector<ColumnSource> column_sources(const protocol::IndexBatch& batch, const std::vector<std::size_t>& index) {
    std::vector<ColumnSource> sources(index.size());
    const auto& fields = batch.fields();
    for (std::size_t c = 0; c < index.size(); ++c) {
        if (index[c] >= fields.size()) continue;
        sources[c] = {index[c], fields[index[c]].data_type, false};
    }
    return sources;
}

// room is sized by json_string_room before put_json_string writes; the returned end is what commit
// records.
void put_json_str(OutputBlock& out, std::string_view text) {
    out.commit(text::put_json_string(out.room(text::json_string_room(text)), text));
}

template <class Items, class Put>
void put_items(OutputBlock& out, const Items& items, Put put) {
    // A comma before every item but the first; an empty list writes nothing.
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.append(',');
        first = false;
        put(item);
    }
}

// Text of the peer's in a row: as sent, or as `terminal` shows it when the output is one (asked
// once per table, not per value).
void put_peer_text(OutputBlock& out, std::string_view text, const Sink* terminal) {
    // A non-null terminal means field() escaping, which covers tab and newline too, so one value
    // cannot add columns or rows to the table.
    if (terminal != nullptr) {
        out.append(terminal->field(text).view());
    } else {
        out.append(text);
    }
}

// The text of a present value.
void put_value_text(OutputBlock& out, const protocol::IndexBatch& batch, const ColumnSource& col, std::size_t i,
                    const Sink* terminal) {
    using protocol::DataType;
    // The three scalar types are read directly and formatted into room of MAX_NUMBER_TEXT bytes;
    // every other type goes through the visitor below.
    switch (col.type) {
    case DataType::Int: out.commit(put_int(out.room(MAX_NUMBER_TEXT), batch.int_at(col.field, i))); return;
    case DataType::Double: out.commit(put_double(out.room(MAX_NUMBER_TEXT), batch.double_at(col.field, i))); return;
    case DataType::Int64: out.commit(put_int(out.room(MAX_NUMBER_TEXT), batch.int64_at(col.field, i))); return;
    default: break;
    }
    // In text form a list's items are joined by commas without brackets; int32 items widen to
    // int64 through the lambda's parameter. A type the visitor does not name writes nothing.
    batch.value(col.field, i).visit([&out, terminal](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
            put_peer_text(out, x, terminal);
        } else if constexpr (std::is_same_v<T, std::span<const double>>) {
            put_items(out, x, [&out](double d) { out.commit(put_double(out.room(MAX_NUMBER_TEXT), d)); });
        } else if constexpr (std::is_same_v<T, protocol::TextList>) {
            put_items(out, x, [&out, terminal](std::string_view t) { put_peer_text(out, t, terminal); });
        } else if constexpr (std::is_same_v<T, std::span<const std::int32_t>> ||
                             std::is_same_v<T, std::span<const std::int64_t>>) {
            put_items(out, x, [&out](std::int64_t v) { out.commit(put_int(out.room(MAX_NUMBER_TEXT), v)); });
        }
    });
}

// A present value as JSON.
void put_value_json(OutputBlock& out, const protocol::IndexBatch& batch, const ColumnSource& col, std::size_t i) {
    using protocol::DataType;
    // Same dispatch as the text form, but doubles use the JSON number writer, and strings and
    // lists become quoted, escaped and bracketed JSON.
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
                   std::size_t i, const Sink* terminal = nullptr) {
    // Room is taken once for the fixed parts, the time and the datetime, which are written by
    // pointer; market and code have no length bound, so they follow the commit and take room of
    // their own.
    const std::uint64_t time = batch.times()[i];
    char* p = out.room(32 + MAX_NUMBER_TEXT + ROW_DATETIME_MAX_LEN);
    if (!json) {
        p = put_uint(p, time);
        *p++ = '\t';
        p = datetime.write(p, time);
        *p++ = '\t';
        out.commit(p);
        put_peer_text(out, batch.market(i), terminal);
        out.append('\t');
        put_peer_text(out, batch.code(i), terminal);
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
    // Leaves the row object open; the caller adds the value members and the closing brace.
    out.append(kCode);
    put_json_str(out, batch.code(i));
}

// Calls f(batch, i) for every row, in order, and stops early once the sink has failed: nobody
// reads the rest.
template <class F>
void for_each_row(const Sink& sink, const protocol::IndexRows& rows, F f) {
    // The failure check runs once per batch, so a failure in the middle of a batch still gathers
    // that batch's remaining rows into the buffer before the loop stops.
    for (const auto& batch : rows.batches()) {
        for (std::size_t i = 0; i < batch.size(); ++i) f(batch, i);
        if (sink.failed()) return;
    }
}

template <class F>
void for_each_row(const Sink& sink, const RowSelection& rows, F f) {
    // Rows are counted across runs, and the sink is checked only after at least 4096 of them. For
    // example, with runs of 1000 rows the check comes after the fifth run (n = 5000), and n then
    // restarts at 0.
    std::size_t n = 0;
    for (const auto& run : rows.runs()) {
        for (std::size_t i = run.begin; i < run.end; ++i) f(*run.batch, i);
        n += run.end - run.begin;
        if (n >= 4096) {
            if (sink.failed()) return;
            n = 0;
        }
    }
}

// The column sources of the batch at hand; rows merged from several replies change batch
// now and then.
class SourcesByBatch {
public:
    // index_ is held by reference, so the index vector must outlive this object.
    explicit SourcesByBatch(const std::vector<std::size_t>& index) : index_(index) {}
    const std::vector<ColumnSource>& of(const protocol::IndexBatch& batch) {
        // Sources are rebuilt only when the batch address changes, so consecutive rows of one
        // batch reuse them.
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
void render_text(Sink& sink, const std::vector<std::string>& columns, const std::vector<std::size_t>& index,
                 const Rows& rows) {
    // The terminal question is asked once per table, and the answer is passed down as a pointer.
    const Sink* terminal = sink.is_terminal() ? &sink : nullptr;
    OutputBlock out(sink);
    // The fixed header names are literal; only the column names, which may come from the peer,
    // pass through put_peer_text.
    out.append("# time\tdatetime\tmarket\tcode");
    for (const auto& c : columns) {
        out.append('\t');
        put_peer_text(out, c, terminal);
    }
    out.append('\n');
    RowDatetimeWriter datetime;
    SourcesByBatch sources(index);
    for_each_row(sink, rows, [&](const protocol::IndexBatch& batch, std::size_t i) {
        put_row_start(out, false, datetime, batch, i, terminal);
        // A tab is written for every column, even when the value is missing or absent, so the
        // cells stay under their headers.
        for (const auto& col : sources.of(batch)) {
            out.append('\t');
            if (!col.missing && batch.present(col.field, i)) put_value_text(out, batch, col, i, terminal);
        }
        out.append('\n');
        // Writes once a block has gathered; the final partial block is written after the loop.
        out.maybe_flush();
    });
    // After a failure the final flush is skipped; OutputBlock's destructor still runs, and the
    // sink drops whatever it is handed.
    if (!sink.failed()) out.flush();
}

// The success envelope of print_ok_envelope, written row by row from the columns. The keys of
// a row are distinct (see render_query_rows), so each is written once, in column order.
// The ok envelope of a rows reply up to its first row, and its end (left off once the sink has
// failed: the output is cut short either way).
void open_rows_envelope(OutputBlock& out, const std::vector<std::string>& columns, std::size_t row_count) {
    // row_count is taken from the rows before any row is written, so it is the full count even
    // when the output is cut short.
    out.append(R"({"status":"ok","exit_code":0,"data":{"fields":)");
    out.append(dump_json(Json(columns)));
    out.append(R"(,"row_count":)");
    out.commit(put_uint(out.room(MAX_NUMBER_TEXT), row_count));
    out.append(R"(,"rows":[)");
}

// Closes the "rows" array, the "data" object and the envelope, in that order.
void close_rows_envelope(const Sink& sink, OutputBlock& out) {
    if (sink.failed()) return;
    out.append("]}}\n");
    out.flush();
}

template <class Rows>
void render_json(Sink& sink, const std::vector<std::string>& columns, const std::vector<std::size_t>& index,
                 const Rows& rows) {
    // Each key is escaped by dump_json and starts with a comma, because every column follows the
    // row's four fixed keys.
    std::vector<std::string> keys;  // ,"name":
    for (const auto& c : columns) {
        std::string key = ",";
        key += dump_json(Json(c));
        key += ':';
        keys.push_back(std::move(key));
    }
    OutputBlock out(sink);
    open_rows_envelope(out, columns, rows.size());
    RowDatetimeWriter datetime;
    SourcesByBatch sources(index);
    bool first = true;
    for_each_row(sink, rows, [&](const protocol::IndexBatch& batch, std::size_t i) {
        if (!first) out.append(',');
        first = false;
        put_row_start(out, true, datetime, batch, i);
        const auto& cols = sources.of(batch);
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const auto& col = cols[c];
            // A column the batch lacks is left out of the row object; a field the batch has but
            // without a value at row i is written as null.
            if (col.missing) continue;
            out.append(keys[c]);
            if (batch.present(col.field, i)) {
                put_value_json(out, batch, col, i);
            } else {
                out.append("null");
            }
        }
        // Closes the object that put_row_start opened.
        out.append('}');
        out.maybe_flush();
    });
    close_rows_envelope(sink, out);
}

// Column names that repeat each other or a fixed key of the row object: a key is then written
// once, at its first position, with the last value given to it. Rare, so built as a JSON
// object per row.
template <class Rows>
void render_json_merging_keys(Sink& sink, const std::vector<std::string>& columns,
                              const std::vector<std::size_t>& index, const Rows& rows) {
    // Assigning to a key already set overwrites it, which is how a repeated name ends up holding
    // the last value given to it.
    OutputBlock out(sink);
    open_rows_envelope(out, columns, rows.size());
    bool first = true;
    for_each_row(sink, rows, [&](const protocol::IndexBatch& batch, std::size_t i) {
        const protocol::IndexRow row = batch.row(i);
        if (!first) out.append(',');
        first = false;
        Json obj = Json::object();
        obj["time"] = row.time();
        obj["datetime"] = format_row_datetime(row.time());
        obj["market"] = std::string(row.market());
        obj["code"] = std::string(row.code());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // The same bound as ColumnSource: a column whose field position is past the row's
            // values is left out.
            if (index[c] < row.value_count()) obj[columns[c]] = index_value_json(row.value(index[c]));
        }
        out.append(dump_json(obj));
        out.maybe_flush();
    });
    close_rows_envelope(sink, out);
}

// The match is exact and case-sensitive. A column equal to a fixed key or to an earlier column
// returns true; for example {"open", "close", "open"} stops at the third name.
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
void render_rows(Sink& out, Sink& err, bool json, std::string_view namespace_name, std::optional<std::string_view> code,
                 const std::vector<std::string>& field_names, const Rows& rows,
                 const protocol::IndexSchemaCatalog* catalog) {
    // Only the first row's namespace and meta id choose the schema, and it is looked up only when
    // there are rows and a catalog.
    const protocol::IndexSchema* schema = nullptr;
    if (!rows.empty() && catalog != nullptr) schema = catalog->find(rows.front().ns(), rows.front().meta_id());

    // Explicit field names win. With none and no schema, there are no value columns at all.
    std::vector<std::string> columns = field_names;
    if (columns.empty() && schema != nullptr) {
        for (const auto& f : schema->fields) columns.push_back(f.name);
    }
    // Column c reads field c unless a schema field has the same name in any case; the first such
    // field wins. For example, column "Close" against schema fields {open, close} reads field 1.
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

    // The note goes to err, prefixed "# note: ", so standard output holds only the table's header
    // line.
    if (!json) {
        render_text(out, columns, index, rows);
        if (rows.empty()) {
            if (auto hint = private_namespace_hint(namespace_name)) err.write("# note: " + *hint + "\n");
        }
        return;
    }
    if (!rows.empty()) {
        if (keys_repeat(columns)) {
            render_json_merging_keys(out, columns, index, rows);
        } else {
            render_json(out, columns, index, rows);
        }
        return;
    }

    // Only an empty JSON result is built as a Json value and printed whole, so its data can also
    // carry a "hint".
    Json data = Json::object();
    data["fields"] = columns;
    data["row_count"] = 0;
    data["rows"] = Json::array();
    std::vector<std::string> hints;
    // The code counts as a product root when it is given, has no '<' and contains no digit. "i"
    // gets the hint; "i2601" and "i<00>" do not.
    if (code && code->find('<') == std::string_view::npos &&
        std::none_of(code->begin(), code->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        hints.push_back(fmt::format("`{0}` has no contract suffix — it looks like a PRODUCT root. Rows are stored "
                                    "under a contract: try `{0}<00>` (the continuous contract) or a dated one.",
                                    *code));
    }
    if (auto hint = private_namespace_hint(namespace_name)) hints.push_back(*hint);
    // All hints are joined into one string, separated by " | ".
    if (!hints.empty()) data["hint"] = fmt::format("{}", fmt::join(hints, " | "));
    print_ok_envelope(out, std::move(data));
}

}  // namespace

// Both overloads call the one template, instantiated for each row container.
void render_query_rows(Sink& out, Sink& err, bool json, std::string_view namespace_name,
                       std::optional<std::string_view> code, const std::vector<std::string>& field_names,
                       const protocol::IndexRows& rows, const protocol::IndexSchemaCatalog* catalog) {
    render_rows(out, err, json, namespace_name, code, field_names, rows, catalog);
}

void render_query_rows(Sink& out, Sink& err, bool json, std::string_view namespace_name,
                       std::optional<std::string_view> code, const std::vector<std::string>& field_names,
                       const RowSelection& rows, const protocol::IndexSchemaCatalog* catalog) {
    render_rows(out, err, json, namespace_name, code, field_names, rows, catalog);
}

// Requires a non-empty selection, which render_rows checks before calling it; the answer is the
// first row of the first run.
protocol::IndexRow RowSelection::front() const { return runs_.front().batch->row(runs_.front().begin); }

}  // namespace qel::cli

/*
 * Builds the storage profile's report from a ProfileResult in one of two forms: "# " section lines
 * with column-aligned tables, or the JSON "data" object of a success envelope.
 * render_profile_report picks the form from the command context's report mode. Both forms walk the
 * same result lists in the same order and name fields and planes through field_label and
 * plane_name, so the text and the JSON carry the same labels. In the text form, names that come
 * from the catalogue or the database first pass through the sink's field display, and only then
 * are column widths measured, so alignment matches what is printed.
 */
#include "cli/cmd/profile/report.hpp"

#include "cli/context.hpp"
#include "cli/output.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::cli {

namespace {

// The pad is counted in characters, not bytes. The min keeps a cell wider than `width` from making
// the subtraction wrap around; such a cell simply gets no padding. Example: width 5 and cell "ab"
// give a pad of 3, so a right-aligned cell is written as "   ab".
void append_padded(std::string& out, std::string_view cell, std::size_t width, bool right) {
    std::size_t pad = width - std::min(width, text::char_count(cell));
    if (right) out.append(pad, ' ');
    out += cell;
    if (!right) out.append(pad, ' ');
}

// Blanks are trimmed only back to `line_start`, so earlier lines are never touched. This also
// removes the padding that a left-aligned last column leaves behind.
void end_line(std::string& out, std::size_t line_start) {
    while (out.size() > line_start && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    out += '\n';
}

// Zero rows give 0.0 instead of the NaN that 0/0 would produce. Example: 10 bytes over 4 rows is
// 2.5.
double mean(std::uint64_t bytes, std::uint64_t rows) {
    return rows == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(rows);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// An absent value becomes JSON null rather than being left out, so every object keeps the same
// keys.
Json optional_json(std::optional<std::uint64_t> v) { return v ? Json(*v) : Json(nullptr); }

std::string decimal(std::uint64_t v) { return fmt::format_int(v).str(); }
std::string decimal(std::int32_t v) { return fmt::format_int(v).str(); }

}  // namespace

// Only positive ids are looked up, because casting a negative id to uint32 would turn it into an
// unrelated large key. Example: -3 gives "field#-3", and 7 missing from the map gives "field#7".
std::string field_label(std::int32_t field_id, const std::map<std::uint32_t, std::string>& fields) {
    if (field_id == 0) return "<whole-sv>";
    if (field_id > 0) {
        if (auto it = fields.find(static_cast<std::uint32_t>(field_id)); it != fields.end()) return it->second;
    }
    return "field#" + decimal(field_id);
}

// Example: index type 2 gives "it=2".
std::string plane_name(std::int32_t index_type) {
    if (index_type == 0) return "by-code(it=0)";
    if (index_type == 1) return "by-time(it=1)";
    return "it=" + decimal(index_type);
}

std::string optional_u64_text(std::optional<std::uint64_t> value) { return value ? decimal(*value) : "-"; }

namespace {

// A cell named by the catalogue or the database (a field, pool or table name), measured for the
// table's alignment as it will be shown.
std::string shown_cell(const Sink& sink, std::string_view name) { return std::string(sink.field(name).view()); }

// Where a distribution entry or a band lies: its field, plane, pool and table, as the first cells
// of its row and the first members of its object.
template <class Row>
std::vector<std::string> placement_cells(const Sink& sink, const Row& row,
                                         const std::map<std::uint32_t, std::string>& fields) {
    // The order (field name, field id, plane, pool, table) must match the first five headers of
    // both the distribution table and the bands table in profile_report_text.
    return {shown_cell(sink, field_label(row.field_id, fields)), decimal(row.field_id), plane_name(row.index_type),
            shown_cell(sink, row.pool), shown_cell(sink, row.table)};
}

template <class Row>
Json placement_json(const Row& row, const std::map<std::uint32_t, std::string>& fields) {
    Json d = Json::object();
    d["field_id"] = row.field_id;
    d["field_name"] = field_label(row.field_id, fields);
    d["index_type"] = row.index_type;
    d["plane"] = plane_name(row.index_type);
    d["pool"] = row.pool;
    d["table"] = row.table;
    return d;
}

}  // namespace

// Each column's width is the widest of its header and that column's cell in every row. A row
// shorter than `columns` prints empty cells, and cells past `columns.size()` are ignored. A column
// with no entry in right_aligned is left-aligned. Example: columns {"id","name"}, right-aligned
// id, and one row {"7","x"} give widths 2 and 4, a header line "# id  name" and a row line "   7
// x".
std::string format_aligned_table(const std::vector<std::string>& columns, const std::vector<bool>& right_aligned,
                                 const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        widths[c] = text::char_count(columns[c]);
        for (const auto& row : rows) {
            if (c < row.size()) widths[c] = std::max(widths[c], text::char_count(row[c]));
        }
    }
    auto right = [&](std::size_t c) { return c < right_aligned.size() && right_aligned[c]; };
    std::string out;
    std::size_t start = out.size();
    out += "# ";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) out += "  ";
        append_padded(out, columns[c], widths[c], right(c));
    }
    end_line(out, start);
    for (const auto& row : rows) {
        start = out.size();
        out += "  ";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0) out += "  ";
            append_padded(out, c < row.size() ? std::string_view(row[c]) : std::string_view(), widths[c], right(c));
        }
        end_line(out, start);
    }
    return out;
}

// The query line and the summary come first. Then come the per-field table and the distribution
// table, which are always printed even with no rows, and last the bands table, which appears only
// when there are bands.
std::string profile_report_text(const Sink& sink, const ProfileArgs& args, std::string_view market,
                                std::string_view code, const ResolvedStruct& resolved, const ProfileResult& result) {
    const ProfileSummary& s = result.summary;
    std::string out = "# qel-cli profile\n";
    out += fmt::format("# query: {}/{} struct={} (struct_id={} rev={}) granularity={} from={} to={} namespace={}\n",
                       market, code, sink.field(resolved.name), resolved.struct_id, resolved.revision, args.granularity,
                       args.from, args.to, args.namespace_name);
    out += "#\n# == overall summary ==\n";
    auto summary_line = [&out](std::string_view label, std::string_view value) {
        // 19 is the length of the longest label, "total_content_bytes", so every value starts in
        // the same column.
        out += fmt::format("# {:<19}  {}\n", label, value);
    };
    summary_line("total_pools", decimal(result.total_pools));
    summary_line("total_tables", decimal(result.total_tables));
    summary_line("nonempty_tables", decimal(result.nonempty_tables));
    summary_line("total_rows", decimal(s.total_rows));
    summary_line("total_chunks", decimal(s.total_chunks));
    summary_line("total_content_bytes", decimal(s.total_content_bytes));
    summary_line("mean_content_len", fmt::format("{:.3f}", mean(s.total_content_bytes, s.total_rows)));
    summary_line("plane0(by-code)", fmt::format("rows={} bytes={} mean={:.3f}", s.plane0_rows, s.plane0_content_bytes,
                                                mean(s.plane0_content_bytes, s.plane0_rows)));
    summary_line("plane1(by-time)", fmt::format("rows={} bytes={} mean={:.3f}", s.plane1_rows, s.plane1_content_bytes,
                                                mean(s.plane1_content_bytes, s.plane1_rows)));

    out += "#\n# == per-field totals ==\n";
    // This one vector is cleared and reused for each table, because format_aligned_table only
    // reads it.
    std::vector<std::vector<std::string>> rows;
    for (const auto& [id, totals] : result.per_field) {
        rows.push_back({decimal(id), shown_cell(sink, field_label(id, resolved.fields)), decimal(totals.rows),
                        decimal(totals.content_bytes)});
    }
    out += format_aligned_table({"field_id", "field_name", "rows", "content_bytes"}, {true, false, true, true}, rows);

    out += "#\n# == distribution (field x plane x pool x table) ==\n";
    rows.clear();
    for (const auto& e : result.distribution) {
        auto cells = placement_cells(sink, e, resolved.fields);
        cells.insert(cells.end(), {decimal(e.rows), decimal(e.chunks), optional_u64_text(e.min_from),
                                   optional_u64_text(e.max_to), decimal(e.content_bytes), bool_text(e.has_open_chunk)});
        rows.push_back(std::move(cells));
    }
    out += format_aligned_table({"field_name", "field_id", "plane", "pool", "table", "rows", "chunks", "min_from",
                                 "max_to", "bytes", "open_chunk"},
                                {false, true, false, false, false, true, true, true, true, true, false}, rows);

    // The text report leaves out the whole bands section when there are none, while the JSON
    // always carries a "dns_bands" array, which may be empty.
    if (!result.bands.empty()) {
        out += "#\n# == dns bands (qelpindex) ==\n";
        rows.clear();
        for (const auto& b : result.bands) {
            auto cells = placement_cells(sink, b, resolved.fields);
            cells.insert(cells.end(), {decimal(b.band_count), optional_u64_text(b.min_secondary_from),
                                       optional_u64_text(b.max_secondary_to), bool_text(b.has_open_band)});
            rows.push_back(std::move(cells));
        }
        out += format_aligned_table({"field_name", "field_id", "plane", "pool", "table", "bands", "min_sec_from",
                                     "max_sec_to", "open_band"},
                                    {false, true, false, false, false, true, true, true, false}, rows);
    }
    return out;
}

Json profile_report_json(const ProfileArgs& args, std::string_view market, std::string_view code,
                         const ResolvedStruct& resolved, const ProfileResult& result) {
    const ProfileSummary& s = result.summary;
    Json data = Json::object();
    Json query = Json::object();
    query["market"] = market;
    query["code"] = code;
    query["granularity"] = args.granularity;
    query["from"] = args.from;
    query["to"] = args.to;
    query["namespace"] = args.namespace_name;
    data["query"] = std::move(query);

    Json resolved_json = Json::object();
    resolved_json["struct_id"] = resolved.struct_id;
    resolved_json["meta_name"] = resolved.name;
    resolved_json["revision"] = resolved.revision;
    data["resolved_struct"] = std::move(resolved_json);

    Json summary = Json::object();
    summary["total_pools"] = result.total_pools;
    summary["total_tables"] = result.total_tables;
    summary["nonempty_tables"] = result.nonempty_tables;
    summary["total_rows"] = s.total_rows;
    summary["total_chunks"] = s.total_chunks;
    summary["total_content_bytes"] = s.total_content_bytes;
    // Each mean is recomputed here with the same zero-row rule as the text report, so both forms
    // agree, including 0.0 for an empty plane.
    summary["mean_content_len"] = mean(s.total_content_bytes, s.total_rows);
    summary["plane0_rows"] = s.plane0_rows;
    summary["plane1_rows"] = s.plane1_rows;
    summary["plane0_content_bytes"] = s.plane0_content_bytes;
    summary["plane1_content_bytes"] = s.plane1_content_bytes;
    summary["plane0_mean_content_len"] = mean(s.plane0_content_bytes, s.plane0_rows);
    summary["plane1_mean_content_len"] = mean(s.plane1_content_bytes, s.plane1_rows);
    data["summary"] = std::move(summary);

    Json per_field = Json::array();
    for (const auto& [id, totals] : result.per_field) {
        Json f = Json::object();
        f["field_id"] = id;
        f["field_name"] = field_label(id, resolved.fields);
        f["rows"] = totals.rows;
        f["content_bytes"] = totals.content_bytes;
        per_field.push_back(std::move(f));
    }
    data["per_field"] = std::move(per_field);

    Json distribution = Json::array();
    for (const auto& e : result.distribution) {
        Json d = placement_json(e, resolved.fields);
        d["row_count"] = e.rows;
        d["chunk_count"] = e.chunks;
        d["min_from"] = optional_json(e.min_from);
        d["max_to"] = optional_json(e.max_to);
        d["content_bytes"] = e.content_bytes;
        d["has_open_chunk"] = e.has_open_chunk;
        distribution.push_back(std::move(d));
    }
    data["distribution"] = std::move(distribution);

    Json bands = Json::array();
    for (const auto& b : result.bands) {
        Json d = placement_json(b, resolved.fields);
        d["band_count"] = b.band_count;
        d["min_secondary_from"] = optional_json(b.min_secondary_from);
        d["max_secondary_to"] = optional_json(b.max_secondary_to);
        d["has_open_band"] = b.has_open_band;
        bands.push_back(std::move(d));
    }
    data["dns_bands"] = std::move(bands);
    return data;
}

void render_profile_report(const CommandContext& ctx, const ProfileArgs& args, std::string_view market,
                           std::string_view code, const ResolvedStruct& resolved, const ProfileResult& result) {
    // JSON mode writes the success envelope through the reporter. Text mode writes one string to
    // the output sink, and that sink is also the one used to display the names inside the text.
    if (ctx.report.json()) {
        ctx.report.ok(profile_report_json(args, market, code, resolved, result));
    } else {
        ctx.out.write(profile_report_text(ctx.out, args, market, code, resolved, result));
    }
}

}  // namespace qel::cli

/*
 * Serves `schema` from the catalog the WS client holds after its handshake. It connects,
 * optionally writes the catalog's saved bytes to a file, then selects metas by name. It prints
 * them as a JSON array or as a tab-separated table. The capture happens before selection, so the
 * file is written even when the named meta is not found. meta_matches and schema_row_byte_size are
 * also exported for other commands.
 */
#include "cli/cmd/schema.hpp"

#include "cli/capture.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"
#include "cli/session/connect.hpp"
#include "client/ws_client.hpp"

#include <fmt/format.h>

namespace qel::cli {

namespace {

// One object per meta, with its fields in catalog order and the derived row size alongside the
// declared values.
Json meta_json(const protocol::IndexSchema& schema) {
    Json fields = Json::array();
    for (const auto& f : schema.fields) {
        Json field = Json::object();
        field["pos"] = f.pos;
        field["name"] = f.name;
        field["data_type"] = protocol::data_type_name(f.data_type);
        field["precision"] = f.precision;
        field["multiple"] = f.multiple;
        field["sample_type"] = f.sample_type;
        fields.push_back(std::move(field));
    }
    Json m = Json::object();
    m["name"] = schema.name;
    m["meta_id"] = schema.meta_id;
    m["namespace_id"] = schema.namespace_id;
    m["revision"] = schema.revision;
    m["field_count"] = schema.fields.size();
    m["row_byte_size"] = schema_row_byte_size(schema);
    m["fields"] = std::move(fields);
    return m;
}

}  // namespace

bool meta_matches(std::string_view qualified_name, std::string_view wanted) {
    if (qualified_name == wanted) return true;
    // Uses the last "::": "global::SampleQuote" has its separator at 6, so substr(8) is
    // "SampleQuote". "a::b::Q" does not match "b::Q", because only "Q" is compared.
    auto sep = qualified_name.rfind("::");
    return sep != std::string_view::npos && qualified_name.substr(sep + 2) == wanted;
}

std::uint32_t schema_row_byte_size(const protocol::IndexSchema& schema) {
    std::uint32_t total = 0;
    // Sums per-type sizes in 32 bits; a meta with no fields gives 0.
    for (const auto& f : schema.fields) total += protocol::row_byte_size(f.data_type);
    return total;
}

void SchemaArgs::define_options(CommandDef& cmd) {
    cmd.text("meta",
             "Restrict output to a single meta by its qualified name (e.g. `global::SampleQuote` or `SampleQuote`). "
             "If absent, all metas in the catalog are listed");
    cmd.flag("json", kJsonHelp);
    cmd.text("capture_catalog",
             "Optional path: write `IndexSchemaCatalog::save()` bytes to this file after the WS handshake completes. "
             "`universe seeds --decode` and offline decoders read such a file to decode captured seed blobs");
}

std::expected<SchemaArgs, FillError> SchemaArgs::from_parsed(const ParsedCommand& parsed) {
    SchemaArgs args;
    args.meta = parsed.text("meta");
    args.capture_catalog = parsed.text("capture_catalog");
    return args;
}

boost::asio::awaitable<ExitStatus> run_schema(SchemaArgs args, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    auto client = co_await connect_session_ws(ctx);
    // On a failed connection, the error value becomes the exit status as is; nothing more is
    // reported here.
    if (!client) co_return client.error();
    if (!client->has_catalog()) {
        co_return report.error(ExitStatus::Failure, "ws handshake did not produce a catalog");
    }
    const protocol::IndexSchemaCatalog& catalog = client->catalog();

    if (args.capture_catalog) {
        auto saved = catalog.save();
        if (!saved) {
            co_return report.error(ExitStatus::Failure, "capture-catalog save failed: " + saved.error().message());
        }
        auto written = write_capture_file(*args.capture_catalog, *saved);
        if (!written) {
            co_return report.error(ExitStatus::Failure, "capture-catalog write failed: " + written.error());
        }
        // Goes to the error stream so stdout carries only the listing or the JSON envelope.
        ctx.err.write(fmt::format("# captured catalog {} bytes -> {}\n", saved->size(), *args.capture_catalog));
    }

    std::vector<const protocol::IndexSchema*> selected;
    for (const auto& [key, schema] : catalog.entries()) {
        // Without `--meta`, every catalog entry is selected, in entries() order. The pointers stay
        // valid while `client` lives, which is the whole coroutine.
        if (!args.meta || meta_matches(schema.name, *args.meta)) selected.push_back(&schema);
    }
    // Only a named request can fail here. An empty catalog with no name prints just the header
    // line, or an empty array in JSON.
    if (args.meta && selected.empty()) {
        Json details = Json::object();
        details["requested"] = *args.meta;
        co_return report.error(ExitStatus::Failure, "meta not found: " + *args.meta, std::move(details));
    }

    if (report.json()) {
        Json data = Json::array();
        for (const auto* schema : selected) data.push_back(meta_json(*schema));
        report.ok(std::move(data));
    } else {
        std::string out = "# meta_name\tfields\tbytes\n";
        for (const auto* schema : selected) {
            out += fmt::format("{}\t{}\t{}\n", ctx.out.field(schema->name), schema->fields.size(),
                               schema_row_byte_size(*schema));
            // Per-field lines, indented by one tab, appear only when a single name was requested.
            if (!args.meta) continue;
            for (const auto& f : schema->fields) {
                out += fmt::format("\t{}\t{}\n", ctx.out.field(f.name), protocol::data_type_name(f.data_type));
            }
        }
        ctx.out.write(out);
    }
    co_return ExitStatus::Ok;
}

}  // namespace qel::cli

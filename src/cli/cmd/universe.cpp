/*
 * Runs the three `universe` subcommands: `rev`, `meta` and `seeds`. Each one opens its own session
 * connection, sends one query and turns a transport or server failure into a Failure exit. It then
 * prints either a JSON envelope or tab-separated text. UniverseArgs::from_parsed picks the
 * subcommand by its word, and run_universe dispatches on the variant's index. `seeds` can also
 * write the raw reply blob and the handshake catalog to files, and decode the blob with that
 * catalog; large outputs are written in blocks of kFlushAt bytes instead of being held whole.
 */
#include "cli/cmd/universe.hpp"

#include "cli/capture.hpp"
#include "cli/session/connect.hpp"
#include "cli/cmd/query/query.hpp"
#include "cli/render/universe_json.hpp"
#include "cli/context.hpp"
#include "cli/json_envelope.hpp"
#include "cli/render/row_text.hpp"
#include "cli/render/universe_json.hpp"
#include "client/ws_client.hpp"
#include "protocol/peer_text.hpp"
#include "refdata/record.hpp"

#include <fmt/format.h>

namespace qel::cli {

namespace {

// Appended only by run_seeds, and only when the server replies with code 16 and a message
// containing "Data Connection is Lost"; it tells the user that the message means a missing seed
// slice.
constexpr const char* kLostHint =
    " — hint: no seed slice exists for this (qualified_name, market, trade_day); the connection is not actually "
    "lost. Verify the collection exists for this market (futures markets carry `Futures`, not "
    "`Trade`/`Securities`).";
// 1 << 20 = 1,048,576 bytes. A buffer can grow past this by at most one appended line or record
// before flush_block writes it.
constexpr std::size_t kFlushAt = 1 << 20;

// The peer's message goes through cut_peer_text before formatting; status and code are printed as
// received.
std::string server_error_text(const protocol::ReplyHeader& h) {
    return fmt::format("server error: status={} code={} msg={}", h.status, h.code, protocol::cut_peer_text(h.msg));
}

// Every universe failure exits with Failure; only the message differs.
ExitStatus universe_failure(const CommandContext& ctx, std::string_view message) {
    return ctx.report.error(ExitStatus::Failure, message);
}

// A failed connection returns the status that connect_session_ws produced. A failed query goes
// through query_failed; a non-success reply header goes through the server error text.
boost::asio::awaitable<ExitStatus> run_rev(CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto reply = co_await client->query_universe_rev();
    if (!reply) co_return ctx.report.query_failed(reply.error());
    if (!reply->header.is_success()) co_return universe_failure(ctx, server_error_text(reply->header));

    // JSON reports each namespace with only the size of its blob, never the blob's bytes;
    // revision_count is the number of entries.
    if (ctx.report.json()) {
        Json namespaces = Json::array();
        for (const auto& e : reply->entries) {
            Json entry = Json::object();
            entry["namespace"] = e.namespace_name;
            entry["blob_bytes"] = e.blob.size();
            namespaces.push_back(std::move(entry));
        }
        Json data = Json::object();
        data["revision_count"] = reply->entries.size();
        data["namespaces"] = std::move(namespaces);
        ctx.report.ok(std::move(data));
    } else if (reply->entries.empty()) {
        ctx.out.write("0\n");
    } else {
        std::string out = "# namespace\tblob_bytes\n";
        for (const auto& e : reply->entries) {
            out += fmt::format("{}\t{}\n", ctx.out.field(e.namespace_name), e.blob.size());
        }
        ctx.out.write(out);
    }
    co_return ExitStatus::Ok;
}

// The reply contributes only its raw payload size. The listed metas come from the catalog built
// during the WS handshake, so a missing catalog is an error even after a successful reply.
boost::asio::awaitable<ExitStatus> run_meta(MetaArgs args, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    auto reply = co_await client->query_universe_meta(args.revision);
    if (!reply) co_return ctx.report.query_failed(reply.error());
    if (!reply->header.is_success()) co_return universe_failure(ctx, server_error_text(reply->header));
    if (!client->has_catalog()) co_return universe_failure(ctx, "ws handshake did not produce a catalog");

    // Metas are listed in the catalog's own iteration order; the map key is not printed.
    const auto& entries = client->catalog().entries();
    if (ctx.report.json()) {
        Json metas = Json::array();
        for (const auto& [key, schema] : entries) {
            Json m = Json::object();
            m["name"] = schema.name;
            m["revision"] = schema.revision;
            m["field_count"] = schema.fields.size();
            metas.push_back(std::move(m));
        }
        Json data = Json::object();
        data["revision_requested"] = args.revision;
        data["raw_payload_bytes"] = reply->raw_payload.size();
        data["metas"] = std::move(metas);
        ctx.report.ok(std::move(data));
    } else {
        std::string out = "# meta_name\trevision\tfields\n";
        for (const auto& [key, schema] : entries) {
            out += fmt::format("{}\t{}\t{}\n", ctx.out.field(schema.name), schema.revision, schema.fields.size());
        }
        ctx.out.write(out);
    }
    co_return ExitStatus::Ok;
}

// Echoes the request arguments as sent. Both the plain and the decoded JSON outputs of `seeds`
// embed this same object.
Json request_json(const SeedsArgs& args) {
    Json request = Json::object();
    request["revision"] = args.revision;
    request["namespace"] = args.namespace_name;
    request["qualified_name"] = args.qualified_name;
    request["market"] = args.market;
    request["trade_day"] = args.trade_day;
    return request;
}

// Writes `out` to the sink once it holds a block.
void flush_block(Sink& sink, std::string& out) {
    // Example: with 1,048,570 bytes pending and a 20-byte line just appended, the size is
    // 1,048,590, which is at least 1,048,576. The buffer is therefore written and cleared.
    // Anything below the threshold stays behind for the caller's final write.
    if (out.size() >= kFlushAt) {
        sink.write(out);
        out.clear();
    }
}

// Prints a summary table first, one line per record, then one block per record in the same order.
// Every summary line prefixes the kind name with "global::" and reports a row_count of 1, whatever
// namespace was requested.
void print_record_blocks(Sink& sink, const std::vector<refdata::UniverseRecord>& records) {
    using namespace refdata;
    std::string out = "# qualified_name\trow_count\tinstrument_count\n";
    for (const auto& r : records) out += fmt::format("global::{}\t1\t{}\n", kind_name(r), instrument_count(r));
    // The visitor holds references to the sink and the shared buffer, so each overload appends to
    // one output. Per-instrument loops call flush_block after every line, so a record with many
    // instruments never holds more than about one block.
    struct Block {
        Sink& sink;
        std::string& out;
        void operator()(const MarketRecord& m) const {
            out += fmt::format("# Market {} trade_day={} name={} tz={} currency={}\n", sink.field(m.header.key),
                               m.header.trade_day, sink.field(m.name), m.time_zone, sink.field(m.currency));
        }
        void operator()(const HolidayRecord& h) const {
            out += fmt::format("# Holiday {} trade_day={} days={}\n", sink.field(h.header.key), h.header.trade_day,
                               h.days.size());
        }
        void operator()(const SecurityRecord& r) const {
            out += fmt::format("# Security {} ({} instruments)\n", sink.field(r.header.key), r.securities.size());
            for (const auto& [code, s] : r.securities) {
                out += fmt::format("{}\t{}\t{}\t{}\n", sink.field(code), sink.field(s.name), name_of(s.category),
                                   name_of(s.state));
                flush_block(sink, out);
            }
        }
        void operator()(const DividendRecord& r) const {
            out += fmt::format("# Dividend {} ({} events)\n", sink.field(r.header.key), r.dividends.size());
            for (const auto& d : r.dividends) {
                out += fmt::format("{}\t{}\tbonus={}\n", sink.field(d.code), name_of(d.operation),
                                   format_double(d.bonus));
                flush_block(sink, out);
            }
        }
        void operator()(const StockRecord& r) const {
            out += fmt::format("# Stock {} ({} instruments)\n", sink.field(r.header.key), r.stocks.size());
            for (const auto& [code, s] : r.stocks) {
                out += fmt::format("{}\t{}\tlist_shares={}\n", sink.field(code), sink.field(s.name), s.list_shares);
                flush_block(sink, out);
            }
        }
        void operator()(const CommodityRecord& r) const {
            out += fmt::format("# Commodity {} ({} instruments)\n", sink.field(r.header.key), r.commodities.size());
            for (const auto& [code, c] : r.commodities) {
                out += fmt::format("{}\t{}\tuom={}\tmult={}\n", sink.field(code), sink.field(c.name),
                                   sink.field(c.uom), c.volume_multiplier);
                flush_block(sink, out);
            }
        }
        void operator()(const FuturesRecord& r) const {
            out += fmt::format("# Futures {} ({} contracts)\n", sink.field(r.header.key), r.futures.size());
            for (const auto& [code, f] : r.futures) {
                out += fmt::format("{}\t{}\tcommodity={}\texpires={}\n", sink.field(code), sink.field(f.name),
                                   sink.field(f.commodity), f.expires_at);
                flush_block(sink, out);
            }
        }
    };
    // A fresh Block is built per record, but all of them share `out`. A UniverseRecord alternative
    // without an operator() overload would fail to compile here.
    for (const auto& r : records) std::visit(Block{sink, out}, r);
    // Writes whatever is left below the flush threshold.
    sink.write(out);
}

// The same bytes as print_ok_envelope, with each record rendered straight into the output.
void print_records_json(Sink& sink, const SeedsArgs& args, const protocol::WsQueryUniverseSeedsReply& reply,
                        const std::vector<refdata::UniverseRecord>& records) {
    // blob_bytes is the size of the raw blob as received; row_count is the number of decoded
    // records.
    std::string out = R"({"status":"ok","exit_code":0,"data":{"namespace":)";
    out += dump_json(Json(reply.namespace_name));
    out += R"(,"blob_bytes":)";
    out += fmt::format_int(reply.raw_blob.size()).c_str();
    out += R"(,"row_count":)";
    out += fmt::format_int(records.size()).c_str();
    out += R"(,"request":)";
    out += dump_json(request_json(args));
    out += R"(,"rows":[)";
    // Each record after the first is preceded by a comma. Blocks may already have reached the sink
    // before the closing brackets are appended.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        universe_record_to_json(out, records[i]);
        flush_block(sink, out);
    }
    out += "]}}\n";
    sink.write(out);
}

// Order of steps: revision query (answer discarded), seeds query, server-error check, optional
// captures, then either the size summary or the decode. trade_day is cast to uint32, so -1 reaches
// the server as 4294967295.
boost::asio::awaitable<ExitStatus> run_seeds(SeedsArgs args, CommandContext& ctx) {
    auto client = co_await connect_session_ws(ctx);
    if (!client) co_return client.error();

    // The service expects a revision query before a seeds request; its answer does not matter.
    (void)co_await client->query_universe_rev();

    auto reply = co_await client->query_universe_seeds(args.revision, args.namespace_name, args.qualified_name,
                                                       args.market, static_cast<std::uint32_t>(args.trade_day));
    if (!reply) co_return ctx.report.query_failed(reply.error());
    if (!reply->header.is_success()) {
        std::string message = server_error_text(reply->header);
        // The hint is added only when both the code and the message text match; any other server
        // error is reported unchanged.
        if (reply->header.code == 16 && reply->header.msg.find("Data Connection is Lost") != std::string::npos) {
            message += kLostHint;
        }
        co_return universe_failure(ctx, message);
    }

    // Captures happen before any output and even without --decode. A failed write ends with
    // Failure before anything reaches stdout. Progress notes go to standard error, so stdout keeps
    // only the result.
    if (args.capture_blob) {
        auto written = write_capture_file(*args.capture_blob, reply->raw_blob);
        if (!written) co_return universe_failure(ctx, "capture-blob write failed: " + written.error());
        ctx.err.write(fmt::format("# captured {} bytes -> {}\n", reply->raw_blob.size(), *args.capture_blob));
    }
    // The saved catalog bytes pair with a captured blob, which can then be decoded without a
    // connection.
    if (args.capture_catalog) {
        if (!client->has_catalog()) {
            co_return universe_failure(ctx, "ws handshake did not produce a catalog (cannot --capture-catalog)");
        }
        auto saved = client->catalog().save();
        if (!saved) co_return universe_failure(ctx, "catalog save failed: " + saved.error().message());
        auto written = write_capture_file(*args.capture_catalog, *saved);
        if (!written) co_return universe_failure(ctx, "capture-catalog write failed: " + written.error());
        ctx.err.write(fmt::format("# captured catalog {} bytes -> {}\n", saved->size(), *args.capture_catalog));
    }

    // Without --decode only the namespace and the blob size are printed; the blob itself is not
    // parsed.
    if (!args.decode) {
        if (ctx.report.json()) {
            Json data = Json::object();
            data["namespace"] = reply->namespace_name;
            data["blob_bytes"] = reply->raw_blob.size();
            data["request"] = request_json(args);
            ctx.report.ok(std::move(data));
        } else {
            ctx.out.write(fmt::format("# namespace\tblob_bytes\n{}\t{}\n", ctx.out.field(reply->namespace_name),
                                      reply->raw_blob.size()));
        }
        co_return ExitStatus::Ok;
    }

    // Checked again here because the catalog check in the capture branch runs only when
    // --capture_catalog is given.
    if (!client->has_catalog()) {
        co_return universe_failure(ctx, "ws handshake did not produce a catalog (cannot --decode)");
    }
    auto records = refdata::decode_seed_blob(reply->raw_blob, client->catalog());
    if (!records) co_return universe_failure(ctx, "decode failed: " + records.error().message());
    if (ctx.report.json()) {
        print_records_json(ctx.out, args, *reply, *records);
    } else {
        print_record_blocks(ctx.out, *records);
    }
    co_return ExitStatus::Ok;
}

}  // namespace

// `rev` has no options besides --json; from_parsed ignores the parsed command.
void RevArgs::define_options(CommandDef& cmd) { cmd.flag("json", kJsonHelp); }

std::expected<RevArgs, FillError> RevArgs::from_parsed(const ParsedCommand&) { return RevArgs{}; }

void MetaArgs::define_options(CommandDef& cmd) {
    cmd.integer("revision", IntKind::U32,
                "The revision to fetch metadata for. Pass `0` for \"server default / current\". Required")
        .required();
    cmd.flag("json", kJsonHelp);
}

// The value is read as u64 and narrowed with a cast that keeps its low 32 bits.
std::expected<MetaArgs, FillError> MetaArgs::from_parsed(const ParsedCommand& parsed) {
    auto revision = parsed.required_u64("revision");
    if (!revision) return std::unexpected(revision.error());
    return MetaArgs{static_cast<std::uint32_t>(*revision)};
}

void SeedsArgs::define_options(CommandDef& cmd) {
    cmd.integer("revision", IntKind::U32, "Revision pin. Default `0` (server current)").default_value("0");
    cmd.text("namespace", "Namespace. Default `global`").default_value("global");
    cmd.text("qualified_name", "Qualified-name. Default `Trade`").default_value("Trade");
    cmd.text("market", "Market filter. Default empty = all markets");
    cmd.integer("trade_day", IntKind::I32, "Trade day (server-side encoding). Default `0`").default_value("0");
    cmd.flag("json", kJsonHelp);
    cmd.text("capture_blob",
             "Optional path: write the raw seed blob of the reply (Snappy-compressed IndexSerializer bytes) to this "
             "file after a successful round trip, as a fixture for offline decoding");
    cmd.text("capture_catalog",
             "Optional path: write `IndexSchemaCatalog::save()` bytes of the handshake's catalog to this file, so a "
             "captured blob can be decoded offline");
    cmd.flag("decode",
             "Decode the blob into typed universe records and print, per record, its qualified name, row count and "
             "instrument count and the per-instrument fields. Honours `--json`");
}

// Absent capture paths stay empty optionals, so the capture steps in run_seeds are skipped. An
// absent market becomes the empty string, meaning all markets.
std::expected<SeedsArgs, FillError> SeedsArgs::from_parsed(const ParsedCommand& parsed) {
    SeedsArgs args;
    args.revision = static_cast<std::uint32_t>(parsed.u64("revision").value_or(0));
    args.namespace_name = parsed.text("namespace").value_or("global");
    args.qualified_name = parsed.text("qualified_name").value_or("Trade");
    args.market = parsed.text("market").value_or("");
    args.trade_day = static_cast<std::int32_t>(parsed.i64("trade_day").value_or(0));
    args.capture_blob = parsed.text("capture_blob");
    args.capture_catalog = parsed.text("capture_catalog");
    args.decode = parsed.flag("decode");
    return args;
}

void UniverseArgs::define_options(CommandDef& cmd) {
    CommandDef rev = cmd.subcommand("rev", "Query the current universe revision number");
    RevArgs::define_options(rev);
    CommandDef meta = cmd.subcommand("meta", "Query universe metadata for a specific revision");
    MetaArgs::define_options(meta);
    CommandDef seeds =
        cmd.subcommand("seeds", "Query universe seeds for a `(namespace, qualified_name, market, trade_day)` tuple");
    SeedsArgs::define_options(seeds);
}

// The subcommand word picks the parser; each result, or its error, is wrapped into UniverseArgs.
// An unrecognised word returns unknown_subcommand's error.
std::expected<UniverseArgs, FillError> UniverseArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.required_subcommand();
    if (!sub) return std::unexpected(sub.error());
    const auto& [word, record] = *sub;
    auto wrap = [](auto r) -> std::expected<UniverseArgs, FillError> {
        if (!r) return std::unexpected(r.error());
        return UniverseArgs{std::move(*r)};
    };
    if (word == "rev") return wrap(RevArgs::from_parsed(record));
    if (word == "meta") return wrap(MetaArgs::from_parsed(record));
    if (word == "seeds") return wrap(SeedsArgs::from_parsed(record));
    return std::unexpected(unknown_subcommand(word));
}

// Index 0 is `rev`, 1 is `meta`, and any other index is `seeds`. These must match the order of the
// alternatives in UniverseArgs's variant, or std::get throws bad_variant_access.
boost::asio::awaitable<ExitStatus> run_universe(UniverseArgs args, CommandContext& ctx) {
    // One coroutine per subcommand, awaited through a plain switch: no lambda outlives this frame.
    switch (args.command.index()) {
    case 0:
        co_return co_await run_rev(ctx);
    case 1:
        co_return co_await run_meta(std::get<MetaArgs>(std::move(args.command)), ctx);
    default:
        co_return co_await run_seeds(std::get<SeedsArgs>(std::move(args.command)), ctx);
    }
}

}  // namespace qel::cli

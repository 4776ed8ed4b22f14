/*
 * Decodes a seed blob of reference data into UniverseRecord values. The blob is
 * snappy-decompressed and deserialized into index rows using the schema catalog. Each row's schema
 * is looked up, and the last "::" segment of the schema name picks the record kind. A common
 * header is read first, then the payload is decoded by the matching per-kind decoder. The first
 * failure at any stage aborts the whole blob, and kind_name, header_of and instrument_count then
 * inspect the decoded variants.
 */
#include "refdata/record.hpp"

#include <fmt/format.h>

#include "protocol/index_serializer.hpp"
#include "protocol/snappy_block.hpp"

#include <array>

namespace qel::refdata {

namespace {

// kind_name indexes this array by the variant's alternative index, and decode_universe_row's
// switch uses positions in it. The order must therefore match the UniverseRecord alternatives.
constexpr std::array<std::string_view, 7> kKindNames = {"Market", "Holiday", "Security", "Dividend",
                                                        "Stock",  "Commodity", "Futures"};

// Market rows hold single values rather than column lists. trade_period, revs and extra arrive as
// JSON text and go through the json_text parsers, whose errors are returned unchanged.
UniverseResult<MarketRecord> decode_market(const protocol::StructValue& values, const ColumnIndex& index) {
    MarketRecord m;
    auto name = get_text(values, index, {"name"});
    if (!name) return std::unexpected(name.error());
    m.name = std::move(*name);
    auto time_zone = get_int(values, index, {"time_zone"});
    if (!time_zone) return std::unexpected(time_zone.error());
    m.time_zone = *time_zone;
    auto currency = get_text(values, index, {"currency"});
    if (!currency) return std::unexpected(currency.error());
    m.currency = std::move(*currency);
    auto trade_period_text = get_text(values, index, {"trade_period", "trading_period"});
    if (!trade_period_text) return std::unexpected(trade_period_text.error());
    auto trade_period = parse_trade_period(*trade_period_text);
    if (!trade_period) return std::unexpected(trade_period.error());
    m.trade_period = std::move(*trade_period);
    auto start_day = get_int(values, index, {"start_day"});
    if (!start_day) return std::unexpected(start_day.error());
    m.start_day = *start_day;
    auto begin_day = get_int(values, index, {"begin_day"});
    if (!begin_day) return std::unexpected(begin_day.error());
    m.begin_day = *begin_day;
    auto revs_text = get_text(values, index, {"revs"});
    if (!revs_text) return std::unexpected(revs_text.error());
    auto revs = parse_revs(*revs_text);
    if (!revs) return std::unexpected(revs.error());
    m.revs = std::move(*revs);
    auto extra_text = get_text(values, index, {"extra"});
    if (!extra_text) return std::unexpected(extra_text.error());
    auto extra = parse_string_map(*extra_text);
    if (!extra) return std::unexpected(extra.error());
    m.extra = std::move(*extra);
    return m;
}

// A payload error is forwarded as is. Otherwise the header and payload are wrapped into a Record
// of the chosen kind.
template <class Record, class Payload>
UniverseResult<UniverseRecord> with_header(RecordHeader header, UniverseResult<Payload> payload) {
    if (!payload) return std::unexpected(payload.error());
    return UniverseRecord(Record{std::move(header), std::move(*payload)});
}

}  // namespace

std::string_view kind_name(const UniverseRecord& record) { return kKindNames[record.index()]; }

const RecordHeader& header_of(const UniverseRecord& record) {
    return std::visit([](const auto& r) -> const RecordHeader& { return r.header; }, record);
}

// Market and holiday records count as one each. The list kinds count their decoded entries.
std::size_t instrument_count(const UniverseRecord& record) {
    struct Count {
        std::size_t operator()(const MarketRecord&) const { return 1; }
        std::size_t operator()(const HolidayRecord&) const { return 1; }
        std::size_t operator()(const SecurityRecord& r) const { return r.securities.size(); }
        std::size_t operator()(const DividendRecord& r) const { return r.dividends.size(); }
        std::size_t operator()(const StockRecord& r) const { return r.stocks.size(); }
        std::size_t operator()(const CommodityRecord& r) const { return r.commodities.size(); }
        std::size_t operator()(const FuturesRecord& r) const { return r.futures.size(); }
    };
    return std::visit(Count{}, record);
}

UniverseResult<UniverseRecord> decode_universe_row(protocol::IndexRow row, const protocol::IndexSchemaCatalog& catalog) {
    const protocol::IndexSchema* schema = catalog.find(row.ns(), row.meta_id());
    if (schema == nullptr) {
        return std::unexpected(
            UniverseError::unknown_qualified_name(fmt::format("(ns={}, meta_id={})", row.ns(), row.meta_id())));
    }
    ColumnIndex index = build_column_index(*schema);

    std::string_view kind = schema->name;
    // Only the part after the last "::" is compared: "x::y::Futures" gives "Futures", and a name
    // without "::" is used whole.
    if (auto sep = kind.rfind("::"); sep != std::string_view::npos) kind.remove_prefix(sep + 2);
    std::size_t k = 0;
    while (k < kKindNames.size() && kKindNames[k] != kind) ++k;
    // A name that matches no kind is reported with the full schema name.
    if (k == kKindNames.size()) return std::unexpected(UniverseError::unknown_qualified_name(schema->name));

    const protocol::StructValue values = row.values();
    // The header is read before the payload, so a header error stops the row before any payload
    // decoding.
    auto header = read_record_header(row, values, index);
    if (!header) return std::unexpected(header.error());

    // The case numbers are positions in kKindNames. k is at most 6 here, so default handles only
    // the futures kind.
    switch (k) {
    case 0: {
        auto market = decode_market(values, index);
        if (!market) return std::unexpected(market.error());
        market->header = std::move(*header);
        return UniverseRecord(std::move(*market));
    }
    case 1: {
        auto days = get_int_list(values, index, {"days"});
        if (!days) return std::unexpected(days.error());
        // The days list is copied element by element into the record's own int32 vector.
        return UniverseRecord(HolidayRecord{std::move(*header), std::vector<std::int32_t>(days->begin(), days->end())});
    }
    case 2:
        return with_header<SecurityRecord>(std::move(*header), decode_securities(values, index));
    case 3:
        return with_header<DividendRecord>(std::move(*header), decode_dividends(values, index));
    case 4:
        return with_header<StockRecord>(std::move(*header), decode_stocks(values, index));
    case 5:
        return with_header<CommodityRecord>(std::move(*header), decode_commodities(values, index));
    default:
        return with_header<FuturesRecord>(std::move(*header), decode_futures(values, index));
    }
}

UniverseResult<std::vector<UniverseRecord>> decode_seed_blob(protocol::ByteView blob,
                                                             const protocol::IndexSchemaCatalog& catalog) {
    std::vector<UniverseRecord> records;
    // An empty blob gives an empty list without trying to decompress it.
    if (blob.empty()) return records;
    protocol::IndexRows rows;
    {
        auto plain = protocol::snappy_decompress(blob);
        if (!plain) return std::unexpected(UniverseError::snappy(plain.error().message()));
        auto decoded = protocol::IndexSerializer::deserialize(catalog, *plain);
        if (!decoded) return std::unexpected(UniverseError::deserialize(decoded.error().message()));
        rows = std::move(*decoded);
    }  // the decompressed payload is released before the records grow
    records.reserve(rows.size());
    // Rows are decoded in blob order. The first failing row aborts, and records already built are
    // discarded.
    for (const protocol::IndexRow row : rows) {
        auto record = decode_universe_row(row, catalog);
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace qel::refdata

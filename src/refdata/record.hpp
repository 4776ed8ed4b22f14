#pragma once
// One universe row turned into a typed record. The kind comes from the row schema's qualified
// name (the part after the last "::"); the columns are read by name with their aliases.
//
//   for (const IndexRow row : rows) {
//       auto record = decode_universe_row(row, catalog);   // copies what it keeps out of the batch
//       if (!record) return record.error();                // UniverseError
//   }

#include "protocol/codec.hpp"
#include "refdata/base.hpp"
#include "refdata/commodity.hpp"
#include "refdata/dividend.hpp"
#include "refdata/future.hpp"
#include "refdata/json_text.hpp"
#include "refdata/security.hpp"
#include "refdata/stock.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::refdata {

struct MarketRecord {
    RecordHeader header;
    std::string name;
    std::int32_t time_zone = 0;  // whole hours east of UTC; -5 is US Eastern time
    std::string currency;
    TradePeriodMap trade_period;
    std::int32_t start_day = 0;
    std::int32_t begin_day = 0;
    RevMap revs;
    TextMap extra;

    bool operator==(const MarketRecord&) const = default;
};

struct HolidayRecord {
    RecordHeader header;
    std::vector<std::int32_t> days;  // YYYYMMDD, in column order

    bool operator==(const HolidayRecord&) const = default;
};

struct SecurityRecord {
    RecordHeader header;
    SecurityMap securities;
    bool operator==(const SecurityRecord&) const = default;
};

struct DividendRecord {
    RecordHeader header;
    std::vector<DividendInfo> dividends;
    bool operator==(const DividendRecord&) const = default;
};

struct StockRecord {
    RecordHeader header;
    StockMap stocks;
    bool operator==(const StockRecord&) const = default;
};

struct CommodityRecord {
    RecordHeader header;
    CommodityMap commodities;
    bool operator==(const CommodityRecord&) const = default;
};

struct FuturesRecord {
    RecordHeader header;
    FuturesMap futures;
    bool operator==(const FuturesRecord&) const = default;
};

using UniverseRecord = std::variant<MarketRecord, HolidayRecord, SecurityRecord, DividendRecord, StockRecord,
                                    CommodityRecord, FuturesRecord>;

// "Market", "Holiday", "Security", "Dividend", "Stock", "Commodity" or "Futures".
std::string_view kind_name(const UniverseRecord& record);
const RecordHeader& header_of(const UniverseRecord& record);
// 1 for Market and Holiday, else the number of entries.
std::size_t instrument_count(const UniverseRecord& record);

// The schema of (row.ns, row.meta_id) decides the kind: UnknownQualifiedName "(ns=…, meta_id=…)"
// without one, or with the whole name when its last segment is none of the seven kinds. Then the
// header and the kind's columns in order; the first error ends the row, no partial record.
UniverseResult<UniverseRecord> decode_universe_row(protocol::IndexRow row, const protocol::IndexSchemaCatalog& catalog);

// A seed blob as the 0x5005 reply carries it: empty gives no records; otherwise one Snappy raw
// block (the bounded decompression: Snappy on refusal), an IndexSerializer payload (Deserialize)
// and one record per row in row order (the row's error). Nothing on failure.
UniverseResult<std::vector<UniverseRecord>> decode_seed_blob(protocol::ByteView blob,
                                                             const protocol::IndexSchemaCatalog& catalog);

}  // namespace qel::refdata

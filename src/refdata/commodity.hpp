#pragma once
// Commodity records: the tradable products behind futures contracts, keyed by code.

#include "refdata/base.hpp"
#include "refdata/json_text.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::refdata {

struct CommodityInfo {
    std::string code;
    std::string name;
    std::vector<std::string> historical_names;
    std::vector<std::int32_t> historical_name_days;
    TradePeriodMap trade_period;
    std::string uom;
    std::int32_t volume_multiplier = 0;
    double surge_limit = 0.0;
    double plunge_limit = 0.0;
    MarginRate margin;
    CommissionRate commission;
    std::int32_t settlement_day_ord = 0;
    std::int32_t last_trade_day_ord = 0;
    double min_variation_unit = 0.0;
    std::string delivery_month_ord;  // as received, even when it holds JSON
    TextMap extra;

    bool operator==(const CommodityInfo&) const = default;
};

using CommodityMap = std::map<std::string, CommodityInfo>;

UniverseResult<CommodityMap> decode_commodities(const protocol::StructValue& values, const ColumnIndex& index);

}  // namespace qel::refdata

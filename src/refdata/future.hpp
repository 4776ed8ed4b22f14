/*
 * Declares FuturesInfo, one contract's reference data as decoded by decode_futures, and
 * FuturesMap, which keys those records by contract code. The trade period, margin, commission and
 * extra fields are filled from JSON-text columns.
 */
#pragma once
// Futures records: one entry per contract, keyed by contract code.

#include "refdata/base.hpp"
#include "refdata/json_text.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace qel::refdata {

struct FuturesInfo {
    std::string code;
    std::string name;
    std::string commodity;
    TradePeriodMap trade_period;
    std::string uom;
    std::int32_t volume_multiplier = 0;
    std::int32_t max_market_order_vol = 0;
    std::int32_t min_market_order_vol = 0;
    std::int32_t max_limit_order_vol = 0;
    std::int32_t min_limit_order_vol = 0;
    MarginRate margin;
    CommissionRate commission;
    double price_tick = 0.0;
    std::int32_t expires_at = 0;  // YYYYMMDD
    std::int32_t start_delivery_date = 0;
    std::int32_t end_delivery_date = 0;
    std::string real_contract_code;
    TextMap extra;

    bool operator==(const FuturesInfo&) const = default;
};

using FuturesMap = std::map<std::string, FuturesInfo>;

// Fails on the first column lookup or JSON parse error. A repeated contract code keeps the later
// row.
UniverseResult<FuturesMap> decode_futures(const protocol::StructValue& values, const ColumnIndex& index);

}  // namespace qel::refdata

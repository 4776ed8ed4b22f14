#pragma once
// Stock records: listing data and share counts per code.

#include "refdata/base.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::refdata {

struct StockInfo {
    std::string code;
    std::string name;
    std::vector<std::string> historical_names;
    std::vector<std::int32_t> historical_name_days;
    std::int32_t list_day = 0;
    std::uint64_t begin_shares = 0;
    std::uint64_t list_shares = 0;
    double list_price = 0.0;
    std::uint64_t unlimit_shares = 0;
    std::uint64_t limit_shares = 0;

    bool operator==(const StockInfo&) const = default;
};

using StockMap = std::map<std::string, StockInfo>;

// Share counts below zero fail with CorruptInteger.
UniverseResult<StockMap> decode_stocks(const protocol::StructValue& values, const ColumnIndex& index);

}  // namespace qel::refdata

#pragma once
// Dividend records: corporate actions in row order; one code may have several.

#include "refdata/base.hpp"

#include <string>
#include <vector>

namespace qel::refdata {

struct DividendInfo {
    std::string code;
    DividendOperation operation = DividendOperation::Dividends;
    double bonus = 0.0;
    double interest = 0.0;
    double allotment = 0.0;
    double allotment_price = 0.0;
    double bonus_share = 0.0;

    bool operator==(const DividendInfo&) const = default;
};

UniverseResult<std::vector<DividendInfo>> decode_dividends(const protocol::StructValue& values, const ColumnIndex& index);

}  // namespace qel::refdata

#pragma once
// Security records: one entry per listed instrument, keyed by code.

#include "refdata/base.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::refdata {

struct SecurityInfo {
    std::string code;
    std::string name;
    std::string abbreviation;
    SecurityCategory category = SecurityCategory::Stock;
    SecurityState state = SecurityState::Normal;
    double last_close = 0.0;
    double dividend_ratio = 0.0;
    std::int32_t lists_at = 0;
    std::vector<std::int32_t> suspend_days;

    bool operator==(const SecurityInfo&) const = default;
};

using SecurityMap = std::map<std::string, SecurityInfo>;

// The entries of a Security row, a later equal code replacing an earlier one.
UniverseResult<SecurityMap> decode_securities(const protocol::StructValue& values, const ColumnIndex& index);

}  // namespace qel::refdata

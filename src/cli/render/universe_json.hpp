#pragma once
// The JSON form of a universe record: a summary of its kind and header, then its fields or its
// instruments; margins, commissions and trading periods as nested objects, enumerations by name,
// non-finite doubles as null. Each renderer appends one compact JSON object to `out`, members in
// a fixed order, so a record with 100,000 contracts never becomes a tree of JSON values.

#include "refdata/record.hpp"

#include <string>
#include <string_view>

namespace qel::cli {

void universe_record_to_json(std::string& out, const refdata::UniverseRecord& record);
void margin_to_json(std::string& out, const refdata::MarginRate& margin);
void commission_to_json(std::string& out, const refdata::CommissionRate& commission);
void policies_to_json(std::string& out, const refdata::TradePeriodMap& policies);

// A JSON number as the envelope writes doubles (shortest form, "2.0" for 2); null when not finite.
void append_json_double(std::string& out, double value);

}  // namespace qel::cli

/*
 * Wraps the time-value parser as an option check whose result is empty when the value parses and
 * otherwise holds the parser's error message.
 */
#include "cli/cmd/query/common.hpp"

#include "cli/render/time_values.hpp"

namespace qel::cli {

std::string time_value_check(const std::string& value) {
    auto ms = parse_time_value(value);
    return ms ? std::string() : ms.error().message();
}

}  // namespace qel::cli

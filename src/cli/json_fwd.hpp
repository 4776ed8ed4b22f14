#pragma once
// The JSON value type by name only, for headers that pass it by reference.

#include <nlohmann/json_fwd.hpp>

namespace qel::cli {

using Json = nlohmann::ordered_json;

}  // namespace qel::cli

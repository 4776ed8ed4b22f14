#pragma once
// The one-line JSON envelope on standard output and the single error-reporting path of handlers.

#include "cli/exit_status.hpp"
#include "cli/json_fwd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

class Sink;

// Compact text of a JSON value; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
// The member `key` of an object, or null when `value` is not an object or has no such member.
inline const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::string dump_json(const Json& value);
// Two-space pretty text, same replacement rule.
std::string dump_json_pretty(const Json& value);

// {"status":"ok","exit_code":0,"data":…} and a newline, written with one call.
void print_ok_envelope(Sink& out, Json data);
// {"status":"error","exit_code":code,"error":{"message":…,"details":…|null}} and a newline.
void print_error_envelope(Sink& out, std::uint32_t code, std::string_view message,
                          std::optional<Json> details = std::nullopt);

// With json: the error envelope on `out`; otherwise "qel-cli {label}: {message}" on `err`.
// Returns code unchanged. (Commands report through their context's Reporter.)
ExitStatus report_error(Sink& out, Sink& err, bool json, std::string_view label, ExitStatus code,
                        std::string_view message, std::optional<Json> details = std::nullopt);

}  // namespace qel::cli

/*
 * Shared helpers for the query subcommands. One turns a time-value parse result into an error text
 * for the option checker. The other turns a failed server reply header into a Failure report that
 * carries structured details.
 */
#include "cli/cmd/query_common.hpp"

#include "cli/cmd/time_values.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/codec.hpp"
#include "protocol/peer_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace qel::cli {

// Returns an empty string when the value parses and the parser's message when it does not. The
// option checker reads an empty string as accepted.
std::string time_value_check(const std::string& value) {
    auto ms = parse_time_value(value);
    return ms ? std::string() : ms.error().message();
}

ExitStatus report_server_error(bool json, std::string_view label, const protocol::ReplyHeader& header,
                               std::string_view where) {
    // Status and code are cast to signed 32-bit, so the text and the JSON details both show them
    // as signed numbers whatever their stored type.
    const auto status = static_cast<std::int32_t>(header.status);
    const auto code = static_cast<std::int32_t>(header.code);
    Json details = Json::object();
    details["status"] = status;
    details["error_code"] = code;
    // The server's text is quoted 1 KiB at most.
    const std::string msg = protocol::cut_peer_text(header.msg);
    details["error_msg"] = msg;
    return report_error(json, label, ExitStatus::Failure,
                        fmt::format("server error{}: status={} code={} msg={}", where, status, code, msg),
                        std::move(details));
}

}  // namespace qel::cli

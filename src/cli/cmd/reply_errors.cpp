/*
 * Turns a failed query into a reported error with ExitStatus::Failure, under the caller's label
 * and in JSON or text as `json` says. A client-side failure is reported by its message. A server
 * reply is reported by the status, code and message of its header, with these also given as
 * structured details when asked for.
 */
#include "cli/cmd/reply_errors.hpp"

#include "cli/json_envelope.hpp"
#include "client/client_error.hpp"
#include "protocol/codec.hpp"

#include <fmt/format.h>

namespace qel::cli {

ExitStatus report_query_failed(bool json, std::string_view label, const client::ClientError& error) {
    return report_error(json, label, ExitStatus::Failure, "query failed: " + error.message());
}

ExitStatus report_server_error(bool json, std::string_view label, const protocol::ReplyHeader& header,
                               bool with_details) {
    // Cast so that fmt and Json receive plain 32-bit integers, whatever the header's declared
    // field types are.
    const auto status = static_cast<std::int32_t>(header.status);
    const auto code = static_cast<std::int32_t>(header.code);
    std::optional<Json> details;
    // Without details the optional stays empty, but the text message still carries all three
    // values.
    if (with_details) {
        details = Json::object();
        (*details)["status"] = status;
        (*details)["error_code"] = code;
        (*details)["error_msg"] = header.msg;
    }
    return report_error(json, label, ExitStatus::Failure,
                        fmt::format("server error: status={} code={} msg={}", status, code, header.msg),
                        std::move(details));
}

}  // namespace qel::cli

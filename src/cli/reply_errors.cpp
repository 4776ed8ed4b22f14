/*
 * Builds the two failure reports of a one-request command and passes each to report_error with
 * exit status Failure. A client error becomes "query failed: " followed by its message. A refused
 * reply becomes a "server error" line built from the header's status, code and shortened message,
 * with the same three values as a JSON details object when asked.
 */
#include "cli/reply_errors.hpp"

#include "cli/json_envelope.hpp"
#include "client/client_error.hpp"
#include "protocol/codec.hpp"
#include "protocol/peer_text.hpp"

#include <fmt/format.h>

namespace qel::cli {

ExitStatus report_query_failed(bool json, std::string_view label, const client::ClientError& error) {
    return report_error(json, label, ExitStatus::Failure, "query failed: " + error.message());
}

ExitStatus report_server_error(bool json, std::string_view label, const protocol::ReplyHeader& header,
                               bool with_details, std::string_view where) {
    // Both are cast to int32 so that fmt and Json print them as signed decimals whatever the enum
    // types are.
    const auto status = static_cast<std::int32_t>(header.status);
    const auto code = static_cast<std::int32_t>(header.code);
    // The server's text is quoted 1 KiB at most.
    const std::string msg = protocol::cut_peer_text(header.msg);
    std::optional<Json> details;
    if (with_details) {
        details = Json::object();
        (*details)["status"] = status;
        (*details)["error_code"] = code;
        (*details)["error_msg"] = msg;
    }
    return report_error(json, label, ExitStatus::Failure,
                        fmt::format("server error{}: status={} code={} msg={}", where, status, code, msg),
                        std::move(details));
}

}  // namespace qel::cli

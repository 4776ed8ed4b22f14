#pragma once
// The two failure reports of commands that make one vantrel request: the client failed, or the
// reply's header says the server refused.

#include "cli/exit_status.hpp"

#include <string_view>

namespace qel::protocol {
struct ReplyHeader;
}
namespace qel::client {
class ClientError;
}

namespace qel::cli {

// "query failed: {}" with the error's text; status 1.
ExitStatus report_query_failed(bool json, std::string_view label, const client::ClientError& error);

// "server error{where}: status={} code={} msg={}", status and code as signed 32-bit decimals,
// `where` empty or such as " (chunk i/n)"; status 1. With details, the JSON error carries
// {"status", "error_code", "error_msg"}.
ExitStatus report_server_error(bool json, std::string_view label, const protocol::ReplyHeader& header,
                               bool with_details, std::string_view where = {});

}  // namespace qel::cli

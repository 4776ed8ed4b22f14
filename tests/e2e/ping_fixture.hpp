#pragma once
// Helpers of the `ping` cases, in process and through the binary: a session naming two hosts and
// the report lines with their latency masked.

#include <fmt/format.h>

#include <regex>
#include <string>

namespace qel::e2e::ping_cases {

inline std::string hosts_session_for(const std::string& rails_host, const std::string& ws_host) {
    return R"({"version":2,"user_id":1,"token":"tok","rails_host":")" + rails_host + R"(","ws_host":")" + ws_host +
           R"(","minted_at_unix_seconds":1,"insecure":false})";
}

// The latency varies from run to run: "(N ms)" becomes "(# ms)".
inline std::string masked_latency(const std::string& out) {
    return std::regex_replace(out, std::regex(R"(\(\d+ ms\))"), "(# ms)");
}

inline std::string reachable_line(const std::string& label, const std::string& host) {
    return fmt::format("{:>6} {:<40} reachable (# ms)\n", label, host);
}

}  // namespace qel::e2e::ping_cases

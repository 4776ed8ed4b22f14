/*
 * Implements Environment as a name-ordered map filled from the process's environ, and the Reporter
 * methods. Every Reporter method ends in report_error with the reporter's sinks, label and JSON
 * choice. server_error first builds a message and optional details from a reply header.
 */
#include "cli/context.hpp"

#include "cli/json_envelope.hpp"
#include "client/client_error.hpp"
#include "protocol/codec.hpp"
#include "protocol/peer_text.hpp"

#include <fmt/format.h>

#include <cstring>

extern char** environ;

namespace qel::cli {

Environment Environment::from_process() {
    Environment env;
    // environ itself may be null; the loop then adds nothing.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        const char* eq = std::strchr(text, '=');
        // Entries without '=' are skipped.
        if (eq == nullptr) continue;
        // The first definition wins, as getenv finds it.
        env.vars_.emplace(std::string(text, eq), std::string(eq + 1));
    }
    return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
    const auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    // The view points into the map's stored string, so it stays valid only until that variable is
    // set again or removed.
    return std::string_view(it->second);
}

std::optional<std::string_view> Environment::non_empty(std::string_view name) const {
    auto value = get(name);
    // A variable set to the empty string counts as absent here.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void Environment::set(std::string_view name, std::string value) {
    // Replaces the value when the name already exists.
    vars_.insert_or_assign(std::string(name), std::move(value));
}

void Environment::unset(std::string_view name) {
    const auto it = vars_.find(name);
    // Removing a name that is not set does nothing.
    if (it != vars_.end()) vars_.erase(it);
}

void Reporter::ok(Json data) const { print_ok_envelope(*out_, std::move(data)); }

ExitStatus Reporter::error(ExitStatus code, std::string_view message, std::optional<Json> details) const {
    return report_error(*out_, *err_, json_, label_, code, message, std::move(details));
}

ExitStatus Reporter::query_failed(const client::ClientError& error) const {
    // this-> is needed because the parameter named error hides the member function.
    return this->error(ExitStatus::Failure, "query failed: " + error.message());
}

ExitStatus Reporter::server_error(const protocol::ReplyHeader& header, bool with_details,
                                  std::string_view where) const {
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
    // E.g. where " (chunk 2/5)", status 7, code -3, msg "busy" gives "server error (chunk 2/5):
    // status=7 code=-3 msg=busy".
    return this->error(ExitStatus::Failure,
                       fmt::format("server error{}: status={} code={} msg={}", where, status, code, msg),
                       std::move(details));
}

}  // namespace qel::cli

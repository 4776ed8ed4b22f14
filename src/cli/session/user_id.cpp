/*
 * Finds the numeric user id behind the client's token by calling two Rails endpoints in turn and
 * reading the id from whichever reply holds one. look_up_user also keeps the first 401 or 403 it
 * sees, so callers can tell a refused token from a reply that only lacked an id. resolve_user_id
 * keeps only the id.
 */
#include "cli/session/user_id.hpp"

#include "protocol/rails.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace qel::cli {

std::optional<std::uint64_t> user_id_from_json(const Json& value, std::string_view key) {
    // Only an unsigned JSON integer counts, because is_number_unsigned is false for negatives and
    // floats: {"id": -1} and {"id": 1.5} both give nullopt.
    auto as_id = [](const Json& obj, const char* member) -> std::optional<std::uint64_t> {
        if (!obj.is_object()) return std::nullopt;
        auto it = obj.find(member);
        if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    if (value.is_object()) {
        if (auto it = value.find(std::string(key)); it != value.end()) {
            if (auto id = as_id(*it, "id")) return id;
        }
    }
    if (auto id = as_id(value, "user_id")) return id;
    return as_id(value, "id");
}

boost::asio::awaitable<UserLookup> look_up_user(const protocol::RailsClient& client) {
    UserLookup found;
    auto note_refusal = [&found](const protocol::RailsError& error) {
        const auto status = error.status_code();
        if (!found.refused_status && error.kind() == protocol::RailsError::Kind::HttpStatus &&
            (status == 401 || status == 403)) {
            found.refused_status = status;
        }
    };
    // The second endpoint is asked only when this call failed or its reply held no id; a found id
    // returns at once.
    auto me = co_await client.user_me();
    if (me) {
        found.user_id = user_id_from_json(*me, "user");
        if (found.user_id) co_return found;
    } else {
        note_refusal(me.error());
    }
    auto ar = co_await client.cmd_ar_me();
    if (ar) {
        found.user_id = user_id_from_json(*ar, "me");
    } else {
        note_refusal(ar.error());
    }
    // A token one endpoint refused and the other accepted is not refused.
    if (found.user_id) found.refused_status.reset();
    co_return found;
}

boost::asio::awaitable<std::optional<std::uint64_t>> resolve_user_id(const protocol::RailsClient& client) {
    auto found = co_await look_up_user(client);
    co_return found.user_id;
}

}  // namespace qel::cli

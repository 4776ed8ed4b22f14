#pragma once
// Whose token this is, asked of the Rails API.

#include "cli/json_fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::protocol {
class RailsClient;
}

namespace qel::cli {

// The user id under value[key]["id"], else value["user_id"], else value["id"]; only non-negative
// integers that fit in 64 bits count.
std::optional<std::uint64_t> user_id_from_json(const Json& value, std::string_view key);

// Asks "/user/me", then "/api/cmd_ar_me", whose token the client sends; errors are dropped.
boost::asio::awaitable<std::optional<std::uint64_t>> resolve_user_id(const protocol::RailsClient& client);

// The same lookup, also telling whether Rails refused the token: the first HTTP 401 or 403 of
// the two calls, kept only when neither found a user id.
struct UserLookup {
    std::optional<std::uint64_t> user_id;
    std::optional<std::uint16_t> refused_status;
};
boost::asio::awaitable<UserLookup> look_up_user(const protocol::RailsClient& client);

}  // namespace qel::cli

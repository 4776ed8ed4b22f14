#include "cli/cmd/mon/fleet_read.hpp"

#include "cli/session/connect.hpp"

namespace qel::cli {

boost::asio::awaitable<std::expected<client::WsClient, ExitStatus>> connect_fleet(const Session& session) {
    client::ClientOptions options;
    options.match_reply_seq = true;
    co_return co_await connect_ws("mon", session, false, options);
}

}  // namespace qel::cli

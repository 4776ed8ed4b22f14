// Catalogue endpoints shared by several commands, and the paged sweeps of the backtest catalogue.

#include "protocol/rails.hpp"

#include <string>

namespace qel::protocol {

namespace {

constexpr std::string_view kBacktestPath = "/api/cmd_ar_query_backtest";
constexpr std::string_view kDeployedBacktestPath = "/api/cmd_ar_query_deployed_backtest";

QueryPairs page_pairs(std::uint32_t page, std::uint32_t page_size, const std::optional<std::string>& name) {
    QueryPairs pairs{{"page", std::to_string(page)}, {"page_size", std::to_string(page_size)}};
    if (name) pairs.emplace_back("name", *name);
    return pairs;
}

QueryPairs by_id_pairs(const std::string& id) {
    QueryPairs pairs;
    pairs.emplace_back("id", id);
    pairs.emplace_back("page_size", "1");
    return pairs;
}

}  // namespace

BacktestPageQuery::BacktestPageQuery(const RailsClient& client, std::string host, std::string token,
                                     std::optional<std::string> name, std::uint32_t page, std::uint32_t page_size)
    : client(&client), host(std::move(host)), token(std::move(token)), name(std::move(name)), page(page),
      page_size(page_size) {}

RailsResult<Json> RailsClient::checked_get(std::string host, std::string path, std::string token,
                                           QueryPairs pairs) const {
    auto response = co_await get_with_query(std::move(host), std::move(path), std::move(token), std::move(pairs));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto ok = check_rails_status(*response); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(response->json);
}

RailsResult<Json> RailsClient::user_me(std::string host, std::string token) const {
    co_return co_await checked_get(std::move(host), "/user/me", std::move(token), {});
}

RailsResult<Json> RailsClient::cmd_ar_me(std::string host, std::string token) const {
    co_return co_await checked_get(std::move(host), "/api/cmd_ar_me", std::move(token), {});
}

RailsResult<Json> RailsClient::query_users(std::string host, std::string token,
                                           std::optional<std::string> pattern) const {
    QueryPairs pairs;
    if (pattern) pairs.emplace_back("pattern", std::move(*pattern));
    co_return co_await checked_get(std::move(host), "/api/cmd_ar_query_users", std::move(token), std::move(pairs));
}

RailsResult<Json> RailsClient::source_code_query(std::string host, std::string token, std::uint32_t page,
                                                 std::uint32_t page_size, std::optional<std::string> name) const {
    co_return co_await checked_get(std::move(host), "/api/cmd_ar_source_code_query2", std::move(token),
                                   page_pairs(page, page_size, name));
}

RailsResult<Json> RailsClient::query_backtest_page(BacktestPageQuery q) const {
    co_return co_await checked_get(std::move(q.host), std::string(kBacktestPath), std::move(q.token),
                                   page_pairs(q.page, q.page_size, q.name));
}

RailsResult<Json> RailsClient::query_deployed_backtest_page(BacktestPageQuery q) const {
    co_return co_await checked_get(std::move(q.host), std::string(kDeployedBacktestPath), std::move(q.token),
                                   page_pairs(q.page, q.page_size, q.name));
}

RailsResult<std::vector<Json>> RailsClient::query_backtest_by_id(std::string host, std::string token,
                                                                 std::string id) const {
    auto json = co_await checked_get(std::move(host), std::string(kBacktestPath), std::move(token), by_id_pairs(id));
    if (!json) co_return std::unexpected(std::move(json.error()));
    co_return extract_backtests(*json);
}

RailsResult<std::vector<Json>> RailsClient::query_deployed_backtest_by_id(std::string host, std::string token,
                                                                          std::string id) const {
    auto json =
        co_await checked_get(std::move(host), std::string(kDeployedBacktestPath), std::move(token), by_id_pairs(id));
    if (!json) co_return std::unexpected(std::move(json.error()));
    co_return extract_backtests(*json);
}

RailsResult<std::vector<Json>> RailsClient::query_backtest_by_id(std::string host, std::string token,
                                                                 std::uint32_t id) const {
    co_return co_await query_backtest_by_id(std::move(host), std::move(token), std::to_string(id));
}

RailsResult<std::vector<Json>> RailsClient::query_deployed_backtest_by_id(std::string host, std::string token,
                                                                          std::uint32_t id) const {
    co_return co_await query_deployed_backtest_by_id(std::move(host), std::move(token), std::to_string(id));
}

RailsResult<BacktestSweep> RailsClient::query_backtests_all(std::string host, std::string token,
                                                            std::uint32_t page_size,
                                                            std::optional<std::string> name) const {
    co_return co_await sweep(std::string(kBacktestPath), std::move(host), std::move(token), page_size, std::move(name));
}

RailsResult<BacktestSweep> RailsClient::query_deployed_backtests_all(std::string host, std::string token,
                                                                     std::uint32_t page_size,
                                                                     std::optional<std::string> name) const {
    co_return co_await sweep(std::string(kDeployedBacktestPath), std::move(host), std::move(token), page_size,
                             std::move(name));
}

RailsResult<BacktestSweep> RailsClient::sweep(std::string path, std::string host, std::string token,
                                              std::uint32_t page_size, std::optional<std::string> name) const {
    const std::size_t threshold = page_size == 0 ? 1 : page_size;
    BacktestSweep result;
    for (std::uint32_t page = 0; page <= kSweepPageCap; ++page) {
        auto json = co_await checked_get(host, path, token, page_pairs(page, page_size, name));
        if (!json) {
            // One immediate retry; only the second failure counts.
            json = co_await checked_get(host, path, token, page_pairs(page, page_size, name));
            if (!json) {
                if (result.records.empty()) co_return std::unexpected(std::move(json.error()));
                result.complete = false;
                result.stopped_at_page = page;
                result.last_error = json.error().message();
                co_return result;
            }
        }
        std::vector<Json> records = extract_backtests(*json);
        const std::size_t n = records.size();
        result.records.insert(result.records.end(), std::make_move_iterator(records.begin()),
                              std::make_move_iterator(records.end()));
        if (n < threshold) break;
    }
    co_return result;
}

}  // namespace qel::protocol

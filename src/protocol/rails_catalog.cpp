// Catalogue endpoints shared by several commands, and the paged sweep of the catalogue listings.

#include "protocol/rails.hpp"

#include "protocol/json_footprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>

namespace qel::protocol {

namespace {

// These paths are shared by the paged listings, the sweeps and the lookups by id.
constexpr std::string_view kBacktestPath = "/api/cmd_ar_query_backtest";
constexpr std::string_view kDeployedBacktestPath = "/api/cmd_ar_query_deployed_backtest";
constexpr std::string_view kSourceCodePath = "/api/cmd_ar_source_code_query2";

// The pairs are page, then page_size, then name only when one is given. For example, page 2 with
// size 50 and no name gives two pairs.
QueryPairs page_pairs(std::uint32_t page, std::uint32_t page_size, const std::optional<std::string>& name) {
    QueryPairs pairs{{"page", std::to_string(page)}, {"page_size", std::to_string(page_size)}};
    if (name) pairs.emplace_back("name", *name);
    return pairs;
}

// A lookup by id asks for a page of one record and sends no page number.
QueryPairs by_id_pairs(const std::string& id) {
    QueryPairs pairs;
    pairs.emplace_back("id", id);
    pairs.emplace_back("page_size", "1");
    return pairs;
}

}  // namespace

BacktestPageQuery::BacktestPageQuery(std::optional<std::string> name, std::uint32_t page, std::uint32_t page_size)
    : name(std::move(name)), page(page), page_size(page_size) {}

// The transport result is checked first; only a response that arrived is then checked for a Rails
// status. Either failure is returned unchanged.
RailsResult<RailsResponse> RailsClient::checked_response(std::string path, QueryPairs pairs) const {
    auto response = co_await get_with_query(std::move(path), std::move(pairs));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto ok = check_rails_status(*response); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(*response);
}

RailsResult<Json> RailsClient::checked_get(std::string path, QueryPairs pairs) const {
    auto response = co_await checked_response(std::move(path), std::move(pairs));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return std::move(response->json);
}

RailsResult<Json> RailsClient::user_me() const {
    QueryPairs none;
    co_return co_await checked_get("/user/me", std::move(none));
}

RailsResult<Json> RailsClient::cmd_ar_me() const {
    QueryPairs none;
    co_return co_await checked_get("/api/cmd_ar_me", std::move(none));
}

// When no pattern is given, the request carries no query pairs at all.
RailsResult<Json> RailsClient::query_users(std::optional<std::string> pattern) const {
    QueryPairs pairs;
    if (pattern) pairs.emplace_back("pattern", std::move(*pattern));
    co_return co_await checked_get("/api/cmd_ar_query_users", std::move(pairs));
}

RailsResult<Json> RailsClient::source_code_query(std::uint32_t page, std::uint32_t page_size,
                                                 std::optional<std::string> name) const {
    co_return co_await checked_get(std::string(kSourceCodePath), page_pairs(page, page_size, name));
}

// query is taken by value, so moving its path never empties the caller's copy. sweep_pages relies
// on this when it calls once per page with the same query.
RailsResult<Json> RailsClient::query_page(PagedQuery query, std::uint32_t page) const {
    co_return co_await checked_get(std::move(query.path), page_pairs(page, query.page_size, query.name));
}

RailsResult<Json> RailsClient::query_backtest_page(BacktestPageQuery q) const {
    co_return co_await checked_get(std::string(kBacktestPath), page_pairs(q.page, q.page_size, q.name));
}

RailsResult<Json> RailsClient::query_deployed_backtest_page(BacktestPageQuery q) const {
    co_return co_await checked_get(std::string(kDeployedBacktestPath), page_pairs(q.page, q.page_size, q.name));
}

RailsResult<std::vector<Json>> RailsClient::query_backtest_by_id(std::string id) const {
    auto json = co_await checked_get(std::string(kBacktestPath), by_id_pairs(id));
    if (!json) co_return std::unexpected(std::move(json.error()));
    // Returns the records under the "backtests" member, as take_records extracts them from the
    // checked reply.
    co_return take_records(*json, "backtests");
}

RailsResult<std::vector<Json>> RailsClient::query_deployed_backtest_by_id(std::string id) const {
    auto json = co_await checked_get(std::string(kDeployedBacktestPath), by_id_pairs(id));
    if (!json) co_return std::unexpected(std::move(json.error()));
    co_return take_records(*json, "backtests");
}

RailsResult<std::vector<Json>> RailsClient::query_backtest_by_id(std::uint32_t id) const {
    // The numeric id is sent as its decimal text through the string overload.
    co_return co_await query_backtest_by_id(std::to_string(id));
}

RailsResult<std::vector<Json>> RailsClient::query_deployed_backtest_by_id(std::uint32_t id) const {
    co_return co_await query_deployed_backtest_by_id(std::to_string(id));
}

namespace {

PagedQuery paged_query(std::string_view path, std::uint32_t page_size, std::optional<std::string> name) {
    PagedQuery query;
    query.path = std::string(path);
    query.page_size = page_size;
    query.name = std::move(name);
    return query;
}

// The value of a record's "id" member as a key: a number and its decimal text are one id.
std::optional<std::uint64_t> id_key(const Json& record) {
    // A record that is not an object, or has no id, gets no key; admit counts such a record as
    // new.
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("id");
    if (it == record.end()) return std::nullopt;
    std::string text;
    // The string "42" and the number 42 both become the text "42" and so share one key. Other
    // types use their compact JSON dump.
    if (it->is_string()) {
        text = it->get_ref<const std::string&>();
    } else if (it->is_number_unsigned()) {
        text = std::to_string(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
        text = std::to_string(it->get<std::int64_t>());
    } else {
        text = it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return std::hash<std::string>{}(text);
}

}  // namespace

PagedQuery backtest_listing_query(std::uint32_t page_size, std::optional<std::string> name) {
    return paged_query(kBacktestPath, page_size, std::move(name));
}

// A non-empty page must contain at least one unseen id or id-less record, or the sweep stops as
// though the server repeated a page. Ids are recorded even if the size check below then refuses
// the page. An empty page passes both checks at zero bytes.
std::optional<std::string> ListingBound::admit(std::uint32_t page, const std::vector<Json>& records) {
    if (!records.empty()) {
        bool any_new = false;
        for (const Json& record : records) {
            auto key = id_key(record);
            if (!key || seen_ids_.insert(*key).second) any_new = true;
        }
        if (!any_new) return fmt::format("no new records on page {}", page);
    }
    std::size_t bytes = 0;
    // Each record counts at least kListingRecordBytes, however small its parsed footprint.
    for (const Json& record : records) bytes += std::max(kListingRecordBytes, json_held_bytes(record));
    if (bytes > room()) return full();
    held_bytes_ += bytes;
    return std::nullopt;
}

std::string ListingBound::full() const {
    // The cap is shown in MiB, rounded down by the shift.
    return fmt::format("listing holds more than {} MiB of records", held_cap_ >> 20);
}

RailsResult<PagedRecords> RailsClient::query_source_codes_all(std::uint32_t page_size,
                                                              std::optional<std::string> name) const {
    co_return co_await sweep_pages(paged_query(kSourceCodePath, page_size, std::move(name)), "source_codes");
}

RailsResult<BacktestSweep> RailsClient::query_backtests_all(std::uint32_t page_size,
                                                            std::optional<std::string> name) const {
    co_return co_await sweep_pages(paged_query(kBacktestPath, page_size, std::move(name)), "backtests");
}

RailsResult<BacktestSweep> RailsClient::query_deployed_backtests_all(std::uint32_t page_size,
                                                                     std::optional<std::string> name,
                                                                     const PageRecordsTaker* take) const {
    // This sweep gets a fresh bound and passes the taker on, so records can leave as they arrive.
    co_return co_await sweep_pages(paged_query(kDeployedBacktestPath, page_size, std::move(name)), "backtests",
                                   ListingBound(), take);
}

RailsResult<PagedRecords> RailsClient::sweep_pages(PagedQuery query, std::string member, ListingBound bound,
                                                   const PageRecordsTaker* take) const {
    // A page shorter than page_size ends the sweep. For example, size 50 and 37 records means the
    // last page. With page_size 0 the threshold is 1, so only an empty page ends it.
    const std::size_t threshold = query.page_size == 0 ? 1 : query.page_size;
    PagedRecords result;
    std::size_t gathered = 0;
    // A bound stop marks the result incomplete and copies the reason into both error fields.
    auto stop = [&result](std::uint32_t page, std::string reason) {
        result.complete = false;
        result.stopped_by_bound = true;
        result.stopped_at_page = page;
        result.last_error = reason;
        result.last_error_brief = std::move(reason);
    };
    // Pages 0 through kSweepPageCap inclusive. When the cap is reached, the loop ends and the
    // result is returned as it stands.
    for (std::uint32_t page = 0; page <= kSweepPageCap; ++page) {
        // The page is parsed only into what the listing has left, so that the records held and the
        // page being read stay within the bound together.
        const std::size_t room = std::min(bound.room(), json_budget_);
        const RailsClient pager = with_json_budget(room);
        auto answer = co_await pager.query_page(query, page);
        // A page that is too large while the budget was narrowed by the bound means the listing is
        // full, not that the server failed, so it stops without a retry.
        if (!answer && answer.error().too_large() && room < json_budget_) {
            stop(page, bound.full());
            co_return result;
        }
        if (!answer) {
            // One immediate retry; only the second failure counts. The first error, which may
            // quote a large body, goes before the retry is read.
            answer = Json();
            answer = co_await pager.query_page(query, page);
            if (!answer) {
                // A failure before any record was gathered fails the whole sweep. Later failures
                // return the partial result, marked incomplete but not stopped by the bound.
                if (gathered == 0) co_return std::unexpected(std::move(answer.error()));
                result.complete = false;
                result.stopped_at_page = page;
                result.last_error = answer.error().message();
                result.last_error_brief = answer.error().brief();
                co_return result;
            }
        }
        std::vector<Json> records = take_records(*answer, member);
        // Frees the parsed page before admit and the hand-over, so the page is not held twice.
        answer = Json();
        // admit runs before the records go anywhere, so a refused page's records are dropped.
        if (auto reason = bound.admit(page, records)) {
            stop(page, std::move(*reason));
            co_return result;
        }
        const std::size_t n = records.size();
        gathered += n;
        // With a taker, the records leave at once and result.records stays empty. gathered still
        // counts them, so a later failure returns a partial result instead of an error.
        if (take != nullptr) {
            (*take)(std::move(records));
        } else if (result.records.empty()) {
            // The first page is moved in whole, which avoids copying it.
            result.records = std::move(records);
        } else {
            result.records.insert(result.records.end(), std::make_move_iterator(records.begin()),
                                  std::make_move_iterator(records.end()));
        }
        if (n < threshold) break;
    }
    co_return result;
}

}  // namespace qel::protocol

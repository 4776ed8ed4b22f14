/*
 * Turns the columns of a Stock row into a StockMap keyed by code. The ten columns are fetched up
 * front, and the first missing or mistyped one fails the decode. The loop then builds one
 * StockInfo per code element, parsing the historical names and days from each row's text. Every
 * share count goes through shares_at, which turns the signed column values into unsigned counts.
 * The first failure returns its error, and no partial map is kept.
 */
#include "refdata/stock.hpp"

#include "refdata/json_text.hpp"

namespace qel::refdata {

namespace {

// A position past the column's end reads as 0 rather than failing. A negative value such as -1
// fails with CorruptInteger, while 5 becomes 5u.
UniverseResult<std::uint64_t> shares_at(const Int64List& column, std::size_t i) {
    std::int64_t v = i < column.size() ? column[i] : 0;
    if (v < 0) return std::unexpected(UniverseError::corrupt_integer());
    return static_cast<std::uint64_t>(v);
}

}  // namespace

UniverseResult<StockMap> decode_stocks(const protocol::StructValue& values, const ColumnIndex& index) {
    auto code = get_text_list(values, index, {"code"});
    if (!code) return std::unexpected(code.error());
    auto name = get_text_list(values, index, {"name"});
    if (!name) return std::unexpected(name.error());
    auto historical_names = get_text_list(values, index, {"historical_names"});
    if (!historical_names) return std::unexpected(historical_names.error());
    auto historical_name_days = get_text_list(values, index, {"historical_name_days"});
    if (!historical_name_days) return std::unexpected(historical_name_days.error());
    auto list_day = get_int_list(values, index, {"list_day"});
    if (!list_day) return std::unexpected(list_day.error());
    auto begin_shares = get_int64_list(values, index, {"begin_shares"});
    if (!begin_shares) return std::unexpected(begin_shares.error());
    auto list_shares = get_int64_list(values, index, {"list_shares"});
    if (!list_shares) return std::unexpected(list_shares.error());
    auto list_price = get_double_list(values, index, {"list_price"});
    if (!list_price) return std::unexpected(list_price.error());
    auto unlimit_shares = get_int64_list(values, index, {"unlimit_shares"});
    if (!unlimit_shares) return std::unexpected(unlimit_shares.error());
    // Either name is accepted for this column, so rows that spell it limit_sharess still decode.
    auto limit_shares = get_int64_list(values, index, {"limit_shares", "limit_sharess"});
    if (!limit_shares) return std::unexpected(limit_shares.error());

    StockMap out;
    for (std::size_t i = 0; i < code->size(); ++i) {
        StockInfo e;
        e.code = element_at(*code, i);
        e.name = element_at(*name, i);
        // The two historical columns are parsed separately, so their lengths are never checked
        // against each other.
        auto names = parse_string_array(text_view_at(*historical_names, i));
        if (!names) return std::unexpected(names.error());
        e.historical_names = std::move(*names);
        auto days = parse_int_array(text_view_at(*historical_name_days, i));
        if (!days) return std::unexpected(days.error());
        e.historical_name_days = std::move(*days);
        e.list_day = element_at(*list_day, i);
        auto begin = shares_at(*begin_shares, i);
        if (!begin) return std::unexpected(begin.error());
        e.begin_shares = *begin;
        auto listed = shares_at(*list_shares, i);
        if (!listed) return std::unexpected(listed.error());
        e.list_shares = *listed;
        e.list_price = element_at(*list_price, i);
        auto unlimited = shares_at(*unlimit_shares, i);
        if (!unlimited) return std::unexpected(unlimited.error());
        e.unlimit_shares = *unlimited;
        auto limited = shares_at(*limit_shares, i);
        if (!limited) return std::unexpected(limited.error());
        e.limit_shares = *limited;
        // The key is copied before e is moved out, and a later equal code overwrites the earlier
        // entry.
        std::string key = e.code;
        out.insert_or_assign(std::move(key), std::move(e));
    }
    return out;
}

}  // namespace qel::refdata

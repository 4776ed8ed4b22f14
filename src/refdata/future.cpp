/*
 * Decodes the futures columns of one row group into a map from contract code to FuturesInfo. Each
 * column is first fetched as a whole list, and a failed lookup returns at once. Rows are then
 * walked by index. Plain columns are copied, and the JSON-text columns (trade period, margin,
 * commission, extra) go through the json_text parsers. Any parse error aborts the whole decode.
 * Rows are inserted with insert_or_assign, so when two rows share a code the later row replaces
 * the earlier one.
 */
#include "refdata/future.hpp"

namespace qel::refdata {

UniverseResult<FuturesMap> decode_futures(const protocol::StructValue& values, const ColumnIndex& index) {
    auto code = get_text_list(values, index, {"code"});
    if (!code) return std::unexpected(code.error());
    auto name = get_text_list(values, index, {"name"});
    if (!name) return std::unexpected(name.error());
    auto commodity = get_text_list(values, index, {"commodity"});
    if (!commodity) return std::unexpected(commodity.error());
    // The lookup is given two candidate column names for the trade period, so either spelling in
    // the schema is handled by the same call.
    auto trade_period = get_text_list(values, index, {"trade_period", "trading_period"});
    if (!trade_period) return std::unexpected(trade_period.error());
    auto uom = get_text_list(values, index, {"uom"});
    if (!uom) return std::unexpected(uom.error());
    auto volume_multiplier = get_int_list(values, index, {"volume_multiplier"});
    if (!volume_multiplier) return std::unexpected(volume_multiplier.error());
    auto max_market_order_vol = get_int_list(values, index, {"max_market_order_vol"});
    if (!max_market_order_vol) return std::unexpected(max_market_order_vol.error());
    auto min_market_order_vol = get_int_list(values, index, {"min_market_order_vol"});
    if (!min_market_order_vol) return std::unexpected(min_market_order_vol.error());
    auto max_limit_order_vol = get_int_list(values, index, {"max_limit_order_vol"});
    if (!max_limit_order_vol) return std::unexpected(max_limit_order_vol.error());
    auto min_limit_order_vol = get_int_list(values, index, {"min_limit_order_vol"});
    if (!min_limit_order_vol) return std::unexpected(min_limit_order_vol.error());
    auto margin = get_text_list(values, index, {"margin"});
    if (!margin) return std::unexpected(margin.error());
    auto commission = get_text_list(values, index, {"commission"});
    if (!commission) return std::unexpected(commission.error());
    auto price_tick = get_double_list(values, index, {"price_tick"});
    if (!price_tick) return std::unexpected(price_tick.error());
    // As with trade_period, two candidate column names are passed for the expiry column.
    auto expires_at = get_int_list(values, index, {"expires_at", "expired_at"});
    if (!expires_at) return std::unexpected(expires_at.error());
    auto start_delivery_date = get_int_list(values, index, {"start_delivery_date"});
    if (!start_delivery_date) return std::unexpected(start_delivery_date.error());
    auto end_delivery_date = get_int_list(values, index, {"end_delivery_date"});
    if (!end_delivery_date) return std::unexpected(end_delivery_date.error());
    auto real_contract_code = get_text_list(values, index, {"real_contract_code"});
    if (!real_contract_code) return std::unexpected(real_contract_code.error());
    auto extra = get_text_list(values, index, {"extra"});
    if (!extra) return std::unexpected(extra.error());

    FuturesMap out;
    // The number of rows is taken from the code list; every other list is indexed with the same i.
    for (std::size_t i = 0; i < code->size(); ++i) {
        FuturesInfo e;
        e.code = element_at(*code, i);
        e.name = element_at(*name, i);
        e.commodity = element_at(*commodity, i);
        // The trade period text is parsed as JSON. An empty text gives an empty map; malformed
        // JSON or a bad session pair fails the decode with a "trade_period" error.
        auto periods = parse_trade_period(text_view_at(*trade_period, i));
        if (!periods) return std::unexpected(periods.error());
        e.trade_period = std::move(*periods);
        e.uom = element_at(*uom, i);
        e.volume_multiplier = element_at(*volume_multiplier, i);
        e.max_market_order_vol = element_at(*max_market_order_vol, i);
        e.min_market_order_vol = element_at(*min_market_order_vol, i);
        e.max_limit_order_vol = element_at(*max_limit_order_vol, i);
        e.min_limit_order_vol = element_at(*min_limit_order_vol, i);
        // Missing margin or commission members read as 0, but a margin algorithm or rate-type code
        // that the enum mapping rejects still fails the row.
        auto m = parse_margin(text_view_at(*margin, i));
        if (!m) return std::unexpected(m.error());
        e.margin = *m;
        auto c = parse_commission(text_view_at(*commission, i));
        if (!c) return std::unexpected(c.error());
        e.commission = *c;
        e.price_tick = element_at(*price_tick, i);
        e.expires_at = element_at(*expires_at, i);
        e.start_delivery_date = element_at(*start_delivery_date, i);
        e.end_delivery_date = element_at(*end_delivery_date, i);
        e.real_contract_code = element_at(*real_contract_code, i);
        // Extra attributes become a text map. Non-string JSON values are stored as their compact
        // JSON text, for example 2 becomes "2".
        auto x = parse_string_map(text_view_at(*extra, i));
        if (!x) return std::unexpected(x.error());
        e.extra = std::move(*x);
        // The key is copied out before e is handed over by move, so the map key never depends on
        // e's state after the move.
        std::string key = e.code;
        out.insert_or_assign(std::move(key), std::move(e));
    }
    return out;
}

}  // namespace qel::refdata

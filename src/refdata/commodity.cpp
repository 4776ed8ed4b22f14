/*
 * Turns one columnar universe row into a map of commodity records keyed by code. Every column is
 * fetched first, so a column of the wrong type fails the decode before any record is built, and an
 * absent column reads as an empty list. The code column sets the record count. A shorter column
 * gives its element type's default, or empty text to the parser for a JSON text column, and
 * elements past the code column's length are ignored. The JSON columns go through the parse_*
 * helpers per record, and the first parse error ends the decode with no partial map.
 */
#include "refdata/commodity.hpp"

namespace qel::refdata {

UniverseResult<CommodityMap> decode_commodities(const protocol::StructValue& values, const ColumnIndex& index) {
    auto code = get_text_list(values, index, {"code"});
    if (!code) return std::unexpected(code.error());
    auto name = get_text_list(values, index, {"name"});
    if (!name) return std::unexpected(name.error());
    auto historical_names = get_text_list(values, index, {"historical_names"});
    if (!historical_names) return std::unexpected(historical_names.error());
    auto historical_name_days = get_text_list(values, index, {"historical_name_days"});
    if (!historical_name_days) return std::unexpected(historical_name_days.error());
    // trade_period falls back to trading_period when the first is absent or Empty.
    auto trade_period = get_text_list(values, index, {"trade_period", "trading_period"});
    if (!trade_period) return std::unexpected(trade_period.error());
    auto uom = get_text_list(values, index, {"uom"});
    if (!uom) return std::unexpected(uom.error());
    auto volume_multiplier = get_int_list(values, index, {"volume_multiplier"});
    if (!volume_multiplier) return std::unexpected(volume_multiplier.error());
    auto surge_limit = get_double_list(values, index, {"surge_limit"});
    if (!surge_limit) return std::unexpected(surge_limit.error());
    auto plunge_limit = get_double_list(values, index, {"plunge_limit"});
    if (!plunge_limit) return std::unexpected(plunge_limit.error());
    auto margin = get_text_list(values, index, {"margin"});
    if (!margin) return std::unexpected(margin.error());
    auto commission = get_text_list(values, index, {"commission"});
    if (!commission) return std::unexpected(commission.error());
    auto settlement_day_ord = get_int_list(values, index, {"settlement_day_ord"});
    if (!settlement_day_ord) return std::unexpected(settlement_day_ord.error());
    auto last_trade_day_ord = get_int_list(values, index, {"last_trade_day_ord"});
    if (!last_trade_day_ord) return std::unexpected(last_trade_day_ord.error());
    auto min_variation_unit = get_double_list(values, index, {"min_variation_unit"});
    if (!min_variation_unit) return std::unexpected(min_variation_unit.error());
    auto delivery_month_ord = get_text_list(values, index, {"delivery_month_ord"});
    if (!delivery_month_ord) return std::unexpected(delivery_month_ord.error());
    auto extra = get_text_list(values, index, {"extra"});
    if (!extra) return std::unexpected(extra.error());

    CommodityMap out;
    // An empty or absent code column yields an empty map, whatever the other columns hold.
    for (std::size_t i = 0; i < code->size(); ++i) {
        CommodityInfo e;
        e.code = element_at(*code, i);
        e.name = element_at(*name, i);
        // Rows past the end of a shorter JSON column pass empty text, which per text_view_at
        // stands for that JSON field's empty value.
        auto names = parse_string_array(text_view_at(*historical_names, i));
        if (!names) return std::unexpected(names.error());
        e.historical_names = std::move(*names);
        auto days = parse_int_array(text_view_at(*historical_name_days, i));
        if (!days) return std::unexpected(days.error());
        e.historical_name_days = std::move(*days);
        auto periods = parse_trade_period(text_view_at(*trade_period, i));
        if (!periods) return std::unexpected(periods.error());
        e.trade_period = std::move(*periods);
        e.uom = element_at(*uom, i);
        e.volume_multiplier = element_at(*volume_multiplier, i);
        e.surge_limit = element_at(*surge_limit, i);
        e.plunge_limit = element_at(*plunge_limit, i);
        auto m = parse_margin(text_view_at(*margin, i));
        if (!m) return std::unexpected(m.error());
        e.margin = *m;
        auto c = parse_commission(text_view_at(*commission, i));
        if (!c) return std::unexpected(c.error());
        e.commission = *c;
        e.settlement_day_ord = element_at(*settlement_day_ord, i);
        e.last_trade_day_ord = element_at(*last_trade_day_ord, i);
        e.min_variation_unit = element_at(*min_variation_unit, i);
        e.delivery_month_ord = element_at(*delivery_month_ord, i);
        auto x = parse_string_map(text_view_at(*extra, i));
        if (!x) return std::unexpected(x.error());
        e.extra = std::move(*x);
        // The key is copied before e is moved, because the order in which the two arguments are
        // evaluated is unspecified and reading e.code inside the call could see a moved-from
        // value. A later row with the same code replaces the earlier one.
        std::string key = e.code;
        out.insert_or_assign(std::move(key), std::move(e));
    }
    return out;
}

}  // namespace qel::refdata

/*
 * Checks that universe_record_to_json writes each reference-data record kind as one compact JSON
 * object. Each object starts with a shared header of qualified_name, row_count, instrument_count,
 * market and trade_day, followed by either a fields object (Market, Holiday) or an instruments
 * array (all the other kinds). json_of wraps the renderer's out-parameter form so each expectation
 * compares a complete string. The cases also pin the number and key formatting. Non-finite doubles
 * become null, integral doubles keep a trailing .0, very small and very large values use exponent
 * form, and maps come out in key order.
 */
#include "cli/render/universe_json.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qel::refdata;
using qel::cli::universe_record_to_json;

namespace {

// Infinity and quiet NaN show that non-finite doubles render as JSON null, as last_close, interest
// and plunge_limit do below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each call starts from an empty string, so the result is exactly one record's rendering.
std::string json_of(const UniverseRecord& r) {
    std::string out;
    universe_record_to_json(out, r);
    return out;
}

// Expected renderings of a margin and commission left at their defaults, reused in the Futures
// case where f never sets them: enums ByCost and ByMoney, every rate 0.0.
const std::string kZeroMargin =
    R"({"algorithm":"ByCost","short_type":"ByMoney","short_rate":0.0,"long_type":"ByMoney","long_rate":0.0})";
// The eight commission rates keep a fixed order: open, close, today_close, then order, each by
// volume before by money.
const std::string kZeroCommission =
    R"({"open_rate_by_volume":0.0,"open_rate_by_money":0.0,"close_rate_by_volume":0.0,"close_rate_by_money":0.0,)"
    R"("today_close_rate_by_volume":0.0,"today_close_rate_by_money":0.0,"order_rate_by_volume":0.0,"order_rate_by_money":0.0})";

}  // namespace

TEST(UniverseJsonTest, MarketAndHoliday) {
    // The header holds market, trade day and a third value that does not appear in the output. It
    // is followed by name, time zone, currency, periods, start and begin days, revs and an empty
    // extra.
    MarketRecord m{{"SSE", 20240301, 9},
                   "Shanghai \"SSE\"",
                   -5,
                   "CNY",
                   {{"trading_period", {{930, 1130}, {1300, 1500}}}, {"after", {}}},
                   19901219,
                   0,
                   {{"b", -1}, {"a", 3}},
                   {}};
    // The embedded quotes are escaped and the negative time zone keeps its sign. The empty period
    // list prints as []. Both trading_period and revs are emitted in key order (after before
    // trading_period, a before b), not in the order they were written.
    EXPECT_EQ(json_of(m),
              R"({"qualified_name":"global::Market","row_count":1,"instrument_count":1,"market":"SSE","trade_day":20240301,)"
              R"("fields":{"name":"Shanghai \"SSE\"","time_zone":-5,"currency":"CNY","start_day":19901219,"begin_day":0,)"
              R"("trading_period":{"after":[],"trading_period":[[930,1130],[1300,1500]]},"revs":{"a":3,"b":-1},"extra":{}}})");

    // Whatever namespace the row's schema had, the name is global::.
    EXPECT_EQ(json_of(HolidayRecord{{"X", 1, -1}, {20240101, 20240209}}),
              R"({"qualified_name":"global::Holiday","row_count":1,"instrument_count":1,"market":"X","trade_day":1,)"
              R"("fields":{"days":[20240101,20240209]}})");
}

TEST(UniverseJsonTest, SecurityAndDividend) {
    // The kNaN last_close must come out as null, while the enums print by their names.
    SecurityInfo s{"600000", "Pudong", "PF", SecurityCategory::StrategyUuid, SecurityState::Delivery, kNaN, 0.25,
                   19991110, {20240305}};
    // Instruments are held keyed by code but render as an array of objects, each repeating its
    // code.
    EXPECT_EQ(json_of(SecurityRecord{{"SSE", 20240301, 1}, {{"600000", s}}}),
              R"({"qualified_name":"global::Security","row_count":1,"instrument_count":1,"market":"SSE","trade_day":20240301,)"
              R"("instruments":[{"code":"600000","name":"Pudong","abbreviation":"PF","category":"StrategyUuid",)"
              R"("state":"Delivery","last_close":null,"dividend_ratio":0.25,"lists_at":19991110,"suspend_days":[20240305]}]})");
    // An empty instrument map gives instrument_count 0 and an empty array, while row_count stays
    // 1.
    EXPECT_EQ(json_of(SecurityRecord{{"SSE", 20240301, 1}, {}}),
              R"({"qualified_name":"global::Security","row_count":1,"instrument_count":0,"market":"SSE","trade_day":20240301,"instruments":[]})");

    // These values cover the number-formatting edges: 2.0 keeps its .0, -infinity becomes null,
    // and 1e-7 and 1e21 print in exponent form with a signed two-digit exponent. In b, negative
    // zero keeps its sign.
    DividendInfo a{"600000", DividendOperation::BonusShares, 2.0, -kInf, 0.1, 1e-7, 1e21};
    DividendInfo b{"600000", DividendOperation::DebtToEquity, 0, 0, 0, 0, -0.0};
    // Dividend events are a list rather than a map, so two events with the same code both appear,
    // in list order, and instrument_count is 2.
    EXPECT_EQ(json_of(DividendRecord{{"SSE", 20240301, 1}, {a, b}}),
              R"({"qualified_name":"global::Dividend","row_count":1,"instrument_count":2,"market":"SSE","trade_day":20240301,"instruments":[)"
              R"({"code":"600000","operation":"BonusShares","bonus":2.0,"interest":null,"allotment":0.1,"allotment_price":1e-07,"bonus_share":1e+21},)"
              R"({"code":"600000","operation":"DebtToEquity","bonus":0.0,"interest":0.0,"allotment":0.0,"allotment_price":0.0,"bonus_share":-0.0}]})");
}

TEST(UniverseJsonTest, Stock) {
    // begin_shares is 2^64-1, the largest unsigned 64-bit value, to show it prints exactly.
    // historical_name_days may be shorter than historical_names; both print as given.
    StockInfo s{"600000", "Pudong", {"old", "older"}, {20000101}, 19991110, 18446744073709551615u, 5, 7.5, 0, 1};
    EXPECT_EQ(json_of(StockRecord{{"SSE", 20240301, 1}, {{"600000", s}}}),
              R"({"qualified_name":"global::Stock","row_count":1,"instrument_count":1,"market":"SSE","trade_day":20240301,"instruments":[)"
              R"({"code":"600000","name":"Pudong","historical_names":["old","older"],"historical_name_days":[20000101],)"
              R"("list_day":19991110,"begin_shares":18446744073709551615,"list_shares":5,"list_price":7.5,"unlimit_shares":0,"limit_shares":1}]})");
}

TEST(UniverseJsonTest, CommodityAndFutures) {
    // Set field by field so only the fields under test differ from their defaults.
    CommodityInfo c;
    c.code = "i";
    c.name = "Iron Ore";
    // Set only to show the commodity rendering leaves historical_names out.
    c.historical_names = {"not rendered"};
    // Negative period bounds are printed unchanged.
    c.trade_period = {{"night", {{-300, -100}}}};
    c.uom = "ton";
    c.volume_multiplier = 100;
    c.surge_limit = 0.11;
    c.plunge_limit = kInf;
    // long_rate is given as the integer 5 and renders as the double 5.0.
    c.margin = {MarginAlgorithm::ByPreSettlement, RateType::ByVolume, 0.1, RateType::ByFixed, 5};
    c.commission.order_rate_by_money = 0.5;
    c.settlement_day_ord = 3;
    c.last_trade_day_ord = -10;
    c.min_variation_unit = 0.5;
    // delivery_month_ord holds text that looks like a JSON array, but it is emitted as a quoted
    // string.
    c.delivery_month_ord = R"([1,5,9])";
    // The newline in the value must be escaped as \n in the output.
    c.extra = {{"k", "v\n"}};
    // The commodity rendering uses its own fixed key order, not assignment order: uom and limits
    // first, then the ordinals, delivery months, periods, margin, commission and extra.
    EXPECT_EQ(json_of(CommodityRecord{{"DCE", 20240301, 1}, {{"i", c}}}),
              R"({"qualified_name":"global::Commodity","row_count":1,"instrument_count":1,"market":"DCE","trade_day":20240301,"instruments":[)"
              R"({"code":"i","name":"Iron Ore","uom":"ton","volume_multiplier":100,"surge_limit":0.11,"plunge_limit":null,)"
              R"("min_variation_unit":0.5,"settlement_day_ord":3,"last_trade_day_ord":-10,"delivery_month_ord":"[1,5,9]",)"
              R"("trading_period":{"night":[[-300,-100]]},)"
              R"("margin":{"algorithm":"ByPreSettlement","short_type":"ByVolume","short_rate":0.1,"long_type":"ByFixed","long_rate":5.0},)"
              R"("commission":{"open_rate_by_volume":0.0,"open_rate_by_money":0.0,"close_rate_by_volume":0.0,"close_rate_by_money":0.0,)"
              R"("today_close_rate_by_volume":0.0,"today_close_rate_by_money":0.0,"order_rate_by_volume":0.0,"order_rate_by_money":0.5},)"
              R"("extra":{"k":"v\n"}}]})");

    // Only code, expires_at and price_tick are set. Every other field renders its default: empty
    // strings, zero volumes and dates, an empty period map, and the zeroed margin and commission
    // strings.
    FuturesInfo f;
    f.code = "i2505";
    // The member expires_at is rendered under the key expired_at.
    f.expires_at = 20250515;
    f.price_tick = kNaN;
    EXPECT_EQ(json_of(FuturesRecord{{"DCE", 20240301, 1}, {{"i2505", f}}}),
              R"({"qualified_name":"global::Futures","row_count":1,"instrument_count":1,"market":"DCE","trade_day":20240301,"instruments":[)"
              R"({"code":"i2505","name":"","commodity":"","uom":"","volume_multiplier":0,"max_market_order_vol":0,"min_market_order_vol":0,)"
              R"("max_limit_order_vol":0,"min_limit_order_vol":0,"price_tick":null,"expired_at":20250515,"start_delivery_date":0,)"
              R"("end_delivery_date":0,"real_contract_code":"","trading_period":{},"margin":)" +
                  kZeroMargin + R"(,"commission":)" + kZeroCommission + R"(,"extra":{}}]})");
}


/*
 * Builds the demo platform's reference data with the test-side encoder: one schema per Kind, and
 * seed payloads of per-market rows. A Kind's index names it in kKindNames and, added to
 * kFirstMeta, gives its meta id. universe_schemas and universe_seed_payload both compute ids that
 * way, so they agree. fields_of gives each kind's field list, cells_of gives the matching cells
 * for a market, and market_has decides which market holds which kind. universe_seed_payload picks
 * markets and kinds from its arguments, builds one batch per kind and serialises them with
 * index_payload.
 */
#include "fakes/universe_seeds.hpp"

#include <array>
#include <string>

namespace qel::fakes {

namespace {

constexpr std::uint64_t kSeedTimeMs = 1'709'251'200'000;  // 2024-03-01 00:00 UTC

// Values run 0 to 6 in the order of kKindNames, with kSeedKinds (7) kept last as the count. This
// order fixes the meta ids: Market gets 301 and Futures 307.
enum Kind : std::size_t { Market, Holiday, Security, Dividend, Stock, Commodity, Futures, kSeedKinds };
constexpr std::array<const char*, kSeedKinds> kKindNames = {"Market", "Holiday", "Security", "Dividend",
                                                        "Stock",  "Commodity", "Futures"};
constexpr std::uint32_t kFirstMeta = 301;  // clear of the demo platform's order and transaction metas

// The second argument is a DataType code and the third a precision. Cells are positional, so this
// list's order and length must match cells_of. The batch's field_count is also taken from its
// size. The default branch serves Futures.
std::vector<FieldSpec> fields_of(Kind kind) {
    switch (kind) {
    case Market:
        return {field("trade_day", 1), field("rev", 1), field("name", 3), field("time_zone", 1), field("currency", 3),
                field("trade_period", 3), field("start_day", 1), field("begin_day", 1), field("revs", 3),
                field("extra", 3)};
    case Holiday:
        return {field("trade_day", 1), field("days", 4)};
    case Security:
        return {field("code", 6), field("name", 6), field("abbreviation", 6), field("category", 4), field("state", 4),
                field("last_close", 5, 2), field("dividend_ratio", 5, 4), field("lists_at", 4), field("suspend", 6)};
    case Dividend:
        return {field("code", 6), field("operation", 4), field("bonus", 5, 2), field("interest", 5, 2),
                field("allotment", 5, 1), field("allotment_price", 5, 2), field("bonus_share", 5, 1)};
    case Stock:
        return {field("code", 6), field("name", 6), field("historical_names", 6), field("historical_name_days", 6),
                field("list_day", 4), field("begin_shares", 8), field("list_shares", 8), field("list_price", 5, 2),
                field("unlimit_shares", 8), field("limit_shares", 8)};
    case Commodity:
        return {field("code", 6), field("name", 6), field("trading_period", 6), field("uom", 6),
                field("volume_multiplier", 4), field("surge_limit", 5, 2), field("plunge_limit", 5, 2),
                field("margin", 6), field("commission", 6), field("settlement_day_ord", 4),
                field("last_trade_day_ord", 4), field("min_variation_unit", 5, 1), field("delivery_month_ord", 6),
                field("extra", 6)};
    default:
        return {field("code", 6), field("name", 6), field("commodity", 6), field("trading_period", 6), field("uom", 6),
                field("volume_multiplier", 4), field("max_market_order_vol", 4), field("min_market_order_vol", 4),
                field("max_limit_order_vol", 4), field("min_limit_order_vol", 4), field("margin", 6),
                field("commission", 6), field("price_tick", 5, 1), field("expires_at", 4),
                field("start_delivery_date", 4), field("end_delivery_date", 4), field("real_contract_code", 6),
                field("extra", 6)};
    }
}

// Shared JSON texts, stored as String or VString cells, so the Commodity and Futures rows carry
// identical margin, commission and period text.
const char* kIronMargin = R"({"algorithm":0,"short_type":0,"short_rate":0.13,"long_type":0,"long_rate":0.13})";
const char* kMealMargin = R"({"algorithm":1,"short_type":0,"short_rate":0.08,"long_type":0,"long_rate":0.08})";
const char* kCommission =
    R"({"open_rate_by_volume":0,"open_rate_by_money":0.0001,"close_rate_by_volume":0,"close_rate_by_money":0.0001,)"
    R"("today_close_rate_by_volume":0,"today_close_rate_by_money":0.0001,"order_rate_by_volume":0,"order_rate_by_money":0})";
const char* kDcePeriods = R"({"trading_period":[[900,1015],[1030,1130],[1330,1500]],"night":[[-300,-100]]})";

// Returns one cell per field of fields_of, in the same order. From Security on, each cell is a
// vector with one element per instrument, so all vectors of a kind must be the same length: 3
// securities, 3 dividends, 2 stocks, 2 commodities and 3 futures. Double cells hold raw wire
// integers, which are scaled by the field's precision on reading. Any market but "SSE" gets the
// DCE Market and Holiday values. The other kinds ignore the market, and callers filter them with
// market_has.
std::vector<Cell> cells_of(Kind kind, std::string_view market) {
    using namespace cell;
    const bool sse = market == "SSE";
    switch (kind) {
    case Market:
        if (sse) {
            return {Int{20240301}, Int{7}, String{"Shanghai Stock Exchange"}, Int{8}, String{"CNY"},
                    String{R"({"trading_period":[[930,1130],[1300,1500]]})"}, Int{19901219}, Int{20000104},
                    String{R"({"security":3,"holiday":2})"}, String{R"({"mic":"XSHG","lot":100})"}};
        }
        return {Int{20240301}, Int{4}, String{"Dalian Commodity Exchange"}, Int{8}, String{"CNY"}, String{kDcePeriods},
                Int{19930228}, Int{20000104}, String{R"({"commodity":5})"}, String{R"({"mic":"XDCE"})"}};
    case Holiday:
        if (sse) return {Int{20240301}, VInt{{20240101, 20240209, 20240212, 20240404}}};
        return {Int{20240301}, VInt{{20240101, 20240209, 20240212}}};
    case Security:
        return {VString{{"600000", "600036", "510300"}},
                VString{{"Pudong Development Bank", "China Merchants Bank", "CSI 300 ETF"}},
                VString{{"PFYH", "ZSYH", "HS300ETF"}},
                VInt{{0, 0, 5}},
                VInt{{0, 1, 0}},
                VDouble{{712, 3285, 352}},
                VDouble{{412, 520, 0}},
                VInt{{19991110, 20020409, 20120528}},
                VString{{"", R"({"days":[20240305,20240306]})", ""}}};
    case Dividend:
        return {VString{{"600000", "600036", "600000"}}, VInt{{0, 0, 2}}, VDouble{{50, 197, 0}},
                VDouble{{0, 0, 0}}, VDouble{{0, 0, 0}}, VDouble{{0, 0, 0}}, VDouble{{0, 0, 3}}};
    case Stock:
        return {VString{{"600000", "600036"}},
                VString{{"Pudong Development Bank", "China Merchants Bank"}},
                VString{{R"(["Pudong Bank"])", ""}},
                VString{{"[19991110]", ""}},
                VInt{{19991110, 20020409}},
                VInt64{{400'000'000, 1'500'000'000}},
                VInt64{{29'352'000'000, 20'628'944'429}},
                VDouble{{1000, 730}},
                VInt64{{29'352'000'000, 20'628'944'429}},
                VInt64{{0, 0}}};
    case Commodity:
        return {VString{{"i", "m"}},
                VString{{"Iron Ore", "Soybean Meal"}},
                VString{{kDcePeriods, kDcePeriods}},
                VString{{"ton", "ton"}},
                VInt{{100, 10}},
                VDouble{{11, 7}},
                VDouble{{11, 7}},
                VString{{kIronMargin, kMealMargin}},
                VString{{kCommission, kCommission}},
                VInt{{3, 3}},
                VInt{{-10, -10}},
                VDouble{{5, 10}},
                VString{{"[1,5,9]", "[1,3,5,7,8,9,11,12]"}},
                VString{{R"({"exchange":"DCE","grade":"62% Fe"})", R"({"exchange":"DCE"})"}}};
    default:
        return {VString{{"i2505", "i2509", "m2505"}},
                VString{{"Iron Ore 2505", "Iron Ore 2509", "Soybean Meal 2505"}},
                VString{{"i", "i", "m"}},
                VString{{kDcePeriods, kDcePeriods, kDcePeriods}},
                VString{{"ton", "ton", "ton"}},
                VInt{{100, 100, 10}},
                VInt{{1000, 1000, 1000}},
                VInt{{1, 1, 1}},
                VInt{{1000, 1000, 1000}},
                VInt{{1, 1, 1}},
                VString{{kIronMargin, kIronMargin, kMealMargin}},
                VString{{kCommission, kCommission, kCommission}},
                VDouble{{5, 5, 10}},
                VInt{{20250515, 20250915, 20250515}},
                VInt{{20250516, 20250916, 20250516}},
                VInt{{20250522, 20250922, 20250522}},
                VString{{"i2505", "i2509", "m2505"}},
                VString{{"", R"({"main":"true"})", ""}}};
    }
}

// SSE holds Market, Holiday, Security, Dividend and Stock. DCE holds Market, Holiday, Commodity
// and Futures. Any other market holds nothing.
bool market_has(std::string_view market, Kind kind) {
    if (kind == Market || kind == Holiday) return market == "SSE" || market == "DCE";
    if (market == "SSE") return kind == Security || kind == Dividend || kind == Stock;
    if (market == "DCE") return kind == Commodity || kind == Futures;
    return false;
}

}  // namespace

// One schema per kind, in Kind order, named "global::" plus the kind's name. For example, k = 2
// gives global::Security with meta id 303. Each schema gets revision 7 in place of the default 1.
std::vector<SchemaSpec> universe_schemas() {
    std::vector<SchemaSpec> out;
    for (std::size_t k = 0; k < kSeedKinds; ++k) {
        auto kind = static_cast<Kind>(k);
        SchemaSpec s = schema(kUniverseNamespace, kFirstMeta + static_cast<std::uint32_t>(k),
                              std::string("global::") + kKindNames[k], fields_of(kind));
        s.revision = 7;
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<Bytes> universe_seed_payload(std::string_view qualified_name, std::string_view market) {
    std::vector<std::string_view> markets;
    // An empty market means both markets. An unknown market returns nullopt before anything is
    // built.
    if (market.empty()) {
        markets = {"SSE", "DCE"};
    } else if (market == "SSE" || market == "DCE") {
        markets = {market};
    } else {
        return std::nullopt;
    }
    std::vector<Kind> kinds;
    if (qualified_name == "Trade") {
        // The stock markets' whole collection; futures markets have none under this name.
        if (!market.empty() && market != "SSE") return std::nullopt;
        // market_has filters these below. With both markets the result has seven batches, where
        // Market and Holiday have two rows each and the other kinds one. With "SSE" alone it has
        // five batches.
        kinds = {Market, Holiday, Security, Dividend, Stock, Commodity, Futures};
    } else {
        std::size_t k = 0;
        while (k < kSeedKinds && qualified_name != kKindNames[k]) ++k;
        if (k == kSeedKinds) return std::nullopt;
        kinds = {static_cast<Kind>(k)};
    }
    std::vector<BatchSpec> batches;
    for (Kind kind : kinds) {
        std::vector<RowSpec> rows;
        for (auto m : markets) {
            // Each market holding the kind adds one row, stamped with kSeedTimeMs, with the market
            // as its market text and an empty code.
            if (market_has(m, kind)) rows.push_back(row(kSeedTimeMs, std::string(m), "", cells_of(kind, m)));
        }
        // A kind that no chosen market holds gets no batch, rather than an empty one; "Commodity"
        // for "SSE" is an example.
        if (rows.empty()) continue;
        // field_count comes from fields_of, so the presence bitmap covers every field of the
        // schema.
        batches.push_back(batch(kUniverseNamespace, kFirstMeta + static_cast<std::uint32_t>(kind),
                                fields_of(kind).size(), std::move(rows)));
    }
    // Reached for example by "Stock" with "DCE".
    if (batches.empty()) return std::nullopt;
    // The payload is left uncompressed; callers wrap it with snappy_block where the wire needs it.
    return index_payload(batches);
}

}  // namespace qel::fakes

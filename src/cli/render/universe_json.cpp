/*
 * Renders a universe record as one compact JSON object appended to a string, without building a
 * tree of JSON values. ObjectOut writes the braces, the commas and the quoted keys, and each typed
 * renderer adds its members through it in a fixed order. universe_record_to_json writes the
 * summary members first, then visits the record's alternative to add either a "fields" object or
 * an "instruments" array. A nested value is written into the buffer that key() returns, so it must
 * be complete before the next key is asked for.
 */
#include "cli/render/universe_json.hpp"

#include "text/json_string.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace qel::cli {

namespace {

using namespace refdata;

// Members in the order they are written; keys are the fixed names of this file.
class ObjectOut {
public:
    // The brace opens at once and closes in the destructor. A nested ObjectOut must therefore end
    // before its parent does, or the braces interleave.
    explicit ObjectOut(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectOut() { out_ += '}'; }
    // Copying is deleted because each copy's destructor would append another '}'.
    ObjectOut(const ObjectOut&) = delete;
    ObjectOut& operator=(const ObjectOut&) = delete;

    // Writes the separating comma (none before the first member) and the quoted name, then returns
    // the buffer so that the caller appends the value itself. Nothing in `name` is escaped. For
    // example, key("a") then key("b") on a fresh object leaves {"a":,"b": until the values follow.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void text(std::string_view name, std::string_view v) { text::append_json_string_lossy(key(name), v); }
    void number(std::string_view name, std::int64_t v) { key(name) += fmt::format_int(v).c_str(); }
    void unsigned_number(std::string_view name, std::uint64_t v) { key(name) += fmt::format_int(v).c_str(); }
    // Goes through append_json_double, so NaN and the infinities are written as null.
    void real(std::string_view name, double v) { append_json_double(key(name), v); }

private:
    std::string& out_;
    bool first_ = true;
};

// An empty vector gives []; {3,-1} gives [3,-1].
void int_array(std::string& out, const std::vector<std::int32_t>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format_int(items[i]).c_str();
    }
    out += ']';
}

void text_array(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        text::append_json_string_lossy(out, items[i]);
    }
    out += ']';
}

// Keys are written as escaped JSON strings in the map's own iteration order, and `value` appends
// each mapped value after its colon. An empty map gives {}.
template <class Map, class Value>
void map_object(std::string& out, const Map& map, Value&& value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ',';
        first = false;
        text::append_json_string_lossy(out, k);
        out += ':';
        value(out, v);
    }
    out += '}';
}

void text_map(std::string& out, const TextMap& map) {
    map_object(out, map, [](std::string& o, const std::string& v) { text::append_json_string_lossy(o, v); });
}

// Enumerations are written as name_of's text rather than as numbers.
void security_json(std::string& out, const SecurityInfo& s) {
    ObjectOut o(out);
    o.text("code", s.code);
    o.text("name", s.name);
    o.text("abbreviation", s.abbreviation);
    o.text("category", name_of(s.category));
    o.text("state", name_of(s.state));
    o.real("last_close", s.last_close);
    o.real("dividend_ratio", s.dividend_ratio);
    o.number("lists_at", s.lists_at);
    int_array(o.key("suspend_days"), s.suspend_days);
}

void dividend_json(std::string& out, const DividendInfo& d) {
    ObjectOut o(out);
    o.text("code", d.code);
    o.text("operation", name_of(d.operation));
    o.real("bonus", d.bonus);
    o.real("interest", d.interest);
    o.real("allotment", d.allotment);
    o.real("allotment_price", d.allotment_price);
    o.real("bonus_share", d.bonus_share);
}

// Share counts go through unsigned_number, so they keep their full 64-bit unsigned range.
void stock_json(std::string& out, const StockInfo& s) {
    ObjectOut o(out);
    o.text("code", s.code);
    o.text("name", s.name);
    text_array(o.key("historical_names"), s.historical_names);
    int_array(o.key("historical_name_days"), s.historical_name_days);
    o.number("list_day", s.list_day);
    o.unsigned_number("begin_shares", s.begin_shares);
    o.unsigned_number("list_shares", s.list_shares);
    o.real("list_price", s.list_price);
    o.unsigned_number("unlimit_shares", s.unlimit_shares);
    o.unsigned_number("limit_shares", s.limit_shares);
}

// The members a commodity and its futures contracts both end with.
template <class Info>
void trading_terms(ObjectOut& o, const Info& info) {
    // Each caller invokes this after its own members, so these four keys come last in both
    // commodity and futures objects.
    policies_to_json(o.key("trading_period"), info.trade_period);
    margin_to_json(o.key("margin"), info.margin);
    commission_to_json(o.key("commission"), info.commission);
    text_map(o.key("extra"), info.extra);
}

void commodity_json(std::string& out, const CommodityInfo& c) {
    ObjectOut o(out);
    o.text("code", c.code);
    o.text("name", c.name);
    o.text("uom", c.uom);
    o.number("volume_multiplier", c.volume_multiplier);
    o.real("surge_limit", c.surge_limit);
    o.real("plunge_limit", c.plunge_limit);
    o.real("min_variation_unit", c.min_variation_unit);
    o.number("settlement_day_ord", c.settlement_day_ord);
    o.number("last_trade_day_ord", c.last_trade_day_ord);
    o.text("delivery_month_ord", c.delivery_month_ord);
    trading_terms(o, c);
}

void futures_json(std::string& out, const FuturesInfo& f) {
    ObjectOut o(out);
    o.text("code", f.code);
    o.text("name", f.name);
    o.text("commodity", f.commodity);
    o.text("uom", f.uom);
    o.number("volume_multiplier", f.volume_multiplier);
    o.number("max_market_order_vol", f.max_market_order_vol);
    o.number("min_market_order_vol", f.min_market_order_vol);
    o.number("max_limit_order_vol", f.max_limit_order_vol);
    o.number("min_limit_order_vol", f.min_limit_order_vol);
    o.real("price_tick", f.price_tick);
    o.number("expired_at", f.expires_at);
    o.number("start_delivery_date", f.start_delivery_date);
    o.number("end_delivery_date", f.end_delivery_date);
    o.text("real_contract_code", f.real_contract_code);
    trading_terms(o, f);
}

// Adds the "instruments" key to the record's object, followed by a JSON array with one entry per
// item. When an element has a `second`, only that member is rendered, so a map-like collection
// contributes its values and not its keys. An empty collection gives [].
template <class Collection, class Entry>
void instruments(ObjectOut& o, const Collection& items, Entry&& entry) {
    std::string& out = o.key("instruments");
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        if constexpr (requires { item.second; }) {
            entry(out, item.second);
        } else {
            entry(out, item);
        }
    }
    out += ']';
}

}  // namespace

// NaN and the infinities have no JSON number form, so they become null. Otherwise to_chars writes
// into the stack buffer, and exactly the bytes up to `end` are appended.
void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// The short side comes before the long side, each as its type's name followed by its rate.
void margin_to_json(std::string& out, const MarginRate& margin) {
    ObjectOut o(out);
    o.text("algorithm", name_of(margin.algorithm));
    o.text("short_type", name_of(margin.short_type));
    o.real("short_rate", margin.short_rate);
    o.text("long_type", name_of(margin.long_type));
    o.real("long_rate", margin.long_rate);
}

void commission_to_json(std::string& out, const CommissionRate& c) {
    ObjectOut o(out);
    o.real("open_rate_by_volume", c.open_rate_by_volume);
    o.real("open_rate_by_money", c.open_rate_by_money);
    o.real("close_rate_by_volume", c.close_rate_by_volume);
    o.real("close_rate_by_money", c.close_rate_by_money);
    o.real("today_close_rate_by_volume", c.today_close_rate_by_volume);
    o.real("today_close_rate_by_money", c.today_close_rate_by_money);
    o.real("order_rate_by_volume", c.order_rate_by_volume);
    o.real("order_rate_by_money", c.order_rate_by_money);
}

// Each period becomes an array of [start,end] pairs of HHMM integers. For example, sessions
// 09:30–11:30 and 13:00–15:00 give [[930,1130],[1300,1500]], because integers lose the leading
// zero.
void policies_to_json(std::string& out, const TradePeriodMap& policies) {
    map_object(out, policies, [](std::string& o, const std::vector<tradetime::TradingSession>& sessions) {
        o += '[';
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (i > 0) o += ',';
            o += '[';
            o += fmt::format_int(sessions[i].start_hhmm).c_str();
            o += ',';
            o += fmt::format_int(sessions[i].end_hhmm).c_str();
            o += ']';
        }
        o += ']';
    });
}

// The header members come first for every kind of record. The visit then adds exactly one more
// member: "fields" for market and holiday records, "instruments" for the others.
void universe_record_to_json(std::string& out, const UniverseRecord& record) {
    const RecordHeader& header = header_of(record);
    ObjectOut o(out);
    // kind_name's text goes between the quotes unescaped; a kind named X gives "global::X".
    o.key("qualified_name") += fmt::format("\"global::{}\"", kind_name(record));
    o.number("row_count", 1);
    o.unsigned_number("instrument_count", instrument_count(record));
    o.text("market", header.key);
    o.number("trade_day", header.trade_day);
    // Holds a reference to the outer writer, so each overload adds its member to the same object.
    // The inner ObjectOut f is destroyed at the end of its overload, closing "fields" before the
    // outer brace.
    struct Body {
        ObjectOut& o;
        void operator()(const MarketRecord& m) const {
            ObjectOut f(o.key("fields"));
            f.text("name", m.name);
            f.number("time_zone", m.time_zone);
            f.text("currency", m.currency);
            f.number("start_day", m.start_day);
            f.number("begin_day", m.begin_day);
            policies_to_json(f.key("trading_period"), m.trade_period);
            // The revision values are written as plain integers under their escaped keys.
            map_object(f.key("revs"), m.revs,
                       [](std::string& out, std::int32_t v) { out += fmt::format_int(v).c_str(); });
            text_map(f.key("extra"), m.extra);
        }
        void operator()(const HolidayRecord& h) const {
            ObjectOut f(o.key("fields"));
            int_array(f.key("days"), h.days);
        }
        void operator()(const SecurityRecord& r) const { instruments(o, r.securities, security_json); }
        void operator()(const DividendRecord& r) const { instruments(o, r.dividends, dividend_json); }
        void operator()(const StockRecord& r) const { instruments(o, r.stocks, stock_json); }
        void operator()(const CommodityRecord& r) const { instruments(o, r.commodities, commodity_json); }
        void operator()(const FuturesRecord& r) const { instruments(o, r.futures, futures_json); }
    };
    // Picks the overload for the record's alternative. The outer closing brace is written only
    // when `o` is destroyed at the end of this function.
    std::visit(Body{o}, record);
}

}  // namespace qel::cli

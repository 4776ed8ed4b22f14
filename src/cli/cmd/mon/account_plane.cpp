/*
 * Reads one strategy's account plane over a fleet WS connection and shapes it into per-account
 * views. fetch_account_plane makes two order-store reads (orders, then transactions) and five
 * private time-range reads, one after another. Each reply is decoded by BatchColumns, which finds
 * columns by alias and expands one reply row into several when its columns hold lists. A failed
 * read leaves its part empty and adds words to the plane's note, so a plane is returned even when
 * every read fails. build_accounts and intent_check then compare the latest StrategyStatus
 * direction with the net held position, and signal_rows joins signals to their order and
 * transaction for a timeline.
 */
#include "cli/cmd/mon/account_plane.hpp"

#include "cli/cmd/mon/enrich.hpp"
#include "cli/cmd/mon/fleet_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>

namespace qel::cli {

namespace asio = boost::asio;
using protocol::IndexBatch;
using protocol::IndexValue;

namespace {

// NaN becomes 0 and other values are truncated toward zero, for example 3.9 → 3 and -2.5 → -2. The
// upper literal is 2^63 as a double, so 1e20 clamps to the int64 maximum and anything below 2^63
// converts exactly.
std::int64_t saturating_i64(double d) {
    if (std::isnan(d)) return 0;
    const double t = std::trunc(d);
    if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

// The number of values a column holds at one row: a list's length, 1 for a scalar, 0 when absent.
std::size_t value_count(const IndexValue& v) {
    // Any alternative not named in the scalar branch is treated as a sized list, so a new scalar
    // alternative must be added to that branch.
    return v.visit([](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return 0;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string_view> || std::is_same_v<T, std::int64_t>) {
            return 1;
        } else {
            return x.size();
        }
    });
}

// The columns of one batch, looked up once by alias.
class BatchColumns {
public:
    explicit BatchColumns(const IndexBatch& batch) : batch_(batch) {}

    using Col = std::optional<std::size_t>;
    // Aliases are tried in order and the first alias that matches any field wins, whatever the
    // field positions. With {"market_code", "market"} and both fields present, market_code is
    // chosen even if market comes first.
    Col col(std::initializer_list<std::string_view> aliases) const {
        const auto& fields = batch_.fields();
        for (auto alias : aliases) {
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (fields[k].name == alias) return k;
            }
        }
        return std::nullopt;
    }
    // An absent column or an out-of-range element gives an empty string, so empty text cannot be
    // told apart from a missing value; integer and number give nullopt instead.
    std::string text(Col c, std::size_t row, std::size_t i) const {
        if (!c) return {};
        return value_text(batch_.value(*c, row), i).value_or(std::string());
    }
    std::optional<std::int64_t> integer(Col c, std::size_t row, std::size_t i) const {
        if (!c) return std::nullopt;
        return value_integer(batch_.value(*c, row), i);
    }
    std::optional<double> number(Col c, std::size_t row, std::size_t i) const {
        if (!c) return std::nullopt;
        return value_number(batch_.value(*c, row), i);
    }
    // How many rows one reply row yields: the longest of these columns, at least 1.
    std::size_t expansion(std::initializer_list<Col> cols, std::size_t row) const {
        std::size_t n = 1;
        for (const Col& c : cols) {
            if (c) n = std::max(n, value_count(batch_.value(*c, row)));
        }
        return n;
    }
    // row must be below size(); every expanded row shares the time of its reply row.
    std::uint64_t time(std::size_t row) const { return batch_.times()[row]; }
    std::size_t size() const { return batch_.size(); }

private:
    // Only a reference is held, so a BatchColumns must not outlive the batch it reads.
    const IndexBatch& batch_;
};

// Calls decode once for each batch, in reply order, and every batch appends to the same vector.
template <class Row, class Decode>
std::vector<Row> decode_rows(const protocol::IndexRows& rows, Decode&& decode) {
    std::vector<Row> out;
    for (const IndexBatch& batch : rows.batches()) {
        BatchColumns cols(batch);
        decode(cols, out);
    }
    return out;
}

std::string leverage_text(double x) {
    const double r = std::round(x);
    if (std::fabs(x - r) < 1e-9) return fmt::format("{}", saturating_i64(r));
    return fmt::format("{:.2f}", x);
}

// Called only where the held volume is non-zero, so the side there is Long or Short.
std::string held_direction(PositionSide side) { return side == PositionSide::Short ? "S" : "L"; }

// Overflow clamps to the int64 maximum when now is positive and to 0 otherwise, and any negative
// result becomes 0. For example, now = INT64_MAX − 10 with add = 100 gives INT64_MAX.
std::uint64_t saturating_now_plus(std::int64_t now, std::int64_t add) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(now, add, &out)) out = now > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(out, 0));
}

}  // namespace

namespace {

// A timeout (empty outer optional), a client error and a reply whose header status or code is
// non-zero all collapse to nullopt.
asio::awaitable<std::optional<protocol::QueryReply>> private_rows(client::WsClient& client, const char* name,
                                                                 const char* market, const std::string& code,
                                                                 std::int64_t from, std::int64_t now,
                                                                 std::chrono::milliseconds read_timeout) {
    auto reply = co_await read_private_series(client, name, market, code, from, now, read_timeout);
    if (!reply || !*reply || (*reply)->header.status != 0 || (*reply)->header.code != 0) co_return std::nullopt;
    co_return std::move(**reply);
}

}  // namespace

// A scalar string is returned only at index 0 and a string list by index. Numeric values are never
// turned into text, so a numeric column read as text gives nullopt.
std::optional<std::string> value_text(const IndexValue& v, std::size_t i) {
    if (auto s = v.as_string()) {
        if (i == 0) return std::string(*s);
        return std::nullopt;
    }
    if (auto l = v.as_vstring()) {
        if (i < l->size()) return std::string((*l)[i]);
    }
    return std::nullopt;
}

// Scalars answer only at index 0, while a list at index 0 falls through to the list lookups and
// yields its first element. Doubles are truncated by saturating_i64: a vdouble {2.7, -1.2} at
// index 1 gives -1. Strings are not parsed.
std::optional<std::int64_t> value_integer(const IndexValue& v, std::size_t i) {
    if (i == 0) {
        if (auto x = v.as_int()) return *x;
        if (auto x = v.as_int64()) return *x;
        if (auto x = v.as_double()) return saturating_i64(*x);
    }
    if (auto l = v.as_vint(); l && i < l->size()) return (*l)[i];
    if (auto l = v.as_vint64(); l && i < l->size()) return (*l)[i];
    if (auto l = v.as_vdouble(); l && i < l->size()) return saturating_i64((*l)[i]);
    return std::nullopt;
}

// Integers are widened to double, which loses precision for int64 magnitudes above 2^53; the index
// rules match value_integer.
std::optional<double> value_number(const IndexValue& v, std::size_t i) {
    if (i == 0) {
        if (auto x = v.as_int()) return static_cast<double>(*x);
        if (auto x = v.as_int64()) return static_cast<double>(*x);
        if (auto x = v.as_double()) return *x;
    }
    if (auto l = v.as_vint(); l && i < l->size()) return static_cast<double>((*l)[i]);
    if (auto l = v.as_vint64(); l && i < l->size()) return static_cast<double>((*l)[i]);
    if (auto l = v.as_vdouble(); l && i < l->size()) return (*l)[i];
    return std::nullopt;
}

// The row count comes from uuid, signal, account, buy_sell and volume. The other columns are read
// at the same index, so a scalar or shorter list among them is set only on the rows it covers.
std::vector<OrderRow> decode_order_rows(const protocol::IndexRows& rows) {
    return decode_rows<OrderRow>(rows, [](const BatchColumns& c, std::vector<OrderRow>& out) {
        const auto uuid = c.col({"uuid"}), signal = c.col({"signal_uuid"}), basket = c.col({"basket_uuid"}),
                   account = c.col({"account_uuid"}), market = c.col({"market"}), symbol = c.col({"symbol"}),
                   state = c.col({"state"}), buy_sell = c.col({"buy_sell"}), open_close = c.col({"open_close"}),
                   order_type = c.col({"order_type"}), volume = c.col({"volume"}), price = c.col({"price"}),
                   frozen = c.col({"frozen_margin"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            const std::size_t n = c.expansion({uuid, signal, account, buy_sell, volume}, r);
            for (std::size_t i = 0; i < n; ++i) {
                OrderRow o;
                o.time_ms = c.time(r);
                o.uuid = c.text(uuid, r, i);
                o.signal_uuid = c.text(signal, r, i);
                o.basket_uuid = c.text(basket, r, i);
                o.account_uuid = c.text(account, r, i);
                o.market = c.text(market, r, i);
                o.symbol = c.text(symbol, r, i);
                o.state = c.integer(state, r, i);
                o.buy_sell = c.integer(buy_sell, r, i);
                o.open_close = c.integer(open_close, r, i);
                o.order_type = c.integer(order_type, r, i);
                o.volume = c.integer(volume, r, i);
                o.price = c.number(price, r, i);
                o.frozen_margin = c.number(frozen, r, i);
                out.push_back(std::move(o));
            }
        }
    });
}

// The expansion uses uuid, order_uuid, signal_uuid, buy_sell and volume; order_volume and
// order_price are read alongside, at the same index.
std::vector<TxnRow> decode_txn_rows(const protocol::IndexRows& rows) {
    return decode_rows<TxnRow>(rows, [](const BatchColumns& c, std::vector<TxnRow>& out) {
        const auto uuid = c.col({"uuid"}), order = c.col({"order_uuid"}), signal = c.col({"signal_uuid"}),
                   basket = c.col({"basket_uuid"}), account = c.col({"account_uuid"}), market = c.col({"market"}),
                   symbol = c.col({"symbol"}), buy_sell = c.col({"buy_sell"}), open_close = c.col({"open_close"}),
                   volume = c.col({"volume"}), order_volume = c.col({"order_volume"}), price = c.col({"price"}),
                   order_price = c.col({"order_price"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            const std::size_t n = c.expansion({uuid, order, signal, buy_sell, volume}, r);
            for (std::size_t i = 0; i < n; ++i) {
                TxnRow t;
                t.time_ms = c.time(r);
                t.uuid = c.text(uuid, r, i);
                t.order_uuid = c.text(order, r, i);
                t.signal_uuid = c.text(signal, r, i);
                t.basket_uuid = c.text(basket, r, i);
                t.account_uuid = c.text(account, r, i);
                t.market = c.text(market, r, i);
                t.symbol = c.text(symbol, r, i);
                t.buy_sell = c.integer(buy_sell, r, i);
                t.open_close = c.integer(open_close, r, i);
                t.volume = c.integer(volume, r, i);
                t.order_volume = c.integer(order_volume, r, i);
                t.price = c.number(price, r, i);
                t.order_price = c.number(order_price, r, i);
                out.push_back(std::move(t));
            }
        }
    });
}

std::vector<SignalRow> decode_signal_rows(const protocol::IndexRows& rows) {
    // Where a column has two names, the second is used only when no field carries the first.
    return decode_rows<SignalRow>(rows, [](const BatchColumns& c, std::vector<SignalRow>& out) {
        const auto uuid = c.col({"uuid"}), signal_type = c.col({"signal_type"}),
                   market = c.col({"market_code", "market"}), symbol = c.col({"symbol"}),
                   basket = c.col({"basket_uuid"}), leverage = c.col({"basket_leverage"}),
                   ratio = c.col({"basket_capital_ratio", "basket_captial_ratio"}),
                   reference = c.col({"reference_price"}), order_type = c.col({"order_type"}),
                   buy_sell = c.col({"buy_sell"}), open_close = c.col({"open_close"}), volume = c.col({"volume"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            const std::size_t n = c.expansion({uuid, signal_type, buy_sell, open_close, basket}, r);
            for (std::size_t i = 0; i < n; ++i) {
                SignalRow s;
                s.time_ms = c.time(r);
                s.uuid = c.text(uuid, r, i);
                s.signal_type = c.integer(signal_type, r, i);
                s.market = c.text(market, r, i);
                s.symbol = c.text(symbol, r, i);
                s.basket_uuid = c.text(basket, r, i);
                s.basket_leverage = c.number(leverage, r, i);
                s.basket_capital_ratio = c.number(ratio, r, i);
                s.reference_price = c.number(reference, r, i);
                s.order_type = c.integer(order_type, r, i);
                s.buy_sell = c.integer(buy_sell, r, i);
                s.open_close = c.integer(open_close, r, i);
                s.volume = c.integer(volume, r, i);
                out.push_back(std::move(s));
            }
        }
    });
}

// Expansion follows the status fields (uuid, direction, leverage and the ratio), while market,
// code and reference_price are read at the same index.
std::vector<StatusRow> decode_status_rows(const protocol::IndexRows& rows) {
    return decode_rows<StatusRow>(rows, [](const BatchColumns& c, std::vector<StatusRow>& out) {
        const auto uuid = c.col({"uuid"}), market = c.col({"market"}), code = c.col({"code"}),
                   direction = c.col({"direction"}), leverage = c.col({"leverage"}),
                   ratio = c.col({"capital_ratio", "captial_ratio"}), reference = c.col({"reference_price"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            const std::size_t n = c.expansion({uuid, direction, leverage, ratio}, r);
            for (std::size_t i = 0; i < n; ++i) {
                StatusRow s;
                s.time_ms = c.time(r);
                s.uuid = c.text(uuid, r, i);
                s.market = c.text(market, r, i);
                s.code = c.text(code, r, i);
                s.direction = c.integer(direction, r, i);
                s.leverage = c.number(leverage, r, i);
                s.capital_ratio = c.number(ratio, r, i);
                s.reference_price = c.number(reference, r, i);
                out.push_back(std::move(s));
            }
        }
    });
}

// A position row expands on symbol, direction, volume or cost, whichever holds the most values.
std::vector<PositionRow> decode_position_rows(const protocol::IndexRows& rows) {
    return decode_rows<PositionRow>(rows, [](const BatchColumns& c, std::vector<PositionRow>& out) {
        const auto market = c.col({"market"}), symbol = c.col({"symbol"}), direction = c.col({"direction"}),
                   cost = c.col({"cost"}), volume = c.col({"volume"}), margin = c.col({"margin"}),
                   pnl = c.col({"pnl"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            const std::size_t n = c.expansion({symbol, direction, volume, cost}, r);
            for (std::size_t i = 0; i < n; ++i) {
                PositionRow p;
                p.time_ms = c.time(r);
                p.market = c.text(market, r, i);
                p.symbol = c.text(symbol, r, i);
                p.direction = c.integer(direction, r, i);
                p.cost = c.number(cost, r, i);
                p.volume = c.integer(volume, r, i);
                p.margin = c.number(margin, r, i);
                p.pnl = c.number(pnl, r, i);
                out.push_back(std::move(p));
            }
        }
    });
}

// There is no expansion: each reply row gives exactly one CapitalRow, and a list-valued column
// contributes only its first element.
std::vector<CapitalRow> decode_capital_rows(const protocol::IndexRows& rows) {
    return decode_rows<CapitalRow>(rows, [](const BatchColumns& c, std::vector<CapitalRow>& out) {
        const auto cash = c.col({"cash"}), margin = c.col({"margin"}), float_pnl = c.col({"float_pnl"}),
                   frozen = c.col({"frozen_margin"}), capital = c.col({"capital"}), draw_down = c.col({"draw_down"}),
                   maximum = c.col({"maximum_capital"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            CapitalRow row;
            row.time_ms = c.time(r);
            row.cash = c.number(cash, r, 0);
            row.margin = c.number(margin, r, 0);
            row.float_pnl = c.number(float_pnl, r, 0);
            row.frozen_margin = c.number(frozen, r, 0);
            row.capital = c.number(capital, r, 0);
            row.draw_down = c.number(draw_down, r, 0);
            row.maximum_capital = c.number(maximum, r, 0);
            out.push_back(row);
        }
    });
}

// net_value is preferred; ending_net_value is read only when no net_value field exists. As with
// capital, each reply row gives one row.
std::vector<MtmRow> decode_mtm_rows(const protocol::IndexRows& rows) {
    return decode_rows<MtmRow>(rows, [](const BatchColumns& c, std::vector<MtmRow>& out) {
        const auto net = c.col({"net_value", "ending_net_value"}), float_pnl = c.col({"float_pnl"}),
                   market_value = c.col({"market_value"}), margin = c.col({"margin"}), cash = c.col({"cash"}),
                   draw_down = c.col({"draw_down"});
        for (std::size_t r = 0; r < c.size(); ++r) {
            MtmRow row;
            row.time_ms = c.time(r);
            row.net_value = c.number(net, r, 0);
            row.float_pnl = c.number(float_pnl, r, 0);
            row.market_value = c.number(market_value, r, 0);
            row.margin = c.number(margin, r, 0);
            row.cash = c.number(cash, r, 0);
            row.draw_down = c.number(draw_down, r, 0);
            out.push_back(row);
        }
    });
}

// Unknown codes print as "?" followed by the number, for example 7 → "?7".
std::string buy_sell_text(std::int64_t code) {
    switch (code) {
        case 0: return "BUY";
        case 1: return "SELL";
        case 2: return "CLEAR";
        default: return fmt::format("?{}", code);
    }
}

std::string open_close_text(std::int64_t code) {
    switch (code) {
        case 0: return "OPEN";
        case 1: return "CLOSE";
        case 2: return "CLEAR";
        default: return fmt::format("?{}", code);
    }
}

std::string direction_text(std::int64_t code) {
    switch (code) {
        case 0: return "L";
        case 1: return "S";
        case 2: return "flat";
        default: return fmt::format("?{}", code);
    }
}

// Both the integers 0/1 and the character codes '0'/'1' (48/49) are accepted, so 49 maps to
// Second. A missing code maps to Other.
OrderTypeState order_type_state(std::optional<std::int64_t> code) {
    if (!code) return OrderTypeState::Other;
    if (*code == 0 || *code == '0') return OrderTypeState::First;
    if (*code == 1 || *code == '1') return OrderTypeState::Second;
    return OrderTypeState::Other;
}

// Direction 0 adds volume and 1 subtracts it; rows with a missing direction or volume, or any
// other direction, are skipped. Example: (0, 5) then (1, 8) gives −3, which is Short with volume
// 3.
HeldPosition position_summary(const std::vector<PositionRow>& positions) {
    // Saturating: volumes come from a peer.
    std::int64_t sum = 0;
    for (const auto& p : positions) {
        if (!p.direction || !p.volume || (*p.direction != 0 && *p.direction != 1)) continue;
        std::int64_t next = 0;
        const bool overflow = *p.direction == 0 ? __builtin_add_overflow(sum, *p.volume, &next)
                                                : __builtin_sub_overflow(sum, *p.volume, &next);
        if (overflow) {
            // On overflow the sum clamps toward the direction of change: adding a positive volume
            // or subtracting a negative one pins it at the maximum, and anything else pins it at
            // the minimum.
            const bool up = (*p.direction == 0) == (*p.volume > 0);
            next = up ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        sum = next;
    }
    HeldPosition held;
    held.side = sum >= 1 ? PositionSide::Long : sum < 0 ? PositionSide::Short : PositionSide::Flat;
    // The magnitude is computed as −(sum+1)+1 so that INT64_MIN becomes 2^63 without overflowing
    // the negation.
    held.volume = sum < 0 ? static_cast<std::uint64_t>(-(sum + 1)) + 1 : static_cast<std::uint64_t>(sum);
    return held;
}

// A missing status or direction, or a direction outside 0..2, returns a default IntentCheck.
// Example: direction 1, leverage 2.0, positions netting +4 gives "intent S ≠ L4"; the same
// direction with nothing held gives "intent S·lev2 ≠ flat".
IntentCheck intent_check(const std::optional<StatusRow>& status, const std::vector<PositionRow>& positions) {
    if (!status || !status->direction || *status->direction < 0 || *status->direction > 2) return {};
    const std::int64_t intended = *status->direction;
    const HeldPosition held = position_summary(positions);
    if (intended == 2) {
        if (held.volume == 0) return {IntentCheck::Kind::Aligned, {}};
        return {IntentCheck::Kind::Mismatch, fmt::format("intent flat ≠ {}{}", held_direction(held.side), held.volume)};
    }
    if (held.volume == 0) {
        return {IntentCheck::Kind::Mismatch, fmt::format("intent {}·lev{} ≠ flat", direction_text(intended),
                                                         leverage_text(status->leverage.value_or(0.0)))};
    }
    // Intent 0 is long, so the result is aligned when intent 0 meets Long or intent 1 meets Short.
    const bool same = (intended == 0) == (held.side == PositionSide::Long);
    if (same) return {IntentCheck::Kind::Aligned, {}};
    return {IntentCheck::Kind::Mismatch, fmt::format("intent {} ≠ {}{}", direction_text(intended),
                                                     held_direction(held.side), held.volume)};
}

// Account ids are the distinct non-empty account_uuids on orders and transactions, and the set
// keeps them sorted. Each view takes its own latest status by matching StrategyStatus uuid, but
// capital, mtm and positions are the same for every view.
std::vector<AccountView> build_accounts(const AccountPlane& plane, const std::optional<CapitalRow>& capital,
                                        const std::optional<MtmRow>& mtm, const std::vector<PositionRow>& positions) {
    std::set<std::string> uuids;
    for (const auto& o : plane.orders) {
        if (!o.account_uuid.empty()) uuids.insert(o.account_uuid);
    }
    for (const auto& t : plane.transactions) {
        if (!t.account_uuid.empty()) uuids.insert(t.account_uuid);
    }
    std::vector<AccountView> out;
    const auto view = [&](std::string account, std::string name, std::optional<StatusRow> status) {
        AccountView v;
        v.account_uuid = std::move(account);
        v.name = std::move(name);
        v.capital = capital;
        v.mtm = mtm;
        v.positions = positions;
        // The intent is computed before status is moved into the view on the next line.
        v.intent = intent_check(status, positions);
        v.status = std::move(status);
        return v;
    };
    for (const auto& uuid : uuids) {
        std::vector<StatusRow> own;
        for (const auto& s : plane.statuses) {
            if (s.uuid == uuid) own.push_back(s);
        }
        out.push_back(view(uuid, short_id(uuid), latest_row(own)));
    }
    // With no account ids, a single fallback view is built when there are statuses, a capital row
    // or positions; an MTM row alone does not make one.
    if (out.empty() && (!plane.statuses.empty() || capital || !positions.empty())) {
        out.push_back(view(std::string(), short_id(plane.strategy_uuid), latest_row(plane.statuses)));
    }
    return out;
}

// The lower time bound is clamped to 0 and the upper one is now plus LOOKAHEAD_MS, saturated. The
// outer optional is empty when within hits read_timeout.
asio::awaitable<std::optional<std::expected<protocol::QueryReply, client::ClientError>>> read_private_series(
    client::WsClient& client, std::string qualified_name, std::string market, std::string code, std::int64_t from_ms,
    std::int64_t now_ms, std::chrono::milliseconds read_timeout) {
    protocol::WsQueryByTimeRangeRequest request;
    request.namespace_name = "private";
    request.qualified_name = std::move(qualified_name);
    request.revision = -1;
    request.markets = {std::move(market)};
    request.codes = {std::move(code)};
    request.from_time_tag = static_cast<std::uint64_t>(std::max<std::int64_t>(from_ms, 0));
    request.to_time_tag = saturating_now_plus(now_ms, LOOKAHEAD_MS);
    request.granularity = 0;
    co_return co_await within(read_timeout, client.query_by_time_range(std::move(request)));
}

// This function never fails: a connect failure returns a plane holding only the strategy uuid and
// a note. The empty-uuid check comes after the connect, so that case opens and then closes a
// connection.
asio::awaitable<AccountPlane> fetch_account_plane(const Session& session, std::string strategy_uuid,
                                                  const FleetContext& context) {
    AccountPlane plane;
    plane.strategy_uuid = strategy_uuid;
    auto client = co_await connect_fleet(session, context);
    if (!client) {
        plane.note = "account plane: WS connect failed";
        co_return plane;
    }
    const std::int64_t now = context.now();
    // The window reaches ACCOUNT_PLANE_WINDOW_MS back from now and is floored at 0.
    const std::int64_t from = now > ACCOUNT_PLANE_WINDOW_MS ? now - ACCOUNT_PLANE_WINDOW_MS : 0;
    if (strategy_uuid.empty()) {
        plane.note = "account plane: node carries no strategy_uuid (cat=1 or unbound)";
        co_await client->close();
        co_return plane;
    }
    const auto read_timeout = context.read_timeout();

    // The two order-store reads differ only in their fetch type and note words.
    struct OrderRead {
        protocol::OrderFetchType type;
        const char* word;
    };
    // Orders are read first, then transactions. Each read ends in one of five notes: timeout,
    // client error, header error, or a count of decoded rows.
    for (const OrderRead read : {OrderRead{protocol::OrderFetchType::Order, "orders"},
                                 OrderRead{protocol::OrderFetchType::Transaction, "txns"}}) {
        protocol::WsQueryOrdersRequest request;
        request.fetch_type = read.type;
        request.account_uuid = strategy_uuid;
        request.category = protocol::AccountCategory::Strategy;
        request.from_time_tag = static_cast<std::uint64_t>(from);
        request.to_time_tag = saturating_now_plus(now, LOOKAHEAD_MS);
        auto reply = co_await within(read_timeout, client->query_orders(std::move(request)));
        if (!reply) {
            plane.note += fmt::format("{} unreadable (timeout); ", read.word);
        } else if (!*reply) {
            plane.note += fmt::format("{} unreadable ({}); ", read.word, reply->error().message());
        } else if ((*reply)->header.status != 0 || (*reply)->header.code != 0) {
            plane.note += fmt::format("{} err ({}); ", read.word, (*reply)->header.msg);
        } else if (read.type == protocol::OrderFetchType::Order) {
            plane.orders = decode_order_rows((*reply)->rows);
            plane.note += fmt::format("{} order(s); ", plane.orders.size());
        } else {
            plane.transactions = decode_txn_rows((*reply)->rows);
            plane.note += fmt::format("{} txn(s); ", plane.transactions.size());
        }
    }

    std::optional<CapitalRow> capital;
    std::optional<MtmRow> mtm;
    std::vector<PositionRow> positions;
    // A failed or timed-out private read leaves its part empty.
    auto signals = co_await private_rows(*client, "Signal", "STRATEGY", strategy_uuid, from, now, read_timeout);
    if (signals) plane.signals = decode_signal_rows(signals->rows);
    auto statuses = co_await private_rows(*client, "StrategyStatus", "STRATEGY", strategy_uuid, from, now, read_timeout);
    if (statuses) plane.statuses = decode_status_rows(statuses->rows);
    auto capitals = co_await private_rows(*client, "AccountCapital", "STRATEGY", strategy_uuid, from, now, read_timeout);
    // Only the row that latest_row picks is kept for capital and MTM, while signals, statuses and
    // positions keep every row.
    if (capitals) capital = latest_row(decode_capital_rows(capitals->rows));
    auto held = co_await private_rows(*client, "Position", "MTM", strategy_uuid, from, now, read_timeout);
    if (held) positions = decode_position_rows(held->rows);
    auto marks = co_await private_rows(*client, "MTMProfitAndLoss", "MTM", strategy_uuid, from, now, read_timeout);
    if (marks) mtm = latest_row(decode_mtm_rows(marks->rows));
    // Example note: "3 order(s); 0 txn(s); 2 signal(s), 1 status(es), 4 position(s)".
    plane.note += fmt::format("{} signal(s), {} status(es), {} position(s)", plane.signals.size(),
                              plane.statuses.size(), positions.size());
    plane.accounts = build_accounts(plane, capital, mtm, positions);
    co_await client->close();
    co_return plane;
}

// Each signal is paired with the first order whose signal_uuid matches, and that order with its
// first matching transaction. With an account filter, signals without a matching order are
// dropped. The stable sort on signal time keeps reply order between equal times.
std::vector<TimelineRow> signal_rows(const AccountPlane& plane, const std::string& account_uuid) {
    std::vector<TimelineRow> rows;
    for (const auto& s : plane.signals) {
        TimelineRow row{s, std::nullopt, std::nullopt, s.time_ms};
        for (const auto& o : plane.orders) {
            if (o.signal_uuid == s.uuid) {
                row.order = o;
                break;
            }
        }
        if (!account_uuid.empty() && (!row.order || row.order->account_uuid != account_uuid)) continue;
        if (row.order) {
            for (const auto& t : plane.transactions) {
                if (t.order_uuid == row.order->uuid) {
                    row.txn = t;
                    break;
                }
            }
        }
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TimelineRow& a, const TimelineRow& b) { return a.time_ms < b.time_ms; });
    return rows;
}

}  // namespace qel::cli

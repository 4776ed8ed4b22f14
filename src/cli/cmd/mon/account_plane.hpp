#pragma once
// The account plane of one strategy: its orders and transactions of the last 30 days, signals,
// strategy status rows, positions, and per trading account the latest capital and mark-to-market
// figures with a check of whether the held position matches the strategy's intent. Read over one
// connection: two order-store reads and five private time-series reads. Never fails: problems
// become notes or empty parts.

#include "cli/cmd/mon/fleet.hpp"
#include "cli/session/store.hpp"
#include "client/ws_client.hpp"
#include "protocol/index_rows.hpp"
#include "protocol/index_serializer.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

inline constexpr std::int64_t ACCOUNT_PLANE_WINDOW_MS = 2'592'000'000;  // 30 days
inline constexpr std::string_view ACCOUNT_BROKER_NAME = "ombrel";

// Row times are the reply row's time (epoch ms). Absent text columns are empty, absent numeric
// ones none.
struct OrderRow {
    std::uint64_t time_ms = 0;
    std::string uuid, signal_uuid, basket_uuid, account_uuid, market, symbol;
    std::optional<std::int64_t> state, buy_sell, open_close, order_type, volume;
    std::optional<double> price, frozen_margin;

    bool operator==(const OrderRow&) const = default;
};

struct TxnRow {
    std::uint64_t time_ms = 0;
    std::string uuid, order_uuid, signal_uuid, basket_uuid, account_uuid, market, symbol;
    std::optional<std::int64_t> buy_sell, open_close, volume, order_volume;
    std::optional<double> price, order_price;

    bool operator==(const TxnRow&) const = default;
};

struct SignalRow {
    std::uint64_t time_ms = 0;
    std::string uuid;
    std::optional<std::int64_t> signal_type;
    std::string market;  // "market_code", else "market"
    std::string symbol, basket_uuid;
    std::optional<double> basket_leverage, basket_capital_ratio, reference_price;
    std::optional<std::int64_t> order_type, buy_sell, open_close, volume;

    bool operator==(const SignalRow&) const = default;
};

struct StatusRow {
    std::uint64_t time_ms = 0;
    std::string uuid, market, code;
    std::optional<std::int64_t> direction;
    std::optional<double> leverage, capital_ratio, reference_price;

    bool operator==(const StatusRow&) const = default;
};

struct PositionRow {
    std::uint64_t time_ms = 0;
    std::string market, symbol;
    std::optional<std::int64_t> direction;
    std::optional<double> cost;
    std::optional<std::int64_t> volume;
    std::optional<double> margin, pnl;

    bool operator==(const PositionRow&) const = default;
};

struct CapitalRow {
    std::uint64_t time_ms = 0;
    std::optional<double> cash, margin, float_pnl, frozen_margin, capital, draw_down, maximum_capital;

    bool operator==(const CapitalRow&) const = default;
};

struct MtmRow {
    std::uint64_t time_ms = 0;
    std::optional<double> net_value, float_pnl, market_value, margin, cash, draw_down;

    bool operator==(const MtmRow&) const = default;
};

// Whether the held position matches the strategy's intent.
struct IntentCheck {
    enum class Kind : std::uint8_t { NoStatus, Aligned, Mismatch };
    Kind kind = Kind::NoStatus;
    std::string text;  // with Mismatch

    bool operator==(const IntentCheck&) const = default;
};

struct AccountView {
    std::string account_uuid;  // empty for the strategy-level view
    std::string name;          // short_id of the account uuid (of the strategy uuid when empty)
    std::string broker = std::string(ACCOUNT_BROKER_NAME);
    bool simulated = true;
    std::optional<CapitalRow> capital;
    std::optional<MtmRow> mtm;
    std::optional<StatusRow> status;
    std::vector<PositionRow> positions;
    IntentCheck intent;

    bool operator==(const AccountView&) const = default;
};

struct AccountPlane {
    std::string strategy_uuid;
    std::vector<AccountView> accounts;
    std::vector<SignalRow> signals;
    std::vector<OrderRow> orders;
    std::vector<TxnRow> transactions;
    std::vector<StatusRow> statuses;
    std::string note;

    bool operator==(const AccountPlane&) const = default;
};

// Value accessors at list index i. Text: a String at index 0 or item i of a VString. Integer: Int,
// Int64 or Double at 0, item i of VInt, VInt64 or VDouble; doubles truncated toward zero, NaN 0,
// saturating at both ends of i64. Number: the same variants as a double.
std::optional<std::string> value_text(const protocol::IndexValue& v, std::size_t i);
std::optional<std::int64_t> value_integer(const protocol::IndexValue& v, std::size_t i);
std::optional<double> value_number(const protocol::IndexValue& v, std::size_t i);

// Rows of a reply, one per list index of each reply row (the longest row-count column decides).
std::vector<OrderRow> decode_order_rows(const protocol::IndexRows& rows);
std::vector<TxnRow> decode_txn_rows(const protocol::IndexRows& rows);
std::vector<SignalRow> decode_signal_rows(const protocol::IndexRows& rows);
std::vector<StatusRow> decode_status_rows(const protocol::IndexRows& rows);
std::vector<PositionRow> decode_position_rows(const protocol::IndexRows& rows);
// One per reply row.
std::vector<CapitalRow> decode_capital_rows(const protocol::IndexRows& rows);
std::vector<MtmRow> decode_mtm_rows(const protocol::IndexRows& rows);

// "BUY", "SELL", "CLEAR", else "?{code}".
std::string buy_sell_text(std::int64_t code);
// "OPEN", "CLOSE", "CLEAR", else "?{code}".
std::string open_close_text(std::int64_t code);
// "L", "S", "flat", else "?{code}".
std::string direction_text(std::int64_t code);

// 0 or '0' -> First, 1 or '1' -> Second, anything else (none included) -> Other.
enum class OrderTypeState : std::uint8_t { First, Second, Other };
OrderTypeState order_type_state(std::optional<std::int64_t> code);

enum class PositionSide : std::uint8_t { Long, Short, Flat };
struct HeldPosition {
    PositionSide side = PositionSide::Flat;
    std::uint64_t volume = 0;

    bool operator==(const HeldPosition&) const = default;
};
// Direction 0 adds its volume, 1 subtracts it, others are ignored.
HeldPosition position_summary(const std::vector<PositionRow>& positions);
IntentCheck intent_check(const std::optional<StatusRow>& status, const std::vector<PositionRow>& positions);

// The latest row by time; the later of equal times.
template <class Row>
std::optional<Row> latest_row(const std::vector<Row>& rows) {
    const Row* best = nullptr;
    for (const Row& r : rows) {
        if (best == nullptr || r.time_ms >= best->time_ms) best = &r;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// The accounts of a plane whose orders, transactions, statuses and rows are filled.
std::vector<AccountView> build_accounts(const AccountPlane& plane, const std::optional<CapitalRow>& capital,
                                        const std::optional<MtmRow>& mtm, const std::vector<PositionRow>& positions);

// One private series read: namespace "private", revision -1, [market], [code], from_ms to now +
// 366 days, granularity 0, all fields. nullopt: timed out.
boost::asio::awaitable<std::optional<std::expected<protocol::QueryReply, client::ClientError>>> read_private_series(
    client::WsClient& client, std::string qualified_name, std::string market, std::string code, std::int64_t from_ms,
    std::int64_t now_ms, std::chrono::milliseconds read_timeout);

struct TimelineRow {
    SignalRow signal;
    std::optional<OrderRow> order;
    std::optional<TxnRow> txn;
    std::uint64_t time_ms = 0;
};

// The plane's signals with their order and fill, by signal time (stable). With an account uuid
// (non-empty), signals without an order or whose order belongs to another account are left out.
std::vector<TimelineRow> signal_rows(const AccountPlane& plane, const std::string& account_uuid);

boost::asio::awaitable<AccountPlane> fetch_account_plane(const Session& session, std::string strategy_uuid,
                                                         const FleetContext& context = {});

}  // namespace qel::cli

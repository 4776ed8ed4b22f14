// The account plane's decoding (aliases, list rows, value accessors) and intent check, from
// replies built by the test-side encoder; the fetch itself is in fleet_fetch_test.cpp.

#include "cli/cmd/mon/account_plane.hpp"
#include "fakes/fake_fleet.hpp"
#include "protocol/index_schema.hpp"
#include "protocol/index_serializer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qel::cli;
namespace fk = qel::fakes;
namespace cell = qel::fakes::cell;

namespace {

const qel::protocol::IndexSchemaCatalog& catalog() {
    // Decoded once from the fleet schemas' layout and shared by every test in this file.
    static const auto c = qel::protocol::IndexSchemaCatalog::decode_plain(fk::catalog_layout(fk::fleet_schemas()));
    return *c;
}

// A decoded reply of rows of one fleet schema.
qel::protocol::QueryReply reply_of(std::uint32_t meta, std::size_t fields, std::vector<fk::RowSpec> rows) {
    // Builds one batch of the given fleet meta, Snappy-compresses it and wraps it in a reply body.
    // It then decodes that body with the fleet catalogue; the expectation prints the decoder's
    // message if that fails.
    const auto payload = fk::snappy_block(fk::index_payload({fk::batch(fk::FLEET_NS, meta, fields, std::move(rows))}));
    auto reply = qel::protocol::QueryReply::decode(fk::query_reply_body({1, 0, 0, ""}, "", {}, payload), catalog());
    EXPECT_TRUE(reply) << reply.error().message();
    return std::move(*reply);
}

TEST(AccountRows, SignalsWithAliasesAndListRows) {
    // One reply row carrying three signals as lists; the misspelled ratio column is read.
    auto reply = reply_of(fk::FLEET_SIGNAL_META, 12,
                          {fk::row(1000, "STRATEGY", "s-1",
                                   {cell::String{"sig-a"}, cell::Int{1}, cell::String{"CME"}, cell::String{"CL"},
                                    cell::String{"b-1"}, cell::Double{200}, cell::Double{50}, cell::Double{7512},
                                    cell::Int{'1'}, cell::Int{0}, cell::Int{1}, cell::Int{3}})});
    // The Double cells here are decoded divided by 100, so 7512 becomes 75.12 and 50 becomes 0.5.
    auto one = decode_signal_rows(reply.rows);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].uuid, "sig-a");
    EXPECT_EQ(one[0].market, "CME");  // from "market_code"
    EXPECT_EQ(one[0].basket_capital_ratio, 0.5);
    EXPECT_EQ(one[0].reference_price, 75.12);
    EXPECT_EQ(order_type_state(one[0].order_type), OrderTypeState::Second);
    EXPECT_EQ(one[0].time_ms, 1000u);

    // The list columns have lengths 3, 2, 3 and 3 while market is a scalar text, and the decoder
    // spreads them into one row per list index.
    auto positions = reply_of(fk::FLEET_POSITION_META, 7,
                              {fk::row(2000, "MTM", "s-1",
                                       {cell::String{"CME"}, cell::VString{{"CL", "NG", "GC"}}, cell::VInt{{0, 1}},
                                        cell::VDouble{{100, 250, 300}}, cell::VInt64{{3, 5, 1}}})});
    auto rows = decode_position_rows(positions.rows);
    ASSERT_EQ(rows.size(), 3u);  // the longest row-count column decides
    EXPECT_EQ(rows[0].market, "CME");  // a scalar text only at index 0
    EXPECT_EQ(rows[1].market, "");
    EXPECT_EQ(rows[1].symbol, "NG");
    EXPECT_EQ(rows[1].direction, 1);
    EXPECT_EQ(rows[2].direction, std::nullopt);  // past the end of a shorter list
    // The cost list {100, 250, 300} yields 2.5 at index 1, the same divide-by-100 as above.
    EXPECT_EQ(rows[1].cost, 2.5);
    EXPECT_EQ(rows[2].volume, 1);
}

TEST(AccountRows, StatusCapitalAndMtm) {
    // The row gives six cells against seven fields, and the test expects reference_price to come
    // out as nullopt.
    auto statuses = decode_status_rows(
        reply_of(fk::FLEET_STATUS_META, 7,
                 {fk::row(10, "STRATEGY", "s", {cell::String{"acc-1"}, cell::String{"CME"}, cell::String{"CL"},
                                                 cell::Int{0}, cell::Double{150}, cell::Double{25}})})
            .rows);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].capital_ratio, 0.25);  // "captial_ratio"
    EXPECT_EQ(statuses[0].reference_price, std::nullopt);

    // The times are 5, 5 and 4, so latest_row must pick between the two rows at time 5; it is
    // expected to choose the second, whose 200 decodes to 2.0.
    auto capitals = decode_capital_rows(
        reply_of(fk::FLEET_CAPITAL_META, 7,
                 {fk::row(5, "STRATEGY", "s", {cell::Double{100}}), fk::row(5, "STRATEGY", "s", {cell::Double{200}}),
                  fk::row(4, "STRATEGY", "s", {cell::Double{300}})})
            .rows);
    ASSERT_EQ(capitals.size(), 3u);
    EXPECT_EQ(latest_row(capitals)->cash, 2.0);  // equal times: the later row

    auto mtm = decode_mtm_rows(reply_of(fk::FLEET_MTM_META, 6, {fk::row(9, "MTM", "s", {cell::Double{123456}})}).rows);
    ASSERT_EQ(mtm.size(), 1u);
    EXPECT_EQ(mtm[0].net_value, 1234.56);  // "ending_net_value"
}

// Out-of-range doubles clamp to the int64 limits, NaN gives 0, and fractions truncate toward zero:
// -2.9 gives -2. Index 1 of a scalar is nullopt, as is reading text from an int.
TEST(AccountRows, IntegerAccessorSaturates) {
    using L = std::numeric_limits<std::int64_t>;
    const double values[] = {1e300, -1e300, std::nan(""), -2.9, 2.9};
    const std::int64_t expected[] = {L::max(), L::min(), 0, -2, 2};
    for (std::size_t k = 0; k < std::size(values); ++k) {
        EXPECT_EQ(value_integer(qel::protocol::IndexValue(values[k]), 0), expected[k]) << values[k];
    }
    EXPECT_EQ(value_integer(qel::protocol::IndexValue(values[0]), 1), std::nullopt);
    EXPECT_EQ(value_text(qel::protocol::IndexValue(std::int32_t{4}), 0), std::nullopt);
}

// Builds a position with only its direction and volume set.
PositionRow position(std::int64_t direction, std::int64_t volume) {
    PositionRow p;
    p.direction = direction;
    p.volume = volume;
    return p;
}

// Builds a status with only its direction and leverage set.
StatusRow status(std::int64_t direction, double leverage) {
    StatusRow s;
    s.direction = direction;
    s.leverage = leverage;
    return s;
}

TEST(IntentCheck, HeldAgainstIntended) {
    using K = IntentCheck::Kind;
    struct Case {
        const char* name;
        std::optional<StatusRow> status;
        std::vector<PositionRow> positions;
        IntentCheck expected;
    };
    // Directions 0, 1 and 2 read as L, S and flat, and 7 is unknown, giving NoStatus. Held volume
    // nets across rows: long 3 against short 5 gives S2. A leverage of 1 is not printed, 2 prints
    // as lev2 and 1.5 as lev1.50. A direction-2 row beside a short one still leaves "short and
    // short" aligned.
    const Case cases[] = {
        {"no status", std::nullopt, {position(0, 5)}, {K::NoStatus, ""}},
        {"unknown direction", status(7, 1), {}, {K::NoStatus, ""}},
        {"flat and flat", status(2, 1), {}, {K::Aligned, ""}},
        {"flat but long", status(2, 1), {position(0, 5)}, {K::Mismatch, "intent flat ≠ L5"}},
        {"long but short", status(0, 1), {position(0, 3), position(1, 5)}, {K::Mismatch, "intent L ≠ S2"}},
        {"long, nothing held", status(0, 2.0), {}, {K::Mismatch, "intent L·lev2 ≠ flat"}},
        {"long, nothing held, 1.5", status(0, 1.5), {}, {K::Mismatch, "intent L·lev1.50 ≠ flat"}},
        {"short and short", status(1, 1), {position(1, 4), position(2, 9)}, {K::Aligned, ""}},
        {"short but long", status(1, 1), {position(0, 4)}, {K::Mismatch, "intent S ≠ L4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(intent_check(c.status, c.positions), c.expected) << c.name;

    using L = std::numeric_limits<std::int64_t>;
    // Two short volumes of int64 max are arithmetically 2^64 - 2. The expected total is max + 1,
    // that is 2^63.
    EXPECT_EQ(position_summary({position(1, L::max()), position(1, L::max())}),
              (HeldPosition{PositionSide::Short, static_cast<std::uint64_t>(L::max()) + 1}));
}

TEST(Accounts, DistinctAccountsInUuidOrderOrTheStrategyView) {
    AccountPlane plane;
    plane.strategy_uuid = "strategy-uuid-1";
    OrderRow late;
    late.account_uuid = "acc-z";
    OrderRow early;
    early.account_uuid = "acc-a";
    // The order with an empty account uuid yields no account, so only acc-a and acc-z remain,
    // sorted by uuid.
    plane.orders = {late, early, OrderRow{}};
    TxnRow txn;
    txn.account_uuid = "acc-a";
    plane.transactions = {txn};
    StatusRow old_a = status(0, 1);
    old_a.uuid = "acc-a";
    old_a.time_ms = 1;
    StatusRow new_a = status(1, 1);
    new_a.uuid = "acc-a";
    new_a.time_ms = 2;
    // The statuses are given newest first. The expected direction 1 shows acc-a takes its time_ms
    // 2 status, which is short and aligned with the short position passed in.
    plane.statuses = {new_a, old_a};
    auto accounts = build_accounts(plane, std::nullopt, std::nullopt, {position(1, 2)});
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].account_uuid, "acc-a");
    EXPECT_EQ(accounts[0].status->direction, 1);
    EXPECT_EQ(accounts[0].intent.kind, IntentCheck::Kind::Aligned);
    // acc-z has no status row, so its name falls back to its uuid and its intent is NoStatus.
    EXPECT_EQ(accounts[1].name, "acc-z");
    EXPECT_EQ(accounts[1].intent.kind, IntentCheck::Kind::NoStatus);
    EXPECT_EQ(accounts[1].broker, "ombrel");

    AccountPlane bare;
    bare.strategy_uuid = "strategy-uuid-1";
    // No orders, transactions or statuses give no accounts at all.
    EXPECT_TRUE(build_accounts(bare, std::nullopt, std::nullopt, {}).empty());
    bare.statuses = {old_a};
    // A status without any account yields one strategy-view row. It has an empty account uuid, and
    // its name is the strategy uuid cut short with an ellipsis.
    auto strategy = build_accounts(bare, std::nullopt, std::nullopt, {});
    ASSERT_EQ(strategy.size(), 1u);
    EXPECT_EQ(strategy[0].account_uuid, "");
    EXPECT_EQ(strategy[0].name, "strategy…");
    EXPECT_EQ(strategy[0].status, old_a);
}

}  // namespace

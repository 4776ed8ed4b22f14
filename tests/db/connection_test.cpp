/*
 * Tests `Connection` and `DatabasePool` against a scratch MariaDB database that each case gets
 * fresh from the fixture. The cases cover typed column reads and the exact text of their errors,
 * NULL handling, how parameters are bound, the server's error text, failed connects, a connection
 * killed in the middle of a statement, and the coroutine pool. `read_all` runs a query through
 * `Connection::query`, reading each column by a chosen kind and turning each row into one line of
 * text, so a whole result can be compared as a vector of strings. A failed read, or a failed
 * statement, leaves the connection closed, so later queries need a new connection.
 */
#include "db/connection.hpp"
#include "fakes/run_async.hpp"
#include "fakes/test_mariadb.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using qel::db::ConnectParams;
using qel::db::Connection;
using qel::db::DatabasePool;
using qel::db::RowView;
using qel::fakes::ScratchDatabase;

namespace {

// Picks which `RowView` accessor `read_all` calls for a column: `i32`, `i64` or `u64`.
enum class ColumnKind { I32, I64, U64 };

// Takes host, port, user and password from the scratch database's server and uses the database's
// own name, so each connection opens inside the scratch database.
ConnectParams params_for(const ScratchDatabase& db) {
    const auto& s = db.server();
    return ConnectParams{s.host, s.port, s.user, s.password, db.name()};
}

// Every row as text: each column read by its kind, an error as "!message".
std::vector<std::string> read_all(Connection& c, std::string_view sql, std::vector<std::string> params,
                                  std::vector<ColumnKind> kinds, std::string* failure = nullptr) {
    std::vector<std::string> rows;
    // The column count passed is `kinds.size()`, so the query fails if the statement returns a
    // different number of columns. The callback itself never fails, so any failure comes from the
    // statement or the connection.
    auto done = c.query(sql, params, kinds.size(), [&](const RowView& row) -> std::expected<void, std::string> {
        std::string line;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i > 0) line += ' ';
            // A generic lambda, because each accessor returns a different `expected` type; it
            // appends the number, or "!" followed by the accessor's error message.
            auto show = [&](auto v) { line += v ? std::to_string(*v) : "!" + v.error(); };
            switch (kinds[i]) {
                case ColumnKind::I32: show(row.i32(i)); break;
                case ColumnKind::I64: show(row.i64(i)); break;
                case ColumnKind::U64: show(row.u64(i)); break;
            }
        }
        rows.push_back(line);
        return {};
    });
    // The error text is copied out only when the caller passes `failure`; the rows read before the
    // failure are still returned.
    if (!done && failure != nullptr) *failure = done.error().message();
    // Without a `failure` pointer, a failed query fails the test; with one, the caller checks the
    // text itself.
    EXPECT_TRUE(done || failure != nullptr) << done.error().message();
    return rows;
}

struct ConnectionTest : ::testing::Test {
    // Optional, so the database is created in `SetUp` only after the server check has passed.
    std::optional<ScratchDatabase> db;

    void SetUp() override {
        // The macro supplies the `server` that the next line uses to create the scratch database
        // named "db".
        QEL_REQUIRE_MARIADB(server);
        db.emplace(server, "db");
    }
};

}  // namespace

TEST_F(ConnectionTest, TypedReadsConvertWhatFitsAndNameTheColumnOtherwise) {
    db->exec(
        "CREATE TABLE t (k INT PRIMARY KEY, i INT, big BIGINT, ubig BIGINT UNSIGNED, txt VARCHAR(20));"
        "INSERT INTO t VALUES"
        " (1, -7, -9000000000, 18446744073709551615, '42'),"
        " (2, NULL, 4294967296, 0, 'abc'),"
        " (3, 2147483647, 9223372036854775807, 9223372036854775808, NULL)");
    auto c = Connection::open(params_for(*db));
    ASSERT_TRUE(c) << c.error().message();

    // Each column read as each kind: the value, or the message the command will quote.
    // The largest unsigned value must not pass as -1.
    auto as_i32 = read_all(*c, "SELECT i, big, ubig, txt FROM t ORDER BY k", {},
                           {ColumnKind::I32, ColumnKind::I32, ColumnKind::I32, ColumnKind::I32});
    // Row 1: -7 fits; -9000000000 and the largest unsigned value do not fit in 32 bits; the text
    // '42' reads as 42. Row 2: NULL is named as such; 4294967296 is one past the 32-bit unsigned
    // range; 0 fits; 'abc' is not a number. Row 3: 2147483647, the 32-bit maximum, still fits.
    EXPECT_EQ(as_i32, (std::vector<std::string>{
                          "-7 !column `big` cannot be read as a signed 32-bit integer !column `ubig` cannot be read as "
                          "a signed 32-bit integer 42",
                          "!column `i` is NULL !column `big` cannot be read as a signed 32-bit integer 0 !column `txt` "
                          "cannot be read as a signed 32-bit integer",
                          "2147483647 !column `big` cannot be read as a signed 32-bit integer !column `ubig` cannot be "
                          "read as a signed 32-bit integer !column `txt` is NULL"}));
    auto as_64 = read_all(*c, "SELECT big, big, ubig, ubig FROM t ORDER BY k", {},
                          {ColumnKind::I64, ColumnKind::U64, ColumnKind::I64, ColumnKind::U64});
    // A negative value cannot be read as unsigned, and 18446744073709551615 cannot be read as
    // signed. 9223372036854775808 is one past the largest signed 64-bit value, so only the
    // unsigned read succeeds.
    EXPECT_EQ(as_64, (std::vector<std::string>{
                         "-9000000000 !column `big` cannot be read as an unsigned 64-bit integer !column `ubig` cannot "
                         "be read as a signed 64-bit integer 18446744073709551615",
                         "4294967296 4294967296 0 0",
                         "9223372036854775807 9223372036854775807 !column `ubig` cannot be read as a signed 64-bit "
                         "integer 9223372036854775808"}));

    // The server's own column names, aliases included.
    std::string failure;
    // LENGTH of a NULL text is NULL. `read_all` records that as a "!" entry inside a row while the
    // query itself succeeds, so `failure` stays empty.
    read_all(*c, "SELECT LENGTH(txt) AS clen FROM t WHERE k = 3", {}, {ColumnKind::I64}, &failure);
    EXPECT_EQ(failure, "");
    // Here the callback returns the read error, so the query fails with that message, and the
    // message names the alias `clen`.
    auto null_len = c->query("SELECT LENGTH(txt) AS clen FROM t WHERE k = 3", {}, 1,
                             [](const RowView& row) -> std::expected<void, std::string> {
                                 if (auto v = row.i64(0); !v) return std::unexpected(v.error());
                                 return {};
                             });
    ASSERT_FALSE(null_len);
    EXPECT_EQ(null_len.error().message(), "column `clen` is NULL");
    // A failed read closes the connection.
    EXPECT_FALSE(c->is_open());
    // This query fails on the closed connection with a fixed message.
    auto after = c->query("SELECT 1", {}, 1, [](const RowView&) { return std::expected<void, std::string>{}; });
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "connection is closed");
}

TEST_F(ConnectionTest, OptionalReadIsAbsentForNullAndUnreadable) {
    auto c = Connection::open(params_for(*db));
    ASSERT_TRUE(c) << c.error().message();
    std::vector<std::optional<std::uint64_t>> seen;
    auto done = c->query("SELECT CAST(5 AS UNSIGNED), NULL, -1", {},
                         3,
                         [&](const RowView& row) -> std::expected<void, std::string> {
                             // `optional_u64` gives 5 for the unsigned cast, nullopt for NULL, and
                             // nullopt for -1, which has no unsigned value.
                             for (std::size_t i = 0; i < 3; ++i) seen.push_back(row.optional_u64(i));
                             return {};
                         });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{5, std::nullopt, std::nullopt}));
}

TEST_F(ConnectionTest, ParametersAreBoundAsTextNeverSpliced) {
    // Row 2 stores the injection text literally, using doubled quotes. The SQL literal 'b\\'
    // stores "b" followed by one backslash.
    db->exec("CREATE TABLE s (k INT, sym VARCHAR(64)); INSERT INTO s VALUES (1, 'a'), (2, 'x'' OR ''1''=''1'), (3, 'b\\\\')");
    auto c = Connection::open(params_for(*db));
    ASSERT_TRUE(c) << c.error().message();
    // Bound as text, the injection string matches only row 2; it does not match every row.
    auto rows = read_all(*c, "SELECT k FROM s WHERE sym = ? ORDER BY k", {"x' OR '1'='1"}, {ColumnKind::I32});
    EXPECT_EQ(rows, std::vector<std::string>{"2"});
    // The bound "b\" equals row 3's stored value, so rows 1 and 3 match.
    rows = read_all(*c, "SELECT k FROM s WHERE sym = ? OR sym = ? ORDER BY k", {"a", "b\\"}, {ColumnKind::I32});
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "3"}));

    std::string failure;
    read_all(*c, "SELECT k FROM s WHERE sym = ?", {}, {ColumnKind::I32}, &failure);
    // One placeholder with zero values gives a count message, not a server error.
    EXPECT_EQ(failure, "statement takes 1 parameters, 0 given");
}

TEST_F(ConnectionTest, StatementErrorsAreTheServersText) {
    auto c = Connection::open(params_for(*db));
    ASSERT_TRUE(c);
    std::string failure;
    read_all(*c, "SELECT a FROM missing", {}, {ColumnKind::I32}, &failure);
    // The server's message, qualified with the scratch database's name.
    EXPECT_EQ(failure, "Table '" + db->name() + ".missing' doesn't exist");

    auto again = Connection::open(params_for(*db));
    ASSERT_TRUE(again);
    // The statement returns 2 columns but only one kind is given, so the column-count check
    // rejects it.
    read_all(*again, "SELECT 1, 2", {}, {ColumnKind::I32}, &failure);
    EXPECT_EQ(failure, "statement yields 2 columns, 1 expected");
}

TEST_F(ConnectionTest, ConnectFailuresAreReportedNotHung) {
    auto p = params_for(*db);

    auto wrong = p;
    wrong.password = "not-the-password";
    auto refused = Connection::open(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Access denied for user '" + p.user + "'@'127.0.0.1' (using password: YES)");

    // "localhost" still goes over TCP to the given port: the library would otherwise look for a
    // socket that this server does not have.
    auto named = p;
    named.host = "localhost";
    auto by_name = Connection::open(named);
    EXPECT_TRUE(by_name) << by_name.error().message();

    // A loopback port nobody listens on: refused at once.
    auto dead = p;
    // Port 1 is expected to refuse at once; the error must name the address it tried.
    dead.port = 1;
    auto nothing = Connection::open(dead);
    ASSERT_FALSE(nothing);
    EXPECT_NE(nothing.error().message().find("127.0.0.1"), std::string::npos) << nothing.error().message();
}

TEST_F(ConnectionTest, ServerGoneMidStatementFailsTheRead) {
    auto victim = Connection::open(params_for(*db));
    ASSERT_TRUE(victim);
    std::uint64_t id = 0;
    auto got_id = victim->query("SELECT CONNECTION_ID()", {}, 1,
                                [&](const RowView& row) -> std::expected<void, std::string> {
                                    // If the id cannot be read, it stays 0.
                                    id = row.u64(0).value_or(0);
                                    return {};
                                });
    ASSERT_TRUE(got_id);

    // The 60-second sleep runs on `victim` in another thread, while this thread polls through
    // `killer`.
    auto running = std::async(std::launch::async, [&] {
        return victim->query("SELECT SLEEP(60)", {}, 1,
                             [](const RowView&) { return std::expected<void, std::string>{}; });
    });
    // Kill the connection once the server shows it inside the statement.
    auto killer = Connection::open(params_for(*db));
    ASSERT_TRUE(killer);
    // Polls up to 600 times, 10 ms apart, which is about 6 seconds. The kill below is sent even if
    // the sleep was never seen.
    for (int i = 0; i < 600; ++i) {
        bool in_query = false;
        auto seen = killer->query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE 'SELECT SLEEP%'",
                                  std::vector{std::to_string(id)}, 1,
                                  [&](const RowView& row) -> std::expected<void, std::string> {
                                      in_query = row.i64(0).value_or(0) > 0;
                                      return {};
                                  });
        ASSERT_TRUE(seen) << seen.error().message();
        if (in_query) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Kills the connection from outside both `Connection` objects.
    qel::fakes::exec_sql(db->server(), "", "KILL CONNECTION " + std::to_string(id));
    // Blocks until the sleeping query returns, which happens once the kill cuts it off; the read
    // fails with a non-empty message and `victim` is closed.
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_FALSE(victim->is_open());
}

TEST_F(ConnectionTest, PoolRunsOnTheBlockingPoolAndCloses) {
    // `seq_1_to_1000` is MariaDB's sequence table, so `n` holds 1 to 1000.
    db->exec("CREATE TABLE n (v BIGINT UNSIGNED); INSERT INTO n SELECT seq FROM seq_1_to_1000");
    // Arguments are named (see docs/coroutines.md).
    qel::fakes::run_async([&]() -> boost::asio::awaitable<void> {
        std::vector<std::string> limit{"500"};
        auto pool = co_await DatabasePool::open(params_for(*db));
        EXPECT_TRUE(pool);
        if (!pool) co_return;
        std::uint64_t sum = 0, count = 0;
        // `v <= 500` gives 500 rows, and their sum is 500·501/2 = 125250.
        auto done = co_await pool->query("SELECT v FROM n WHERE v <= ?", limit, 1,
                                         [&](const RowView& row) -> std::expected<void, std::string> {
                                             sum += row.u64(0).value_or(0);
                                             ++count;
                                             return {};
                                         });
        EXPECT_TRUE(done);
        EXPECT_EQ(count, 500u);
        EXPECT_EQ(sum, 125250u);
        co_await pool->close();
        // After `close`, a query through the pool fails.
        auto closed = co_await pool->query("SELECT 1", std::vector<std::string>(), 1,
                                           [](const RowView&) { return std::expected<void, std::string>{}; });
        EXPECT_FALSE(closed);

        auto wrong = params_for(*db);
        wrong.password = "nope";
        // Opening a pool with a wrong password fails instead of returning a pool.
        auto refused = co_await DatabasePool::open(wrong);
        EXPECT_FALSE(refused);
    });
}

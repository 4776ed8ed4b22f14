#pragma once
// A MySQL/MariaDB connection over Connector/C: open with a first connection made at once,
// prepared statements with text parameters whose rows are read as typed columns, close.
//
// `Connection` blocks and belongs to one thread at a time; `DatabasePool` runs each of its calls
// on the blocking pool and is awaited from the event loop. A pool here is exactly one
// connection: statements on it run one after another.
//
// Connections always use TCP to the given host and port (the client library would read
// "localhost" as its Unix socket), wait at most 10 s for the connection, and set no statement
// time-out, TLS mode, character set or time zone of their own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::runtime {
class BlockingPool;
}

namespace qel::db {

inline constexpr std::chrono::seconds kConnectTimeout{10};

struct ConnectParams {
    std::string host;
    std::uint16_t port = 3306;
    std::string user;
    std::string password;
    std::string schema;  // empty: no default database
};

// The client library's error text as it comes, or the text of a column that could not be read.
class DbError {
public:
    explicit DbError(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

private:
    std::string text_;
};

// The bound output buffer of one result column: every column is fetched as a 64-bit integer of the
// column's own signedness, and narrowed by the reads.
struct ColumnSlot {
    std::uint64_t bits = 0;
    unsigned long length = 0;
    bool source_unsigned = false;
    char is_null = 0;  // the library's my_bool
    char error = 0;    // set when the library could not convert the value to 64 bits
};

// One fetched row, valid only inside the row callback.
class RowView {
public:
    RowView(std::span<const ColumnSlot> slots, std::span<const std::string> names) : slots_(slots), names_(names) {}

    // The value, or a message naming the column ("column `clen` is NULL"). A value that does not
    // fit the type (out of range, negative read as unsigned, text that is not a number) is an error.
    std::expected<std::int32_t, std::string> i32(std::size_t column) const;
    std::expected<std::int64_t, std::string> i64(std::size_t column) const;
    std::expected<std::uint64_t, std::string> u64(std::size_t column) const;
    // Absent when NULL or unreadable.
    std::optional<std::uint64_t> optional_u64(std::size_t column) const;

private:
    std::span<const ColumnSlot> slots_;
    std::span<const std::string> names_;
};

// Called once per row, in the order the server sends them; an error stops the read and fails it
// with that text.
using RowCallback = std::function<std::expected<void, std::string>(const RowView&)>;

class Connection {
public:
    static std::expected<Connection, DbError> open(const ConnectParams& params);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Prepares `sql`, binds `params` as text values in order, executes it and hands every row to
    // `on_row`. The statement must yield exactly `columns` columns, all read as integers. After a
    // failed read the connection is closed: every later call fails.
    std::expected<void, DbError> query(std::string_view sql, std::span<const std::string> params,
                                       std::size_t columns, const RowCallback& on_row);

    void close();
    bool is_open() const;

    struct Handle;

private:
    explicit Connection(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// Async face of a Connection: each call runs on the blocking pool.
class DatabasePool {
public:
    // Opens the pool and waits for its first connection, so an unreachable server or refused
    // credentials fail here.
    static boost::asio::awaitable<std::expected<DatabasePool, DbError>> open(ConnectParams params);
    static boost::asio::awaitable<std::expected<DatabasePool, DbError>> open(ConnectParams params,
                                                                            runtime::BlockingPool& pool);

    DatabasePool(DatabasePool&&) noexcept = default;
    DatabasePool& operator=(DatabasePool&&) noexcept;
    // Without close(), the connection is closed on the blocking pool, unawaited.
    ~DatabasePool();

    boost::asio::awaitable<std::expected<void, DbError>> query(std::string sql, std::vector<std::string> params,
                                                              std::size_t columns, RowCallback on_row);
    // Closes the connection and waits until it is closed.
    boost::asio::awaitable<void> close();

private:
    DatabasePool(std::unique_ptr<Connection> connection, runtime::BlockingPool& pool)
        : connection_(std::move(connection)), pool_(&pool) {}
    void release_unawaited();

    std::unique_ptr<Connection> connection_;
    runtime::BlockingPool* pool_;
};

}  // namespace qel::db

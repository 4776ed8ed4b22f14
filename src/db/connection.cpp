/*
 * Wraps the MySQL C client library. Connection::open sets up a handle for TCP with a connect
 * time-out and truncation reporting, then connects. Connection::query prepares a statement, binds
 * every parameter as a string and binds every result column to a 64-bit ColumnSlot. It then hands
 * each fetched row to the callback through a RowView, whose typed reads range-check and narrow the
 * slot. Any failure inside query closes the handle, so every later query fails at once.
 * DatabasePool owns one heap-allocated Connection and runs open, each query and close as jobs on a
 * BlockingPool, which the event loop awaits.
 */
#include "db/connection.hpp"

#include "runtime/blocking_pool.hpp"

#include <mysql.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>
#include <mutex>

namespace qel::db {

namespace {

// mysql_library_init is not thread-safe; mysql_init would call it on first use from any thread.
void init_library_once() {
    static std::once_flag once;
    // std::call_once runs the lambda once even when threads race here; the other callers block
    // until it has returned.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Deleters for unique_ptr, so every early return in query closes the statement and frees the
// metadata result.
struct StmtCloser {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
struct ResultFreer {
    void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

}  // namespace

// Owns the raw client handle. close() nulls the pointer, so a close followed by the destructor
// closes the handle only once.
struct Connection::Handle {
    MYSQL* mysql = nullptr;

    ~Handle() { close(); }
    void close() {
        if (mysql != nullptr) {
            mysql_close(mysql);
            mysql = nullptr;
        }
    }
};

// ---- RowView ----

namespace {

// The column's value as a signed 64-bit number, or nullopt when it has none.
template <class T>
std::expected<T, std::string> read_slot(std::span<const ColumnSlot> slots, std::span<const std::string> names,
                                        std::size_t column, const char* type_name) {
    // The name is looked up before the bounds check; "?" only shows when names is shorter than
    // slots.
    std::string_view name = column < names.size() ? std::string_view(names[column]) : std::string_view("?");
    if (column >= slots.size()) return std::unexpected(fmt::format("no column {}", column));
    const ColumnSlot& slot = slots[column];
    if (slot.is_null != 0) return std::unexpected(fmt::format("column `{}` is NULL", name));
    auto unreadable = [&] { return std::unexpected(fmt::format("column `{}` cannot be read as {}", name, type_name)); };
    if (slot.error != 0) return unreadable();
    if (slot.source_unsigned) {
        // Unsigned source: the raw bits are compared with the target's maximum, so 3000000000 read
        // as i32 (max 2147483647) is an error, while u64 takes any value.
        if (slot.bits > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return unreadable();
        return static_cast<T>(slot.bits);
    }
    // Signed source: the bits are reinterpreted as int64_t and range-checked, so -1 read through
    // u64 fails std::in_range and is reported rather than wrapping to 2^64-1.
    auto v = static_cast<std::int64_t>(slot.bits);
    if (!std::in_range<T>(v)) return unreadable();
    return static_cast<T>(v);
}

}  // namespace

std::expected<std::int32_t, std::string> RowView::i32(std::size_t column) const {
    return read_slot<std::int32_t>(slots_, names_, column, "a signed 32-bit integer");
}

std::expected<std::int64_t, std::string> RowView::i64(std::size_t column) const {
    return read_slot<std::int64_t>(slots_, names_, column, "a signed 64-bit integer");
}

std::expected<std::uint64_t, std::string> RowView::u64(std::size_t column) const {
    return read_slot<std::uint64_t>(slots_, names_, column, "an unsigned 64-bit integer");
}

std::optional<std::uint64_t> RowView::optional_u64(std::size_t column) const {
    auto v = u64(column);
    // NULL, an out-of-range value and a conversion error all collapse to nullopt; the message is
    // dropped.
    if (!v) return std::nullopt;
    return *v;
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here because Handle is complete only in this file, and unique_ptr<Handle> needs that
// to destroy it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, DbError> Connection::open(const ConnectParams& params) {
    init_library_once();
    auto handle = std::make_unique<Handle>();
    // If a later step fails, the returned error destroys handle, which closes this MYSQL*.
    handle->mysql = mysql_init(nullptr);
    if (handle->mysql == nullptr) return std::unexpected(DbError("out of memory"));
    // TCP is forced, so a "localhost" host still goes over the network and not the local socket.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int timeout = static_cast<unsigned int>(kConnectTimeout.count());
    my_bool report_truncation = 1;
    mysql_options(handle->mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(handle->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // With truncation reporting on, a value that does not fit the bound 64-bit buffer sets the
    // column's error flag.
    mysql_options(handle->mysql, MYSQL_REPORT_DATA_TRUNCATION, &report_truncation);
    // An empty schema is passed as null, which connects with no default database.
    const char* schema = params.schema.empty() ? nullptr : params.schema.c_str();
    if (mysql_real_connect(handle->mysql, params.host.c_str(), params.user.c_str(), params.password.c_str(), schema,
                           params.port, nullptr, 0) == nullptr) {
        return std::unexpected(DbError(mysql_error(handle->mysql)));
    }
    return Connection(std::move(handle));
}

// False for a moved-from Connection (no handle) and after close() or a failed query.
bool Connection::is_open() const { return handle_ && handle_->mysql != nullptr; }

void Connection::close() {
    if (handle_) handle_->close();
}

std::expected<void, DbError> Connection::query(std::string_view sql, std::span<const std::string> params,
                                               std::size_t columns, const RowCallback& on_row) {
    // Reached on every call after a failure, because fail() closes the handle.
    if (!is_open()) return std::unexpected(DbError("connection is closed"));
    MYSQL* mysql = handle_->mysql;
    // Any failure leaves the connection in no state worth keeping (a result half read, a server
    // gone): close it, which also drops the statement's unread rows without reading them.
    auto fail = [this](std::string text) {
        handle_->close();
        return std::unexpected(DbError(std::move(text)));
    };

    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(mysql));
    if (!stmt) return fail(mysql_error(mysql));
    // mysql_stmt_error's text becomes the std::string argument before fail runs, so it is copied
    // before the connection is closed.
    auto stmt_fail = [&] { return fail(mysql_stmt_error(stmt.get())); };

    if (mysql_stmt_prepare(stmt.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) return stmt_fail();
    // For example "SELECT ?, ?" with one parameter fails with "statement takes 2 parameters, 1
    // given" and also closes the connection.
    if (mysql_stmt_param_count(stmt.get()) != params.size()) {
        return fail(fmt::format("statement takes {} parameters, {} given", mysql_stmt_param_count(stmt.get()),
                                params.size()));
    }
    std::vector<MYSQL_BIND> param_binds(params.size());
    // The binds point into param_lengths and params, so both must stay alive until execute; they
    // live to the end of the function.
    std::vector<unsigned long> param_lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        std::memset(&param_binds[i], 0, sizeof(MYSQL_BIND));
        param_lengths[i] = static_cast<unsigned long>(params[i].size());
        // Every parameter goes to the server as a string, whatever the column type it is compared
        // with.
        param_binds[i].buffer_type = MYSQL_TYPE_STRING;
        param_binds[i].buffer = const_cast<char*>(params[i].data());
        param_binds[i].buffer_length = param_lengths[i];
        param_binds[i].length = &param_lengths[i];
    }
    // Binding is skipped for a statement without placeholders.
    if (!param_binds.empty() && mysql_stmt_bind_param(stmt.get(), param_binds.data()) != 0) return stmt_fail();

    // The column count is already known after prepare, so a mismatch fails before anything runs.
    if (mysql_stmt_field_count(stmt.get()) != columns) {
        return fail(fmt::format("statement yields {} columns, {} expected", mysql_stmt_field_count(stmt.get()),
                                columns));
    }
    std::vector<std::string> names(columns);
    std::vector<ColumnSlot> slots(columns);
    if (columns > 0) {
        // Metadata supplies the column names and the UNSIGNED flag that decides how each column is
        // fetched.
        std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(stmt.get()));
        if (!meta) return stmt_fail();
        MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        for (std::size_t i = 0; i < columns; ++i) {
            // The names are copied because the field array is freed with meta at the end of this
            // block.
            names[i] = fields[i].name;
            slots[i].source_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        }
    }

    if (mysql_stmt_execute(stmt.get()) != 0) return stmt_fail();

    // Fetched at the column's own signedness so that no value wraps on the way; the reads narrow.
    std::vector<MYSQL_BIND> result_binds(columns);
    for (std::size_t i = 0; i < columns; ++i) {
        ColumnSlot& slot = slots[i];
        MYSQL_BIND& b = result_binds[i];
        std::memset(&b, 0, sizeof b);
        // Every column is fetched as LONGLONG; the library converts each value into slot.bits, and
        // a value it cannot convert sets slot.error.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // The binds point into slots, so slots must not be resized after this loop.
        b.buffer = &slot.bits;
        b.is_unsigned = slot.source_unsigned ? 1 : 0;
        b.length = &slot.length;
        b.is_null = &slot.is_null;
        b.error = &slot.error;
    }
    if (!result_binds.empty() && mysql_stmt_bind_result(stmt.get(), result_binds.data()) != 0) return stmt_fail();

    // Rows are read as they arrive and handed over one by one: holding the server's whole answer
    // first would double the memory of a large table for nothing.
    RowView view(slots, names);
    for (;;) {
        // Cleared before each fetch, so a flag left by an earlier row cannot mark this one.
        for (auto& slot : slots) slot.error = 0;
        int rc = mysql_stmt_fetch(stmt.get());
        if (rc == MYSQL_NO_DATA) break;
        // 1 is the fetch's error result; MYSQL_NO_DATA ends the loop above, and
        // MYSQL_DATA_TRUNCATED falls through to the callback.
        if (rc == 1) return stmt_fail();
        // MYSQL_DATA_TRUNCATED: the columns' error flags say which, and the reads report them.
        if (auto ok = on_row(view); !ok) return fail(std::move(ok.error()));
    }
    // Reached only after every row was fetched and accepted; stmt is closed here by its deleter.
    return {};
}

// ---- DatabasePool ----

boost::asio::awaitable<std::expected<DatabasePool, DbError>> DatabasePool::open(ConnectParams params) {
    // Uses the process-wide blocking pool.
    return open(std::move(params), runtime::BlockingPool::shared());
}

// Not coroutines, here and below: each job travels by value into the pool and is moved exactly
// once (see docs/coroutines.md).
boost::asio::awaitable<std::expected<DatabasePool, DbError>> DatabasePool::open(ConnectParams params,
                                                                               runtime::BlockingPool& pool) {
    // The pool is captured by reference and its address stored in the result, so it must outlive
    // the DatabasePool.
    return pool.run([params = std::move(params), &pool]() -> std::expected<DatabasePool, DbError> {
        auto c = Connection::open(params);
        if (!c) return std::unexpected(std::move(c.error()));
        // Heap-allocating the Connection keeps its address fixed when the DatabasePool moves,
        // which the raw pointer in query depends on.
        return DatabasePool(std::make_unique<Connection>(std::move(*c)), pool);
    });
}

DatabasePool& DatabasePool::operator=(DatabasePool&& other) noexcept {
    if (this != &other) {
        // The current connection is handed to the pool for closing before it is overwritten.
        release_unawaited();
        connection_ = std::move(other.connection_);
        // The moved-from side's connection_ is now null, so its destructor submits nothing.
        pool_ = other.pool_;
    }
    return *this;
}

DatabasePool::~DatabasePool() { release_unawaited(); }

void DatabasePool::release_unawaited() {
    // The close runs on the pool thread without being awaited, and the move leaves connection_
    // null.
    if (connection_ && pool_ != nullptr) pool_->submit([c = std::move(connection_)]() mutable { c.reset(); });
}

boost::asio::awaitable<std::expected<void, DbError>> DatabasePool::query(std::string sql,
                                                                        std::vector<std::string> params,
                                                                        std::size_t columns, RowCallback on_row) {
    // The job keeps only a raw pointer, so this pool must keep owning the Connection until the
    // awaited query completes.
    Connection* connection = connection_.get();
    return pool_->run([connection, sql = std::move(sql), params = std::move(params), columns,
                       on_row = std::move(on_row)]() -> std::expected<void, DbError> {
        // Null once close() or a move has taken the connection away.
        if (connection == nullptr) return std::unexpected(DbError("connection is closed"));
        return connection->query(sql, params, columns, on_row);
    });
}

boost::asio::awaitable<void> DatabasePool::close() {
    // Moving connection_ into the job makes every later query on this pool fail with "connection
    // is closed".
    return pool_->run([c = std::move(connection_)]() mutable { c.reset(); });
}

}  // namespace qel::db

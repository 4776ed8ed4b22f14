/*
 * Reads a MariaDB server's coordinates from environment variables and gives tests a database of
 * their own on it. test_mariadb_server returns nothing unless all four variables are set and
 * non-empty. exec_sql opens a new connection for each call and runs a text that may hold several
 * statements. ScratchDatabase creates a database on construction and drops it on destruction.
 */
#include "fakes/test_mariadb.hpp"

#include <mysql.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include <unistd.h>

namespace qel::fakes {

namespace {

// An empty variable counts as unset.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
};

std::unique_ptr<MYSQL, MysqlCloser> connect(const MariaDbServer& server, std::string_view database) {
    std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
    if (!m) throw std::runtime_error("mysql_init failed");
    // Forces TCP, so a host given as localhost is reached on the port rather than through a local
    // socket.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    // An empty database connects with no default database, which the CREATE and DROP DATABASE
    // texts need.
    std::string db(database);
    if (mysql_real_connect(m.get(), server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           db.empty() ? nullptr : db.c_str(), server.port, nullptr, CLIENT_MULTI_STATEMENTS) ==
        nullptr) {
        throw std::runtime_error(std::string("connect: ") + mysql_error(m.get()));
    }
    return m;
}

}  // namespace

std::optional<MariaDbServer> test_mariadb_server() {
    const char* host = env("QEL_TEST_MARIADB_HOST");
    const char* port = env("QEL_TEST_MARIADB_PORT");
    const char* user = env("QEL_TEST_MARIADB_USER");
    const char* password = env("QEL_TEST_MARIADB_PASSWORD");
    if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) return std::nullopt;
    return MariaDbServer{host, static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)), user, password};
}

void exec_sql(const MariaDbServer& server, std::string_view database, std::string_view sql) {
    auto m = connect(server, database);
    if (mysql_real_query(m.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw std::runtime_error(std::string("sql: ") + mysql_error(m.get()));
    }
    // Drain every result of a multi-statement text, surfacing the first error.
    for (;;) {
        if (MYSQL_RES* res = mysql_store_result(m.get())) mysql_free_result(res);
        // mysql_next_result returns -1 when no results are left, 0 when another follows, and more
        // than 0 on an error in a later statement.
        int next = mysql_next_result(m.get());
        if (next == -1) break;
        if (next > 0) throw std::runtime_error(std::string("sql: ") + mysql_error(m.get()));
    }
}

ScratchDatabase::ScratchDatabase(MariaDbServer server, std::string_view prefix) : server_(std::move(server)) {
    static std::atomic<unsigned> counter{0};
    // With prefix pools, pid 4242 and counter 0, the name is qel_pools_4242_0. The pid keeps names
    // apart across processes, and the counter keeps them apart within one.
    name_ = "qel_" + std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // The DROP clears a database left behind by an earlier run that reused the same pid.
    exec_sql(server_, "", "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ + "`");
}

ScratchDatabase::~ScratchDatabase() {
    // Errors are swallowed, so that a destructor never throws during stack unwinding.
    try {
        exec_sql(server_, "", "DROP DATABASE IF EXISTS `" + name_ + "`");
    } catch (const std::exception&) {
    }
}

}  // namespace qel::fakes

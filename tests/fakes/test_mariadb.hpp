#pragma once
// The MariaDB server that scripts/with-mariadb starts for the test run, and scratch databases on
// it. Each test makes its own database, so suites can run in parallel on one server.
//
//   QEL_REQUIRE_MARIADB(server);                 // skips locally, fails under CI, when absent
//   qel::fakes::ScratchDatabase db(server, "profile");
//   db.exec("CREATE TABLE t (a INT); INSERT INTO t VALUES (1)");

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qel::fakes {

struct MariaDbServer {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
};

// From QEL_TEST_MARIADB_HOST, _PORT, _USER and _PASSWORD; nullopt when any is missing.
std::optional<MariaDbServer> test_mariadb_server();

inline constexpr const char* kNoMariaDbMessage =
    "no MariaDB server: run the tests through scripts/test (or scripts/with-mariadb ctest)";

// Runs SQL over the server's text protocol (several statements allowed), independently of the
// code under test. Throws std::runtime_error with the server's message on failure.
void exec_sql(const MariaDbServer& server, std::string_view database, std::string_view sql);

// A database of its own for one test, dropped at the end.
class ScratchDatabase {
public:
    ScratchDatabase(MariaDbServer server, std::string_view prefix);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return name_; }
    const MariaDbServer& server() const { return server_; }
    void exec(std::string_view sql) const { exec_sql(server_, name_, sql); }

private:
    MariaDbServer server_;
    std::string name_;
};

}  // namespace qel::fakes

// In a test body or SetUp (gtest included there): binds `var` to the server, or ends the test,
// as a failure under CI.
#define QEL_REQUIRE_MARIADB(var)                                          \
    auto var##_found = ::qel::fakes::test_mariadb_server();               \
    if (!var##_found) {                                                   \
        if (std::getenv("CI") != nullptr) FAIL() << ::qel::fakes::kNoMariaDbMessage; \
        GTEST_SKIP() << ::qel::fakes::kNoMariaDbMessage;                  \
    }                                                                     \
    const ::qel::fakes::MariaDbServer& var = *var##_found

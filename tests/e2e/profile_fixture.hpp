#pragma once
// The fixture of the `profile` cases, in process and through the binary: the fake vantrel
// catalogue, the fake Rails registry and real tables on the private MariaDB server of the test run.

#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/test_mariadb.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qel::e2e::profile_cases {

using namespace qel::fakes;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "tok-profile";

inline std::string chunk_table(const std::string& name) {
    return "CREATE TABLE `" + name +
           "` (struct_id INT NOT NULL, granularity INT UNSIGNED NOT NULL, market VARCHAR(32) NOT NULL, symbol "
           "VARCHAR(64) NOT NULL, field_id INT NOT NULL, index_type INT NOT NULL, `from` BIGINT UNSIGNED NOT NULL, "
           "`to` BIGINT UNSIGNED NOT NULL, content LONGBLOB NULL);";
}

inline std::string band_table(const std::string& name) {
    return "CREATE TABLE `" + name +
           "` (struct_id INT NOT NULL, granularity INT UNSIGNED NOT NULL, market VARCHAR(32) NOT NULL, field_id INT "
           "NOT NULL, index_type INT NOT NULL, secondary_from BIGINT UNSIGNED NULL, secondary_to BIGINT UNSIGNED "
           "NULL);";
}

// global::SampleQuote (meta 100, revision 2) with fields open and close; another namespace's
// SampleQuote at a higher revision that a qualified request must not reach.
inline std::vector<SchemaSpec> catalog() {
    auto open = field("open", 2, 2);
    auto close = field("close", 2, 2);
    close.pos = 1;
    auto sq = schema(1, 100, "global::SampleQuote", {open, close});
    sq.revision = 2;
    auto other = schema(2, 200, "private::SampleQuote", {open});
    other.revision = 7;
    return {sq, other};
}

// Over either runner: the in-process one or the one that starts the binary.
template <class Sandbox>
struct ProfileFixtureOf : ::testing::Test {
    FakeVantrel vantrel;
    FakeRails rails;
    Sandbox box;
    std::optional<MariaDbServer> server;
    std::optional<ScratchDatabase> db1;
    std::optional<ScratchDatabase> db2;

    void SetUp() override {
        QEL_REQUIRE_MARIADB(found);
        server = found;
        db1.emplace(found, "prof");
        db2.emplace(found, "prof");
        vantrel.set_catalog_body(catalog_body(catalog()));
        box.write_session(R"({"version":2,"user_id":1,"token":")" + std::string(kToken) + R"(","rails_host":")" +
                          rails.base_url() + R"(","ws_host":")" + vantrel.host() +
                          R"(","minted_at_unix_seconds":1,"insecure":false})");

        // SSE/600000 at 86400 s, struct 100; every other row is filtered out by the statement.
        db1->exec(chunk_table("chunks_a") + chunk_table("chunks_b") + band_table("bands") +
                  "INSERT INTO chunks_a VALUES"
                  " (100, 86400, 'SSE', '600000', 1, 0, 1000, 1999, 'abcd'),"
                  " (100, 86400, 'SSE', '600000', 1, 0, 2000, 2999, 'abcdef'),"
                  " (100, 86400, 'SSE', '600000', 2, 0, 3000, 18446744073709551615, 'xy'),"
                  " (100, 86400, 'SSE', '600001', 1, 0, 4000, 4999, 'other code'),"
                  " (100, 86400, 'SSE', '600001', 0, 1, 1000, 1999, 'zzz'),"
                  " (999, 86400, 'SSE', '600000', 1, 0, 1000, 1999, 'other struct'),"
                  " (100, 86400, 'SZSE', '600000', 1, 0, 1000, 1999, 'other market'),"
                  " (100, 60, 'SSE', '600000', 1, 0, 1000, 1999, 'other granularity');"
                  "INSERT INTO chunks_b VALUES (100, 86400, 'SSE', 'ANY', 57, 3, 5, 6, '');"
                  "INSERT INTO bands VALUES"
                  " (100, 86400, 'SSE', 1, 0, 10, 20),"
                  " (100, 86400, 'SSE', 1, 0, 5, 18446744073709551615),"
                  " (100, 86400, 'SSE', 2, 1, NULL, 30),"
                  " (100, 86400, 'SZSE', 2, 1, 1, 2);");
        db2->exec(chunk_table("chunks_a") + "INSERT INTO chunks_a VALUES (100, 86400, 'SSE', '600000', 1, 0, 1000, 1999, 'q')");
    }

    Json record(int kind, const std::string& index_name, const ScratchDatabase& db, std::vector<std::string> tables) {
        Json r = Json::object();
        r["schema_type"] = kind;
        r["storage_format"] = 1;
        r["index_name"] = index_name;
        r["host"] = server->host;
        r["port"] = server->port;
        r["user"] = server->user;
        r["password"] = server->password;
        r["schema"] = db.name();
        Json t = Json::object();
        for (const auto& name : tables) t[name] = Json::object();
        if (!tables.empty()) r["tables"] = std::move(t);
        return r;
    }

    // Data and index pools, a relation pool that must never be dialled, a record without tables,
    // and two records sharing the pool label default/qelpdata (and the table chunks_a).
    Json fixture_records() {
        Json relation = record(2, "rel", *db1, {"relations"});
        relation["port"] = 1;
        return Json::array({record(0, "default", *db1, {"chunks_b", "chunks_a"}), relation,
                            record(1, "default", *db1, {"bands"}), record(0, "empty", *db1, {}),
                            record(0, "default", *db2, {"chunks_a"})});
    }

    // Answers the registry only for the session's token in the body.
    void serve_registry(Json records) {
        std::string body = Json{{"status", 0}, {"records", std::move(records)}}.dump();
        rails.handle("POST", "/database_pool/query", [body](const RecordedRequest& req) {
            auto sent = nlohmann::json::parse(req.body, nullptr, false);
            auto token = sent.is_object() ? sent.find("token") : sent.end();
            if (token == sent.end() || !token->is_string() || *token != kToken || req.header("Authorization")) {
                return FakeReply::json(R"({"status":401,"error_message":"bad token"})", 401);
            }
            return FakeReply::json(body);
        });
    }

    auto profile(std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"profile", "SSE/600000", "--granularity", "86400", "--struct", "SampleQuote"};
        words.insert(words.end(), extra.begin(), extra.end());
        return box.run(words);
    }

    void expect_no_password(const auto& r) {
        EXPECT_EQ(r.out.find(server->password), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(server->password), std::string::npos) << r.err;
    }
};

}  // namespace qel::e2e::profile_cases

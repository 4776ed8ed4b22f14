// `profile` run in process: the fake vantrel catalogue, the fake Rails registry and real
// tables on the private MariaDB server of the test run.

#include "cli_sandbox.hpp"
#include "e2e/profile_fixture.hpp"
#include "fakes/fake_rails.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/test_mariadb.hpp"
#include "fakes/vantrel_encode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace qel::fakes;
using qel::cli::test::CliResult;
using qel::cli::test::CliSandbox;
using Json = nlohmann::ordered_json;

namespace profile_cmd {

namespace {

using namespace qel::e2e::profile_cases;

struct ProfileFixture : ProfileFixtureOf<CliSandbox> {};

}  // namespace

TEST_F(ProfileFixture, GoldenTextReport) {
    serve_registry(fixture_records());
    auto r = profile();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "# qel-cli profile\n"
              "# query: SSE/600000 struct=global::SampleQuote (struct_id=100 rev=2) granularity=86400 from=0 "
              "to=18446744073709551615 namespace=global\n"
              "#\n"
              "# == overall summary ==\n"
              "# total_pools          3\n"
              "# total_tables         4\n"
              "# nonempty_tables      3\n"
              "# total_rows           6\n"
              "# total_chunks         5\n"
              "# total_content_bytes  16\n"
              "# mean_content_len     2.667\n"
              "# plane0(by-code)      rows=4 bytes=13 mean=3.250\n"
              "# plane1(by-time)      rows=1 bytes=3 mean=3.000\n"
              "#\n"
              "# == per-field totals ==\n"
              "# field_id  field_name  rows  content_bytes\n"
              "         0  <whole-sv>     1              3\n"
              "         1  open           3             11\n"
              "         2  close          1              2\n"
              "        57  field#57       1              0\n"
              "#\n"
              "# == distribution (field x plane x pool x table) ==\n"
              "# field_name  field_id  plane          pool              table     rows  chunks  min_from  max_to  bytes  open_chunk\n"
              "  <whole-sv>         0  by-time(it=1)  default/qelpdata  chunks_a     1       1      1000    1999      3  false\n"
              "  open               1  by-code(it=0)  default/qelpdata  chunks_a     3       2      1000    2999     11  false\n"
              "  close              2  by-code(it=0)  default/qelpdata  chunks_a     1       1         -       -      2  true\n"
              "  field#57          57  it=3           default/qelpdata  chunks_b     1       1         5       6      0  false\n"
              "#\n"
              "# == dns bands (qelpindex) ==\n"
              "# field_name  field_id  plane          pool               table  bands  min_sec_from            max_sec_to  open_band\n"
              "  open               1  by-code(it=0)  default/qelpindex  bands      2             5  18446744073709551615  true\n"
              "  close              2  by-time(it=1)  default/qelpindex  bands      1             -                    30  false\n");
    expect_no_password(r);

    // One POST, the token in the body and nowhere else.
    auto seen = rails.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/database_pool/query");
    EXPECT_EQ(seen[0].body, R"({"token":"tok-profile"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(vantrel.connection_count(), 1u);
    EXPECT_TRUE(vantrel.requests().empty());
}

TEST_F(ProfileFixture, GoldenJsonReport) {
    serve_registry(fixture_records());
    auto r = profile({"--json", "--from", "1500", "--to", "2500"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The window keeps chunks with to >= 1500 and from <= 2500: the open one starts at 3000.
    EXPECT_EQ(
        r.out,
        R"J({"status":"ok","exit_code":0,"data":{)J"
        R"J("query":{"market":"SSE","code":"600000","granularity":86400,"from":1500,"to":2500,"namespace":"global"},)J"
        R"J("resolved_struct":{"struct_id":100,"meta_name":"global::SampleQuote","revision":2},)J"
        R"J("summary":{"total_pools":3,"total_tables":4,"nonempty_tables":2,"total_rows":4,"total_chunks":3,)J"
        R"J("total_content_bytes":14,"mean_content_len":3.5,"plane0_rows":3,"plane1_rows":1,"plane0_content_bytes":11,)J"
        R"J("plane1_content_bytes":3,"plane0_mean_content_len":3.6666666666666665,"plane1_mean_content_len":3.0},)J"
        R"J("per_field":[{"field_id":0,"field_name":"<whole-sv>","rows":1,"content_bytes":3},)J"
        R"J({"field_id":1,"field_name":"open","rows":3,"content_bytes":11}],)J"
        R"J("distribution":[)J"
        R"J({"field_id":0,"field_name":"<whole-sv>","index_type":1,"plane":"by-time(it=1)","pool":"default/qelpdata",)J"
        R"J("table":"chunks_a","row_count":1,"chunk_count":1,"min_from":1000,"max_to":1999,"content_bytes":3,"has_open_chunk":false},)J"
        R"J({"field_id":1,"field_name":"open","index_type":0,"plane":"by-code(it=0)","pool":"default/qelpdata",)J"
        R"J("table":"chunks_a","row_count":3,"chunk_count":2,"min_from":1000,"max_to":2999,"content_bytes":11,"has_open_chunk":false}],)J"
        R"J("dns_bands":[)J"
        R"J({"field_id":1,"field_name":"open","index_type":0,"plane":"by-code(it=0)","pool":"default/qelpindex",)J"
        R"J("table":"bands","band_count":2,"min_secondary_from":5,"max_secondary_to":18446744073709551615,"has_open_band":true},)J"
        R"J({"field_id":2,"field_name":"close","index_type":1,"plane":"by-time(it=1)","pool":"default/qelpindex",)J"
        R"J("table":"bands","band_count":1,"min_secondary_from":null,"max_secondary_to":30,"has_open_band":false}]}})J"
        "\n");
    expect_no_password(r);
}

TEST_F(ProfileFixture, EmptyResultAndQualifiedStruct) {
    serve_registry(Json::array({record(0, "default", *db1, {"chunks_a"})}));
    // Another market: nothing read; the per-field and distribution tables keep their headers and
    // the band section is left out. A qualified name stays in its namespace.
    auto r = box.run({"profile", "NONE/X", "--granularity", "86400", "--struct", "global::SampleQuote:2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# qel-cli profile\n"
              "# query: NONE/X struct=global::SampleQuote (struct_id=100 rev=2) granularity=86400 from=0 "
              "to=18446744073709551615 namespace=global\n"
              "#\n"
              "# == overall summary ==\n"
              "# total_pools          1\n"
              "# total_tables         1\n"
              "# nonempty_tables      0\n"
              "# total_rows           0\n"
              "# total_chunks         0\n"
              "# total_content_bytes  0\n"
              "# mean_content_len     0.000\n"
              "# plane0(by-code)      rows=0 bytes=0 mean=0.000\n"
              "# plane1(by-time)      rows=0 bytes=0 mean=0.000\n"
              "#\n"
              "# == per-field totals ==\n"
              "# field_id  field_name  rows  content_bytes\n"
              "#\n"
              "# == distribution (field x plane x pool x table) ==\n"
              "# field_name  field_id  plane  pool  table  rows  chunks  min_from  max_to  bytes  open_chunk\n");

    auto json = box.run({"profile", "NONE/X", "--granularity", "86400", "--struct", "private::SampleQuote",
                         "--namespace", "global", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto env = nlohmann::json::parse(json.out);
    EXPECT_EQ(env["data"]["resolved_struct"]["meta_name"], "private::SampleQuote");
    EXPECT_EQ(env["data"]["dns_bands"], nlohmann::json::array());
    EXPECT_EQ(env["data"]["summary"]["mean_content_len"].dump(), "0.0");
}

TEST_F(ProfileFixture, TableNamedWithSqlIsReadAsATable) {
    const std::string evil = "x` WHERE 1=0; DROP TABLE chunks_a; #";
    const std::string quoted = "`x`` WHERE 1=0; DROP TABLE chunks_a; #`";
    db1->exec("CREATE TABLE " + quoted + " LIKE chunks_a; INSERT INTO " + quoted +
              " VALUES (100, 86400, 'SSE', '600000', 1, 0, 7, 8, 'evil')");
    serve_registry(Json::array({record(0, "default", *db1, {evil, "chunks_a"})}));
    auto r = profile({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto env = nlohmann::json::parse(r.out);
    std::vector<std::string> tables;
    for (const auto& e : env["data"]["distribution"]) tables.push_back(e["table"]);
    EXPECT_EQ(tables, (std::vector<std::string>{"chunks_a", "chunks_a", evil, "chunks_a"}));
    EXPECT_EQ(env["data"]["summary"]["total_rows"], 5);
    // Nothing else changed: chunks_a still answers the same.
    auto again = profile({"--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, r.out);
}

TEST_F(ProfileFixture, RegistryFailures) {
    const std::string url = rails.base_url() + "/database_pool/query";
    const std::string long_body(300, 'e');
    struct Case {
        FakeReply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {FakeReply::json(long_body, 500),
         "HTTP 500 Internal Server Error from " + url + ": " + std::string(200, 'e') + "..."},
        {FakeReply::json(R"({"status":1,"error_message":"nope"})", 404),
         "HTTP 404 Not Found from " + url + R"(: {"status":1,"error_message":"nope"})"},
        // The token never shows, as a member or echoed in a text.
        {FakeReply::json(std::string(R"({"token":"x1","error_message":"bad )") + kToken + R"("})", 403),
         "HTTP 403 Forbidden from " + url + R"(: {"token":"<redacted>","error_message":"bad <redacted>"})"},
        {FakeReply::json(R"({"status":0})"), "missing `records` array"},
        {FakeReply::json(R"({"status":0,"records":[{"tables":{}}]})"), "missing schema_type"},
        {FakeReply::json(R"({"status":0,"records":[{"schema_type":5}]})"), "bad schema_type 5"},
        {FakeReply::json(R"({"status":0,"records":[{"schema_type":0,"port":70000}]})"), "bad port 70000"},
    };
    for (const auto& c : cases) {
        rails.route("POST", "/database_pool/query", c.reply);
        auto r = profile();
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "qel-cli profile: rails pool-registry fetch failed: " + c.message + "\n");
    }

    // A 2xx status is enough, whatever "status" says; a body that is not JSON is the reader's.
    rails.route("POST", "/database_pool/query", FakeReply::json("<html>", 201));
    auto html = profile({"--json"});
    EXPECT_EQ(html.status, 1);
    auto env = nlohmann::json::parse(html.out);
    EXPECT_TRUE(env["error"]["message"].get<std::string>().starts_with("rails pool-registry fetch failed: ")) << html.out;
    EXPECT_TRUE(env["error"]["details"].is_null());

    rails.route("POST", "/database_pool/query", FakeReply::dropped());
    auto dropped = profile();
    EXPECT_EQ(dropped.status, 1);
    EXPECT_TRUE(dropped.err.starts_with("qel-cli profile: rails pool-registry fetch failed: POST " + url + ": "))
        << dropped.err;

    for (const char* records : {R"([])", R"([{"schema_type":2,"tables":{"r":1}}])"}) {
        rails.route("POST", "/database_pool/query",
                    FakeReply::json(std::string(R"({"status":0,"records":)") + records + "}"));
        auto none = profile();
        EXPECT_EQ(none.status, 1) << records;
        EXPECT_EQ(none.err, "qel-cli profile: rails returned no database pools\n");
    }

    // A user part of the Rails host is dialled, and quoted as "***@".
    box.write_session(R"({"version":2,"user_id":1,"token":")" + std::string(kToken) + R"(","rails_host":"http://u:PW@)" +
                      rails.base_url().substr(std::string("http://").size()) + R"(","ws_host":")" + vantrel.host() +
                      R"(","minted_at_unix_seconds":1,"insecure":false})");
    rails.route("POST", "/database_pool/query", FakeReply::json(R"({"status":1})", 404));
    auto with_user = profile();
    EXPECT_EQ(with_user.err, "qel-cli profile: rails pool-registry fetch failed: HTTP 404 Not Found from http://***@" +
                                 rails.base_url().substr(std::string("http://").size()) +
                                 R"(/database_pool/query: {"status":1})" "\n");
}

TEST_F(ProfileFixture, UsageAndParseErrors) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;  // with --json
    };
    auto err = [](int status, const std::string& message, const std::string& details) {
        return R"({"status":"error","exit_code":)" + std::to_string(status) + R"(,"error":{"message":")" + message +
               R"(","details":)" + details + "}}\n";
    };
    const std::vector<Case> cases = {
        {{"SSE", "--struct", "S"}, 3,
         err(3, "expected MARKET/CODE (e.g. ICE/B<00>), got: 'SSE'", R"({"market_code":"SSE"})")},
        {{"/X", "--struct", "S"}, 3,
         err(3, "expected MARKET/CODE (e.g. ICE/B<00>), got: '/X'", R"({"market_code":"/X"})")},
        {{"ICE/", "--struct", "S"}, 3,
         err(3, "expected MARKET/CODE (e.g. ICE/B<00>), got: 'ICE/'", R"({"market_code":"ICE/"})")},
        {{"SSE/1", "--struct", ""}, 3, err(3, "empty --struct (expected NAME or NAME:rev)", R"({"struct":""})")},
        // Nothing after the '=': an empty value, not the next word.
        {{"SSE/1", "--struct="}, 3, err(3, "empty --struct (expected NAME or NAME:rev)", R"({"struct":""})")},
        {{"SSE/1", "--struct", ":3"}, 3, err(3, "empty struct name in ':3'", R"({"struct":":3"})")},
        {{"SSE/1", "--struct", "S:x"}, 3,
         err(3, "bad revision 'x' in 'S:x' (expected -1 or N)", R"({"struct":"S:x"})")},
        {{"SSE/1", "--struct", "S:4294967298"}, 3,
         err(3, "bad revision '4294967298' in 'S:4294967298' (expected -1 or N)", R"({"struct":"S:4294967298"})")},
        {{"SSE/1", "--struct", "S", "--from", "-1"}, 3, err(3, "--from must be non-negative Unix milliseconds", "null")},
        {{"SSE/1", "--struct", "S", "--db-host-override", "127.0.0.1:0"}, 3,
         err(3, "bad --db-host-override '127.0.0.1:0' (expected HOST or HOST:PORT, port 1 to 65535)",
             R"({"db_host_override":"127.0.0.1:0"})")},
        {{"SSE/1", "--struct", "S", "--db-host-override", "h:65536"}, 3,
         err(3, "bad --db-host-override 'h:65536' (expected HOST or HOST:PORT, port 1 to 65535)",
             R"({"db_host_override":"h:65536"})")},
        // A password there is shown nowhere.
        {{"SSE/1", "--struct", "S", "--db-host-override", "x:PW@127.0.0.1:1"}, 3,
         err(3, "bad --db-host-override '***@127.0.0.1:1' (expected HOST or HOST:PORT, port 1 to 65535)",
             R"({"db_host_override":"***@127.0.0.1:1"})")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"profile"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.insert(words.end(), {"--granularity", "60", "--json"});
        auto r = box.run(words);
        EXPECT_EQ(r.status, c.status) << words[1];
        EXPECT_EQ(r.out, c.out) << words[1];
    }
    auto last = box.run({"profile", "SSE/1", "--granularity", "60", "--struct="});
    EXPECT_EQ(last.status, 3);
    EXPECT_EQ(last.err, "qel-cli profile: empty --struct (expected NAME or NAME:rev)\n");
    // Nothing was dialled for any of them.
    EXPECT_EQ(vantrel.connection_count(), 0u);
    EXPECT_TRUE(rails.requests().empty());

    // Parser errors: status 2, nothing on standard output.
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"profile", "SSE/1", "--struct", "S"},
             {"profile", "SSE/1", "--granularity", "60"},
             {"profile", "--granularity", "60", "--struct", "S"},
             {"profile", "SSE/1", "--struct", "S", "--granularity", "4294967296"},
             {"profile", "SSE/1", "--struct", "S", "--granularity", "60", "--from", "abc"},
             {"profile", "SSE/1", "--struct", "S", "--granularity", "60", "--to", "-1"},
         }) {
        auto r = box.run(words);
        EXPECT_EQ(r.status, 2) << words.back();
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }

    // Resolution failures carry the request in their details.
    serve_registry(fixture_records());
    auto missing = box.run({"profile", "SSE/1", "--struct", "Nope", "--granularity", "60", "--json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, err(1, "struct not found in catalog: Nope", R"({"struct":"Nope","namespace":"global"})"));
    auto revision = box.run({"profile", "SSE/1", "--struct", "SampleQuote:9", "--granularity", "60"});
    EXPECT_EQ(revision.status, 1);
    EXPECT_EQ(revision.err, "qel-cli profile: struct SampleQuote has no revision 9 (available: 2)\n");

    CliSandbox nobody;
    auto none = nobody.run({"profile", "SSE/1", "--struct", "S", "--granularity", "60"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "qel-cli profile: no session — run `qel-cli login` first\n");
}

TEST_F(ProfileFixture, ConnectFailuresAreMasked) {
    // A refused password that holds every character a URL would choke on.
    const std::string wrong = "p@ss:w/rd?#%";
    Json bad = record(0, "default", *db1, {"chunks_a"});
    bad["password"] = wrong;
    serve_registry(Json::array({bad}));
    auto r = profile();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qel-cli profile: connect mysql://" + server->user + ":***@127.0.0.1:" +
                         std::to_string(server->port) + "/" + db1->name() + " failed: Access denied for user '" +
                         server->user + "'@'127.0.0.1' (using password: YES)\n");
    EXPECT_EQ(r.err.find("w/rd"), std::string::npos);
    auto json = profile({"--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out.find("w/rd"), std::string::npos) << json.out;
    EXPECT_EQ(json.err, "");

    // The same password, accepted: the connection is made from the record's fields, never by
    // reading the DSN text back.
    const std::string user = "qel_p" + std::to_string(::getpid());
    exec_sql(*server, "", "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'; CREATE USER '" + user +
                              "'@'127.0.0.1' IDENTIFIED BY 'p@ss:w/rd?#%'; GRANT SELECT ON `" + db1->name() +
                              "`.* TO '" + user + "'@'127.0.0.1'");
    bad["user"] = user;
    serve_registry(Json::array({bad}));
    auto ok = profile();
    exec_sql(*server, "", "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.find("w/rd"), std::string::npos);
}

TEST_F(ProfileFixture, DeadPortThenOverridden) {
    Json dead = record(0, "default", *db1, {"chunks_a"});
    dead["host"] = "10.255.255.1";  // never dialled: the override replaces it
    dead["port"] = 1;
    serve_registry(Json::array({dead}));

    auto refused = profile({"--db-host-override", "127.0.0.1:1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const std::string prefix = "qel-cli profile: connect mysql://" + server->user + ":***@127.0.0.1:1/" +
                               db1->name() + " failed: ";
    EXPECT_TRUE(refused.err.starts_with(prefix)) << refused.err;

    auto overridden = profile({"--db-host-override", "127.0.0.1:" + std::to_string(server->port), "--json"});
    ASSERT_EQ(overridden.status, 0) << overridden.out << overridden.err;
    EXPECT_EQ(nlohmann::json::parse(overridden.out)["data"]["summary"]["total_rows"], 4);
}

TEST_F(ProfileFixture, MissingTableAndNullContentFailTheRead) {
    serve_registry(Json::array({record(0, "default", *db1, {"chunks_a", "nosuch"})}));
    auto missing = profile();
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "qel-cli profile: read default/qelpdata.nosuch failed: Table '" + db1->name() +
                               ".nosuch' doesn't exist\n");

    db1->exec(chunk_table("chunks_null") +
              "INSERT INTO chunks_null VALUES (100, 86400, 'SSE', '600000', 1, 0, 1, 2, 'ok'),"
              " (100, 86400, 'SSE', '600000', 1, 0, 3, 4, NULL)");
    serve_registry(Json::array({record(0, "default", *db1, {"chunks_a", "chunks_null"})}));
    auto null_content = profile({"--json"});
    EXPECT_EQ(null_content.status, 1);
    EXPECT_EQ(null_content.out,
              R"({"status":"error","exit_code":1,"error":{"message":"read default/qelpdata.chunks_null failed: column `clen` is NULL","details":null}})"
              "\n");
}

}  // namespace profile_cmd

// Conversions and small rules of the data layer: deployment records, user names, the QEL_MON_*
// values, text cuts, bucket dealing, log splitting, telemetry.

#include "cli/cmd/mon/fetch.hpp"
#include "cli/cmd/mon/inventory.hpp"
#include "cli/cmd/mon/worker_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <vector>

using namespace qel::cli;

namespace {

// Checks how the monitor's data layer turns received JSON and variable text into its own values.
// DeploymentRecord::from_json reads session, category, author and names from a deployment object
// and keeps a trimmed copy of it; the record's text fields point into that copy. deployment_node
// then builds a FleetNode from the record. users_from_reply, the *_from readers and FleetContext
// cover user names and the QEL_MON_* values. The last tests pin text cuts, bucket dealing,
// telemetry and log splitting, mostly as tables of inputs that print their input on failure.
TEST(DeploymentRecord, SessionCategoryAuthorAndEntryFields) {
    struct Case {
        const char* json;
        std::uint32_t session;
        std::uint32_t category;
        std::optional<std::uint64_t> author;
    };
    // Session is "session_id" when present, else "id", else 0; 4294967297 is 2^32 + 1, so keeping
    // the low 32 bits gives 1. Category defaults to 1 when it is missing, is not a number, or is
    // negative, and a numeric text like "2" is read as a number. "author_id" wins over "author".
    const Case cases[] = {
        {R"({"id":42})", 42, 1, std::nullopt},
        {R"({"session_id":"43","id":42})", 43, 1, std::nullopt},
        {R"({})", 0, 1, std::nullopt},
        {R"({"id":4294967297})", 1, 1, std::nullopt},  // low 32 bits
        {R"({"id":1,"category":"2"})", 1, 2, std::nullopt},
        {R"({"id":1,"category":"x"})", 1, 1, std::nullopt},
        {R"({"id":1,"category":3})", 1, 3, std::nullopt},
        {R"({"id":1,"category":-2})", 1, 1, std::nullopt},
        {R"({"id":1,"author_id":"77","author":5})", 1, 1, 77},
        {R"({"id":1,"author":5})", 1, 1, 5},
    };
    for (const auto& c : cases) {
        const auto r = DeploymentRecord::from_json(Json::parse(c.json));
        EXPECT_EQ(r.session_id, c.session) << c.json;
        EXPECT_EQ(r.category, c.category) << c.json;
        EXPECT_EQ(r.author_id, c.author) << c.json;
        // A kept object exists even for the empty input {}.
        ASSERT_TRUE(r.json) << c.json;
        // Keys the screens never read stay behind.
        Json shown = Json::parse(c.json);
        // Only these three keys are dropped, so "category" and "author_id" stay as sent:
        // "category":"x" is kept although the record reads 1.
        for (const char* key : {"id", "session_id", "author"}) shown.erase(key);
        EXPECT_EQ(*r.json, shown);
    }
}

// The object a deployment keeps holds what the screens read, as received, and not what else a
// peer sends; the names that stand in it are not held twice.
TEST(DeploymentRecord, KeepsTheShownMembersAndNamesOnce) {
    const Json shown = Json::parse(R"({"category":"2","source_code_id":5,"revision":"3","manage":1,
        "go_live_at":"2026-01-02","granularity":60,"begin_time":1,"end_time":"2","restore_length":4,
        "author_uuid":"au","author_id":7,"display_configuration":{"p":1},"unique_id":"u","framework":"f",
        "universe_in":{"n":{"markets":["CME"],"securities":[["CL"]]}},
        "universe_out":{"private":{"export":{"Out9":{"fields":["close"]}}}},
        "universe":"{\"universe_out\":{}}"})");
    Json received = shown;
    // These members are read into fields or ignored, but none of them may reach the kept object,
    // including the 4096-byte source text and the log array.
    received["id"] = 9;
    received["strategy"] = {{"name", "strat"}};
    received["strategy_uuid"] = "uuid-9";
    received["source_code"] = std::string(4096, 's');
    received["logs"] = Json::array({"a", "b"});
    const auto r = DeploymentRecord::from_json(received);
    ASSERT_TRUE(r.json);
    // Comparing dumps checks each kept value in the type it arrived with: "revision" stays the
    // text "3" and "universe" stays a string.
    EXPECT_EQ(r.json->dump(), shown.dump());
    EXPECT_EQ(r.session_id, 9u);
    EXPECT_EQ(r.strategy_name, "strat");
    EXPECT_EQ(r.strategy_uuid, "uuid-9");
    EXPECT_EQ(r.output_name, "Out9");
    // Comparing addresses shows that output_name refers to the export key inside the kept object
    // rather than to a second string.
    EXPECT_EQ(&r.output_name.str(), &(*r.json)["universe_out"]["private"]["export"].begin().key());

    // Sent as text, the section is parsed for the name, which is then kept on its own.
    const auto text = DeploymentRecord::from_json(
        Json{{"id", 1}, {"universe_out", R"({"private":{"export":{"Named":{}}}})"}});
    // The name is the first key under private.export, taken after the text is parsed.
    EXPECT_EQ(text.output_name, "Named");
    // When an output name is present, the node's label is that name.
    EXPECT_EQ(deployment_node(text).label, "Named");
}

// The namespace, market and code of a record, as long as a peer makes them, are the kept object's
// own texts, and so are the node's; a section sent as text gives texts of their own.
TEST(DeploymentRecord, TextsStandInTheKeptObjectOnce) {
    // in_object says whether namespace, market and code must be found inside the kept object by
    // address; it is false only when both sections arrived as text.
    struct Case {
        const char* json;
        const char* ns;
        const char* market;
        const char* code;
        bool in_object;
    };
    // Namespace is the first universe_out key that holds an export, so "skip" is passed over for
    // "global". Market and code come from the first entries of markets and securities[0]. In the
    // third case both sections sit under a "universe" object and securities is empty, so code is
    // "".
    const Case cases[] = {
        {R"({"id":1,"universe_out":{"private":{"export":{"O":{}}}},
             "universe_in":{"n":{"markets":["CME"],"securities":[["CL"]]}}})",
         "private", "CME", "CL", true},
        // The first node that names a market, an import's when the node has none.
        {R"({"id":1,"universe_out":{"skip":{},"global":{"export":{"O":{}}}},
             "universe_in":{"n":{"imports":{"i":{"markets":["SSE"],"securities":[["600000"]]}}}}})",
         "global", "SSE", "600000", true},
        {R"({"id":1,"universe":{"universe_out":{"private":{"export":{"O":{}}}},
             "universe_in":{"n":{"markets":["CME"],"securities":[]}}}})",
         "private", "CME", "", true},
        {R"({"id":1,"universe_out":"{\"private\":{\"export\":{\"O\":{}}}}",
             "universe_in":"{\"n\":{\"markets\":[\"CME\"],\"securities\":[[\"CL\"]]}}"})",
         "private", "CME", "CL", false},
    };
    for (const auto& c : cases) {
        const auto r = DeploymentRecord::from_json(Json::parse(c.json));
        EXPECT_EQ(r.output_namespace, c.ns) << c.json;
        EXPECT_EQ(r.market, c.market) << c.json;
        EXPECT_EQ(r.code, c.code) << c.json;
        // Every text of the kept object, keys included, by address.
        std::vector<const std::string*> texts;
        // std::function lets the lambda call itself; it records string values and object keys, and
        // recurses through objects and arrays.
        const std::function<void(const Json&)> walk = [&](const Json& v) {
            if (v.is_string()) texts.push_back(&v.get_ref<const std::string&>());
            if (v.is_object()) {
                for (const auto& [key, member] : v.items()) {
                    texts.push_back(&key);
                    walk(member);
                }
            }
            if (v.is_array()) {
                for (const auto& e : v) walk(e);
            }
        };
        walk(*r.json);
        // This compares pointers, so an equal string held elsewhere does not count.
        const auto inside = [&](const SharedText& text) { return std::ranges::find(texts, &text.str()) != texts.end(); };
        EXPECT_EQ(inside(r.output_namespace), c.in_object) << c.json;
        EXPECT_EQ(inside(r.market), c.in_object) << c.json;
        // An empty code has no string in the object to point at, so it is checked only when set.
        if (*c.code != '\0') {
            EXPECT_EQ(inside(r.code), c.in_object) << c.json;
        }
        const FleetNode node = deployment_node(r);
        ASSERT_TRUE(node.market_code) << c.json;
        // The node shares the record's market and code strings instead of holding its own.
        EXPECT_EQ(&node.market_code->first.str(), &r.market.str()) << c.json;
        EXPECT_EQ(&node.market_code->second.str(), &r.code.str()) << c.json;
    }
}

TEST(DeploymentRecord, NodeOfADeployment) {
    auto r = DeploymentRecord::from_json(Json::parse(
        R"({"id":9,"category":"2","strategy":{"name":"strat"},"strategy_uuid":"u-1","back_test_state":0,"granularity":60,
            "universe_out":{"GLOBAL":{"export":{"Out9":{}}}},
            "universe_in":{"n":{"markets":["CME"],"securities":[["CL"]]}}})"));
    const FleetNode n = deployment_node(r);
    // The node id is "dep:" followed by the session id.
    EXPECT_EQ(n.id, "dep:9");
    // Category 2 makes a strategy node.
    EXPECT_EQ(n.kind, NodeKind::Strategy);
    EXPECT_EQ(n.label, "Out9");
    EXPECT_EQ(n.namespace_no, 0u);  // "GLOBAL" ignoring case
    EXPECT_EQ(n.status, 1u);
    EXPECT_TRUE(n.has_deployment);
    EXPECT_EQ(n.granularity, 60u);
    ASSERT_TRUE(n.market_code);
    EXPECT_EQ(n.market_code->first, "CME");
    EXPECT_EQ(n.market_code->second, "CL");
    EXPECT_EQ(n.strategy_uuid, "u-1");
    // The node carries the record's kept object.
    EXPECT_EQ(n.deployment_json, r.json);

    DeploymentRecord bare = DeploymentRecord::from_json(Json::parse(R"({"id":3,"strategy":{"name":"s"}})"));
    const FleetNode b = deployment_node(bare);
    // Without universe_out the label falls back to the strategy name, and without markets there is
    // no market_code.
    EXPECT_EQ(b.label, "s");
    EXPECT_EQ(b.namespace_no, 1u);  // not "global"
    EXPECT_FALSE(b.market_code);
}

// A non-blank first or last name is used before "account", and "account" before "email". A numeric
// text id is accepted. Entries with nothing usable, or with no id, are dropped. A later entry with
// the same id replaces the earlier one.
TEST(UsersIndex, NamesFromTheUsersReply) {
    const auto users = users_from_reply(Json::parse(R"({"status":0,"users":[
        {"id":1,"firstname":"  Ada ","lastname":"Lovelace"},
        {"id":"2","firstname":"Grace"},
        {"id":3,"lastname":"Hopper","account":"gh"},
        {"id":4,"firstname":"  ","account":"acc4"},
        {"id":5,"email":"e@x.org"},
        {"id":6},
        {"firstname":"no id"},
        {"id":1,"account":"replaced"}
    ]})"));
    const UsersIndex expected{{1, "replaced"}, {2, "Grace"}, {3, "Hopper"}, {4, "acc4"}, {5, "e@x.org"}};
    EXPECT_EQ(users, expected);
    // A "users" member that is not an array gives an empty index.
    EXPECT_TRUE(users_from_reply(Json::parse(R"({"users":{}})")).empty());
}

TEST(MonValues, VariablesWithTheirFallbacks) {
    using std::chrono::milliseconds;
    // An unset value, one below 250, or one with a space or a sign falls back to 10 000 ms; 250 is
    // the smallest accepted value.
    EXPECT_EQ(read_timeout_from(std::nullopt), milliseconds(10'000));
    EXPECT_EQ(read_timeout_from("249"), milliseconds(10'000));
    EXPECT_EQ(read_timeout_from("250"), milliseconds(250));
    EXPECT_EQ(read_timeout_from(" 300"), milliseconds(10'000));
    EXPECT_EQ(read_timeout_from("-300"), milliseconds(10'000));

    struct Conns {
        std::optional<std::string_view> text;
        std::size_t deployments;
        std::uint32_t conns;
    };
    // Connections default to 8 and are held between 1 and 16. They never exceed the number of
    // deployments, except that 0 deployments still gives 1. For example, "40" gives 16, "0" gives
    // 1, and unset with 3 deployments gives 3.
    const Conns conns[] = {{std::nullopt, 100, 8}, {"0", 100, 1}, {"40", 100, 16}, {"abc", 100, 8},
                           {"12", 100, 12},        {std::nullopt, 3, 3}, {"5", 0, 1}, {"", 100, 8}};
    for (const auto& c : conns) {
        EXPECT_EQ(fetch_conns_from(c.text, c.deployments), c.conns) << c.text.value_or("(unset)") << " " << c.deployments;
    }
    // Budgets under 1000 ms fall back to 240 000 ms.
    EXPECT_EQ(enrich_budget_from("999"), milliseconds(240'000));
    EXPECT_EQ(enrich_budget_from("1000"), milliseconds(1000));
    EXPECT_EQ(enrich_budget_from(std::nullopt), milliseconds(240'000));
    EXPECT_EQ(fault_session_from("17"), 17u);
    // 4294967296 is 2^32, one past the u32 range, so it is rejected.
    EXPECT_EQ(fault_session_from("4294967296"), std::nullopt);
    EXPECT_EQ(fault_session_from("x"), std::nullopt);

    // The context reads its variables at every use.
    std::string value = "300";
    // The first function answers variable lookups, and the second is the clock behind now().
    FleetContext context{[&](std::string_view name) -> std::optional<std::string> {
                             if (name == "QEL_MON_READ_TIMEOUT_MS") return value;
                             return std::nullopt;
                         },
                         [] { return std::int64_t{5}; }};
    EXPECT_EQ(context.read_timeout(), milliseconds(300));
    // Changing the captured text changes the next read, so the value is not cached.
    value = "400";
    EXPECT_EQ(context.read_timeout(), milliseconds(400));
    EXPECT_EQ(context.now(), 5);
}

TEST(TextCuts, TruncateCharsAndShortId) {
    // The limit counts characters, the ellipsis included: 6 characters with a limit of 4 give 3
    // plus "…". The five two-byte "é" count as five, not ten.
    EXPECT_EQ(truncate_chars("abcdef", 4), "abc…");
    EXPECT_EQ(truncate_chars("abcd", 4), "abcd");
    EXPECT_EQ(truncate_chars("ééééé", 4), "ééé…");
    // short_id keeps an id of up to 10 bytes whole. At 11 bytes it keeps 8 and adds "…", and an
    // empty id shows as "strategy".
    EXPECT_EQ(short_id(""), "strategy");
    EXPECT_EQ(short_id("0123456789"), "0123456789");
    EXPECT_EQ(short_id("0123456789a"), "01234567…");
    // Byte 8 inside a 3-byte character: cut before it.
    EXPECT_EQ(short_id("abcdefg\u20ACxyz"), "abcdefg…");
    // Here the euro sign fills bytes 6 to 8, so the cut at 8 falls inside it and it is dropped. In
    // the next case it fills bytes 5 to 7 and fits before the cut.
    EXPECT_EQ(short_id("abcdef\u20ACxyz"), "abcdef…");
    EXPECT_EQ(short_id("abcde\u20ACxyz"), "abcde\u20AC…");
}

TEST(FetchRules, BucketsTelemetryAndLogLines) {
    const std::vector<std::vector<std::size_t>> five_by_three{{0, 3}, {1, 4}, {2}};
    // Index i goes to bucket i % 3: 0 and 3 go to bucket 0, 1 and 4 to bucket 1, and 2 alone to
    // bucket 2.
    EXPECT_EQ(deal_buckets(5, 3), five_by_three);
    // No items give no buckets at all, not one empty bucket.
    EXPECT_TRUE(deal_buckets(0, 1).empty());

    qel::protocol::WsQueryBackTestProcsReply reply;
    reply.procs.resize(3);
    reply.procs[0].work_no = 2;
    reply.procs[1].work_no = 1;
    reply.procs[1].cpu = 12.5;
    reply.procs[1].mem = 2048;  // bytes, kept as given
    reply.procs[2].work_no = 5;
    const WorkerTelemetry t = telemetry_of(reply);
    // The three records give the count 3.
    EXPECT_EQ(t, (WorkerTelemetry{12.5, 2048, 3, 5}));
    // An empty reply has no cpu or mem and zero counts.
    EXPECT_EQ(telemetry_of({}), (WorkerTelemetry{std::nullopt, std::nullopt, 0, 0}));

    // Lines split on "\n", and a "\r" before it is dropped. An empty line in the middle stays, but
    // a final "\n" adds no empty line.
    EXPECT_EQ(worker_log_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(worker_log_lines("a\n"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(log_stream_name(2), "log");
}

}  // namespace

#include "cli/cmd/profile/profile.hpp"
#include "cli/cmd/profile/data.hpp"
#include "cli/cmd/profile/report.hpp"
#include "protocol/index_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel::cli;
using qel::protocol::IndexSchema;
using qel::protocol::IndexSchemaCatalog;

namespace {

std::string spec_text(const std::expected<StructSpec, std::string>& r) {
    if (!r) return "!" + r.error();
    return r->name + (r->revision ? "@" + std::to_string(*r->revision) : "@latest");
}

}  // namespace

TEST(ParseStructSpec, NamesRevisionsAndRefusals) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"SampleQuote", "SampleQuote@latest"},
        {"SampleQuote:-1", "SampleQuote@latest"},
        {"SampleQuote:-7", "SampleQuote@latest"},
        {"global::SampleQuote", "global::SampleQuote@latest"},  // the last colon ends "::"
        {"global::SampleQuote:3", "global::SampleQuote@3"},
        {"SampleQuote:+3", "SampleQuote@3"},
        {"SampleQuote:0", "SampleQuote@0"},
        {"SampleQuote:4294967295", "SampleQuote@4294967295"},
        {"", "!empty --struct (expected NAME or NAME:rev)"},
        {":3", "!empty struct name in ':3'"},
        {"SampleQuote:", "!bad revision '' in 'SampleQuote:' (expected -1 or N)"},
        {"SampleQuote:x", "!bad revision 'x' in 'SampleQuote:x' (expected -1 or N)"},
        {"SampleQuote:1.5", "!bad revision '1.5' in 'SampleQuote:1.5' (expected -1 or N)"},
        {"SampleQuote:+", "!bad revision '+' in 'SampleQuote:+' (expected -1 or N)"},
        {"SampleQuote:--1", "!bad revision '--1' in 'SampleQuote:--1' (expected -1 or N)"},
        // Above 32 bits: never matched by its low bits.
        {"SampleQuote:4294967296", "!bad revision '4294967296' in 'SampleQuote:4294967296' (expected -1 or N)"},
        {"SampleQuote:99999999999999999999",
         "!bad revision '99999999999999999999' in 'SampleQuote:99999999999999999999' (expected -1 or N)"},
    };
    for (const auto& c : cases) EXPECT_EQ(spec_text(parse_struct_spec(c.text)), c.expected) << c.text;
}

namespace {

IndexSchema schema_of(std::string name, std::uint32_t meta_id, std::uint32_t revision,
                      std::vector<std::pair<std::uint32_t, std::string>> fields = {}) {
    IndexSchema s;
    s.name = std::move(name);
    s.meta_id = meta_id;
    s.revision = revision;
    for (auto& [pos, n] : fields) {
        qel::protocol::IndexField f;
        f.pos = pos;
        f.name = n;
        s.fields.push_back(f);
    }
    return s;
}

// Key order: namespace id, then meta id.
IndexSchemaCatalog catalog() {
    IndexSchemaCatalog c;
    c.insert({1, 10}, schema_of("global::SampleQuote", 10, 2, {{0, "open"}, {1, "close"}}));
    c.insert({1, 11}, schema_of("global::SampleQuote", 11, 5));
    c.insert({1, 12}, schema_of("global::SampleQuote", 12, 1));
    c.insert({2, 20}, schema_of("private::SampleQuote", 20, 9));
    c.insert({2, 21}, schema_of("private::OnlyHere", 21, 4));
    c.insert({3, 30}, schema_of("other::OnlyHere", 30, 4));
    c.insert({3, 31}, schema_of("other::Wide", 0x80000001u, 1));
    return c;
}

std::string resolved_text(const std::expected<ResolvedStruct, std::string>& r) {
    if (!r) return "!" + r.error();
    return r->name + " id=" + std::to_string(r->struct_id) + " rev=" + std::to_string(r->revision);
}

}  // namespace

TEST(ResolveStruct, CandidatesNamespacesAndRevisions) {
    struct Case {
        const char* spec;
        const char* ns;
        const char* expected;
    };
    const Case cases[] = {
        // A bare name prefers the namespace's entries; the latest revision wins.
        {"SampleQuote", "global", "global::SampleQuote id=11 rev=5"},
        {"SampleQuote", "private", "private::SampleQuote id=20 rev=9"},
        // No namespace narrowing: every SampleQuote competes.
        {"SampleQuote", "", "private::SampleQuote id=20 rev=9"},
        // Only outside the namespace: that entry is used.
        {"Wide", "global", "other::Wide id=-2147483647 rev=1"},
        // Equal revisions: the last in catalogue order.
        {"OnlyHere", "", "other::OnlyHere id=30 rev=4"},
        {"OnlyHere", "private", "private::OnlyHere id=21 rev=4"},
        // A qualified name keeps its own namespace, whatever --namespace says, and never
        // resolves to another namespace's higher revision.
        {"global::SampleQuote", "private", "global::SampleQuote id=11 rev=5"},
        {"private::SampleQuote", "global", "private::SampleQuote id=20 rev=9"},
        // A qualified name nobody has: every entry of that short name stays.
        {"nowhere::SampleQuote", "global", "private::SampleQuote id=20 rev=9"},
        {"SampleQuote:2", "global", "global::SampleQuote id=10 rev=2"},
        {"SampleQuote:9", "global", "!struct SampleQuote has no revision 9 (available: 1,2,5)"},
        {"global::SampleQuote:9", "global", "!struct global::SampleQuote has no revision 9 (available: 1,2,5)"},
        {"Missing", "global", "!struct not found in catalog: Missing"},
        {"global::Missing", "global", "!struct not found in catalog: global::Missing"},
    };
    auto cat = catalog();
    for (const auto& c : cases) {
        auto spec = parse_struct_spec(c.spec);
        ASSERT_TRUE(spec) << c.spec;
        EXPECT_EQ(resolved_text(resolve_struct(cat, *spec, c.ns)), c.expected) << c.spec << " ns=" << c.ns;
    }
}

TEST(ResolveStruct, FieldIdsArePosPlusOneLaterWins) {
    IndexSchemaCatalog c;
    c.insert({1, 5}, schema_of("global::S", 5, 1, {{0, "a"}, {1, "b"}, {1, "b2"}, {6, "g"}}));
    auto r = resolve_struct(c, StructSpec{"S", std::nullopt}, "global");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fields, (std::map<std::uint32_t, std::string>{{1, "a"}, {2, "b2"}, {7, "g"}}));
}

TEST(DsnText, OverrideAndMask) {
    struct Case {
        const char* dsn;
        const char* host;
        const char* overridden;
    };
    const Case overrides[] = {
        {"mysql://u:p@10.0.0.5:3306/db", "127.0.0.1:3309", "mysql://u:p@127.0.0.1:3309/db"},
        {"mysql://u:p@10.0.0.5:3306", "h:1", "mysql://u:p@h:1"},
        {"mysql://10.0.0.5:3306/db", "h:1", "mysql://h:1/db"},
        // The host starts after the last '@': a password holding '@' stays whole.
        {"mysql://u:p@ss@10.0.0.5:3306/db", "h:1", "mysql://u:p@ss@h:1/db"},
        {"no-scheme", "h:1", "no-scheme"},
    };
    for (const auto& c : overrides) EXPECT_EQ(override_dsn_host(c.dsn, c.host), c.overridden) << c.dsn;

    struct Mask {
        const char* dsn;
        const char* masked;
    };
    const Mask masks[] = {
        {"mysql://reader:secret@10.0.0.5:3306/db", "mysql://reader:***@10.0.0.5:3306/db"},
        // '@' and ':' inside the password never show.
        {"mysql://reader:p@ss:w@rd@h:1/db", "mysql://reader:***@h:1/db"},
        {"mysql://reader:p:a:ss@h:1/db", "mysql://reader:***@h:1/db"},
        {"mysql://reader:p/s?#%@h:1/db", "mysql://reader:***@h:1/db"},
        {"mysql://:@h:1/", "mysql://:***@h:1/"},
        // Nothing to hide: shown whole.
        {"mysql://reader@h:1/db", "mysql://reader@h:1/db"},
        {"mysql://h:1/db", "mysql://h:1/db"},
        {"reader:secret@h", "reader:secret@h"},
    };
    for (const auto& c : masks) EXPECT_EQ(mask_dsn(c.dsn), c.masked) << c.dsn;
}

TEST(HostOverride, ReadAsAHostAndPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:3309", "127.0.0.1", 3309}, {"db.local", "db.local", 3306},  {"h:1", "h", 1},
        {"h:65535", "h", 65535},              {"[::1]:3307", "::1", 3307},     {"h:0", nullptr, 0},
        {"h:65536", nullptr, 0},              {"h:", nullptr, 0},              {"h:-1", nullptr, 0},
        {"h:0x10", nullptr, 0},               {":3306", nullptr, 0},           {"", nullptr, 0},
        // A user part, a path, a second port or a scheme: the database library would read them apart.
        {"x:PW@127.0.0.1:1", nullptr, 0},     {"127.0.0.1/x", nullptr, 0},     {"h:1:2", nullptr, 0},
        {"::1", nullptr, 0},                  {"h:99999", nullptr, 0},         {"mysql://h", nullptr, 0},
        {"[::1]", "::1", 3306},
    };
    for (const auto& c : cases) {
        auto r = parse_host_override(c.text);
        if (c.host == nullptr) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->text, c.text);
    }
}

TEST(PoolRegistry, RecordsDefaultsAndFailures) {
    auto ok = parse_pool_registry(R"({"status":7,"records":[
        {"schema_type":0,"tables":{"t_b":1,"t_a":{}},"host":"db1","port":3307,"user":"u","password":"p","schema":"s","index_name":"main","storage_format":"x"},
        {"schema_type":1,"host":5,"port":-1,"user":null},
        {"schema_type":2,"tables":{"r":1}}]})");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 3u);
    const auto& a = (*ok)[0];
    EXPECT_EQ(a.kind, StorageKind::Data);
    EXPECT_EQ(a.tables, (std::vector<std::string>{"t_b", "t_a"}));
    EXPECT_EQ(a.host, "db1");
    EXPECT_EQ(a.port, 3307);
    EXPECT_EQ(a.index_name, "main");
    const auto& b = (*ok)[1];
    EXPECT_EQ(b.kind, StorageKind::Index);
    EXPECT_TRUE(b.tables.empty());
    EXPECT_EQ(b.host, "127.0.0.1");
    EXPECT_EQ(b.port, 3306);
    EXPECT_EQ(b.user, "root");
    EXPECT_EQ(b.password, "");
    EXPECT_EQ(b.schema, "");
    EXPECT_EQ(b.index_name, "default");

    struct Bad {
        const char* body;
        const char* message;
    };
    const Bad bad[] = {
        {R"({"status":0})", "missing `records` array"},
        {R"({"records":{}})", "missing `records` array"},
        {R"([1,2])", "missing `records` array"},
        {R"({"records":[{"tables":{}}]})", "missing schema_type"},
        {R"({"records":[{"schema_type":"0"}]})", "missing schema_type"},
        {R"({"records":[{"schema_type":1.0}]})", "missing schema_type"},
        {R"({"records":[{"schema_type":3}]})", "bad schema_type 3"},
        {R"({"records":[{"schema_type":-1}]})", "bad schema_type -1"},
        {R"({"records":[{"schema_type":0,"port":65536}]})", "bad port 65536"},
        {R"({"records":[{"schema_type":0,"port":4294970000}]})", "bad port 4294970000"},
    };
    for (const auto& c : bad) {
        auto r = parse_pool_registry(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.message) << c.body;
    }
    auto not_json = parse_pool_registry("<html>");
    ASSERT_FALSE(not_json);
    EXPECT_FALSE(not_json.error().empty());
}

TEST(PoolRegistry, PoolsDropRelationsSortTablesAndKeepTheFields) {
    PoolRecord data;
    data.kind = StorageKind::Data;
    data.tables = {"b", "a", "B", "a_"};
    data.host = "10.0.0.5";
    data.port = 3306;
    data.user = "reader";
    data.password = "p@ss:w/rd?#%";
    data.schema = "quotes";
    PoolRecord relation = data;
    relation.kind = StorageKind::Relation;
    PoolRecord index = data;
    index.kind = StorageKind::Index;
    index.index_name = "idx";

    auto pools = profile_pools({data, relation, index}, std::nullopt);
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].label(), "default/qelpdata");
    EXPECT_EQ(pools[1].label(), "idx/qelpindex");
    EXPECT_EQ(pools[0].tables, (std::vector<std::string>{"B", "a", "a_", "b"}));
    EXPECT_EQ(pools[0].dsn, "mysql://reader:p@ss:w/rd?#%@10.0.0.5:3306/quotes");
    // The connection comes from the fields, whatever the password holds.
    EXPECT_EQ(pools[0].connect.host, "10.0.0.5");
    EXPECT_EQ(pools[0].connect.password, "p@ss:w/rd?#%");
    EXPECT_EQ(pools[0].connect.schema, "quotes");

    auto over = profile_pools({data}, parse_host_override("127.0.0.1:3309"));
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].dsn, "mysql://reader:p@ss:w/rd?#%@127.0.0.1:3309/quotes");
    EXPECT_EQ(over[0].connect.host, "127.0.0.1");
    EXPECT_EQ(over[0].connect.port, 3309);
    EXPECT_EQ(over[0].connect.password, "p@ss:w/rd?#%");
    EXPECT_EQ(mask_dsn(over[0].dsn), "mysql://reader:***@127.0.0.1:3309/quotes");
}

TEST(PoolRegistry, StatusTextAndBodyCut) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(302), "302 Found");
    EXPECT_EQ(http_status_text(599), "599");

    EXPECT_EQ(cut_body(std::string(200, 'x')), std::string(200, 'x'));
    EXPECT_EQ(cut_body(std::string(300, 'x')), std::string(200, 'x') + "...");
    // Byte 200 inside "é" (2 bytes at 199..200): the cut moves back before it.
    std::string accented = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
    EXPECT_EQ(cut_body(accented), std::string(199, 'x') + "...");
}

TEST(Statements, TextAndIdentifierQuoting) {
    EXPECT_EQ(chunk_statement("t_1", -5, 86400, 0, kOpenBound),
              "SELECT `field_id`, `index_type`, `from`, `to`, LENGTH(`content`) AS `clen` FROM `t_1` WHERE "
              "`struct_id` = -5 AND `granularity` = 86400 AND `market` = ? AND `to` >= 0 AND `from` <= "
              "18446744073709551615 AND ( `index_type` <> 0 OR `symbol` = ? )");
    EXPECT_EQ(band_statement("idx", 7, 60),
              "SELECT `field_id`, `index_type`, COUNT(*) AS `bands`, MIN(`secondary_from`) AS `min_sf`, "
              "MAX(`secondary_to`) AS `max_st`, MAX(CASE WHEN `secondary_to` = 18446744073709551615 THEN 1 ELSE 0 "
              "END) AS `open_band` FROM `idx` WHERE `struct_id` = 7 AND `granularity` = 60 AND `market` = ? GROUP BY "
              "`field_id`, `index_type`");
    EXPECT_EQ(quote_identifier("a`b"), "`a``b`");
    EXPECT_EQ(quote_identifier("x` WHERE 1=1; DROP TABLE y; -- "), "`x`` WHERE 1=1; DROP TABLE y; -- `");
    EXPECT_EQ(quote_identifier("``"), "``````");
}

namespace {

ChunkRow chunk(std::int32_t field, std::int32_t it, std::uint64_t from, std::uint64_t to, std::uint64_t len) {
    return ChunkRow{from, to, len, field, it};
}

}  // namespace

TEST(Aggregation, DistributionTotalsAndOrder) {
    ProfileCollector c;
    c.pool_labels = {"p/qelpdata"};
    c.table_count = 4;
    // Same from, different symbols on the by-time plane: two rows, one chunk.
    c.add_chunks("p/qelpdata", "t2", {chunk(1, 1, 100, 200, 10), chunk(1, 1, 100, 200, 20)});
    c.add_chunks("p/qelpdata", "t1",
                 {chunk(1, 0, 300, 400, 5), chunk(1, 0, 100, 200, 5), chunk(1, 0, 500, kOpenBound, 7),
                  chunk(0, 0, 1, 2, 1), chunk(-3, 2, 9, 9, 4)});
    c.add_chunks("p/qelpdata", "t3", {});  // an empty read: not a non-empty table
    // Only open chunks: neither min_from nor max_to.
    c.add_chunks("p/qelpdata", "t4", {chunk(1, 0, kOpenBound, kOpenBound, 3)});

    auto r = aggregate_profile(c);
    EXPECT_EQ(r.summary, (ProfileSummary{8, 7, 55, 5, 2, 21, 30}));
    EXPECT_EQ(r.total_pools, 1u);
    EXPECT_EQ(r.total_tables, 4u);
    EXPECT_EQ(r.nonempty_tables, 3u);
    EXPECT_EQ(r.per_field, (std::map<std::int32_t, FieldTotals>{{-3, {1, 4}}, {0, {1, 1}}, {1, {6, 50}}}));

    std::vector<DistributionEntry> expected = {
        {9, 9, "p/qelpdata", "t1", 1, 1, 4, -3, 2, false},
        {1, 2, "p/qelpdata", "t1", 1, 1, 1, 0, 0, false},
        {100, 400, "p/qelpdata", "t1", 3, 3, 17, 1, 0, true},
        {std::nullopt, std::nullopt, "p/qelpdata", "t4", 1, 1, 3, 1, 0, true},
        {100, 200, "p/qelpdata", "t2", 2, 1, 30, 1, 1, false},
    };
    EXPECT_EQ(r.distribution, expected);
}

TEST(Aggregation, SharedPoolLabelsMergeEntriesAndBandsSortStably) {
    ProfileCollector c;
    c.pool_labels = {"a/qelpdata", "b/qelpindex"};
    c.table_count = 5;
    // Two registry records with one label and table: one entry, starts counted across both.
    c.add_chunks("a/qelpdata", "t", {chunk(2, 0, 10, 20, 1), chunk(2, 0, 30, 40, 1)});
    c.add_chunks("a/qelpdata", "t", {chunk(2, 0, 10, 20, 1), chunk(2, 0, 50, 60, 1)});
    auto band = [](const char* table, std::int32_t field, std::uint64_t count, std::optional<std::uint64_t> min) {
        return BandRow{min, std::nullopt, "b/qelpindex", table, count, field, 0, false};
    };
    c.add_bands("b/qelpindex", "x2", {band("x2", 5, 1, 7), band("x2", 1, 2, 8)});
    c.add_bands("b/qelpindex", "x1", {band("x1", 5, 3, 9)});
    c.add_bands("b/qelpindex", "x1", {band("x1", 5, 4, 10)});
    c.add_bands("b/qelpindex", "zero", {band("zero", 9, 0, std::nullopt)});

    auto r = aggregate_profile(c);
    ASSERT_EQ(r.distribution.size(), 1u);
    EXPECT_EQ(r.distribution[0].rows, 4u);
    EXPECT_EQ(r.distribution[0].chunks, 3u);
    EXPECT_EQ(r.summary.total_chunks, 3u);
    EXPECT_EQ(r.distribution[0].min_from, 10u);
    EXPECT_EQ(r.distribution[0].max_to, 60u);
    // a/t, b/x1, b/x2; a band group of zero bands marks nothing.
    EXPECT_EQ(r.nonempty_tables, 3u);
    std::vector<std::string> order;
    for (const auto& b : r.bands) order.push_back(b.table + ":" + std::to_string(b.field_id) + ":" + std::to_string(b.band_count));
    EXPECT_EQ(order, (std::vector<std::string>{"x2:1:2", "x1:5:3", "x1:5:4", "x2:5:1", "zero:9:0"}));
}

TEST(Aggregation, NothingReadGivesZeros) {
    ProfileCollector c;
    c.pool_labels = {"p/qelpdata"};
    c.table_count = 2;
    auto r = aggregate_profile(c);
    EXPECT_EQ(r.summary, ProfileSummary{});
    EXPECT_TRUE(r.per_field.empty());
    EXPECT_TRUE(r.distribution.empty());
    EXPECT_EQ(r.nonempty_tables, 0u);
}

TEST(Report, LabelsAndAlignedTable) {
    std::map<std::uint32_t, std::string> fields{{1, "open"}, {2, "close"}};
    EXPECT_EQ(field_label(0, fields), "<whole-sv>");
    EXPECT_EQ(field_label(2, fields), "close");
    EXPECT_EQ(field_label(57, fields), "field#57");
    EXPECT_EQ(field_label(-1, fields), "field#-1");
    EXPECT_EQ(plane_name(0), "by-code(it=0)");
    EXPECT_EQ(plane_name(1), "by-time(it=1)");
    EXPECT_EQ(plane_name(3), "it=3");
    EXPECT_EQ(plane_name(-2), "it=-2");
    EXPECT_EQ(optional_u64_text(std::nullopt), "-");
    EXPECT_EQ(optional_u64_text(18446744073709551615ULL), "18446744073709551615");

    // Widths count characters ("é" is one), numbers line up on their last digit, a left-aligned
    // last column carries no trailing blanks.
    EXPECT_EQ(format_aligned_table({"name", "n", "flag"}, {false, true, false},
                                   {{"a_long_table_name", "5", "true"}, {"é", "12345", "false"}, {"x", "", ""}}),
              "# name                   n  flag\n"
              "  a_long_table_name      5  true\n"
              "  é                  12345  false\n"
              "  x\n");
    EXPECT_EQ(format_aligned_table({"a", "bb"}, {true, false}, {}), "# a  bb\n");
}

// `schema` run in process against the fake vantrel catalogue.

#include "cli_sandbox.hpp"
#include "fakes/fake_vantrel.hpp"
#include "fakes/vantrel_encode.hpp"
#include "protocol/index_schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace qel::fakes;
using qel::cli::test::CliSandbox;
using qel::cli::test::session_for;

namespace schema_cmd {

namespace {

// Int + Double + VString = 4 + 8 + 4 bytes a row; the bare name SampleQuote twice.
std::vector<SchemaSpec> catalog() {
    // Going by the expected JSON, the second argument picks the data type: 1 is Int, 2 is Double,
    // 6 is VString and 8 is VInt64. For close it is followed by precision 2.
    FieldSpec scaled = field("close", 2, 2);
    // These overrides show up unchanged in the JSON listing. Fields left at their defaults show
    // pos 0, multiple 0 and sample_type 0.
    scaled.multiple = -2;
    scaled.sample_type = 3;
    scaled.pos = 1;
    // Per the expected JSON, schema() takes namespace_id, meta_id and name. Revision defaults to 1
    // unless it is set, as it is here to 4.
    SchemaSpec quote = schema(1, 100, "global::SampleQuote", {field("oi", 1), scaled, field("tags", 6)});
    quote.revision = 4;
    // The catalogue is given out of name order, so the listing tests below check that schema sorts
    // it.
    return {schema(2, 5, "other::SampleQuote", {field("v", 8)}), quote, schema(1, 7, "global::Bare")};
}

struct SchemaFixture : ::testing::Test {
    FakeVantrel fake;
    CliSandbox box;

    // The fake serves this catalogue, and the sandbox session points at the fake's host, so every
    // run in a test reads the same catalogue.
    void SetUp() override {
        fake.set_catalog_body(catalog_body(catalog()));
        box.write_session(session_for(fake.host()));
    }
};

}  // namespace

TEST_F(SchemaFixture, ListsEveryMetaInKeyOrder) {
    auto text = box.run({"schema"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Rows come out sorted by qualified name, whatever the catalogue order. Each row has its field
    // count and row byte size, e.g. 4 + 8 + 4 = 16 for global::SampleQuote.
    EXPECT_EQ(text.out, "# meta_name\tfields\tbytes\nglobal::Bare\t0\t0\nglobal::SampleQuote\t3\t16\nother::SampleQuote\t1\t4\n");
    EXPECT_EQ(text.err, "");
    EXPECT_TRUE(fake.requests().empty()) << "schema sends no request";

    auto json = box.run({"schema", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              R"({"status":"ok","exit_code":0,"data":[)"
              R"({"name":"global::Bare","meta_id":7,"namespace_id":1,"revision":1,"field_count":0,"row_byte_size":0,"fields":[]},)"
              R"({"name":"global::SampleQuote","meta_id":100,"namespace_id":1,"revision":4,"field_count":3,"row_byte_size":16,"fields":[)"
              R"({"pos":0,"name":"oi","data_type":"Int","precision":0,"multiple":0,"sample_type":0},)"
              R"({"pos":1,"name":"close","data_type":"Double","precision":2,"multiple":-2,"sample_type":3},)"
              R"({"pos":0,"name":"tags","data_type":"VString","precision":0,"multiple":0,"sample_type":0}]},)"
              R"({"name":"other::SampleQuote","meta_id":5,"namespace_id":2,"revision":1,"field_count":1,"row_byte_size":4,"fields":[)"
              R"({"pos":0,"name":"v","data_type":"VInt64","precision":0,"multiple":0,"sample_type":0}]}]})"
              "\n");
}

TEST_F(SchemaFixture, EmptyCatalogue) {
    // An empty catalogue body still succeeds. Text mode prints only the header line, and JSON mode
    // prints an empty data array.
    fake.set_catalog_body({});
    auto text = box.run({"schema"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "# meta_name\tfields\tbytes\n");
    auto json = box.run({"schema", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, R"({"status":"ok","exit_code":0,"data":[]})"
                        "\n");
}

TEST_F(SchemaFixture, MetaByBareOrQualifiedNameNeverByPrefix) {
    // A bare name matches that name in every namespace, so both SampleQuote metas are listed, each
    // followed by one tab-indented line per field with name and type.
    auto bare = box.run({"schema", "--meta", "SampleQuote"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out,
              "# meta_name\tfields\tbytes\n"
              "global::SampleQuote\t3\t16\n\toi\tInt\n\tclose\tDouble\n\ttags\tVString\n"
              "other::SampleQuote\t1\t4\n\tv\tVInt64\n");
    auto qualified = box.run({"schema", "--meta", "global::SampleQuote"});
    EXPECT_EQ(qualified.out, "# meta_name\tfields\tbytes\nglobal::SampleQuote\t3\t16\n\toi\tInt\n\tclose\tDouble\n\ttags\tVString\n");

    // Prefixes, case changes and a leading "::" all fail. Each gives status 1, nothing on stdout,
    // and the message on stderr.
    for (const char* name : {"global::Sample", "Sample", "samplequote", "::SampleQuote"}) {
        auto r = box.run({"schema", "--meta", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, std::string("qel-cli schema: meta not found: ") + name + "\n");
    }
    // In JSON mode the error is an envelope on stdout, with the requested name under details.
    auto json = box.run({"schema", "--meta", "global::Sample", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, R"({"status":"error","exit_code":1,"error":{"message":"meta not found: global::Sample","details":{"requested":"global::Sample"}}})"
                        "\n");
}

TEST_F(SchemaFixture, CaptureBeforeTheListing) {
    const auto path = box.home() / "catalog.bin";
    // The catalogue bytes are written as received. Decoding the file must give the same catalogue
    // as decoding the fake's body.
    auto r = box.run({"schema", "--json", "--capture-catalog", path.string(), "--meta", "Bare"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(path, std::ios::binary);
    Bytes saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto decoded = qel::protocol::IndexSchemaCatalog::decode(saved);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *qel::protocol::IndexSchemaCatalog::decode(catalog_body(catalog())));
    // The capture is reported on stderr with its byte count and path, keeping stdout for the
    // listing.
    EXPECT_EQ(r.err, "# captured catalog " + std::to_string(saved.size()) + " bytes -> " + path.string() + "\n");
    EXPECT_TRUE(r.out.starts_with(R"({"status":"ok","exit_code":0,"data":[{"name":"global::Bare")")) << r.out;

    // The capture stays when a later step fails.
    std::filesystem::remove(path);
    // The capture is written before the meta lookup. A failed lookup still leaves the file, and
    // stderr holds the capture line first and then the error.
    auto missing = box.run({"schema", "--capture-catalog", path.string(), "--meta", "Nope"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(missing.err.starts_with("# captured catalog ")) << missing.err;
    EXPECT_TRUE(missing.err.ends_with("qel-cli schema: meta not found: Nope\n")) << missing.err;

    // When the parent directory is missing, the write fails, the run ends with status 1 and no
    // listing, and the message carries the system error text.
    auto unwritable = box.run({"schema", "--capture-catalog", (box.home() / "no/dir/c.bin").string()});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_EQ(unwritable.err, "qel-cli schema: capture-catalog write failed: No such file or directory\n");
}

// Both the meta name and the field name hold bytes that are not valid UTF-8.
TEST_F(SchemaFixture, NamesThatAreNotUtf8) {
    fake.set_catalog_body(catalog_body({schema(1, 1, "global::Bad\xFF", {field("f\xFE", 1)})}));
    // The bare-name lookup matches even with such bytes. Text output passes them through
    // unchanged.
    auto text = box.run({"schema", "--meta", "Bad\xFF"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "# meta_name\tfields\tbytes\nglobal::Bad\xFF\t1\t4\n\tf\xFE\tInt\n");
    auto json = box.run({"schema", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // In JSON, each invalid byte is replaced with the three bytes EF BF BD rather than failing the
    // listing.
    EXPECT_NE(json.out.find("\"name\":\"global::Bad\xEF\xBF\xBD\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"name\":\"f\xEF\xBF\xBD\""), std::string::npos) << json.out;
}

}  // namespace schema_cmd

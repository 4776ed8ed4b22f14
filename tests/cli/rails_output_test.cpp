// The `rails` output layer over a sink: the streamed envelope of a sweep, and the text renderings
// of text a server sent, on a pipe and on a terminal.

#include "cli/context.hpp"
#include "cli/render/rails_output.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qel::cli;
namespace protocol = qel::protocol;

namespace {

// Builds a sweep result; it counts as complete exactly when no stop page is given.
protocol::PagedRecords paged(std::vector<Json> records, std::optional<std::uint32_t> stopped_at = std::nullopt,
                             std::optional<std::string> last_error = std::nullopt) {
    protocol::PagedRecords result;
    result.records = std::move(records);
    result.complete = !stopped_at;
    result.stopped_at_page = stopped_at;
    result.last_error = std::move(last_error);
    return result;
}

// The streamed form: the envelope is written straight to the sink.
std::string streamed_envelope(const protocol::PagedRecords& result, std::string_view key) {
    Sink out;
    print_paged_records_envelope(out, result, key);
    return out.take_captured();
}

// The built form: the records become a Json value reported through Reporter in JSON mode, which
// must write nothing to standard error.
std::string ok_envelope(protocol::PagedRecords result, std::string_view key) {
    Sink out;
    Sink err;
    Reporter(out, err, "rails backtests-list", true).ok(paged_records_json(std::move(result), key));
    EXPECT_EQ(err.captured(), "");
    return out.take_captured();
}

// RailsText lives in an inner scope, so it is gone before the captured bytes are taken.
template <class Render>
std::string rendered(bool terminal, Render render) {
    Sink out(terminal);
    {
        RailsText text(out);
        render(text);
    }
    return out.take_captured();
}

}  // namespace

TEST(RailsPagedEnvelope, StreamedBytesAreTheOkEnvelopeOfTheSameSweep) {
    const Json wide = Json::object({{"id", 7}, {"name", std::string(600, 'n')}, {"note", "\xc3\xa9\x01\x7f/"}});
    // 4,000 copies of a record of about 650 bytes.
    std::vector<Json> many(4000, wide);  // about 2.5 MiB: written out over several blocks
    const struct {
        const char* name;
        protocol::PagedRecords result;
    } cases[] = {
        {"empty", paged({})},
        {"two records", paged({Json::object({{"id", 1}}), Json::parse(R"({"id":2,"name":"x\ty","tags":[null,true]})")})},
        {"stopped early", paged({Json::object({{"id", 1}})}, 3, "http 502: \"bad\"")},
        {"larger than a block", paged(many)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms must give the same bytes.
        EXPECT_EQ(streamed_envelope(c.result, "backtests"), ok_envelope(c.result, "backtests"));
    }
    // The data members come in this order: status, the records under the given key, then complete,
    // stopped_at_page and last_error.
    EXPECT_EQ(streamed_envelope(paged({Json::object({{"id", 1}})}, 3, "boom"), "source_codes"),
              R"({"status":"ok","exit_code":0,"data":{"status":0,"source_codes":[{"id":1}],"complete":false,)"
              R"("stopped_at_page":3,"last_error":"boom"}})"
              "\n");
}

TEST(RailsRendering, ServerTextIsEscapedOnATerminalOnly) {
    const Json log = Json::parse(R"({"log":["a\u001b]0;t\u0007b\tc","d\re"]})");
    const auto log_lines = [&log](RailsText& out) { render_log_lines(out, log); };
    // On a pipe the lines go out as received.
    EXPECT_EQ(rendered(false, log_lines), "a\x1b]0;t\x07" "b\tc\nd\re\n");
    // Lines keep their tabs; every other control character is shown.
    EXPECT_EQ(rendered(true, log_lines), "a\\u{1b}]0;t\\u{7}b\tc\nd\\re\n");

    const Json users = Json::parse(R"({"users":[{"id":1,"account":"x\ny","email":"\u009b2J"}]})");
    const auto table = [&users](RailsText& out) { print_record_table(out, users, "users", {"id", "account", "email"}); };
    EXPECT_EQ(rendered(false, table), "# id\taccount\temail\n1\tx\ny\t\xc2\x9b" "2J\n");
    // A cell stays on its line and in its column.
    EXPECT_EQ(rendered(true, table), "# id\taccount\temail\n1\tx\\ny\t\\u{9b}2J\n");

    const auto missing = [&users](RailsText& out) { print_record_table(out, users, "apps", {"id"}); };
    // An absent member prints its fallback line naming the key.
    EXPECT_EQ(rendered(true, missing), "(no apps in response)\n");
}

TEST(RailsRendering, ALongTableIsWrittenWhole) {
    Json records = Json::array();
    for (int i = 0; i < 30000; ++i) records.push_back(Json::object({{"id", i}, {"name", std::string(50, 'a' + i % 26)}}));
    std::string expected = "# id\tname\n";
    for (int i = 0; i < 30000; ++i) expected += std::to_string(i) + '\t' + std::string(50, 'a' + i % 26) + '\n';
    // More rows than one OutputBlock holds.
    ASSERT_GT(expected.size(), OutputBlock::kBlockSize);
    EXPECT_EQ(rendered(false, [&records](RailsText& out) { print_table_rows(out, records, {"id", "name"}); }),
              expected);
}

TEST(RailsRendering, SecretsAreRedactedAtAnyDepthInAnySpelling) {
    Json answer = Json::parse(
        R"({"token":"t1","user":{"access_token":"t2","tokens":["token"],"list":[{"Token":3}],"id":7},)"
        R"("api_token":"a","Client_Secret":"s","DB_PASSWORD":"p","name":"token"})");
    // Members whose names include token, secret or password here, in any case and inside longer
    // names, lose their values at any depth, whole arrays included, while a value that merely
    // reads "token" stays.
    redact_secret_member_values(answer);
    EXPECT_EQ(dump_json(answer),
              R"({"token":"<redacted>","user":{"access_token":"<redacted>","tokens":"<redacted>",)"
              R"("list":[{"Token":"<redacted>"}],"id":7},"api_token":"<redacted>","Client_Secret":"<redacted>",)"
              R"("DB_PASSWORD":"<redacted>","name":"token"})");
}

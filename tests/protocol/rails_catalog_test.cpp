// Catalogue wrappers and paged sweeps against the fake Rails server.

#include "fakes/fake_rails.hpp"
#include "protocol/rails.hpp"
#include "protocol/rails_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace qel::protocol;
using qel::fakes::FakeRails;
using qel::fakes::FakeReply;
using qel::fakes::RecordedRequest;
using qel::protocol::test::direct_client;
using qel::protocol::test::run_sync;

namespace {

// Request targets in the order received, each one the path plus its query string.
std::vector<std::string> targets(const FakeRails& rails) {
    std::vector<std::string> out;
    for (const auto& r : rails.requests()) out.push_back(r.target);
    return out;
}

// A catalogue page of n records whose ids are first, first+1, …
std::string page_of(int first, int n) {
    // For example, page_of(400, 3) gives status 0 and a backtests array of records with ids 400,
    // 401 and 402.
    Json page = Json::object();
    page["status"] = 0;
    page["backtests"] = Json::array();
    for (int i = 0; i < n; ++i) page["backtests"].push_back(Json{{"id", first + i}});
    return page.dump();
}

// Serves the catalogue page by page: sizes[page] records, after failures[page] failed answers.
struct CatalogueScript {
    // Record counts indexed by page number; a page past the end serves an empty page.
    std::vector<int> sizes;
    // Per page, a queue of replies served before that page's real one; each queued reply is used
    // once.
    std::map<int, std::vector<FakeReply>> failures;

    void install(FakeRails& rails, const std::string& path) {
        // The script is copied into a shared_ptr that the handler owns. The tests call install on
        // temporaries, and the failure queues must be drained across calls.
        auto state = std::make_shared<CatalogueScript>(*this);
        rails.handle("GET", path, [state](const RecordedRequest& req) {
            const int page = std::stoi(req.query_param("page").value_or("-1"));
            auto& fails = state->failures[page];
            if (!fails.empty()) {
                FakeReply reply = fails.front();
                fails.erase(fails.begin());
                return reply;
            }
            int first = 0;
            // The first id of a page is the sum of the earlier page sizes: with sizes {200, 200,
            // 17}, page 2 starts at id 400 and serves ids 400 to 416.
            for (int p = 0; p < page && p < static_cast<int>(state->sizes.size()); ++p) first += state->sizes[p];
            const int n = page < static_cast<int>(state->sizes.size()) ? state->sizes[page] : 0;
            return FakeReply::json(page_of(first, n));
        });
    }
};

// Shows the record count and the complete flag, then the stop page and the last error when the
// sweep set them.
std::string describe(const std::expected<BacktestSweep, RailsError>& r) {
    if (!r) return r.error().message();
    std::string s = fmt::format("records={} complete={}", r->records.size(), r->complete);
    if (r->stopped_at_page) s += fmt::format(" stopped_at_page={}", *r->stopped_at_page);
    if (r->last_error) s += fmt::format(" last_error={}", *r->last_error);
    return s;
}

}  // namespace

TEST(RailsCatalogue, WrappersSendTheirPathsAndPairs) {
    FakeRails rails;
    const std::string ok = R"({"status":0,"backtests":[{"id":42}]})";
    // Every wrapper's path answers the same small listing, so only the targets sent tell the
    // wrappers apart.
    for (const char* path : {"/user/me", "/api/cmd_ar_me", "/api/cmd_ar_query_users", "/api/cmd_ar_source_code_query2",
                             "/api/cmd_ar_query_backtest", "/api/cmd_ar_query_deployed_backtest"}) {
        rails.route("GET", path, FakeReply::json(ok));
    }
    // The trailing slash on the base URL must not double the slash in any path below.
    auto client = direct_client(rails.base_url() + "/");
    ASSERT_TRUE(run_sync(client.user_me()));
    ASSERT_TRUE(run_sync(client.cmd_ar_me()));
    ASSERT_TRUE(run_sync(client.query_users(std::nullopt)));
    ASSERT_TRUE(run_sync(client.query_users("")));
    ASSERT_TRUE(run_sync(client.query_users("li*")));
    ASSERT_TRUE(run_sync(client.source_code_query(3, 500, std::nullopt)));
    ASSERT_TRUE(run_sync(client.source_code_query(0, 10, "mom entum")));
    ASSERT_TRUE(run_sync(client.query_backtest_page(BacktestPageQuery("bt_?", 2, 200))));
    ASSERT_TRUE(run_sync(client.query_deployed_backtest_page(BacktestPageQuery(std::nullopt, 0, 0))));
    auto by_id = run_sync(client.query_backtest_by_id("42"));
    ASSERT_TRUE(by_id);
    ASSERT_EQ(by_id->size(), 1u);
    EXPECT_EQ((*by_id)[0]["id"], 42);
    ASSERT_TRUE(run_sync(client.query_deployed_backtest_by_id(std::uint32_t{7})));

    // The token t is sent as a query pair. A pattern of nullopt leaves out the pattern pair, while
    // an empty string keeps "pattern=". Values are percent-encoded: '*' as %2A, a space as %20,
    // '?' as %3F. The by-id queries send id and page_size=1 but no page.
    const std::vector<std::string> expected = {
        "/user/me?token=t",
        "/api/cmd_ar_me?token=t",
        "/api/cmd_ar_query_users?token=t",
        "/api/cmd_ar_query_users?token=t&pattern=",
        "/api/cmd_ar_query_users?token=t&pattern=li%2A",
        "/api/cmd_ar_source_code_query2?token=t&page=3&page_size=500",
        "/api/cmd_ar_source_code_query2?token=t&page=0&page_size=10&name=mom%20entum",
        "/api/cmd_ar_query_backtest?token=t&page=2&page_size=200&name=bt_%3F",
        "/api/cmd_ar_query_deployed_backtest?token=t&page=0&page_size=0",
        "/api/cmd_ar_query_backtest?token=t&id=42&page_size=1",
        "/api/cmd_ar_query_deployed_backtest?token=t&id=7&page_size=1",
    };
    EXPECT_EQ(targets(rails), expected);
    // Every request also carries the token in an Authorization header.
    for (const auto& r : rails.requests()) EXPECT_EQ(r.header("Authorization"), "bearer t");
}

TEST(RailsCatalogue, WrappersApplyTheStatusCheck) {
    FakeRails rails;
    auto client = direct_client(rails.base_url());
    // A non-zero status becomes an error quoting errmsg and the whole body.
    rails.route("GET", "/user/me", FakeReply::json(R"({"status":2,"errmsg":"expired token"})"));
    EXPECT_EQ(run_sync(client.user_me()).error().message(),
              R"(rails status=2: expired token (body={"status":2,"errmsg":"expired token"}))");
    // A backtests member that is an object rather than an array yields an empty list, not an
    // error.
    rails.route("GET", "/api/cmd_ar_query_backtest", FakeReply::json(R"({"status":0,"backtests":{"id":1}})"));
    auto none = run_sync(client.query_backtest_by_id("1"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // An empty 204 reply is reported as a status error with no message, quoting the body as
    // {"status":0}.
    rails.route("GET", "/api/cmd_ar_query_backtest", FakeReply::json("", 204));
    EXPECT_EQ(run_sync(client.query_backtest_by_id("1")).error().message(),
              R"(rails status=0: (no error message) (body={"status":0}))");
}

TEST(RailsSweep, WalksPagesUntilAShortOne) {
    struct Case {
        std::uint32_t page_size;
        std::vector<int> sizes;
        std::string expected;
        std::size_t requests;
    };
    // A page with fewer records than page_size ends the sweep. With {200, 200, 17}, the third page
    // is short: 3 requests, 417 records. A page above page_size is not short, so the sweep goes
    // on. With page_size 0 no count is below it, so only the empty third page ends that sweep.
    const Case cases[] = {
        {200, {200, 200, 17}, "records=417 complete=true", 3},
        {200, {200, 0}, "records=200 complete=true", 2},
        {200, {0}, "records=0 complete=true", 1},
        {3, {5, 3, 3, 2}, "records=13 complete=true", 4},  // a page above page_size still continues
        {0, {1, 2, 0}, "records=3 complete=true", 3},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        CatalogueScript{c.sizes, {}}.install(rails, "/api/cmd_ar_query_backtest");
        auto client = direct_client(rails.base_url());
        auto r = run_sync(client.query_backtests_all(c.page_size, std::nullopt));
        EXPECT_EQ(describe(r), c.expected);
        EXPECT_EQ(rails.requests().size(), c.requests);
        // The caller's page_size is sent unchanged on every page, 0 included.
        for (const auto& req : rails.requests()) EXPECT_EQ(req.query_param("page_size"), std::to_string(c.page_size));
        if (r) {
            // Ids must run 0, 1, 2, … in order, so pages are appended in page order with no gap or
            // repeat.
            for (std::size_t i = 0; i < r->records.size(); ++i) ASSERT_EQ(r->records[i]["id"], i);
        }
    }
}

TEST(RailsSweep, RetriesAFailedPageOnceAtOnce) {
    // A failure as HTTP 500 with the given body; rails_fail instead is HTTP 200 with a non-zero
    // status.
    const auto fail = [](std::string body) { return FakeReply::json(std::move(body), 500); };
    const auto rails_fail = FakeReply::json(R"({"status":1,"msg":"busy"})");
    struct Case {
        std::string name;
        std::map<int, std::vector<FakeReply>> failures;
        std::string expected;
        std::vector<std::string> pages;  // page of each request, in order
    };
    // A failed page is asked for again at once, and only once. A second failure on a later page
    // ends the sweep with the records gathered so far, the stop page and the last error. In "later
    // page twice", pages 0 and 1 give 400 records and page 2 fails twice. A second failure on page
    // 0 fails the whole sweep with that error. A status of 1 inside a 200 reply counts as a
    // failure.
    const Case cases[] = {
        {"later page twice", {{2, {fail("first"), fail("second")}}},
         "records=400 complete=false stopped_at_page=2 last_error=http status 500: second", {"0", "1", "2", "2"}},
        {"later page once", {{1, {fail("first")}}}, "records=417 complete=true", {"0", "1", "1", "2"}},
        {"status 1 counts", {{0, {rails_fail}}}, "records=417 complete=true", {"0", "0", "1", "2"}},
        {"first page twice", {{0, {fail("first"), rails_fail}}},
         R"(rails status=1: busy (body={"status":1,"msg":"busy"}))", {"0", "0"}},
        {"dropped connection", {{1, {FakeReply::dropped(), FakeReply::dropped()}}},
         "records=200 complete=false stopped_at_page=1 last_error=transport: Empty reply from server", {"0", "1", "1"}},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        CatalogueScript{{200, 200, 17}, c.failures}.install(rails, "/api/cmd_ar_query_deployed_backtest");
        auto client = direct_client(rails.base_url());
        // The name pattern must go unchanged to every page request, as the check below shows.
        auto r = run_sync(client.query_deployed_backtests_all(200, "n*"));
        EXPECT_EQ(describe(r), c.expected) << c.name;
        std::vector<std::string> pages;
        for (const auto& req : rails.requests()) {
            pages.push_back(req.query_param("page").value_or("?"));
            EXPECT_EQ(req.query_param("name"), "n*");
        }
        EXPECT_EQ(pages, c.pages) << c.name;
    }
}

TEST(RailsSweep, OneRoutineServesEveryListingByItsMember) {
    FakeRails rails;
    // Pages 0 to 2 hold two backtests and page 3 none. source_codes holds two records on page 0
    // and one on later pages, with ids page * 10 + i.
    rails.handle("GET", "/api/cmd_ar_source_code_query2", [](const RecordedRequest& req) {
        const int page = std::stoi(req.query_param("page").value_or("-1"));
        Json body = {{"status", 0}, {"backtests", page < 3 ? Json::array({1, 2}) : Json::array()},
                     {"source_codes", Json::array()}};
        for (int i = 0; i < (page == 0 ? 2 : 1); ++i) body["source_codes"].push_back({{"id", page * 10 + i}});
        return FakeReply::json(body.dump());
    });
    auto client = direct_client(rails.base_url());
    // With page_size 2, page 1's single source code is short, so the source-code sweep stops after
    // two requests even though its backtests member is still full.
    auto r = run_sync(client.query_source_codes_all(2, "s*"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(describe(r), "records=3 complete=true");
    EXPECT_EQ(Json(r->records).dump(), R"([{"id":0},{"id":1},{"id":10}])");
    EXPECT_EQ(targets(rails), (std::vector<std::string>{"/api/cmd_ar_source_code_query2?token=t&page=0&page_size=2&name=s%2A",
                                                       "/api/cmd_ar_source_code_query2?token=t&page=1&page_size=2&name=s%2A"}));

    // Any path and member through the one routine.
    PagedQuery query;
    // The same path swept by its backtests member gets two records from each of pages 0 to 2, then
    // ends at the empty page 3.
    query.path = "/api/cmd_ar_source_code_query2";
    query.page_size = 2;
    auto by_member = run_sync(client.sweep_pages(query, "backtests"));
    ASSERT_TRUE(by_member);
    EXPECT_EQ(Json(by_member->records).dump(), "[1,2,1,2,1,2]");
    EXPECT_TRUE(by_member->complete);
}

TEST(ListingBound, StopsAtAPageWithNothingNewOrPastWhatItsRecordsHold) {
    // admit returns a stop reason or nothing.
    const std::size_t mib = std::size_t{1} << 20;
    // 17,000 small numbers: 34 KB of text, 266 KiB once parsed.
    auto fat = [](int id) { return Json{{"id", id}, {"v", std::vector<int>(17000, 0)}}; };
    auto tiny_without_ids = [](int n) { return std::vector<Json>(static_cast<std::size_t>(n), Json::object()); };
    struct Case {
        std::string name;
        std::size_t cap;
        std::vector<std::vector<Json>> pages;
        std::string stop;     // the reason of the last page; empty: every page kept
    };
    const Json a = {{"id", 1}}, b = {{"id", 2}}, b_text = {{"id", "2"}}, c = {{"id", 3}};
    const Json no_id = {{"name", "x"}};
    // A page with no record whose id was not seen before stops the listing. The number 2 and the
    // text "2" are one id, and a record without an id is never taken as seen. Size counts parsed
    // values: a fat record is about 266 KiB, so three fit in 1 MiB (798 KiB) and a fourth (1064
    // KiB) does not. Each record counts at least 2 KiB, so 400 tiny records fit and 600 reach 1200
    // KiB.
    const Case cases[] = {
        {"the same page again", 8 * mib, {{a, b}, {b, a}}, "no new records on page 1"},
        {"one new record is enough", 8 * mib, {{a, b}, {b, c}}, ""},
        {"a number and its text are one id", 8 * mib, {{a, b}, {b_text}}, "no new records on page 1"},
        {"records without an id are never taken for seen", 8 * mib, {{no_id}, {no_id, 7}}, ""},
        {"an empty page is for the sweep to end", 8 * mib, {{a}, {}}, ""},
        // Three fat records fit in 1 MiB, the fourth does not: their 34 KB of text each would
        // have let 30 of them in.
        {"records count what their values hold", mib, {{fat(1)}, {fat(2)}, {fat(3)}, {fat(4)}},
         "listing holds more than 1 MiB of records"},
        // A record counts two kilobytes at least, for what a command builds from it: 512 of them
        // fill 1 MiB.
        {"tiny records count two kilobytes each", mib,
         {tiny_without_ids(200), tiny_without_ids(200), tiny_without_ids(200)},
         "listing holds more than 1 MiB of records"},
    };
    for (const auto& c : cases) {
        ListingBound bound(c.cap);
        for (std::size_t page = 0; page < c.pages.size(); ++page) {
            auto stop = bound.admit(static_cast<std::uint32_t>(page), c.pages[page]);
            const bool last = page + 1 == c.pages.size();
            // Only the last page of a case may give a reason; each earlier page must be admitted.
            EXPECT_EQ(stop.value_or(""), last ? c.stop : "") << c.name << " page " << page;
        }
    }

    // A refused page holds nothing: a smaller one still fits after it.
    ListingBound bound(mib);
    // Three fat records fit in 1 MiB. The refused fourth leaves room unchanged, and a one-id
    // record still fits and takes some room.
    EXPECT_FALSE(bound.admit(0, {fat(1), fat(2), fat(3)}));
    const std::size_t room = bound.room();
    EXPECT_EQ(bound.admit(1, {fat(4)}), "listing holds more than 1 MiB of records");
    EXPECT_EQ(bound.room(), room);
    EXPECT_FALSE(bound.admit(2, {Json{{"id", 5}}}));
    EXPECT_LT(bound.room(), room);

    // A default bound starts with kMaxJsonHeldBytes of room and names 128 MiB when full.
    EXPECT_EQ(ListingBound().room(), kMaxJsonHeldBytes);
    EXPECT_EQ(ListingBound().full(), "listing holds more than 128 MiB of records");
}

TEST(RailsSweep, EndlessFullPagesStopWithAPartialResult) {
    struct Case {
        std::string name;
        int period;  // page p serves the ids of page p % period
        std::string expected;
        std::size_t requests;
    };
    // Page p serves the ids of page p % period. With period 1, page 1 repeats page 0, so the sweep
    // stops there with 3 records after 2 requests. With period 2, page 2 repeats page 0: 6
    // records, 3 requests.
    const Case cases[] = {
        {"the same page for ever", 1, "records=3 complete=false stopped_at_page=1 last_error=no new records on page 1", 2},
        {"two pages in turn", 2, "records=6 complete=false stopped_at_page=2 last_error=no new records on page 2", 3},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        rails.handle("GET", "/api/cmd_ar_query_backtest", [period = c.period](const RecordedRequest& req) {
            const int page = std::stoi(req.query_param("page").value_or("0"));
            return FakeReply::json(page_of((page % period) * 3, 3));
        });
        auto client = direct_client(rails.base_url());
        auto r = run_sync(client.query_backtests_all(3, std::nullopt));
        EXPECT_EQ(describe(r), c.expected) << c.name;
        EXPECT_EQ(rails.requests().size(), c.requests) << c.name;
        ASSERT_TRUE(r);
        // When the stop is a repeated page, the brief error and the full error are the same text.
        EXPECT_EQ(r->last_error_brief, r->last_error);
    }

}

namespace {

// Full pages for ever, each made by `page_body` (the page number and the page size).
void serve_listing(FakeRails& rails, std::string path, std::function<std::string(int, int)> page_body) {
    rails.handle("GET", std::move(path), [page_body = std::move(page_body)](const RecordedRequest& req) {
        const int page = std::stoi(req.query_param("page").value_or("0"));
        // A missing or zero page_size still serves one record per page, so no page is ever short
        // and the listing never ends by itself.
        const int size = std::max(1, std::stoi(req.query_param("page_size").value_or("1")));
        return FakeReply::json(page_body(page, size));
    });
}

// n zeros joined by commas, as the values of a JSON array: numbers(3) is "0,0,0".
std::string numbers(int n) {
    std::string out = "0";
    for (int i = 1; i < n; ++i) out += ",0";
    return out;
}

}  // namespace

// Listings that never end by themselves stop at the memory bound (a small one here; the sweeps'
// own is pinned above and measured by bench_rails_hostile), with the records of the pages before.
TEST(RailsSweep, ListingsPastTheMemoryBoundStopWithAPartialResult) {
    const std::string fat_values = numbers(16000);  // 256 KiB once parsed
    struct Case {
        std::string name;
        std::uint32_t page_size;
        std::function<std::string(int, int)> page_body;
        std::string expected;
        std::size_t requests;
    };
    // Builds a body of status 0 and a backtests array holding record(0) to record(n - 1).
    auto records = [](int n, const std::function<std::string(int)>& record) {
        std::string body = R"({"status":0,"backtests":[)";
        for (int i = 0; i < n; ++i) body += (i ? "," : "") + record(i);
        return body + "]}";
    };
    // The fat records carry a new id on each page, so pages 0 to 2 fit 1 MiB and page 3 is
    // refused: 4 requests, 3 records. With page_size 100, each 100-record page counts 200 KiB at
    // the 2 KiB floor. Five pages make 1000 KiB, and the sixth would make 1200 KiB, so the sweep
    // stops at page 5.
    const Case cases[] = {
        {"fat records of small values", 1,
         [&](int page, int n) {
             return records(n, [&](int) { return fmt::format(R"({{"id":{},"v":[{}]}})", page, fat_values); });
         },
         "records=3 complete=false stopped_at_page=3 last_error=listing holds more than 1 MiB of records", 4},
        {"records without ids", 100, [&](int, int n) { return records(n, [](int) { return std::string("{}"); }); },
         "records=500 complete=false stopped_at_page=5 last_error=listing holds more than 1 MiB of records", 6},
        {"one new id a page", 100,
         [&](int page, int n) {
             // Only the first record of a page has an id not seen before; one new record is
             // enough, so only the memory bound stops this sweep.
             return records(n, [page](int i) { return fmt::format(R"({{"id":{}}})", i == 0 ? 1000 + page : i); });
         },
         "records=500 complete=false stopped_at_page=5 last_error=listing holds more than 1 MiB of records", 6},
        // Page 3 holds one small record beside a large member: its values would not fit in what
        // the fat records before it left, so it is refused before they are built and not asked
        // again. (Read whole, it would let the sweep end at the empty page 4.)
        {"a page whose values do not fit what is left", 1,
         [&](int page, int) {
             // Pages 0 to 2 each hold one fat record, page 3 holds a fat padding member beside one
             // small record, and later pages are empty.
             if (page < 3) return fmt::format(R"({{"status":0,"backtests":[{{"id":{},"v":[{}]}}]}})", page, fat_values);
             if (page > 3) return std::string(R"({"status":0,"backtests":[]})");
             return fmt::format(R"({{"status":0,"padding":[{}],"backtests":[{{"id":3}}]}})", fat_values);
         },
         "records=3 complete=false stopped_at_page=3 last_error=listing holds more than 1 MiB of records", 4},
    };
    for (const auto& c : cases) {
        FakeRails rails;
        serve_listing(rails, "/api/cmd_ar_query_backtest", c.page_body);
        PagedQuery query = backtest_listing_query(c.page_size, std::nullopt);
        auto client = direct_client(rails.base_url());
        // An explicit 1 MiB bound replaces the default one, so a few pages reach it.
        auto r = run_sync(client.sweep_pages(query, "backtests", ListingBound(std::size_t{1} << 20)));
        EXPECT_EQ(describe(r), c.expected) << c.name;
        EXPECT_EQ(rails.requests().size(), c.requests) << c.name;
    }
}

// A page whose values would take more than a reply may is a failed page, asked once more: the
// sweep fails with it when nothing was gathered before, else stops there.
TEST(RailsSweep, APageTooLargeForAnyReplyIsAFailedPage) {
    // One page of 100000 values, enough to pass the 1 MiB reply budget set below.
    const std::string dense = R"({"status":0,"backtests":[)" + numbers(100000) + "]}";
    for (const int dense_page : {0, 2}) {
        FakeRails rails;
        serve_listing(rails, "/api/cmd_ar_query_backtest", [&](int page, int) {
            return page == dense_page ? dense : page_of(page * 3, 3);
        });
        // The JSON budget caps what any single reply may hold. The 64 MiB listing bound is far
        // above what these pages hold, so only the reply budget can stop this sweep.
        auto client = direct_client(rails.base_url()).with_json_budget(std::size_t{1} << 20);
        const ListingBound roomy(std::size_t{64} << 20);
        auto r = run_sync(client.sweep_pages(backtest_listing_query(3, std::nullopt), "backtests", roomy));
        const std::string refusal = "json parse: reply holds more than 1 MiB of JSON values";
        // On page 0 the sweep fails outright with a too-large error. On page 2, pages 0 and 1 give
        // 6 records and the sweep stops there.
        if (dense_page == 0) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().too_large());
            EXPECT_EQ(r.error().brief(), refusal);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->records.size(), 6u);
            EXPECT_EQ(r->stopped_at_page, 2u);
            EXPECT_EQ(r->last_error_brief, refusal);
        }
        // The requests are the pages before the dense one plus two tries at it: 2 for page 0, 4
        // for page 2.
        EXPECT_EQ(rails.requests().size(), static_cast<std::size_t>(dense_page + 2)) << dense_page;
    }
}
